// System, drive and version information: the machine's facts from /proc,
// uname, /etc and libudev, drives as mount points, version notes in place of
// version resources. A drive letter names nothing here: the drive functions
// take a path beginning with "/".
#include "luawin/core/Convert.h"
#include "luawin/core/CurrentFolder.h"
#include "luawin/core/Guard.h"
#include "luawin/core/LastError.h"
#include "luawin/core/ListUserdata.h"
#include "luawin/core/Module.h"
#include "luawin/core/ParkedList.h"
#include "luawin/system/DriveList.h"
#include "luawin/system/FileVersion.h"
#include "luawin/system/MountTable.h"
#include "luawin/system/SystemFacts.h"

#include "platform/text/WinError.h"
#include "platform/version/ElfVersionNote.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace Sysbind {

namespace {

using namespace Platform;

// Answers a Lua script's questions about the machine, its versions, a file's version note and the
// mounted drives, with results laid out as the Windows calls of the same names give them. The
// table at the end binds script names to the L_ functions, which check their arguments, gather
// facts through the /proc, uname and mount readers, and push their values. Records with many
// fields go out as userdata blocks, whose metatables carry getters that check the block's type
// name before reading it. Drive lists and volume texts are first parked outside the stack and
// pushed afterwards, so parking must come before pushing.
constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr const char* kRoot = "/";
// These names serve twice: the metatable is set under one when a block is made, and
// luaL_checkudata compares against it in the getters. A block made under one name and checked
// under another would be refused.
constexpr const char* kOsviType = "osvi_data";
constexpr const char* kFileInfoType = "FILEINFO_DATA";
constexpr const char* kDrivesType = "LOGICAL_DRIVE_INFO";

// OSVERSIONINFOEXA as GetVersionExA fills it (156 bytes).
#pragma pack(push, 1)
struct SOsVersionInfo {
    // The fields keep the order and widths of the Windows record. Its size is filled in, but no
    // getter hands it to scripts.
    uint32_t size;
    uint32_t major, minor, build, platformId;
    // Takes at most 127 bytes of text, so that the last zero written by NewBlock still ends it.
    char csdVersion[128];
    // L_GetVersionEx leaves these at the zeros of NewBlock, so both service pack getters answer 0.
    uint16_t servicePackMajor, servicePackMinor;
    uint16_t suiteMask;
    uint8_t productType;
    uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(SOsVersionInfo) == 156, "the extended version record");

// The user address space of this architecture, in KiB: what a process
// could map at most.
constexpr uint64_t AddressSpaceKiB()
{
#if defined(__aarch64__)
    // 2^48 bytes is 274877906944 KiB.
    return (uint64_t{1} << 48) / 1024;
#else
    // 2^47 bytes (137438953472 KiB) in a 64-bit process, 3 GiB (3145728 KiB) in a 32-bit one.
    return sizeof(void*) == 8 ? (uint64_t{1} << 47) / 1024 : (uint64_t{3} << 30) / 1024;
#endif
}

// Makes a zeroed userdata block with its metatable set and leaves it on top of the Lua stack. Lua
// owns the memory and runs no C++ destructor on it, so T has to be a plain record without owning
// members. The returned pointer holds only as long as Lua can still reach the block.
template <typename T>
T* NewBlock(lua_State* L, const char* type, const luaL_Reg* methods, std::size_t size = sizeof(T))
{
    void* p = lua_newuserdata(L, size);
    std::memset(p, 0, size);
    PushListMetatable(L, type, methods);
    lua_setmetatable(L, -2);
    return static_cast<T*>(p);
}

// The text of a file as Lua returns it, bytes kept; empty when unreadable.
std::string ReadOr(const char* path, bool& ok)
{
    std::string text;
    // The flag tells a failed read from an empty file, since the text alone cannot.
    ok = ReadSmallFile(path, text);
    return text;
}

// ---- computer, memory, processors, versions ------------------------------

int L_GetComputerName(lua_State* L)
{
    char name[260] = {};
    // One byte is held back from the call, so a name cut to fit is still ended by the zero already
    // in the buffer.
    if (::gethostname(name, sizeof name - 1) != 0) {
        SetLastErrorFromErrno(errno);
        name[0] = '\0'; // nothing to report: an empty name
    }
    lua_pushstring(L, name);
    return 1;
}

int L_GlobalMemoryStatusEx(lua_State* L)
{
    return Guarded(
        L,
        [&] {
            bool ok = false;
            const std::string meminfo = ReadOr("/proc/meminfo", ok);
            const CMemInfo info = CMemInfo::Parse(meminfo);
            if (!ok || !info.HasTotal()) {
                // A file that was read but has no total counts as invalid data; otherwise the
                // error of the failed read is reported.
                SetLastErrorFromErrno(ok ? EINVAL : errno);
                PushNils(L, 8);
                return 8;
            }
            bool statusOk = false;
            // The status file uses the same "Name: value kB" lines, so the same parser serves. If
            // it cannot be read, VmSize comes out as 0 and the call still succeeds.
            const CMemInfo self = CMemInfo::Parse(ReadOr("/proc/self/status", statusOk));
            const SMemoryStatus s = MemoryStatusFrom(info, self.Value("VmSize"), AddressSpaceKiB());
            // This order is the order of the script's return values; both failure paths push eight
            // nils to match it.
            for (uint64_t v : {uint64_t{s.load}, s.totalPhys, s.availPhys, s.totalPageFile, s.availPageFile,
                               s.totalVirtual, s.availVirtual, s.availExtendedVirtual})
                lua_pushnumber(L, static_cast<lua_Number>(v));
            return 8;
        },
        [&] {
            PushNils(L, 8);
            return 8;
        });
}

int L_GetSystemInfo(lua_State* L)
{
    return Guarded(
        L,
        [&] {
            // Zeroed first, so that a failed uname leaves an empty machine name rather than stray
            // bytes.
            struct utsname u {};
            ::uname(&u);
            bool ok = false;
            const SProcessorFacts f = ParseCpuInfo(ReadOr("/proc/cpuinfo", ok), u.machine);
            const long pageSize = ::sysconf(_SC_PAGESIZE);
            const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
            PushU32(L, f.architecture);
            PushU32(L, pageSize > 0 ? static_cast<uint32_t>(pageSize) : 4096);
            // Prefers the entries counted in cpuinfo; when that gives 0, takes the configured
            // processors from sysconf, and at the least reports 1.
            PushU32(L, f.count ? f.count : static_cast<uint32_t>(configured > 0 ? configured : 1));
            PushU32(L, f.level);
            PushU32(L, f.revision);
            return 5;
        },
        [&] {
            PushNils(L, 5);
            return 5;
        });
}

SKernelVersion KernelVersion()
{
    // Should uname fail, the zeroed record hands an empty release string to the parser.
    struct utsname u {};
    ::uname(&u);
    return ParseKernelRelease(u.release);
}

int L_GetVersion(lua_State* L)
{
    PushU32(L, PackedVersion(KernelVersion()));
    return 1;
}

SOsVersionInfo* CheckOsvi(lua_State* L)
{
    return static_cast<SOsVersionInfo*>(luaL_checkudata(L, 1, kOsviType));
}

// The field is a template argument, so one body yields a separate plain C function for each getter
// in the table, with no upvalue needed to tell them apart.
template <uint32_t SOsVersionInfo::*Field>
int Osvi_U32(lua_State* L)
{
    const SOsVersionInfo* v = CheckOsvi(L);
    PushU32(L, v->*Field);
    return 1;
}

template <uint16_t SOsVersionInfo::*Field>
int Osvi_U16(lua_State* L)
{
    const SOsVersionInfo* v = CheckOsvi(L);
    lua_pushnumber(L, v->*Field);
    return 1;
}

int Osvi_GetCSDVersion(lua_State* L)
{
    const SOsVersionInfo* v = CheckOsvi(L);
    // The length is bounded by the array, so reading ends inside the record even if no zero were
    // found.
    lua_pushlstring(L, v->csdVersion, strnlen(v->csdVersion, sizeof v->csdVersion));
    return 1;
}

int Osvi_Close(lua_State* L)
{
    // Still checks its argument, so calling it on some other value raises an error. As it changes
    // nothing, it may run from a script's close and again at collection, and the getters go on
    // working after it.
    luaL_checkudata(L, 1, kOsviType);
    return 0; // the block owns nothing
}

const luaL_Reg kOsviMethods[] = {
    {"getMajorVersion", Osvi_U32<&SOsVersionInfo::major>},
    {"getMinorVersion", Osvi_U32<&SOsVersionInfo::minor>},
    {"getBuildNumber", Osvi_U32<&SOsVersionInfo::build>},
    {"getPlatformId", Osvi_U32<&SOsVersionInfo::platformId>},
    {"getCSDVersion", Osvi_GetCSDVersion},
    {"getServicePackMajor", Osvi_U16<&SOsVersionInfo::servicePackMajor>},
    {"getServicePackMinor", Osvi_U16<&SOsVersionInfo::servicePackMinor>},
    {"close", Osvi_Close},
    {"__gc", Osvi_Close},
    {nullptr, nullptr},
};

int L_GetVersionEx(lua_State* L)
{
    // Made before the guarded part, so the block already lies on the stack and both outcomes can
    // return it.
    SOsVersionInfo* v = NewBlock<SOsVersionInfo>(L, kOsviType, kOsviMethods);
    return Guarded(
        L,
        [&] {
            const SKernelVersion k = KernelVersion();
            v->size = sizeof(SOsVersionInfo);
            v->major = k.major;
            v->minor = k.minor;
            v->build = k.build;
            v->platformId = 0; // not an NT system
            // The distribution's name where Windows names its service pack.
            const std::string pretty = ReadPrettyName(kRoot);
            // Cuts a long name to 127 bytes without splitting a UTF-8 character. If the first byte
            // left out is a continuation byte (10xxxxxx), the cut moves back to the start of that
            // character: a two-byte letter at 126 and 127 gives n = 127, then 126, and is dropped
            // whole.
            std::size_t n = pretty.size() < sizeof v->csdVersion - 1 ? pretty.size() : sizeof v->csdVersion - 1;
            while (n < pretty.size() && n > 0 && (static_cast<unsigned char>(pretty[n]) & 0xC0) == 0x80)
                --n;
            // No terminator is written here; the bytes after n are still zero from NewBlock.
            std::memcpy(v->csdVersion, pretty.data(), n);
            return 1;
        },
        [&] { return 1; }); // the block, as far as it got
}

int L_EnumUILanguages(lua_State* L)
{
    lua_newtable(L);
    return Guarded(
        L,
        [&] {
            const std::vector<uint32_t> ids = SystemLanguages(kRoot);
            // At most 100 identifiers are returned.
            for (std::size_t i = 0; i < ids.size() && i < 100; ++i) {
                PushU32(L, ids[i]);
                // Keys start at 0, not at Lua's usual 1: two languages land in t[0] and t[1], so a
                // script walking the table with ipairs would miss the first.
                lua_rawseti(L, -2, static_cast<int>(i));
            }
            return 1;
        },
        [&] { return 1; });
}

int L_GetTimeZoneBias(lua_State* L)
{
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (!::localtime_r(&now, &local)) {
        SetLastErrorFromErrno(errno);
        lua_pushstring(L, "");
        return 1;
    }
    char text[32];
    {
        // tm_gmtoff is in seconds east of UTC with daylight saving included: 5400 becomes 90
        // minutes, -1800 becomes -30. The text is copied to a plain array so that the string is
        // destroyed before lua_pushstring, which may leave by a jump on a memory error.
        const std::string bias = FormatBias(local.tm_gmtoff / 60);
        std::snprintf(text, sizeof text, "%s", bias.c_str());
    }
    lua_pushstring(L, text);
    return 1;
}

int L_GetGUID(lua_State* L)
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // May deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
        // from `got` until all 16 are there. A return of 0 is treated as an I/O error, which keeps
        // the loop from spinning.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SetLastErrorFromErrno(n < 0 ? errno : EIO);
            lua_pushnil(L);
            return 1;
        }
        got += static_cast<std::size_t>(n);
    }
    char text[40];
    {
        // As with the time zone text, the string is gone before Lua allocates.
        const std::string guid = FormatGuidV4(bytes);
        std::snprintf(text, sizeof text, "%s", guid.c_str());
    }
    lua_pushstring(L, text);
    return 1;
}

