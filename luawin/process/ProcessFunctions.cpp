// Starting programs (as the agent or as the user at seat0), process
// handles, exit codes, process lists from /proc and the caller's rights.
// Programs start from an argument vector, never through a shell.
#include "luawin/core/Convert.h"
#include "luawin/core/CurrentFolder.h"
#include "luawin/core/HandleTable.h"
#include "luawin/core/LastError.h"
#include "luawin/core/Module.h"
#include "luawin/files/FileHandle.h"
#include "luawin/process/ProcessHandles.h"
#include "luawin/process/ProcessList.h"

#include "platform/process/ImpersonateThread.h"
#include "platform/process/ProcessUtilsLauncher.h"
#include "platform/session/InteractiveUser.h"
#include "platform/session/SessionEnvironment.h"
#include "platform/text/WinError.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Sysbind {

namespace {

constexpr uint32_t kCreateSuspended = 0x4;
constexpr uint32_t kDetachedProcess = 0x8;
constexpr uint32_t kCreateNewConsole = 0x10;
constexpr uint32_t kCreateNewProcessGroup = 0x200;
constexpr uint32_t kStartfUseStdHandles = 0x100;

// Priority classes as nice values; the first class bit found wins.
struct PriorityRow {
    uint32_t flag;
    int nice;
};
const PriorityRow kPriorities[] = {
    {0x100, -20}, // REALTIME_PRIORITY_CLASS
    {0x80, -10},  // HIGH_PRIORITY_CLASS
    {0x8000, -5}, // ABOVE_NORMAL_PRIORITY_CLASS
    {0x20, 0},    // NORMAL_PRIORITY_CLASS
    {0x4000, 10}, // BELOW_NORMAL_PRIORITY_CLASS
    {0x40, 19},   // IDLE_PRIORITY_CLASS
};

// What the start-up table gives that has an effect here: the flags and the
// three standard handles (the window fields are read and checked only).
struct StartupInfo {
    uint32_t flags = 0;
    uint32_t std[3] = {0, 0, 0};
};

struct CreateArgs {
    const char* app = nullptr;
    std::size_t appLen = 0;
    const char* cmd = nullptr;
    std::size_t cmdLen = 0;
    bool inherit = false;
    uint32_t flags = 0;
    StartupInfo si;
    const char* folder = nullptr;
    std::size_t folderLen = 0;
};

struct CreateResult {
    uint32_t process = 0;
    uint32_t thread = 0;
    pid_t pid = 0;
};

// Walks the table at `arg`: string keys only (the standard argument error
// otherwise), each recognised key with a value of its type.
void ReadStartupInfo(lua_State* L, int arg, StartupInfo& si)
{
    if (lua_type(L, arg) != LUA_TTABLE)
        return;
    static const char* const kTexts[] = {"lpDesktop", "lpTitle"};
    static const char* const kNumbers[] = {"dwX",           "dwY",           "dwXSize",         "dwYSize",
                                           "dwXCountChars", "dwYCountChars", "dwFillAttribute", "dwFlags",
                                           "wShowWindow",   "hStdInput",     "hStdOutput",      "hStdError"};
    lua_pushnil(L);
    while (lua_next(L, arg) != 0) {
        if (lua_type(L, -2) != LUA_TSTRING)
            luaL_argerror(L, arg, "start-up table keys must be strings");
        const char* key = lua_tostring(L, -2);
        for (const char* t : kTexts) {
            if (std::strcmp(key, t) == 0 && lua_type(L, -1) != LUA_TSTRING)
                luaL_argerror(L, arg, lua_pushfstring(L, "%s must be a string", key));
        }
        for (const char* n : kNumbers) {
            if (std::strcmp(key, n) != 0)
                continue;
            if (lua_type(L, -1) != LUA_TNUMBER)
                luaL_argerror(L, arg, lua_pushfstring(L, "%s must be a number", key));
            const uint32_t v = ToU32(lua_tonumber(L, -1));
            if (std::strcmp(key, "dwFlags") == 0)
                si.flags = v;
            else if (std::strcmp(key, "hStdInput") == 0)
                si.std[0] = v;
            else if (std::strcmp(key, "hStdOutput") == 0)
                si.std[1] = v;
            else if (std::strcmp(key, "hStdError") == 0)
                si.std[2] = v;
        }
        lua_pop(L, 1);
    }
}

// Arguments 1 to 8 of both creating functions; raises only argument errors.
void ReadCreateArgs(lua_State* L, CreateArgs& a)
{
    a.app = OptText(L, 1, &a.appLen);
    a.cmd = OptText(L, 2, &a.cmdLen);
    ReadInheritFlag(L, 3); // the handles are the module's: nothing to mark
    ReadInheritFlag(L, 4);
    a.inherit = CheckU32(L, 5) != 0;
    a.flags = CheckU32(L, 6);
    ReadStartupInfo(L, 7, a.si);
    a.folder = OptText(L, 8, &a.folderLen);
}

std::string Bytes(const char* p, std::size_t n)
{
    // Windows reads these texts up to their first NUL.
    if (!p)
        return std::string();
    const void* nul = std::memchr(p, 0, n);
    return std::string(p, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : n);
}

// Starts the program; the last error on failure. `user` null: as the agent.
uint32_t Launch(lua_State* L, const CreateArgs& a, const Platform::InteractiveUser* user, CreateResult& r)
{
    if (a.flags & kCreateSuspended)
        return Platform::ERROR_NOT_SUPPORTED; // a program cannot be held before its first instruction here
    const std::string app = Bytes(a.app, a.appLen);
    const std::string cmd = Bytes(a.cmd, a.cmdLen);
    Platform::CLaunchSpec spec;
    Platform::CChildSetup setup;
    spec.argv = Platform::SplitCommandLine(cmd);
    if (!app.empty()) {
        // The application name is the program itself, from the current folder, no PATH.
        if (spec.argv.empty())
            spec.argv.push_back(app);
        spec.argv[0] = ResolvePath(L, app);
        setup.exactPath = true;
    } else {
        if (spec.argv.empty())
            return Platform::ERROR_INVALID_PARAMETER;
        if (spec.argv[0].find_first_of("/\\") != std::string::npos) {
            spec.argv[0] = ResolvePath(L, spec.argv[0]);
            setup.exactPath = true;
        }
    }
    spec.workDir = a.folder ? ResolvePath(L, Bytes(a.folder, a.folderLen)) : StateCurrentFolder(L);
    if (spec.workDir.empty())
        spec.workDir = StateCurrentFolder(L);

    if (user) {
        spec.asAccount = true;
        spec.uid = user->uid;
        spec.gid = user->gid;
        if (!Platform::GetUserGroups(user->name, user->gid, spec.groups))
            spec.groups.assign(1, user->gid);
        Platform::Environment session;
        Platform::GetSessionEnvironment(*user, session);
        spec.env = Platform::BuildUserEnvironment(*user, session);
    } else {
        for (char** e = environ; e && *e; ++e)
            spec.env.emplace_back(*e);
    }

    // Standard handles: only inheritable files of the table, and only when
    // the caller lets handles be inherited; the rest reads /dev/null.
    std::shared_ptr<CHandleObject> held[3];
    if (a.si.flags & kStartfUseStdHandles) {
        for (int i = 0; i < 3; ++i) {
            setup.stdFds[i] = Platform::CChildSetup::kNullFd;
            if (!a.inherit)
                continue;
            held[i] = CHandleTable::Instance().Find(a.si.std[i], MaskOf(HandleKind::File));
            auto* file = dynamic_cast<CFileHandle*>(held[i].get());
            if (file && file->Inheritable())
                setup.stdFds[i] = file->Fd();
        }
    } else if (a.flags & kDetachedProcess) {
        for (int& fd : setup.stdFds)
            fd = Platform::CChildSetup::kNullFd;
    }
    setup.newSession = (a.flags & (kDetachedProcess | kCreateNewConsole)) != 0;
    setup.newGroup = (a.flags & kCreateNewProcessGroup) != 0;
    for (const PriorityRow& row : kPriorities) {
        if (a.flags & row.flag) {
            setup.setNice = true;
            setup.nice = row.nice;
            break;
        }
    }

    pid_t pid = 0;
    int pidfd = -1;
    bool folderFailed = false;
    const int err = Platform::SpawnChild(spec, setup, pid, pidfd, &folderFailed);
    if (err != 0)
        return folderFailed ? Platform::ERROR_DIRECTORY : Platform::ErrnoToWin32(err);
    std::shared_ptr<CProcessRecord> record = NewChildRecord(pid, pidfd);
    r.pid = pid;
    r.process = AddProcessHandle(record);
    r.thread = r.process ? AddProcessHandle(record) : 0;
    if (r.thread == 0) {
        const uint32_t error = LastError();
        if (r.process)
            CHandleTable::Instance().Close(r.process, MaskOf(HandleKind::Process));
        record->Terminate(1); // no handle to give the script: the program must not run unseen
        return error;
    }
    return Platform::ERROR_SUCCESS;
}

// Pushes a result built in C++: the text is parked in a thread-local
// first, so a Lua memory error raised by the push leaks nothing.
void PushText(lua_State* L, std::string& text)
{
    thread_local std::string t_parked;
    t_parked.swap(text);
    text.clear();
    lua_pushlstring(L, t_parked.data(), t_parked.size());
    t_parked.clear();
    t_parked.shrink_to_fit();
}

int PushCreateResult(lua_State* L, uint32_t error, const CreateResult& r)
{
    if (error != Platform::ERROR_SUCCESS) {
        SetLastError(error);
        PushU32(L, 0);
        PushNils(L, 4);
        return 5;
    }
    SetLastError(Platform::ERROR_SUCCESS);
    PushU32(L, 1);
    PushHandle(L, r.process);
    PushHandle(L, r.thread);
    PushU32(L, static_cast<uint32_t>(r.pid));
    PushU32(L, static_cast<uint32_t>(r.pid)); // the main thread's id is the pid
    return 5;
}

int L_CreateProcess(lua_State* L)
{
    CreateArgs a;
    ReadCreateArgs(L, a);
    CreateResult r;
    const uint32_t error = Launch(L, a, nullptr, r);
    return PushCreateResult(L, error, r);
}

// The user at seat0 (logind's active session, else utmp): false with
// ERROR_NO_TOKEN when nobody is logged on.
bool LoggedOnUser(Platform::InteractiveUser& user)
{
    return Platform::GetInteractiveUser(user);
}

int L_CreateProcessAsUser(lua_State* L)
{
    CreateArgs a;
    ReadCreateArgs(L, a);
    CreateResult r;
    uint32_t error;
    bool noUser = false;
    {
        Platform::InteractiveUser user;
        if (LoggedOnUser(user))
            error = Launch(L, a, &user, r);
        else
            noUser = true, error = Platform::ERROR_NO_TOKEN;
    }
    if (noUser) {
        SetLastError(error);
        RaiseGlobalError(L, "CreateProcessAsUser", error);
    }
    return PushCreateResult(L, error, r);
}

int L_IsUserLoggedOn(lua_State* L)
{
    uint32_t error = Platform::ERROR_SUCCESS;
    bool noUser = false;
    bool acted = false;
    {
        Platform::InteractiveUser user;
        if (!LoggedOnUser(user)) {
            noUser = true;
        } else {
            std::vector<gid_t> groups;
            if (!Platform::GetUserGroups(user.name, user.gid, groups))
                groups.assign(1, user.gid);
            Platform::CThreadIdentity identity;
            const int err = identity.SwitchTo(user.uid, user.gid, groups);
            acted = err == 0;
            if (!acted)
                error = Platform::ErrnoToWin32(err);
            // The destructor switches back.
        }
    }
    if (noUser) {
        SetLastError(Platform::ERROR_NO_TOKEN);
        RaiseGlobalError(L, "IsUserLoggedOn", Platform::ERROR_NO_TOKEN);
    }
    if (!acted)
        SetLastError(error);
    PushU32(L, acted ? 1 : 0);
    return 1;
}

int L_IsRunning(lua_State* L)
{
    const uint32_t pid = CheckU32(L, 1);
    bool running = false;
    if (pid == 0 || pid > 0x7FFFFFFFu) {
        SetLastError(Platform::ERROR_INVALID_PARAMETER);
    } else {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd >= 0) {
            running = true;
            ::close(fd);
        } else {
            SetLastError(errno == ESRCH || errno == EINVAL ? Platform::ERROR_INVALID_PARAMETER
                                                           : Platform::ErrnoToWin32(errno));
        }
    }
    lua_pushboolean(L, running);
    return 1;
}

