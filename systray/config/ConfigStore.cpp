#include "systray/config/ConfigStore.h"

#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "platform/xml/Markup.h"
#include "systray/config/ConfigFileCipher.h"
#include "systray/config/ConfigFileParser.h"
#include "systray/folders/AgentFolders.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SysTray {

namespace {

std::wstring ErrnoText(int err)
{
    return Platform::Win32ErrorText(Platform::ErrnoToWin32(err));
}

// Reads the sealed bytes back through the temporary file's descriptor and
// decrypts them.
bool DefaultReadBack(int fd, std::string& plain)
{
    plain.clear();
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        plain.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    CConfigFileCipher cipher;
    return cipher.Initialize() && cipher.TransformBuffer(plain);
}

enum class ReadResult { Read, Unreadable, Untrusted };

// A file that steers every tray must be root's (or the tray's own user's,
// for the per-user inspection folders) and writable by no one else.
bool IsTrustedOwner(const struct stat& st)
{
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
}

ReadResult ReadFile(const std::string& path, bool trustedOnly, std::string& bytes, std::wstring& why)
{
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = ErrnoText(errno);
        return ReadResult::Unreadable;
    }
    struct stat st = {};
    ReadResult result = ReadResult::Unreadable;
    if (::fstat(fd, &st) != 0) {
        why = ErrnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = L"not a regular file";
    } else if (trustedOnly && !IsTrustedOwner(st)) {
        why = L"it must be root's and writable by no one else";
        result = ReadResult::Untrusted;
    } else if (static_cast<std::size_t>(st.st_size) > CMarkup::kMaxFileSize) {
        why = L"the file is too large";
    } else {
        result = ReadResult::Read;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = ErrnoText(errno);
                result = ReadResult::Unreadable;
                break;
            }
            if (n == 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
            if (bytes.size() > CMarkup::kMaxFileSize) {
                why = L"the file is too large";
                result = ReadResult::Unreadable;
                break;
            }
        }
    }
    ::close(fd);
    if (result != ReadResult::Read)
        bytes.clear();
    return result;
}

// Whether the plain file or its sealed file has a name there (whatever it
// is: the reader judges it).
bool ConfigNamed(const std::wstring& path)
{
    struct stat st = {};
    return ::lstat(Platform::WideToUtf8(path).c_str(), &st) == 0 ||
           ::lstat(Platform::WideToUtf8(EncryptedConfigPath(path)).c_str(), &st) == 0;
}

constexpr wchar_t kConfigName[] = L"SysTrayConfig.xml";

} // namespace

std::wstring DefaultConfigPath()
{
    const std::wstring folder = GetAgentCfgFolder();
    if (folder.empty())
        return folder;
    const std::wstring path = folder + kConfigName;
    const std::wstring legacy = GetLegacyAgentCfgFolder() + kConfigName;
    if (ConfigNamed(path) || !ConfigNamed(legacy))
        return path;
    QVN_LOG(CConfigFileParser::logger, WARN,
            L"No configuration in " << folder << L"; the one of an earlier install is read: " << legacy
                                    << L" (the installer moves it to " << folder << L")");
    return legacy;
}

std::wstring EncryptedConfigPath(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"/");
    const std::size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    const std::size_t dot = path.find_last_of(L'.');
    const std::size_t end = (dot == std::wstring::npos || dot < nameStart) ? path.size() : dot;
    return path.substr(0, end) + L".ecs";
}

std::wstring DecodeDocumentBytes(const std::string& bytes)
{
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return Platform::Utf8ToWide(std::string_view(bytes).substr(3));
    if (bytes.compare(0, 2, "\xFF\xFE") == 0)
        return Platform::Utf16LeToWide(bytes.data() + 2, (bytes.size() - 2) & ~std::size_t(1));
    if (bytes.compare(0, 2, "\xFE\xFF") == 0) {
        std::string le = bytes.substr(2);
        le.resize(le.size() & ~std::size_t(1));
        for (std::size_t i = 0; i + 1 < le.size(); i += 2)
            std::swap(le[i], le[i + 1]);
        return Platform::Utf16LeToWide(le.data(), le.size());
    }
    return Platform::Utf8ToWide(bytes);
}

bool ReadRegularFile(const std::string& path, std::string& bytes, std::wstring& why)
{
    return ReadFile(path, false, bytes, why) == ReadResult::Read;
}