// ---- version notes ---------------------------------------------------------

SFileInfoData* CheckFileInfo(lua_State* L)
{
    return static_cast<SFileInfoData*>(luaL_checkudata(L, 1, kFileInfoType));
}

int FileInfo_Ints(lua_State* L, const uint16_t (&v)[4])
{
    // Pushes the four parts as separate results, first part first.
    for (uint16_t n : v)
        lua_pushnumber(L, n);
    return 4;
}

int FileInfo_FileVersionInts(lua_State* L)
{
    return FileInfo_Ints(L, CheckFileInfo(L)->fileVersion);
}

int FileInfo_ProductVersionInts(lua_State* L)
{
    return FileInfo_Ints(L, CheckFileInfo(L)->productVersion);
}

template <int Index>
int FileInfo_Text(lua_State* L)
{
    const SFileInfoData* d = CheckFileInfo(L);
    // Index picks the slot in `texts`. The numbers in the method table below must therefore agree
    // with the order in which FillFileInfo writes them.
    lua_pushlstring(L, d->texts[Index], strnlen(d->texts[Index], kFileInfoTextSize));
    return 1;
}

const luaL_Reg kFileInfoMethods[] = {
    {"getFileVersionInts", FileInfo_FileVersionInts},
    {"getProductVersionInts", FileInfo_ProductVersionInts},
    {"getFileVersion", FileInfo_Text<0>},
    {"getProductVersion", FileInfo_Text<1>},
    {"getCompanyName", FileInfo_Text<2>},
    {"getFileDescription", FileInfo_Text<3>},
    {"getInternalName", FileInfo_Text<4>},
    {"getLegalCopyright", FileInfo_Text<5>},
    {"getOriginalFilename", FileInfo_Text<6>},
    {"getProductName", FileInfo_Text<7>},
    {"getComments", FileInfo_Text<8>},
    {"getLegalTrademarks", FileInfo_Text<9>},
    {"getPrivateBuild", FileInfo_Text<10>},
    {"getSpecialBuild", FileInfo_Text<11>},
    {"getProductVersionSecurityEdition", FileInfo_Text<12>},
    {nullptr, nullptr},
};

