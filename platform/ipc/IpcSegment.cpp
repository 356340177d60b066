/*
 * Turns an object name into a segment file name, finds and opens the folder that file goes in, and
 * judges whether a folder, file or mapped segment may be used. The opener calls these in order:
 * ShmNameOf, then the folder openers, then CheckSegmentFile on the opened file, CheckHeader on the
 * mapping, and CheckState once the segment's lock is held. Folders are checked through the
 * descriptor that is handed back, so the folder judged is the one used later. Nothing is cached
 * between calls: the environment is read afresh each time.
 */
#include "platform/ipc/IpcSegment.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace Ipc {
namespace {

constexpr std::size_t kMaxNameChars = 260;
// Longer escaped names go by their digest, so that every shm name fits NAME_MAX.
constexpr std::size_t kMaxEscapedName = 160;

// Two digits are added per byte, so `hexChars` should be even: 16 uses the first 8 bytes of the
// digest, 64 all 32.
bool Sha256Hex(std::string_view data, std::size_t hexChars, std::string& hex)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return false;
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < len && hex.size() < hexChars; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return true;
}

// Compares without regard to ASCII case and leaves `name` untouched when the prefix does not
// match.
bool StripPrefix(std::wstring_view& name, std::wstring_view prefix)
{
    if (name.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (AsciiLower(name[i]) != AsciiLower(prefix[i]))
            return false;
    }
    name.remove_prefix(prefix.size());
    return true;
}