bool ReadConfigText(const std::wstring& path, std::wstring& text, std::wstring& why)
{
    const std::string plainPath = Platform::WideToUtf8(path);
    std::string bytes;
    struct stat st = {};
    if (::lstat(plainPath.c_str(), &st) == 0) {
        // A link there was planted: neither file is read.
        if (S_ISLNK(st.st_mode)) {
            why = L"the configuration file is a link";
            QVN_LOG(CConfigFileParser::logger, ERROR,
                    L"ReadConfigText() - link refused in place of the config file " << path);
            return false;
        }
        QVN_LOG(CConfigFileParser::logger, WARN,
                L"The configuration file " << path
                                           << L" is not sealed; it is read as it is (seal it with Traylamp "
                                              L"-sealconfig)");
        switch (ReadFile(plainPath, true, bytes, why)) {
        case ReadResult::Read:
            text = DecodeDocumentBytes(bytes);
            return true;
        case ReadResult::Untrusted:
            QVN_LOG(CConfigFileParser::logger, ERROR,
                    L"ReadConfigText() - config file refused (" << why << L"): " << path);
            return false;
        case ReadResult::Unreadable:
            // Root may keep its plain copy where trays cannot read it.
            QVN_LOG(CConfigFileParser::logger, WARN,
                    L"The configuration file " << path << L" cannot be read (" << why
                                               << L"); its sealed file is read");
            break;
        }
    }
    const std::wstring sealedWide = EncryptedConfigPath(path);
    const std::string sealedPath = Platform::WideToUtf8(sealedWide);
    const ReadResult sealed = ReadFile(sealedPath, true, bytes, why);
    if (sealed == ReadResult::Untrusted)
        QVN_LOG(CConfigFileParser::logger, ERROR,
                L"ReadConfigText() - config file refused (" << why << L"): " << sealedWide);
    if (sealed != ReadResult::Read)
        return false;
    CConfigFileCipher cipher;
    if (!cipher.Initialize() || !cipher.TransformBuffer(bytes)) {
        why = L"the configuration cannot be decrypted";
        return false;
    }
    text = DecodeDocumentBytes(bytes);
    return true;
}

int SealConfigFile(const std::string& path, std::string& message, const SealReadBack& readBack)
{
    if (::geteuid() != 0) {
        message = "sealing the configuration needs root";
        return 2;
    }
    std::string plain;
    std::wstring why;
    const ReadResult read = ReadFile(path, true, plain, why);
    if (read == ReadResult::Untrusted) {
        message = "refused to seal " + path + ": " + Platform::WideToUtf8(why);
        return 1;
    }
    if (read != ReadResult::Read) {
        message = "cannot read " + path + ": " + Platform::WideToUtf8(why);
        return 1;
    }
    const std::string sealedPath = Platform::WideToUtf8(EncryptedConfigPath(Platform::Utf8ToWide(path)));
    if (sealedPath == path) {
        message = "the file is a sealed file already: " + path;
        return 1;
    }
    if (!PhraseSettingIsShared(message))
        return 1;
    CConfigFileCipher cipher;
    std::string sealed = plain;
    if (!cipher.Initialize() || !cipher.TransformBuffer(sealed)) {
        message = "the configuration key cannot be derived";
        return 1;
    }
    // The new sealed file replaces the old one only once it reads back
    // equal: a failure keeps both the old sealed file and the plain one.
    Platform::CReplacementFile file;
    Platform::ReplaceOptions options;
    options.mode = 0644;
    if (!file.Open(sealedPath, options) || !file.Write(sealed)) {
        message = "cannot write " + sealedPath + ": " + Platform::WideToUtf8(ErrnoText(errno));
        return 1;
    }
    std::string back;
    const bool readOk = readBack ? readBack(file.Fd(), back) : DefaultReadBack(file.Fd(), back);
    if (!readOk || back != plain) {
        message = "the sealed file " + sealedPath + " does not read back as " + path + "; the plain file is kept";
        return 1;
    }
    if (!file.Commit()) {
        message = "cannot write " + sealedPath + ": " + Platform::WideToUtf8(ErrnoText(errno));
        return 1;
    }
    if (::unlink(path.c_str()) != 0) {
        message = "sealed into " + sealedPath + ", but " + path + " cannot be deleted: " +
                  Platform::WideToUtf8(ErrnoText(errno));
        return 1;
    }
    message = "sealed into " + sealedPath;
    return 0;
}

} // namespace SysTray