// Turns the reader's status into a Windows error code. `err` counts only for a read error; the
// other two outcomes have fixed codes.
uint32_t NoteError(ElfNoteStatus status, int err)
{
    switch (status) {
    case ElfNoteStatus::ReadError:
        return ErrnoToWin32(err);
    case ElfNoteStatus::Malformed:
        return ERROR_INVALID_DATA;
    default:
        return ERROR_RESOURCE_TYPE_NOT_FOUND; // no version note in the file
    }
}

int L_GetVersionInfo(lua_State* L)
{
    std::size_t len = 0;
    const char* arg = CheckBytes(L, 1, &len);
    // The script gets a block in every outcome short of a Lua error. A file without a note yields
    // zeros and empty texts, and only the last error tells why.
    SFileInfoData* data = NewBlock<SFileInfoData>(L, kFileInfoType, kFileInfoMethods);
    return Guarded(
        L,
        [&] {
            // The argument ends at its first NUL, as a C string would.
            const std::string path = ResolvePath(L, std::string(arg, strnlen(arg, len)));
            ElfVersionStrings strings;
            int err = 0;
            // An empty path skips the reader and is reported as a read error with ENOENT, set just
            // below.
            const ElfNoteStatus status = path.empty() ? ElfNoteStatus::ReadError : ReadElfVersionNote(path, strings, &err);
            if (path.empty())
                err = ENOENT;
            if (status == ElfNoteStatus::Found)
                FillFileInfo(strings, *data);
            else
                SetLastError(NoteError(status, err));
            return 1;
        },
        [&] {
            // Wipes whatever was filled in before the failure, so a script sees an empty record
            // and not half of one.
            std::memset(data, 0, sizeof *data);
            return 1;
        });
}

