/*
 * Builds the file names of composed tray pictures and clears them from their folder. A name joins
 * the readable file names of its sources with a hash of their full paths, so the same paths always
 * give the same name, even after a source's content has changed. Names that are not empty start
 * with kPrefix and end in a lower-case ".ico"; CleanUp looks for just these two marks, so the
 * builders and CleanUp must change together.
 */
#include "systray/icons/IconCache.h"
#include "platform/fs/Paths.h"

#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "systray/folders/TrayFolder.h"

#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SysTray {

namespace {

// CIconImage::Save spells the same text in its temporary names; the two must stay in step for
// CleanUp to find those files.
constexpr wchar_t kPrefix[] = L"quorvaneicon_";

// Gives "" for a path that ends in a slash or whose last part is not a plain name; the public
// builders pass that on as "no name".
std::wstring FileName(const std::wstring& path)
{
    std::wstring name = Platform::ForwardSlashes(path);
    const std::size_t slash = name.rfind(L'/');
    name = slash == std::wstring::npos ? name : name.substr(slash + 1);
    return Platform::IsPlainName(name) ? name : std::wstring();
}

// A leading dot belongs to the name, not to an extension: ".ico" stays ".ico", while "a.b.ico"
// gives "a.b".
std::wstring Stem(const std::wstring& path)
{
    const std::wstring name = FileName(path);
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot);
}

// The cache name ends in ".ico" whatever the overlay's name, so that the
// clean-up finds it.
std::wstring WithIcoEnding(const std::wstring& name)
{
    // "APP.ICO" becomes "APP.ico" and "x.png" becomes "x.png.ico"; the case matters because
    // CleanUp compares the ending exactly.
    const std::size_t n = name.size();
    if (n >= 4 && Platform::AsciiLower(name.substr(n - 4)) == L".ico")
        return name.substr(0, n - 4) + L".ico";
    return name + L".ico";
}

// FNV-1a of the full paths: files of the same name in other folders get
// other cache names.
std::wstring PathsHash(const std::wstring& first, const std::wstring& second = std::wstring())
{
    uint64_t hash = 1469598103934665603ull;
    // The NUL keeps the two paths apart: without it "ab" with "c" and "a" with "bc" would hash
    // alike.
    const std::string bytes = Platform::WideToUtf8(first) + '\0' + Platform::WideToUtf8(second);
    for (const unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring text(16, L'0');
    // Filled from the right, lowest four bits first, so the text has 16 digits with leading zeros
    // kept.
    for (int i = 15; i >= 0; --i, hash >>= 4)
        text[i] = kHex[hash & 0xf];
    return text;
}

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string CIconCache::PrivateFolder()
{
    // The host's socket shares the folder; both find it the same way.
    std::string error;
    const std::string folder = OwnTrayFolder(error);
    return folder.empty() ? std::string() : folder + "/";
}

std::wstring CIconCache::OverlayFileName(const std::wstring& basePath, const std::wstring& overlayPath)
{
    const std::wstring base = Stem(basePath), overlay = FileName(overlayPath);
    if (base.empty() || overlay.empty())
        return std::wstring();
    return kPrefix + PathsHash(basePath, overlayPath) + L"_" + base + L"_overlay_" + WithIcoEnding(overlay);
}

std::wstring CIconCache::GreyFileName(const std::wstring& basePath)
{
    const std::wstring base = Stem(basePath);
    return base.empty() ? std::wstring() : kPrefix + PathsHash(basePath) + L"_" + base + L"_overlay__grayscale.ico";
}

int CIconCache::CleanUp(const std::string& folder)
{
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    DIR* dir = ::fdopendir(dirFd);
    // Once fdopendir succeeds the stream owns dirFd, and closedir closes it; only on failure must
    // it be closed by hand.
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    const std::string prefix = Platform::WideToUtf8(kPrefix);
    int deleted = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The prefix may stand anywhere in the name, since Save's temporary files have a dot in
        // front of it.
        if (!EndsWith(name, ".ico") || name.find(prefix) == std::string::npos)
            continue;
        struct stat st = {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++deleted;
    }
    ::closedir(dir);
    return deleted;
}

} // namespace SysTray