int L_TerminateProcess(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    const uint32_t code = CheckU32(L, 2);
    uint32_t error = Platform::ERROR_INVALID_HANDLE;
    if (std::shared_ptr<CProcessRecord> record = FindProcess(handle))
        error = record->Terminate(code);
    if (error != Platform::ERROR_SUCCESS)
        SetLastError(error);
    PushU32(L, error == Platform::ERROR_SUCCESS ? 1 : 0);
    return 1;
}

int L_GetExitCodeProcess(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    uint32_t error = Platform::ERROR_INVALID_HANDLE;
    uint32_t code = 0;
    if (std::shared_ptr<CProcessRecord> record = FindProcess(handle))
        error = record->ExitCode(code);
    if (error != Platform::ERROR_SUCCESS) {
        SetLastError(error);
        PushU32(L, 0);
        PushU32(L, 0);
        return 2;
    }
    PushU32(L, 1);
    PushU32(L, code);
    return 2;
}

int L_IsProcessRunning(lua_State* L)
{
    std::size_t len = 0;
    const char* list = CheckBytes(L, 1, &len);
    pid_t found = 0;
    {
        const std::vector<std::string> names = SplitProcessNames(Bytes(list, len));
        if (!names.empty())
            found = FindFirstProcess(names);
    }
    lua_pushboolean(L, found != 0);
    PushU32(L, static_cast<uint32_t>(found));
    return 2;
}