// ---- drives ----------------------------------------------------------------

// LOGICAL_DRIVE_INFO: the roots as GetLogicalDriveStrings writes them (each
// text ended by a zero, the list by another), then each root's drive type
// as it was when the list was made.
struct SDriveBlock {
    // Counts all the text, the list's closing zero included, because the type bytes are found by
    // stepping over this many bytes.
    uint32_t textBytes;
    uint32_t count;
    // char text[textBytes]; uint8_t types[count];
};

const char* DriveText(const SDriveBlock* b)
{
    // The text starts straight after the two counters.
    return reinterpret_cast<const char*>(b + 1);
}

// The index-th root (from 0), or null past the end.
const char* DriveAt(lua_State* L, const SDriveBlock* b, uint32_t& index)
{
    const lua_Number n = luaL_checknumber(L, 2);
    // Written as a negated range so that NaN, which fails every comparison, is refused too. A
    // fraction is cut afterwards: 1.5 reads entry 1.
    if (!(n >= 0 && n < b->count))
        return nullptr;
    index = static_cast<uint32_t>(n);
    const char* p = DriveText(b);
    // The roots differ in length, so each step skips one text and its zero. The check above keeps
    // the walk from reaching the list's closing zero.
    for (uint32_t i = 0; i < index; ++i)
        p += std::strlen(p) + 1;
    return p;
}

