#include "luawin/tests/LuaHarness.h"

#include "logging/LoggingSystem.h"
#include "platform/ipc/IpcSegment.h"
#include "tests/support/SpawnSelf.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace SysbindTest {

namespace {

std::string Format(lua_State* L, int index)
{
    switch (lua_type(L, index)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER: {
        lua_pushvalue(L, index);
        std::string s = lua_tostring(L, -1);
        lua_pop(L, 1);
        return s;
    }
    case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, index, &len);
        return std::string(s, len);
    }
    default: return lua_typename(L, lua_type(L, index));
    }
}

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendText(int fd, const std::string& text)
{
    const uint32_t size = static_cast<uint32_t>(text.size());
    return WriteAll(fd, &size, sizeof(size)) && WriteAll(fd, text.data(), text.size());
}

bool ReceiveText(int fd, std::string& text)
{
    uint32_t size = 0;
    if (!ReadAll(fd, &size, sizeof(size)))
        return false;
    text.resize(size);
    return ReadAll(fd, text.data(), size);
}

// The module logs what this system cannot do: its lines go to one named
// folder of the build (the working folder of the tests), not to a nameless
// file there.
class CTestLogs : public ::testing::Environment {
public:
    void SetUp() override
    {
        ::mkdir("SysbindTestLogs", 0755);
        CLoggingSystem::Instance().SetApplicationName(L"SysbindTests", L"SysbindTestLogs/");
    }
};
::testing::Environment* const g_testLogs = ::testing::AddGlobalTestEnvironment(new CTestLogs);

} // namespace

CLua::CLua() : m_L(luaL_newstate())
{
    m_alloc = lua_getallocf(m_L, &m_allocUd);
    lua_setallocf(m_L, Allocate, this);
    luaL_openlibs(m_L);
    lua_getglobal(m_L, "package");
    lua_pushstring(m_L, QV_SYSBIND_FOLDER "/?.so");
    lua_setfield(m_L, -2, "cpath");
    lua_pushstring(m_L, "");
    lua_setfield(m_L, -2, "path");
    lua_pop(m_L, 1);
}

CLua::~CLua()
{
    m_budget = -1;
    lua_close(m_L);
}

void* CLua::Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize)
{
    CLua& self = *static_cast<CLua*>(ud);
    if (nsize > osize && self.m_budget >= 0) {
        if (self.m_budget == 0)
            return nullptr;
        --self.m_budget;
    }
    return self.m_alloc(self.m_allocUd, ptr, osize, nsize);
}

int CLua::CallFailingAfter(const char* name, long count)
{
    lua_settop(m_L, 0);
    lua_getglobal(m_L, name);
    FailAllocationsAfter(count);
    const int status = lua_pcall(m_L, 0, LUA_MULTRET, 0);
    FailAllocationsAfter(-1);
    lua_settop(m_L, 0);
    return status;
}

int MemoryErrorsUntilSuccess(CLua& lua, const char* name, int limit)
{
    int memoryErrors = 0;
    for (long count = 0; count < limit; ++count) {
        const int status = lua.CallFailingAfter(name, count);
        if (status == 0)
            return memoryErrors;
        if (status == LUA_ERRMEM)
            ++memoryErrors;
    }
    return -1;
}

bool LeaksFound()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

std::string CLua::Run(const std::string& chunk)
{
    const int base = lua_gettop(m_L);
    if (luaL_loadbuffer(m_L, chunk.data(), chunk.size(), "=chunk") != 0 || lua_pcall(m_L, 0, LUA_MULTRET, 0) != 0) {
        std::string e = "error: " + Format(m_L, -1);
        lua_settop(m_L, base);
        return e;
    }
    std::string out;
    for (int i = base + 1; i <= lua_gettop(m_L); ++i) {
        if (i > base + 1)
            out += ",";
        out += Format(m_L, i);
    }
    lua_settop(m_L, base);
    return out;
}

// Set in the fresh run of this program that serves a CLuaChild, which reads
// its chunks on kChildIn and answers on kChildOut (the descriptors SpawnSelf
// hands over, in order).
constexpr const char* kChildVar = "QVTEST_SYSBIND_LUA_CHILD";
constexpr int kChildIn = 3;
constexpr int kChildOut = 4;

// The child's side: one Lua state for every chunk, until the pipe closes.
TEST(SysbindLuaChild, ServesChunks)
{
    if (!std::getenv(kChildVar))
        GTEST_SKIP() << "run by CLuaChild";
    {
        CLua lua;
        std::string chunk;
        while (ReceiveText(kChildIn, chunk)) {
            if (!SendText(kChildOut, lua.Run(chunk)))
                break;
        }
    }
    _exit(0);
}

CLuaChild::CLuaChild()
{
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0)
        return;
    if (pipe2(up, O_CLOEXEC) != 0) {
        close(down[0]);
        close(down[1]);
        return;
    }
    // The chunks' own output (a search prints what it found) is not the
    // test's; the child's stderr stays for a sanitizer's report.
    const pid_t pid = QvTest::SpawnSelf("SysbindLuaChild.ServesChunks", std::string(kChildVar) + "=1", "/dev/null",
                                        {down[0], up[1]}, {}, true);
    close(down[0]);
    close(up[1]);
    if (pid <= 0) {
        close(down[1]);
        close(up[0]);
        return;
    }
    m_pid = pid;
    m_down = down[1];
    m_up = up[0];
}

CLuaChild::~CLuaChild()
{
    Kill();
    if (m_down >= 0)
        close(m_down);
    if (m_up >= 0)
        close(m_up);
}

bool CLuaChild::Send(const std::string& chunk)
{
    return m_pid > 0 && SendText(m_down, chunk);
}

std::string CLuaChild::Answer()
{
    pollfd p{m_up, POLLIN, 0};
    std::string text;
    if (poll(&p, 1, 60000) != 1 || !ReceiveText(m_up, text))
        return "no answer";
    return text;
}

void CLuaChild::Kill()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

bool WaitUntilBlocked(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string waits[] = {std::to_string(SYS_futex_waitv), std::to_string(SYS_poll),
                                 std::to_string(SYS_ppoll)};
    for (int i = 0; i < 30000; ++i) {
        std::ifstream in(path);
        std::string nr;
        if (in >> nr) {
            for (const std::string& w : waits) {
                if (nr == w)
                    return true;
            }
        }
        usleep(1000);
    }
    return false;
}

void CSysbindTest::SetUp()
{
    QvTest::CTempRootTest::SetUp();
    std::string shm;
    Platform::Ipc::ShmNameOf(L"x", shm);
    m_prefix = shm.substr(1, shm.find('.', 4));
}

void CSysbindTest::TearDown()
{
    // A user's segments may live outside the test's root (its runtime folder).
    const std::string folder = Platform::Ipc::SegmentFolderOf(::geteuid());
    if (DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir)) {
            if (std::string(e->d_name).compare(0, m_prefix.size(), m_prefix) == 0)
                unlink((folder + "/" + e->d_name).c_str());
        }
        closedir(dir);
    }
    QvTest::CTempRootTest::TearDown();
}

} // namespace SysbindTest