int L_GetProcessEXEList(lua_State* L)
{
    std::size_t len = 0;
    const char* sep = CheckBytes(L, 1, &len);
    bool read;
    std::string list;
    {
        const std::string separator = Bytes(sep, len);
        list = separator;
        read = ForEachProcessName([&](pid_t, const std::string& name, bool) {
            list += name;
            list += separator;
            return true;
        });
    }
    if (!read) {
        SetLastError(Platform::ERROR_ACCESS_DENIED);
        lua_pushnil(L);
        return 1;
    }
    PushText(L, list);
    return 1;
}

int L_GetProcessExePath(lua_State* L)
{
    const uint32_t pid = CheckU32(L, 1);
    uint32_t error = Platform::ERROR_INVALID_PARAMETER;
    std::string path;
    if (pid != 0 && pid <= 0x7FFFFFFFu)
        error = ReadProcessExePath(static_cast<pid_t>(pid), path);
    if (error != Platform::ERROR_SUCCESS) {
        SetLastError(error);
        lua_pushboolean(L, 0);
        lua_pushnil(L);
        return 2;
    }
    lua_pushboolean(L, 1);
    PushText(L, path);
    return 2;
}

// Ends the first process of that name (not this one) with code 1 and waits
// up to 5 s for it to be gone.
int L_StopProcessCleanly(lua_State* L)
{
    std::size_t len = 0;
    const char* name = CheckBytes(L, 1, &len);
    bool stopped = false;
    {
        const std::string wanted = Bytes(name, len);
        const pid_t self = ::getpid();
        pid_t pid = 0;
        if (!wanted.empty()) {
            ForEachProcessName([&](pid_t p, const std::string& n, bool fromComm) {
                if (p == self || !NameMatches(n, fromComm, wanted))
                    return true;
                pid = p;
                return false;
            });
        }
        if (pid == 0) {
            SetLastError(Platform::ERROR_NOT_FOUND);
        } else if (const uint32_t h = OpenProcessHandle(pid)) {
            std::shared_ptr<CProcessRecord> record = FindProcess(h);
            CHandleTable::Instance().Close(h, MaskOf(HandleKind::Process));
            const uint32_t error = record ? record->Terminate(1) : Platform::ERROR_INVALID_HANDLE;
            if (error != Platform::ERROR_SUCCESS)
                SetLastError(error);
            else if (!(stopped = Platform::WaitForPidfd(record->Fd(), 5000)))
                SetLastError(Platform::ERROR_TIMEOUT);
        }
    }
    lua_pushboolean(L, stopped);
    return 1;
}