int Drives_GetNumEntries(lua_State* L)
{
    const auto* b = static_cast<const SDriveBlock*>(luaL_checkudata(L, 1, kDrivesType));
    lua_pushnumber(L, b->count);
    return 1;
}

int Drives_GetName(lua_State* L)
{
    const auto* b = static_cast<const SDriveBlock*>(luaL_checkudata(L, 1, kDrivesType));
    uint32_t index = 0;
    const char* p = DriveAt(L, b, index);
    if (p)
        lua_pushstring(L, p);
    else
        lua_pushnil(L);
    return 1;
}

int Drives_GetType(lua_State* L)
{
    const auto* b = static_cast<const SDriveBlock*>(luaL_checkudata(L, 1, kDrivesType));
    uint32_t index = 0;
    const bool found = DriveAt(L, b, index) != nullptr;
    const auto* types = reinterpret_cast<const uint8_t*>(DriveText(b) + b->textBytes);
    // Past the end the answer is 0, and the type bytes are not read.
    lua_pushnumber(L, found ? types[index] : 0);
    return 1;
}

const luaL_Reg kDriveMethods[] = {
    {"getNumEntries", Drives_GetNumEntries},
    {"getName", Drives_GetName},
    {"getType", Drives_GetType},
    {nullptr, nullptr},
};