// Letters, digits, "_", "-" and "." stay; every other byte of the UTF-8
// text becomes "%XX", so no name reaches outside the shm folder.
std::string Escape(const std::string& utf8)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : utf8) {
        // Where char is signed, a byte above 0x7F would be negative and the shift below would
        // index before the table.
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An absolute path from the environment without its trailing "/" (which
// would let O_NOFOLLOW follow a link); empty when unset or relative.
std::string AbsoluteVariable(const char* variable)
{
    const char* value = std::getenv(variable);
    std::string path = value && *value == '/' ? value : "";
    // Stops at one character, so that "/" itself stays a path.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The base a user's folder of segments goes below, opened, with its path
// and the levels below it; an invalid descriptor when none fits.
CFd OpenUserBase(uid_t euid, std::string& path, std::string& below)
{
    const std::string runtimeBelow = "quorvane/ipc";
    const struct {
        std::string path;
        // The first two entries refer to `runtimeBelow`; the third binds a temporary string that
        // lives only as long as this array, so the caller is given a copy.
        const std::string& below;
        bool runtime;
    } bases[] = {
        {AbsoluteVariable("XDG_RUNTIME_DIR"), runtimeBelow, true},
        {RootedPath("/run/user/" + std::to_string(euid)), runtimeBelow, true},
        {AbsoluteVariable("HOME"), ".local/state/quorvane/ipc", false},
    };
    for (const auto& base : bases) {
        if (base.path.empty())
            continue;
        CFd fd(::open(base.path.c_str(), kFolderFlags));
        struct stat st;
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0)
            continue;
        if (base.runtime ? !IsOwnRuntimeFolder(st, euid) : CheckUserFolder(st, euid) != ERROR_SUCCESS)
            continue;
        // Callers append "/" themselves: a base of "/" becomes empty, giving "/.local/..." and not
        // "//.local/...".
        path = base.path == "/" ? "" : base.path;
        below = base.below;
        return fd;
    }
    return CFd();
}

uint32_t FolderOpenError(int err)
{
    // With O_DIRECTORY and O_NOFOLLOW, a link or a plain file in the folder's place ends up here.
    if (err == ELOOP || err == ENOTDIR)
        return ERROR_ACCESS_DENIED;
    return ErrnoToWin32(err);
}

} // namespace

uint32_t ShmNameOf(const std::wstring& name, std::string& shmName)
{
    // The limit counts the "Global\" or "Local\" prefix too.
    if (name.size() > kMaxNameChars)
        return ERROR_FILENAME_EXCED_RANGE;
    std::wstring_view rest(name);
    const bool global = StripPrefix(rest, L"Global\\");
    // Only one prefix is taken off: "Global\Local\x" keeps "Local\x", escaped later to
    // "Local%5Cx".
    if (!global)
        StripPrefix(rest, L"Local\\");
    if (rest.empty())
        return ERROR_INVALID_PARAMETER;

    // Without a namespace set, "x", "Local\x" and "Global\x" all get the tag "-" and so name the
    // same object.
    std::string rootTag, nsTag = "-", nameTag;
    if (!Sha256Hex(MachineRoot(), 16, rootTag))
        return ERROR_INTERNAL_ERROR;
    const char* ns = global ? nullptr : std::getenv(kNamespaceVariable);
    if (ns && *ns && !Sha256Hex(ns, 16, nsTag))
        return ERROR_INTERNAL_ERROR;
    const std::string utf8 = WideToUtf8(rest);
    nameTag = Escape(utf8);
    // The longest undigested result is 4 + 16 + 1 + 16 + 1 + 160 = 198 characters, below the 255
    // of NAME_MAX.
    if (nameTag.size() > kMaxEscapedName) {
        if (!Sha256Hex(utf8, 64, nameTag))
            return ERROR_INTERNAL_ERROR;
        // Escape never yields "#", so a digest cannot equal another object's escaped name.
        nameTag.insert(nameTag.begin(), '#');
    }
    shmName = "/qv." + rootTag + "." + nsTag + "." + nameTag;
    return ERROR_SUCCESS;
}

std::string RootSegmentFolder()
{
    return RootedPath("/run/quorvane/ipc");
}

std::string SegmentFolderOf(uid_t euid)
{
    if (euid == 0)
        return RootSegmentFolder();
    std::string path, below;
    // `path` and `below` are filled by the call in the condition, which runs before they are
    // joined. The levels below the base may not exist yet.
    return OpenUserBase(euid, path, below).Valid() ? path + "/" + below : std::string();
}

uint32_t OpenRootSegmentFolder(bool make, CFd& folder, std::string& path)
{
    path = RootSegmentFolder();
    CFd fd(::open(path.c_str(), kFolderFlags));
    if (!fd.Valid() && (errno == ENOENT || errno == ENOTDIR) && make) {
        if (!MakeDirs(path, 0755))
            return ErrnoToWin32(errno);
        fd.Reset(::open(path.c_str(), kFolderFlags));
    }
    if (!fd.Valid())
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : FolderOpenError(errno);
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        return ErrnoToWin32(errno);
    // Checked before the mode is mended: a folder at 0775 is refused, while one at 0700 goes on to
    // be widened to 0755.
    if (const uint32_t rc = CheckRootFolder(st))
        return rc;
    if (make && (st.st_mode & 07777) != 0755 && ::fchmod(fd.Get(), 0755) != 0)
        return ErrnoToWin32(errno);
    folder = std::move(fd);
    return ERROR_SUCCESS;
}

uint32_t OpenUserSegmentFolder(uid_t euid, bool make, CFd& folder, std::string& path)
{
    std::string below;
    CFd dir = OpenUserBase(euid, path, below);
    if (!dir.Valid())
        return ERROR_PATH_NOT_FOUND;
    // For "quorvane/ipc", `end` is 8 and then 12 (no further "/", so the size is taken), and
    // `start` goes 0, 9, 13, which ends the loop.
    for (std::size_t start = 0; start < below.size();) {
        const std::size_t end = std::min(below.find('/', start), below.size());
        const std::string name = below.substr(start, end - start);
        start = end + 1;
        // An existing entry is fine here, whoever made it: the open and the check below decide
        // whether it is accepted.
        if (make && ::mkdirat(dir.Get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return ErrnoToWin32(errno);
        CFd next(::openat(dir.Get(), name.c_str(), kFolderFlags));
        if (!next.Valid())
            return errno == ENOENT ? ERROR_FILE_NOT_FOUND : FolderOpenError(errno);
        struct stat st;
        if (::fstat(next.Get(), &st) != 0)
            return ErrnoToWin32(errno);
        if (const uint32_t rc = CheckUserFolder(st, euid))
            return rc;
        // `start` has already moved past this level, so this holds only for the last one; upper
        // levels such as ".local" keep their mode.
        if (make && start >= below.size() && (st.st_mode & 07777) != 0700 && ::fchmod(next.Get(), 0700) != 0)
            return ErrnoToWin32(errno);
        path += "/" + name;
        dir = std::move(next);
    }
    folder = std::move(dir);
    return ERROR_SUCCESS;
}

uint32_t CheckRootFolder(const struct stat& st)
{
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

uint32_t CheckUserFolder(const struct stat& st, uid_t euid)
{
    if (!S_ISDIR(st.st_mode) || st.st_uid != euid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

bool IsOwnRuntimeFolder(const struct stat& st, uid_t euid)
{
    return S_ISDIR(st.st_mode) && st.st_uid == euid && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Group access is not refused, since root shares a segment with a group at mode 0660. The size
// must match exactly: touching mapped pages past the end of a shorter file raises SIGBUS.
uint32_t CheckSegmentFile(const struct stat& st, uid_t euid)
{
    if (st.st_uid != 0 && st.st_uid != euid)
        return ERROR_ACCESS_DENIED;
    if ((st.st_mode & S_IRWXO) != 0)
        return ERROR_ACCESS_DENIED;
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(Segment)))
        return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

// Must pass before the segment's lock is touched, as the lock's place depends on this layout.
uint32_t CheckHeader(const Segment& s)
{
    if (s.magic != kSegmentMagic || s.version != kSegmentVersion || s.size != sizeof(Segment))
        return ERROR_INVALID_DATA;
    if (s.kind < static_cast<uint16_t>(Kind::Event) || s.kind > static_cast<uint16_t>(Kind::Semaphore))
        return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

uint32_t CheckState(const Segment& s)
{
    // The count is bounded first, so that the loop below stays inside `holders`.
    if (s.dead > 1 || s.holderCount > kMaxHolders)
        return ERROR_INVALID_DATA;
    for (uint32_t i = 0; i < s.holderCount; ++i) {
        // With `refs` at 0, the decrement in RemoveHolder would wrap round and the entry would
        // stay.
        if (s.holders[i].pid <= 0 || s.holders[i].refs == 0)
            return ERROR_INVALID_DATA;
    }
    switch (static_cast<Kind>(s.kind)) {
    case Kind::Event:
        // The highest token value accepted is 9: four pulse tokens (4 << 1) plus the set bit.
        if (s.event.manualReset > 1 || s.event.signalled > 1 ||
            (s.event.pulseToken >> kPulseTokenShift) > kMaxPulseTokens)
            return ERROR_INVALID_DATA;
        break;
    case Kind::Mutex:
        if (s.mutex.ownerPid < 0 || s.mutex.abandoned > 1 || s.mutex.recursion > static_cast<uint32_t>(INT_MAX))
            return ERROR_INVALID_DATA;
        break;
    case Kind::Semaphore:
        // ReleaseNamedSemaphore works out the room left as maximum minus count, which this keeps
        // from going negative.
        if (s.semaphore.maximum < 1 || s.semaphore.count < 0 || s.semaphore.count > s.semaphore.maximum)
            return ERROR_INVALID_DATA;
        break;
    // Reached if the kind in shared memory has changed since CheckHeader read it.
    default:
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

} // namespace Ipc
} // namespace Platform