// The calling thread's effective uid: a thread acting for a user is not root.
int L_IsUserAdmin(lua_State* L)
{
    uid_t r = 0, e = 0, s = 0;
    const bool admin = ::getresuid(&r, &e, &s) == 0 && e == 0;
    lua_pushboolean(L, admin);
    return 1;
}

// A 32-bit build on a 64-bit kernel is what Windows calls WOW64.
int L_IsWow64(lua_State* L)
{
    bool wow = false;
    if (sizeof(void*) == 4) {
        struct utsname u;
        wow = ::uname(&u) == 0 && (std::strcmp(u.machine, "x86_64") == 0 || std::strcmp(u.machine, "aarch64") == 0);
    }
    lua_pushboolean(L, wow);
    return 1;
}

} // namespace

const luaL_Reg kProcessFunctions[] = {
    {"CreateProcess", L_CreateProcess},
    {"TerminateProcess", L_TerminateProcess},
    {"GetExitCodeProcess", L_GetExitCodeProcess},
    {"IsUserAdmin", L_IsUserAdmin},
    {"IsRunning", L_IsRunning},
    {"CreateProcessAsUser", L_CreateProcessAsUser},
    {"IsUserLoggedOn", L_IsUserLoggedOn},
    {"IsProcessRunning", L_IsProcessRunning},
    {"GetProcessEXEList", L_GetProcessEXEList},
    {"GetProcessExePath", L_GetProcessExePath},
    {"StopProcessCleanly", L_StopProcessCleanly},
    {"IsWow64", L_IsWow64},
    {nullptr, nullptr},
};

} // namespace Sysbind
