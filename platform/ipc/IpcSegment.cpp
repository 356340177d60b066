#include "platform/ipc/IpcSegment.h"

#include "platform/fs/Paths.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <climits>
#include <cstdlib>
#include <openssl/evp.h>
#include <string_view>
#include <sys/stat.h>

namespace Platform {
namespace Ipc {
namespace {

constexpr std::size_t kMaxNameChars = 260;
// Longer escaped names go by their digest, so that every shm name fits NAME_MAX.
constexpr std::size_t kMaxEscapedName = 160;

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

} // namespace

uint32_t ShmNameOf(const std::wstring& name, std::string& shmName)
{
    if (name.size() > kMaxNameChars)
        return ERROR_FILENAME_EXCED_RANGE;
    std::wstring_view rest(name);
    const bool global = StripPrefix(rest, L"Global\\");
    if (!global)
        StripPrefix(rest, L"Local\\");
    if (rest.empty())
        return ERROR_INVALID_PARAMETER;

    std::string rootTag, nsTag = "-", nameTag;
    if (!Sha256Hex(MachineRoot(), 16, rootTag))
        return ERROR_INTERNAL_ERROR;
    const char* ns = global ? nullptr : std::getenv(kNamespaceVariable);
    if (ns && *ns && !Sha256Hex(ns, 16, nsTag))
        return ERROR_INTERNAL_ERROR;
    const std::string utf8 = WideToUtf8(rest);
    nameTag = Escape(utf8);
    if (nameTag.size() > kMaxEscapedName) {
        if (!Sha256Hex(utf8, 64, nameTag))
            return ERROR_INTERNAL_ERROR;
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
    return euid == 0 ? RootSegmentFolder() : std::string(kShmFolder);
}

uint32_t CheckRootFolder(const struct stat& st)
{
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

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
    if (s.dead > 1 || s.holderCount > kMaxHolders)
        return ERROR_INVALID_DATA;
    for (uint32_t i = 0; i < s.holderCount; ++i) {
        if (s.holders[i].pid <= 0 || s.holders[i].refs == 0)
            return ERROR_INVALID_DATA;
    }
    switch (static_cast<Kind>(s.kind)) {
    case Kind::Event:
        if (s.event.manualReset > 1 || s.event.signalled > 1 ||
            (s.event.pulseToken >> kPulseTokenShift) > kMaxPulseTokens)
            return ERROR_INVALID_DATA;
        break;
    case Kind::Mutex:
        if (s.mutex.ownerPid < 0 || s.mutex.abandoned > 1 || s.mutex.recursion > static_cast<uint32_t>(INT_MAX))
            return ERROR_INVALID_DATA;
        break;
    case Kind::Semaphore:
        if (s.semaphore.maximum < 1 || s.semaphore.count < 0 || s.semaphore.count > s.semaphore.maximum)
            return ERROR_INVALID_DATA;
        break;
    default:
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

} // namespace Ipc
} // namespace Platform