// The mount table of this process; false with the last error set.
bool ReadMounts(std::vector<SMountEntry>& mounts)
{
    std::string text;
    // A mount table can be long, so the limit here is 16 MiB instead of the default 1 MiB.
    if (!ReadSmallFile("/proc/self/mountinfo", text, 16 << 20)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    mounts = ParseMountInfo(text);
    return true;
}

// The drives parked as the list's block (see ParkDriveBlock); false with
// the last error set when there are none or the mounts cannot be read.
bool ParkLogicalDrives()
{
    std::vector<SMountEntry> mounts;
    if (!ReadMounts(mounts))
        return false;
    const std::vector<SMountEntry> drives = SelectDrives(mounts);
    if (drives.empty()) {
        SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    std::vector<SDrive> list;
    for (const SMountEntry& d : drives)
        list.push_back({DriveRoot(d.mountPoint), DriveTypeOf(d, ReadBlockFacts(d.major, d.minor))});
    ParkDriveBlock(list);
    return true;
}

int L_GetLogicalDrives(lua_State* L)
{
    return Guarded(
        L,
        [&] {
            // The vectors live and die inside this call; only the parked bytes remain when Lua is
            // asked for memory.
            if (!ParkLogicalDrives()) {
                lua_pushnil(L);
                return 1;
            }
            PushParkedDrives(L);
            return 1;
        },
        [&] {
            lua_pushnil(L);
            return 1;
        });
}

// A drive argument: a path beginning with "/", resolved through links so
// that it names the mount it lies on. False with the last error set: 120
// for a drive letter (no drive has one here), the path's own error else.
bool DrivePath(const char* function, const char* arg, std::size_t len, std::string& out)
{
    // The length is tested first because an empty argument has no first character to compare.
    if (len == 0 || arg[0] != '/') {
        NotSupportedHere(function, "for a drive letter");
        return false;
    }
    char resolved[PATH_MAX];
    const std::string path(arg, strnlen(arg, len));
    // Needs an existing path. Resolving links matters for the mount lookup: a link on one file
    // system may point into another, and the target's mount is the one wanted.
    if (!::realpath(path.c_str(), resolved)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    out = resolved;
    return true;
}

// Compares whole type names; a type not in this list is reported as case-sensitive.
bool CaseInsensitive(const std::string& type)
{
    static const char* const kTypes[] = {"vfat", "msdos", "exfat", "ntfs", "ntfs3", "cifs", "smb3", "iso9660", "udf"};
    for (const char* t : kTypes)
        if (type == t)
            return true;
    return false;
}

// GetVolumeInformation's numbers; its label and file system are parked as
// texts (ParkedList.h).
struct SVolumeNumbers {
    uint32_t serial;
    uint32_t nameMax;
    uint32_t flags;
};

// False with the last error set.
bool ParkVolume(const char* arg, std::size_t len, SVolumeNumbers& out)
{
    std::string path;
    struct statvfs vfs {};
    std::vector<SMountEntry> mounts;
    // Both helpers have set the last error by the time they return false, so nothing is added
    // here.
    if (!DrivePath("GetVolumeInformation", arg, len, path) || !ReadMounts(mounts))
        return false;
    if (::statvfs(path.c_str(), &vfs) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    const SMountEntry* mount = MountOf(mounts, path);
    if (!mount) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const SBlockFacts facts = ReadBlockFacts(mount->major, mount->minor);
    // A writable ext4 mount gives 0x2 | 0x1 = 0x3; a read-only vfat mount gives 0x2 | 0x80000 =
    // 0x80002.
    uint32_t flags = 0x2; // FILE_CASE_PRESERVED_NAMES
    if (!CaseInsensitive(mount->fsType))
        flags |= 0x1; // FILE_CASE_SENSITIVE_SEARCH
    if (vfs.f_flag & ST_RDONLY)
        flags |= 0x80000; // FILE_READ_ONLY_VOLUME
    out = SVolumeNumbers{SerialFromUuid(facts.uuid), static_cast<uint32_t>(vfs.f_namemax), flags};
    StartParkedTexts();
    // Up to a NUL, as a C string reads.
    ParkText(facts.label.c_str());
    // Label first, file system second: the caller relies on this order when it rearranges the
    // stack.
    ParkText(mount->fsType.c_str());
    return true;
}

int L_GetVolumeInformation(lua_State* L)
{
    std::size_t len = 0;
    const char* arg = CheckBytes(L, 1, &len);
    // Keeps the shape of a success: label, serial, longest name, flags, file system.
    auto fail = [&] {
        lua_pushnil(L);
        lua_pushnumber(L, 0);
        lua_pushnumber(L, 0);
        lua_pushnumber(L, 0);
        lua_pushnil(L);
        return 5;
    };
    return Guarded(
        L,
        [&] {
            // The C++ objects are gone before anything reaches Lua: a memory
            // error there jumps over none of them.
            SVolumeNumbers n{};
            if (!ParkVolume(arg, len, n))
                return fail();
            PushParkedTexts(L); // the label, the file system
            PushU32(L, n.serial);
            PushU32(L, n.nameMax);
            PushU32(L, n.flags);
            // The file system goes last.
            lua_pushvalue(L, -4);
            // Before the copy the stack holds label, file system, serial, name length and flags,
            // with the file system at -4. The copy on top shifts the original to -5, and removing
            // it leaves the file system last.
            lua_remove(L, -5);
            return 5;
        },
        fail);
}

int L_GetHardDriveInfo(lua_State* L)
{
    std::size_t len = 0;
    const char* arg = CheckBytes(L, 1, &len);
    auto fail = [&] {
        for (int i = 0; i < 3; ++i)
            lua_pushnumber(L, 0);
        return 3;
    };
    return Guarded(
        L,
        [&] {
            std::string path;
            struct statvfs vfs {};
            if (!DrivePath("GetHardDriveInfo", arg, len, path))
                return fail();
            if (::statvfs(path.c_str(), &vfs) != 0) {
                SetLastErrorFromErrno(errno);
                return fail();
            }
            const auto mib = [&](uint64_t blocks) {
                // Multiplies in 128 bits, so blocks times block size cannot overflow, then cuts to
                // whole MiB: 262144 blocks of 4096 bytes give 1024.
                return static_cast<lua_Number>(static_cast<unsigned __int128>(blocks) * vfs.f_frsize / 1048576);
            };
            // The results are the space open to ordinary users, the total, and all free space
            // including blocks reserved for the superuser.
            lua_pushnumber(L, mib(vfs.f_bavail));
            lua_pushnumber(L, mib(vfs.f_blocks));
            lua_pushnumber(L, mib(vfs.f_bfree));
            return 3;
        },
        fail);
}

} // namespace

// Lays the list out as one run of bytes: the two counters, the roots, a closing zero, then one
// type byte per root. Roots "/" and "/home" take 2 + 6 + 1 = 9 text bytes, so with 8 bytes of
// counters and 2 types the block has 19. An empty list still gets its closing zero.
void ParkDriveBlock(const std::vector<SDrive>& drives)
{
    std::string text;
    std::string types;
    for (const SDrive& d : drives) {
        text.append(d.root.c_str()); // a root holds no zero
        text += '\0';
        types += static_cast<char>(d.type);
    }
    text += '\0';
    const SDriveBlock head{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(types.size())};
    std::vector<char>& bytes = StartParked<char>();
    bytes.reserve(sizeof head + text.size() + types.size());
    const char* h = reinterpret_cast<const char*>(&head);
    bytes.insert(bytes.end(), h, h + sizeof head);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), types.begin(), types.end());
}

void PushParkedDrives(lua_State* L)
{
    std::vector<char>& bytes = ParkedRecords<char>();
    // If this raises a memory error, no local C++ object is jumped over, since `bytes` only refers
    // to the parked storage.
    void* b = lua_newuserdata(L, bytes.size());
    std::memcpy(b, bytes.data(), bytes.size());
    // Swapping with an empty vector gives the memory back, which clear() need not do. It also
    // means a block can be pushed once per parking.
    std::vector<char>().swap(bytes);
    PushListMetatable(L, kDrivesType, kDriveMethods);
    lua_setmetatable(L, -2);
}

// Parks and pushes in one step, for a caller that already has its drives.
void PushDriveList(lua_State* L, const std::vector<SDrive>& drives)
{
    ParkDriveBlock(drives);
    PushParkedDrives(L);
}

const luaL_Reg kSystemFunctions[] = {
    {"GetComputerName", L_GetComputerName},
    {"GlobalMemoryStatusEx", L_GlobalMemoryStatusEx},
    {"GetSystemInfo", L_GetSystemInfo},
    {"GetVersion", L_GetVersion},
    {"GetVersionEx", L_GetVersionEx},
    {"EnumUILanguages", L_EnumUILanguages},
    {"GetTimeZoneBias", L_GetTimeZoneBias},
    {"GetGUID", L_GetGUID},
    {"GetVersionInfo", L_GetVersionInfo},
    {"GetLogicalDrives", L_GetLogicalDrives},
    {"GetVolumeInformation", L_GetVolumeInformation},
    {"GetHardDriveInfo", L_GetHardDriveInfo},
    {nullptr, nullptr},
};

} // namespace Sysbind
