#include "platform/ipc/NamedObjects.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/ipc/IpcSegment.h"
#include "platform/text/Utf.h"
#include "tests/support/RunSelf.h"
#include "tests/support/SpawnSelf.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Platform;

namespace {

using QvTest::kNobody;
constexpr uid_t kOtherUser = 65533;
constexpr long kLong = 30000; // a wait that only a fault lets run out

// True once the process (or a thread of ours, by its /proc/self/task path)
// sleeps in futex_waitv: it has looked at its objects and waits for a
// wake-up (no timer, no polling).
bool WaitUntilBlocked(const std::string& path)
{
    const std::string futexWaitv = std::to_string(SYS_futex_waitv);
    for (int i = 0; i < 30000; ++i) {
        std::ifstream in(path);
        std::string nr;
        if (in >> nr && nr == futexWaitv)
            return true;
        usleep(1000);
    }
    return false;
}

bool WaitUntilBlocked(pid_t pid)
{
    return WaitUntilBlocked("/proc/" + std::to_string(pid) + "/syscall");
}

// The file of an object this process makes: in root's folder for root,
// in the user's own folder for a user.
std::string ShmPathOf(const std::wstring& name)
{
    std::string shm;
    return Ipc::ShmNameOf(name, shm) == ERROR_SUCCESS ? Ipc::SegmentFolderOf(geteuid()) + shm : std::string();
}

// What a user may do to take a name before root: make a file of its own
// (any mode, any bytes) where the segment would go. ERROR_SUCCESS when made.
uint32_t Squat(const std::string& folder, const std::wstring& name)
{
    std::string shm;
    if (Ipc::ShmNameOf(name, shm) != ERROR_SUCCESS)
        return ERROR_INVALID_PARAMETER;
    if (!MakeDirs(folder, 0777))
        return ErrnoToWin32(errno);
    const int fd = open((folder + shm).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return ErrnoToWin32(errno);
    const std::string junk(sizeof(Ipc::Segment), '\xa5');
    const bool written = write(fd, junk.data(), junk.size()) == static_cast<ssize_t>(junk.size());
    fchmod(fd, 0666);
    close(fd);
    return written ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// The machine root and the namespace point at a fresh folder per test; the
// segments a test leaves (crashed holders) go with it.
class NamedObjectsTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        QvTest::CTempRootTest::SetUp();
        const char* ns = getenv(Ipc::kNamespaceVariable);
        m_hadNs = ns != nullptr;
        if (m_hadNs)
            m_oldNs = ns;
        unsetenv(Ipc::kNamespaceVariable);
        // A user's segments go below the test's home, whoever runs it.
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        m_hadRuntime = runtime != nullptr;
        if (m_hadRuntime)
            m_oldRuntime = runtime;
        unsetenv("XDG_RUNTIME_DIR");
        // Children that play another user reach root's folder of segments.
        chmod(Root().c_str(), 0755);
        // "qv.<root>.": every namespace under this root.
        std::string shm;
        Ipc::ShmNameOf(L"x", shm);
        m_prefix = shm.substr(1, shm.find('.', 4));
    }
    void TearDown() override
    {
        if (DIR* dir = opendir(Ipc::kShmFolder)) {
            while (const dirent* e = readdir(dir)) {
                if (std::string(e->d_name).compare(0, m_prefix.size(), m_prefix) == 0)
                    unlink((std::string(Ipc::kShmFolder) + "/" + e->d_name).c_str());
            }
            closedir(dir);
        }
        if (m_hadNs)
            setenv(Ipc::kNamespaceVariable, m_oldNs.c_str(), 1);
        if (m_hadRuntime)
            setenv("XDG_RUNTIME_DIR", m_oldRuntime.c_str(), 1);
        QvTest::CTempRootTest::TearDown();
    }
    static bool IsRoot() { return geteuid() == 0; }

private:
    std::string m_prefix, m_oldNs, m_oldRuntime;
    bool m_hadNs = false, m_hadRuntime = false;
};

// ---- a scripted run across processes

enum class Op : uint8_t {
    CreateEvent,     // a: manual reset, b: initially set
    CreateMutex,     // a: initial owner
    CreateSemaphore, // a: initial count, b: maximum
    CreateShared,    // an event shared with group 65534 (mode 0660), set
    OpenEvent,
    OpenMutex,
    OpenSemaphore,
    Set,
    Reset,
    Pulse,
    ReleaseMutex,
    ReleaseSemaphore, // a: count
    Wait,             // a: time-out in ms
    Close,
    StartWait,     // a child starts a wait (a: time-out) and answers when it ends
    Result,        // ...and this reads the answer
    EitherOf,      // the answers of A and B, in any order: `expect` and b
    Blocked,       // the child sleeps in its wait
    Kill,          // SIGKILL: the child dies holding what it holds
    BecomeUser,    // a: the uid (and gid), no groups
    MakeRuntime,   // a folder of user a's, 0700: name, else <root>/run/user/<a>
    SetVariable,   // name: "NAME=value", or "NAME" to unset it
    SquatShm,      // a file of the caller's at the name's path in the shm folder
    SquatRoot,     // ...and in root's folder of segments (making it if absent)
    SquatIn,       // ...and in the folder `name`, under kIaStop
    SetNamespace,  // name: the value
    SetRoot,       // name: the folder
    OpenMany,      // "Many0".."Many63": events, then a semaphore, then a mutex
    StartWaitMany, // a: time-out, b: wait for all
    Stop,          // SIGSTOP: the child looks at nothing until...
    Continue,      // ...SIGCONT, so that changes in between reach it at once
    Forget,        // closes every handle (between scenarios)
};

constexpr uint32_t kManySemaphore = 62, kManyMutex = 63;
// The inspection program's stop event, in its namespace: the name users
// took from each other.
const wchar_t kIaStop[] = L"STOP_IA_SERVICE_EVENT";
const wchar_t kIaNamespace[] = L"lookglass";

std::wstring ManyName(uint32_t i)
{
    return L"Many" + std::to_wstring(i);
}

struct Step {
    char who; // 'P' parent, 'A' or 'B' a child
    Op op;
    const wchar_t* name;
    long a;
    long b;
    uint32_t expect;
};

struct Request {
    Op op;
    long a;
    long b;
    wchar_t name[256];
};

using Objects = std::map<std::wstring, CNamedObject>;

uint32_t Execute(Objects& objects, const Request& r)
{
    const std::wstring name = r.name;
    CNamedObject& o = objects[name];
    switch (r.op) {
    case Op::CreateEvent: return CreateNamedEvent(name, r.a != 0, r.b != 0, o);
    case Op::CreateMutex: return CreateNamedMutex(name, r.a != 0, o);
    case Op::CreateSemaphore: return CreateNamedSemaphore(name, r.a, r.b, o);
    case Op::CreateShared: {
        NamedObjectAccess access;
        access.group = kNobody;
        const uint32_t rc = CreateNamedEvent(name, true, true, o, access);
        struct stat st {};
        stat(ShmPathOf(name).c_str(), &st);
        return rc == ERROR_SUCCESS && (st.st_mode & 0777) == 0660 && st.st_gid == kNobody ? rc : ERROR_INVALID_DATA;
    }
    case Op::OpenEvent: return OpenNamedEvent(name, o);
    case Op::OpenMutex: return OpenNamedMutex(name, o);
    case Op::OpenSemaphore: return OpenNamedSemaphore(name, o);
    case Op::Set: return SetNamedEvent(o);
    case Op::Reset: return ResetNamedEvent(o);
    case Op::Pulse: return PulseNamedEvent(o);
    case Op::ReleaseMutex: return ReleaseNamedMutex(o);
    case Op::ReleaseSemaphore: return ReleaseNamedSemaphore(o, r.a);
    case Op::Wait:
    case Op::StartWait: return WaitForOne(o, static_cast<uint32_t>(r.a));
    case Op::Close: {
        const uint32_t rc = o.Close();
        objects.erase(name);
        return rc;
    }
    case Op::BecomeUser: {
        const auto id = static_cast<uid_t>(r.a);
        return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0
                   ? ERROR_SUCCESS
                   : ERROR_ACCESS_DENIED;
    }
    case Op::MakeRuntime: {
        const auto id = static_cast<uid_t>(r.a);
        const std::string folder = name.empty() ? RootedPath("/run/user/" + std::to_string(id)) : WideToUtf8(name);
        const std::size_t slash = folder.rfind('/');
        return MakeDirs(folder.substr(0, slash), 0755) && (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) &&
                       chown(folder.c_str(), id, id) == 0 && chmod(folder.c_str(), 0700) == 0
                   ? ERROR_SUCCESS
                   : ErrnoToWin32(errno);
    }
    case Op::SetVariable: {
        const std::string text = WideToUtf8(name);
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos)
            return unsetenv(text.c_str()) == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
        return setenv(text.substr(0, eq).c_str(), text.c_str() + eq + 1, 1) == 0 ? ERROR_SUCCESS
                                                                                 : ERROR_INVALID_PARAMETER;
    }
    case Op::SquatShm: return Squat(Ipc::kShmFolder, name);
    case Op::SquatRoot: return Squat(Ipc::RootSegmentFolder(), name);
    case Op::SquatIn: return Squat(WideToUtf8(name), kIaStop);
    case Op::SetNamespace: setenv(Ipc::kNamespaceVariable, WideToUtf8(name).c_str(), 1); return ERROR_SUCCESS;
    case Op::SetRoot: setenv("QUORVANE_ROOT", WideToUtf8(name).c_str(), 1); return ERROR_SUCCESS;
    case Op::OpenMany:
        objects.erase(name);
        for (uint32_t i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
            CNamedObject& m = objects[ManyName(i)];
            const uint32_t rc = i < kManySemaphore ? OpenNamedEvent(ManyName(i), m)
                                : i == kManySemaphore ? OpenNamedSemaphore(ManyName(i), m)
                                                      : OpenNamedMutex(ManyName(i), m);
            if (rc != ERROR_SUCCESS)
                return rc;
        }
        return ERROR_SUCCESS;
    case Op::StartWaitMany: {
        objects.erase(name);
        std::vector<const CNamedObject*> all;
        for (uint32_t i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i)
            all.push_back(&objects[ManyName(i)]);
        return WaitForMany(all.data(), MAXIMUM_WAIT_OBJECTS, r.b != 0, static_cast<uint32_t>(r.a));
    }
    case Op::Forget: objects.clear(); return ERROR_SUCCESS;
    default: return ERROR_INVALID_FUNCTION;
    }
}

const char kChildVar[] = "QV_NAMED_OBJECTS_CHILD";

// Runs the requests read from `in` until it ends, answering each on `out`.
[[noreturn]] void Serve(int in, int out)
{
    Objects objects;
    Request r;
    while (read(in, &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r))) {
        const uint32_t rc = Execute(objects, r);
        if (write(out, &rc, sizeof(rc)) != static_cast<ssize_t>(sizeof(rc)))
            break;
    }
    // The parent went: close what we hold, as a program ending well does.
    objects.clear();
    std::fflush(nullptr);
    _exit(0);
}

// A child process that runs the requests it is sent, with its own handles:
// this program again, serving in NamedObjectsChild.Serve (a fresh process,
// as this one may run other threads).
class CChild {
public:
    CChild()
    {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0)
            return;
        if (pipe2(up, O_CLOEXEC) != 0) {
            close(down[0]);
            close(down[1]);
            return;
        }
        m_pid = QvTest::SpawnSelf("NamedObjectsChild.Serve", std::string(kChildVar) + "=1", m_output.Path() + "/out",
                                  {down[0], up[1]});
        close(down[0]);
        close(up[1]);
        m_down = down[1];
        m_up = up[0];
    }
    ~CChild()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_down);
        close(m_up);
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Send(const Request& r) { return write(m_down, &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r)); }
    // The answer to the last request; WAIT_FAILED - 1 when none came.
    uint32_t Answer()
    {
        pollfd p{m_up, POLLIN, 0};
        uint32_t rc = 0;
        if (poll(&p, 1, 2 * kLong) != 1 || read(m_up, &rc, sizeof(rc)) != static_cast<ssize_t>(sizeof(rc))) {
            ADD_FAILURE() << "no answer from the child; it printed:\n" << QvTest::ReadFileBytes(m_output.Path() + "/out");
            return WAIT_FAILED - 1;
        }
        return rc;
    }
    void Kill()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    QvTest::CTempDir m_output;
    pid_t m_pid = -1;
    int m_down = -1, m_up = -1;
};

struct Scenario {
    const char* title;
    bool needsRoot;
    std::vector<Step> steps;
};

Request MakeRequest(const Step& s)
{
    Request r{};
    r.op = s.op;
    r.a = s.a;
    r.b = s.b;
    std::wcsncpy(r.name, s.name ? s.name : L"", 255);
    return r;
}

void RunSteps(const Scenario& scenario, CChild& a, CChild& b)
{
    ASSERT_GT(a.Pid(), 0);
    ASSERT_GT(b.Pid(), 0);
    Objects objects;
    int index = 0;
    for (const Step& step : scenario.steps) {
        SCOPED_TRACE(std::string(scenario.title) + ", step " + std::to_string(index++));
        CChild& child = step.who == 'B' ? b : a;
        const Request r = MakeRequest(step);
        switch (step.op) {
        case Op::StartWait:
        case Op::StartWaitMany:
            ASSERT_TRUE(child.Send(r));
            break;
        case Op::Result:
            EXPECT_EQ(child.Answer(), step.expect);
            break;
        case Op::EitherOf: {
            uint32_t answers[] = {a.Answer(), b.Answer()};
            std::sort(std::begin(answers), std::end(answers));
            EXPECT_EQ(answers[0], step.expect);
            EXPECT_EQ(answers[1], static_cast<uint32_t>(step.b));
            break;
        }
        case Op::Blocked:
            ASSERT_TRUE(WaitUntilBlocked(child.Pid()));
            break;
        case Op::Kill:
            child.Kill();
            break;
        case Op::Stop: {
            int status = 0;
            ASSERT_EQ(kill(child.Pid(), SIGSTOP), 0);
            ASSERT_EQ(waitpid(child.Pid(), &status, WUNTRACED), child.Pid());
            ASSERT_TRUE(WIFSTOPPED(status));
            break;
        }
        case Op::Continue:
            ASSERT_EQ(kill(child.Pid(), SIGCONT), 0);
            break;
        default:
            if (step.who == 'P') {
                EXPECT_EQ(Execute(objects, r), step.expect);
            } else {
                ASSERT_TRUE(child.Send(r));
                EXPECT_EQ(child.Answer(), step.expect);
            }
        }
    }
}

// The children A and B serve one scenario after another (a new program
// costs more than most scenarios): each goes on with every handle closed,
// and one that ended, changed its user or its names, or saw a failure, is
// replaced by a new one.
void RunScenario(const Scenario& scenario, std::unique_ptr<CChild>& a, std::unique_ptr<CChild>& b)
{
    for (std::unique_ptr<CChild>* child : {&a, &b}) {
        if (!*child)
            *child = std::make_unique<CChild>();
    }
    RunSteps(scenario, *a, *b);
    for (std::unique_ptr<CChild>* child : {&a, &b}) {
        const char who = child == &a ? 'A' : 'B';
        const bool changed = std::any_of(scenario.steps.begin(), scenario.steps.end(), [who](const Step& s) {
            return s.who == who && (s.op == Op::Kill || s.op == Op::BecomeUser || s.op == Op::SetNamespace ||
                                    s.op == Op::SetRoot || s.op == Op::SetVariable);
        });
        if (changed || ::testing::Test::HasFailure() || !(*child)->Send(MakeRequest({who, Op::Forget, nullptr, 0, 0, 0})) ||
            (*child)->Answer() != ERROR_SUCCESS)
            child->reset();
    }
}

} // namespace

// What one process does to an object, the others see: one script per
// behaviour, run by the parent (P) and two child processes (A, B).
TEST_F(NamedObjectsTest, BehaveAsScriptedAcrossProcesses)
{
    const std::string otherRoot = Root() + "/other";
    const std::wstring otherRootW(otherRoot.begin(), otherRoot.end());
    // The second user's runtime folder, and where logind would make one.
    const std::wstring runB = Utf8ToWide(Root() + "/run-b");
    const std::wstring runBVariable = L"XDG_RUNTIME_DIR=" + runB;
    const std::wstring runBIpc = runB + L"/quorvane/ipc";
    const std::wstring logindIpc = Utf8ToWide(Root() + "/run/user/" + std::to_string(kOtherUser) + "/quorvane/ipc");
    const Scenario scenarios[] = {
        {"create, open, exists, absent, kind",
         false,
         {
             {'A', Op::CreateEvent, L"Global\\Obj", 1, 0, ERROR_SUCCESS},
             {'P', Op::CreateEvent, L"Obj", 0, 1, ERROR_ALREADY_EXISTS},
             {'P', Op::OpenEvent, L"Local\\Obj", 0, 0, ERROR_SUCCESS},
             {'P', Op::OpenMutex, L"Obj-as-mutex", 0, 0, ERROR_FILE_NOT_FOUND},
             {'B', Op::OpenMutex, L"Obj", 0, 0, ERROR_INVALID_HANDLE},
             {'B', Op::CreateSemaphore, L"Obj", 0, 1, ERROR_INVALID_HANDLE},
             {'P', Op::Wait, L"Obj", 0, 0, WAIT_TIMEOUT}, // the first creator's settings hold
             {'A', Op::Close, L"Global\\Obj", 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenEvent, L"Obj", 0, 0, ERROR_SUCCESS}, // the parent still holds it
             {'P', Op::Close, L"Obj", 0, 0, ERROR_SUCCESS},
             {'P', Op::Close, L"Local\\Obj", 0, 0, ERROR_SUCCESS},
             {'B', Op::Close, L"Obj", 0, 0, ERROR_SUCCESS},
             {'P', Op::OpenEvent, L"Obj", 0, 0, ERROR_FILE_NOT_FOUND}, // the last close ended it
             {'P', Op::Close, L"Obj", 0, 0, ERROR_INVALID_HANDLE},
         }},
        {"manual reset stays set until reset",
         false,
         {
             {'P', Op::CreateEvent, L"Manual", 1, 0, ERROR_SUCCESS},
             {'A', Op::OpenEvent, L"Manual", 0, 0, ERROR_SUCCESS},
             {'A', Op::Set, L"Manual", 0, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"Manual", 0, 0, WAIT_OBJECT_0},
             {'P', Op::Wait, L"Manual", 0, 0, WAIT_OBJECT_0},
             {'A', Op::Reset, L"Manual", 0, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"Manual", 0, 0, WAIT_TIMEOUT},
         }},
        {"auto reset lets one wait through",
         false,
         {
             {'P', Op::CreateEvent, L"Auto", 0, 1, ERROR_SUCCESS},
             {'A', Op::OpenEvent, L"Auto", 0, 0, ERROR_SUCCESS},
             {'A', Op::Wait, L"Auto", 0, 0, WAIT_OBJECT_0},
             {'P', Op::Wait, L"Auto", 0, 0, WAIT_TIMEOUT},
             {'P', Op::Set, L"Auto", 0, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"Auto", 0, 0, WAIT_OBJECT_0},
             {'A', Op::Wait, L"Auto", 0, 0, WAIT_TIMEOUT},
         }},
        {"a set wakes a sleeping waiter; a time-out runs out",
         false,
         {
             {'P', Op::CreateEvent, L"Wake", 1, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"Wake", 50, 0, WAIT_TIMEOUT},
             {'A', Op::OpenEvent, L"Wake", 0, 0, ERROR_SUCCESS},
             {'A', Op::StartWait, L"Wake", kLong, 0, 0},
             {'A', Op::Blocked, nullptr, 0, 0, 0},
             {'P', Op::Set, L"Wake", 0, 0, ERROR_SUCCESS},
             {'A', Op::Result, nullptr, 0, 0, WAIT_OBJECT_0},
         }},
        {"pulse releases the waiters of the moment, then nobody",
         false,
         {
             {'P', Op::CreateEvent, L"Pulse", 1, 0, ERROR_SUCCESS},
             {'P', Op::Pulse, L"Pulse", 0, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"Pulse", 0, 0, WAIT_TIMEOUT},
             {'A', Op::OpenEvent, L"Pulse", 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenEvent, L"Pulse", 0, 0, ERROR_SUCCESS},
             {'A', Op::StartWait, L"Pulse", kLong, 0, 0},
             {'B', Op::StartWait, L"Pulse", kLong, 0, 0},
             {'A', Op::Blocked, nullptr, 0, 0, 0},
             {'B', Op::Blocked, nullptr, 0, 0, 0},
             {'P', Op::Pulse, L"Pulse", 0, 0, ERROR_SUCCESS},
             {'A', Op::Result, nullptr, 0, 0, WAIT_OBJECT_0},
             {'B', Op::Result, nullptr, 0, 0, WAIT_OBJECT_0},
             {'P', Op::Wait, L"Pulse", 0, 0, WAIT_TIMEOUT},
         }},
        {"a set and an at-once reset release the waiters of that moment",
         false,
         {
             {'P', Op::CreateEvent, L"Stop", 1, 0, ERROR_SUCCESS},
             {'A', Op::OpenEvent, L"Stop", 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenEvent, L"Stop", 0, 0, ERROR_SUCCESS},
             {'A', Op::StartWait, L"Stop", kLong, 0, 0},
             {'B', Op::StartWait, L"Stop", kLong, 0, 0},
             {'A', Op::Blocked, nullptr, 0, 0, 0},
             {'B', Op::Blocked, nullptr, 0, 0, 0},
             {'P', Op::Set, L"Stop", 0, 0, ERROR_SUCCESS},
             {'P', Op::Reset, L"Stop", 0, 0, ERROR_SUCCESS},
             {'A', Op::Result, nullptr, 0, 0, WAIT_OBJECT_0},
             {'B', Op::Result, nullptr, 0, 0, WAIT_OBJECT_0},
             {'P', Op::Wait, L"Stop", 0, 0, WAIT_TIMEOUT},
             {'A', Op::Wait, L"Stop", 0, 0, WAIT_TIMEOUT},
         }},
        {"an auto-reset set and reset release one waiter",
         false,
         {
             {'P', Op::CreateEvent, L"AutoStop", 0, 0, ERROR_SUCCESS},
             {'A', Op::OpenEvent, L"AutoStop", 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenEvent, L"AutoStop", 0, 0, ERROR_SUCCESS},
             {'A', Op::StartWait, L"AutoStop", 2000, 0, 0},
             {'B', Op::StartWait, L"AutoStop", 2000, 0, 0},
             {'A', Op::Blocked, nullptr, 0, 0, 0},
             {'B', Op::Blocked, nullptr, 0, 0, 0},
             {'P', Op::Set, L"AutoStop", 0, 0, ERROR_SUCCESS},
             {'P', Op::Reset, L"AutoStop", 0, 0, ERROR_SUCCESS},
             {'*', Op::EitherOf, nullptr, 0, WAIT_TIMEOUT, WAIT_OBJECT_0},
             {'P', Op::Wait, L"AutoStop", 0, 0, WAIT_TIMEOUT},
         }},
        {"an auto-reset pulse releases one waiter",
         false,
         {
             {'P', Op::CreateEvent, L"AutoPulse", 0, 0, ERROR_SUCCESS},
             {'A', Op::OpenEvent, L"AutoPulse", 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenEvent, L"AutoPulse", 0, 0, ERROR_SUCCESS},
             {'A', Op::StartWait, L"AutoPulse", 2000, 0, 0},
             {'B', Op::StartWait, L"AutoPulse", 2000, 0, 0},
             {'A', Op::Blocked, nullptr, 0, 0, 0},
             {'B', Op::Blocked, nullptr, 0, 0, 0},
             {'P', Op::Pulse, L"AutoPulse", 0, 0, ERROR_SUCCESS},
             {'*', Op::EitherOf, nullptr, 0, WAIT_TIMEOUT, WAIT_OBJECT_0},
             {'P', Op::Wait, L"AutoPulse", 0, 0, WAIT_TIMEOUT},
         }},
        {"an auto-reset pulse and an at-once set release two waiters",
         false,
         {
             {'P', Op::CreateEvent, L"PulseSet", 0, 0, ERROR_SUCCESS},
             {'A', Op::OpenEvent, L"PulseSet", 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenEvent, L"PulseSet", 0, 0, ERROR_SUCCESS},
             {'A', Op::StartWait, L"PulseSet", 2000, 0, 0},
             {'B', Op::StartWait, L"PulseSet", 2000, 0, 0},
             {'A', Op::Blocked, nullptr, 0, 0, 0},
             {'B', Op::Blocked, nullptr, 0, 0, 0},
             {'A', Op::Stop, nullptr, 0, 0, 0},
             {'B', Op::Stop, nullptr, 0, 0, 0},
             {'P', Op::Pulse, L"PulseSet", 0, 0, ERROR_SUCCESS},
             {'P', Op::Set, L"PulseSet", 0, 0, ERROR_SUCCESS},
             {'A', Op::Continue, nullptr, 0, 0, 0},
             {'B', Op::Continue, nullptr, 0, 0, 0},
             {'A', Op::Result, nullptr, 0, 0, WAIT_OBJECT_0},
             {'B', Op::Result, nullptr, 0, 0, WAIT_OBJECT_0},
             {'P', Op::Wait, L"PulseSet", 0, 0, WAIT_TIMEOUT},
         }},
        {"a mutex counts its owner's waits; others may not release it",
         false,
         {
             {'P', Op::CreateMutex, L"Mutex", 1, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"Mutex", 0, 0, WAIT_OBJECT_0},
             {'A', Op::OpenMutex, L"Mutex", 0, 0, ERROR_SUCCESS},
             {'A', Op::Wait, L"Mutex", 0, 0, WAIT_TIMEOUT},
             {'A', Op::ReleaseMutex, L"Mutex", 0, 0, ERROR_NOT_OWNER},
             {'P', Op::ReleaseMutex, L"Mutex", 0, 0, ERROR_SUCCESS},
             {'A', Op::Wait, L"Mutex", 0, 0, WAIT_TIMEOUT},
             {'P', Op::ReleaseMutex, L"Mutex", 0, 0, ERROR_SUCCESS},
             {'P', Op::ReleaseMutex, L"Mutex", 0, 0, ERROR_NOT_OWNER},
             {'A', Op::Wait, L"Mutex", 0, 0, WAIT_OBJECT_0},
             {'P', Op::Wait, L"Mutex", 0, 0, WAIT_TIMEOUT},
             {'A', Op::ReleaseMutex, L"Mutex", 0, 0, ERROR_SUCCESS},
         }},
        {"a killed owner leaves the mutex abandoned, once",
         false,
         {
             {'A', Op::CreateMutex, L"Owned", 1, 0, ERROR_SUCCESS},
             {'P', Op::OpenMutex, L"Owned", 0, 0, ERROR_SUCCESS},
             {'A', Op::Kill, nullptr, 0, 0, 0},
             {'P', Op::Wait, L"Owned", 0, 0, WAIT_ABANDONED_0},
             {'P', Op::ReleaseMutex, L"Owned", 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenMutex, L"Owned", 0, 0, ERROR_SUCCESS},
             {'B', Op::Wait, L"Owned", 0, 0, WAIT_OBJECT_0},
         }},
        {"a waiter wakes when the owner is killed",
         false,
         {
             {'A', Op::CreateMutex, L"Held", 0, 0, ERROR_SUCCESS},
             {'A', Op::Wait, L"Held", 0, 0, WAIT_OBJECT_0},
             {'B', Op::OpenMutex, L"Held", 0, 0, ERROR_SUCCESS},
             {'B', Op::StartWait, L"Held", kLong, 0, 0},
             {'B', Op::Blocked, nullptr, 0, 0, 0},
             {'A', Op::Kill, nullptr, 0, 0, 0},
             {'B', Op::Result, nullptr, 0, 0, WAIT_ABANDONED_0},
             {'P', Op::OpenMutex, L"Held", 0, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"Held", 0, 0, WAIT_TIMEOUT},
         }},
        {"semaphore limits",
         false,
         {
             {'P', Op::CreateSemaphore, L"Sem", 2, 3, ERROR_SUCCESS},
             {'P', Op::CreateSemaphore, L"Sem-over", 4, 3, ERROR_INVALID_PARAMETER},
             {'P', Op::CreateSemaphore, L"Sem-zero", 0, 0, ERROR_INVALID_PARAMETER},
             {'A', Op::OpenSemaphore, L"Sem", 0, 0, ERROR_SUCCESS},
             {'A', Op::ReleaseSemaphore, L"Sem", 2, 0, ERROR_TOO_MANY_POSTS},
             {'A', Op::ReleaseSemaphore, L"Sem", 0, 0, ERROR_INVALID_PARAMETER},
             {'A', Op::ReleaseSemaphore, L"Sem", 1, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"Sem", 0, 0, WAIT_OBJECT_0},
             {'P', Op::Wait, L"Sem", 0, 0, WAIT_OBJECT_0},
             {'A', Op::Wait, L"Sem", 0, 0, WAIT_OBJECT_0},
             {'A', Op::Wait, L"Sem", 0, 0, WAIT_TIMEOUT},
             {'P', Op::ReleaseSemaphore, L"Sem", 3, 0, ERROR_SUCCESS},
             {'P', Op::ReleaseSemaphore, L"Sem", 1, 0, ERROR_TOO_MANY_POSTS},
         }},
        {"a holder killed with its event set leaves no set event",
         false,
         {
             {'A', Op::CreateEvent, L"STOP_TLV_SERVICE_EVENT", 1, 1, ERROR_SUCCESS},
             {'A', Op::Kill, nullptr, 0, 0, 0},
             {'P', Op::OpenEvent, L"STOP_TLV_SERVICE_EVENT", 0, 0, ERROR_FILE_NOT_FOUND},
             {'P', Op::CreateEvent, L"STOP_TLV_SERVICE_EVENT", 1, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"STOP_TLV_SERVICE_EVENT", 0, 0, WAIT_TIMEOUT},
         }},
        {"the namespace and the root keep names apart",
         false,
         {
             {'P', Op::CreateEvent, L"Mine", 1, 0, ERROR_SUCCESS},
             {'P', Op::CreateEvent, L"Global\\Shared", 1, 0, ERROR_SUCCESS},
             {'A', Op::SetNamespace, L"second-engine", 0, 0, ERROR_SUCCESS},
             {'A', Op::OpenEvent, L"Mine", 0, 0, ERROR_FILE_NOT_FOUND},
             {'A', Op::OpenEvent, L"Local\\Mine", 0, 0, ERROR_FILE_NOT_FOUND},
             {'A', Op::OpenEvent, L"Global\\Shared", 0, 0, ERROR_SUCCESS},
             {'A', Op::CreateEvent, L"Mine", 1, 1, ERROR_SUCCESS},
             {'P', Op::Wait, L"Mine", 0, 0, WAIT_TIMEOUT},
             {'B', Op::SetRoot, otherRootW.c_str(), 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenEvent, L"Global\\Shared", 0, 0, ERROR_FILE_NOT_FOUND},
         }},
        {"names a user took first never stand in root's way, nor reach root's objects",
         true,
         {
             {'P', Op::MakeRuntime, nullptr, kNobody, 0, ERROR_SUCCESS},
             {'A', Op::BecomeUser, nullptr, kNobody, 0, ERROR_SUCCESS},
             // The user cannot add a name to root's folder, made or not.
             {'A', Op::SquatRoot, L"STOP_TLV_SERVICE_EVENT", 0, 0, ERROR_ACCESS_DENIED},
             // What it can do: objects of its own under root's names (set,
             // owned), and a file of junk open to all.
             {'A', Op::CreateEvent, L"STOP_TLV_SERVICE_EVENT", 1, 1, ERROR_SUCCESS},
             {'A', Op::CreateMutex, L"SquatMutex", 1, 0, ERROR_SUCCESS},
             {'A', Op::SquatShm, L"SquatJunk", 0, 0, ERROR_SUCCESS},
             {'P', Op::CreateEvent, L"STOP_TLV_SERVICE_EVENT", 1, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"STOP_TLV_SERVICE_EVENT", 0, 0, WAIT_TIMEOUT}, // not the user's state
             {'P', Op::CreateMutex, L"SquatMutex", 0, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"SquatMutex", 0, 0, WAIT_OBJECT_0}, // not the user's owner
             {'P', Op::CreateSemaphore, L"SquatJunk", 0, 1, ERROR_SUCCESS},
             // Root's processes share root's objects.
             {'B', Op::OpenEvent, L"STOP_TLV_SERVICE_EVENT", 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenMutex, L"SquatMutex", 0, 0, ERROR_SUCCESS},
             {'B', Op::Wait, L"SquatMutex", 0, 0, WAIT_TIMEOUT},
             {'P', Op::ReleaseMutex, L"SquatMutex", 0, 0, ERROR_SUCCESS},
             {'B', Op::StartWait, L"STOP_TLV_SERVICE_EVENT", kLong, 0, 0},
             {'B', Op::Blocked, nullptr, 0, 0, 0},
             {'A', Op::Set, L"STOP_TLV_SERVICE_EVENT", 0, 0, ERROR_SUCCESS}, // its own only
             {'P', Op::Wait, L"STOP_TLV_SERVICE_EVENT", 0, 0, WAIT_TIMEOUT},
             {'P', Op::Set, L"STOP_TLV_SERVICE_EVENT", 0, 0, ERROR_SUCCESS},
             {'B', Op::Result, nullptr, 0, 0, WAIT_OBJECT_0},
             // The user can neither reach root's objects nor take their names.
             {'A', Op::OpenEvent, L"STOP_TLV_SERVICE_EVENT", 0, 0, ERROR_ACCESS_DENIED},
             {'A', Op::OpenMutex, L"SquatMutex", 0, 0, ERROR_ACCESS_DENIED},
             {'A', Op::SquatRoot, L"STOP_TLV_SERVICE_EVENT", 0, 0, ERROR_ALREADY_EXISTS},
             {'A', Op::SquatRoot, L"SquatOther", 0, 0, ERROR_ACCESS_DENIED},
             // Gone at a restart, the name is the user's to take again; root
             // still makes its own.
             {'P', Op::Close, L"STOP_TLV_SERVICE_EVENT", 0, 0, ERROR_SUCCESS},
             {'B', Op::Close, L"STOP_TLV_SERVICE_EVENT", 0, 0, ERROR_SUCCESS},
             {'A', Op::CreateEvent, L"STOP_TLV_SERVICE_EVENT", 1, 1, ERROR_SUCCESS},
             {'A', Op::Kill, nullptr, 0, 0, 0}, // and leaves it behind
             {'P', Op::CreateEvent, L"STOP_TLV_SERVICE_EVENT", 1, 0, ERROR_SUCCESS},
             {'P', Op::Wait, L"STOP_TLV_SERVICE_EVENT", 0, 0, WAIT_TIMEOUT},
         }},
        {"names one user took first never stand in another user's way",
         true,
         {
             {'P', Op::MakeRuntime, nullptr, kNobody, 0, ERROR_SUCCESS},
             {'P', Op::MakeRuntime, runB.c_str(), kOtherUser, 0, ERROR_SUCCESS},
             {'A', Op::BecomeUser, nullptr, kNobody, 0, ERROR_SUCCESS},
             {'A', Op::SetNamespace, kIaNamespace, 0, 0, ERROR_SUCCESS},
             {'A', Op::CreateEvent, kIaStop, 1, 1, ERROR_SUCCESS},
             // The shared folder every user's names once went to is free to all...
             {'A', Op::SquatShm, kIaStop, 0, 0, ERROR_SUCCESS},
             // ...the other user's folders are not, nor are their parents.
             {'A', Op::SquatIn, runBIpc.c_str(), 0, 0, ERROR_ACCESS_DENIED},
             {'A', Op::SquatIn, runB.c_str(), 0, 0, ERROR_ACCESS_DENIED},
             {'A', Op::SquatIn, logindIpc.c_str(), 0, 0, ERROR_ACCESS_DENIED},
             {'B', Op::SetVariable, runBVariable.c_str(), 0, 0, ERROR_SUCCESS},
             {'B', Op::BecomeUser, nullptr, kOtherUser, 0, ERROR_SUCCESS},
             {'B', Op::SetNamespace, kIaNamespace, 0, 0, ERROR_SUCCESS},
             {'B', Op::OpenEvent, kIaStop, 0, 0, ERROR_FILE_NOT_FOUND},
             {'B', Op::CreateEvent, kIaStop, 1, 0, ERROR_SUCCESS},
             {'B', Op::Wait, kIaStop, 0, 0, WAIT_TIMEOUT}, // not the squatter's state
             {'A', Op::Wait, kIaStop, 0, 0, WAIT_OBJECT_0},
             {'B', Op::Set, kIaStop, 0, 0, ERROR_SUCCESS},
             {'A', Op::Reset, kIaStop, 0, 0, ERROR_SUCCESS},
             {'B', Op::Wait, kIaStop, 0, 0, WAIT_OBJECT_0}, // nor the other way round
             // A squatter that died leaves nothing in the way either.
             {'A', Op::Kill, nullptr, 0, 0, 0},
             {'B', Op::Close, kIaStop, 0, 0, ERROR_SUCCESS},
             {'B', Op::CreateEvent, kIaStop, 1, 0, ERROR_SUCCESS},
         }},
        {"a group shares an object; a stale one it cannot remove starts afresh",
         true,
         {
             {'A', Op::CreateShared, L"Global\\Tray", 0, 0, ERROR_SUCCESS},
             {'B', Op::BecomeUser, nullptr, kNobody, 0, ERROR_SUCCESS},
             {'B', Op::OpenEvent, L"Global\\Tray", 0, 0, ERROR_SUCCESS},
             {'B', Op::Wait, L"Global\\Tray", 0, 0, WAIT_OBJECT_0},
             {'B', Op::Close, L"Global\\Tray", 0, 0, ERROR_SUCCESS},
             {'A', Op::Kill, nullptr, 0, 0, 0},
             {'B', Op::OpenEvent, L"Global\\Tray", 0, 0, ERROR_FILE_NOT_FOUND},
             {'B', Op::CreateEvent, L"Global\\Tray", 1, 0, ERROR_SUCCESS},
             {'B', Op::Wait, L"Global\\Tray", 0, 0, WAIT_TIMEOUT},
             {'P', Op::OpenEvent, L"Global\\Tray", 0, 0, ERROR_SUCCESS},
             {'P', Op::Set, L"Global\\Tray", 0, 0, ERROR_SUCCESS},
             {'B', Op::Wait, L"Global\\Tray", 0, 0, WAIT_OBJECT_0},
         }},
    };
    std::unique_ptr<CChild> a, b;
    for (const Scenario& scenario : scenarios) {
        if (scenario.needsRoot && !IsRoot())
            continue;
        RunScenario(scenario, a, b);
    }
}

// A mutex belongs to a thread, not to the process: another thread may not
// release it, and it is abandoned when its thread ends.
TEST_F(NamedObjectsTest, MutexOwnershipFollowsTheThread)
{
    CNamedObject mutex;
    ASSERT_EQ(CreateNamedMutex(L"ThreadMutex", false, mutex), ERROR_SUCCESS);
    uint32_t waited = 0, released = 0;
    std::thread([&] {
        waited = WaitForOne(mutex, 0);
        ASSERT_EQ(WaitForOne(mutex, 0), WAIT_OBJECT_0);
    }).join();
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseNamedMutex(mutex), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForOne(mutex, 0), WAIT_ABANDONED_0);
    std::thread([&] { released = ReleaseNamedMutex(mutex); }).join();
    EXPECT_EQ(released, ERROR_NOT_OWNER);
    EXPECT_EQ(ReleaseNamedMutex(mutex), ERROR_SUCCESS);

    // Closing the handle while owning keeps the ownership (and its mapping).
    ASSERT_EQ(WaitForOne(mutex, 0), WAIT_OBJECT_0);
    CNamedObject second;
    ASSERT_EQ(OpenNamedMutex(L"ThreadMutex", second), ERROR_SUCCESS);
    EXPECT_EQ(mutex.Close(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForOne(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseNamedMutex(second), ERROR_SUCCESS);
    EXPECT_EQ(ReleaseNamedMutex(second), ERROR_SUCCESS);
    EXPECT_EQ(ReleaseNamedMutex(second), ERROR_NOT_OWNER);
}

// Waits on many objects: the lowest signalled index for any, all taken at
// once or none for all, a sleeper woken by the last one set, and by an owner
// killed.
TEST_F(NamedObjectsTest, WaitsOnUpToSixtyFourObjects)
{
    std::vector<CNamedObject> objects(MAXIMUM_WAIT_OBJECTS);
    for (uint32_t i = 0; i < kManySemaphore; ++i)
        ASSERT_EQ(CreateNamedEvent(ManyName(i), false, false, objects[i]), ERROR_SUCCESS);
    ASSERT_EQ(CreateNamedSemaphore(ManyName(kManySemaphore), 0, 1, objects[kManySemaphore]), ERROR_SUCCESS);
    ASSERT_EQ(CreateNamedMutex(ManyName(kManyMutex), false, objects[kManyMutex]), ERROR_SUCCESS);
    std::vector<const CNamedObject*> all;
    for (const CNamedObject& o : objects)
        all.push_back(&o);
    auto waitAll = [&](uint32_t timeout) { return WaitForMany(all.data(), MAXIMUM_WAIT_OBJECTS, true, timeout); };

    CChild owner, waiter;
    auto run = [](CChild& child, Op op, uint32_t i = 0, long a = 0, long b = 0) {
        const Step step{'A', op, L"", a, b, 0};
        Request r = MakeRequest(step);
        std::wcsncpy(r.name, ManyName(i).c_str(), 63);
        return child.Send(r) ? child.Answer() : WAIT_FAILED - 1;
    };
    auto setAllBut = [&](uint32_t missing) {
        for (uint32_t i = 0; i < kManySemaphore; ++i) {
            if (i != missing) {
                ASSERT_EQ(run(owner, Op::Set, i), ERROR_SUCCESS);
            }
        }
        ASSERT_EQ(run(owner, Op::ReleaseSemaphore, kManySemaphore, 1), ERROR_SUCCESS);
    };
    ASSERT_EQ(run(owner, Op::OpenMany), ERROR_SUCCESS);
    ASSERT_EQ(run(waiter, Op::OpenMany), ERROR_SUCCESS);

    uint32_t error = 0;
    std::vector<const CNamedObject*> tooMany(all);
    tooMany.push_back(all[0]);
    EXPECT_EQ(WaitForMany(tooMany.data(), 65, false, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMany(all.data(), 0, false, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    const CNamedObject* twice[] = {all[3], all[3]};
    EXPECT_EQ(WaitForMany(twice, 2, true, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    CNamedObject closed;
    const CNamedObject* withClosed[] = {all[0], &closed};
    EXPECT_EQ(WaitForMany(withClosed, 2, false, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);

    // Any (without the free mutex): the lowest index wins, and only it is taken.
    EXPECT_EQ(WaitForMany(all.data(), kManyMutex, false, 0), WAIT_TIMEOUT);
    ASSERT_EQ(run(owner, Op::Set, kManySemaphore - 1), ERROR_SUCCESS);
    ASSERT_EQ(run(owner, Op::ReleaseSemaphore, kManySemaphore, 1), ERROR_SUCCESS);
    EXPECT_EQ(WaitForMany(all.data(), kManyMutex, false, 0), WAIT_OBJECT_0 + kManySemaphore - 1);
    EXPECT_EQ(WaitForMany(all.data(), kManyMutex, false, 0), WAIT_OBJECT_0 + kManySemaphore);
    EXPECT_EQ(WaitForMany(all.data(), kManyMutex, false, 0), WAIT_TIMEOUT);

    // All: nothing is taken while an event is unset, or while the mutex has
    // another owner; then everything at once.
    setAllBut(40);
    EXPECT_EQ(waitAll(20), WAIT_TIMEOUT);
    ASSERT_EQ(run(owner, Op::Set, 40), ERROR_SUCCESS);
    ASSERT_EQ(run(owner, Op::Wait, kManyMutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(waitAll(20), WAIT_TIMEOUT);
    ASSERT_EQ(run(owner, Op::ReleaseMutex, kManyMutex), ERROR_SUCCESS);
    EXPECT_EQ(waitAll(kLong), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMany(all.data(), MAXIMUM_WAIT_OBJECTS, false, 0), WAIT_OBJECT_0 + kManyMutex);
    EXPECT_EQ(ReleaseNamedMutex(objects[kManyMutex]), ERROR_SUCCESS);
    EXPECT_EQ(ReleaseNamedMutex(objects[kManyMutex]), ERROR_SUCCESS);

    // All, asleep in another process: woken by the last event set.
    setAllBut(40);
    ASSERT_TRUE(waiter.Send(MakeRequest({'B', Op::StartWaitMany, L"", kLong, 1, 0})));
    ASSERT_TRUE(WaitUntilBlocked(waiter.Pid()));
    ASSERT_EQ(run(owner, Op::Set, 40), ERROR_SUCCESS);
    EXPECT_EQ(waiter.Answer(), WAIT_OBJECT_0);
    EXPECT_EQ(run(waiter, Op::ReleaseMutex, kManyMutex), ERROR_SUCCESS);

    // Any, asleep: the owner of the mutex is killed.
    ASSERT_EQ(run(owner, Op::Wait, kManyMutex, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(waiter.Send(MakeRequest({'B', Op::StartWaitMany, L"", kLong, 0, 0})));
    ASSERT_TRUE(WaitUntilBlocked(waiter.Pid()));
    owner.Kill();
    EXPECT_EQ(waiter.Answer(), WAIT_ABANDONED_0 + kManyMutex);
}

// A process is signalled once it has ended and stays so; waits mix it with
// named objects (any and all), and a sleeping wait wakes at its end.
TEST_F(NamedObjectsTest, WaitsOnProcesses)
{
    // A child that lives until it is killed, with a pidfd.
    struct Proc {
        pid_t pid = -1;
        int pidfd = -1;
        Proc()
        {
            pid = fork();
            if (pid == 0) { // pause alone: safe whatever threads we run
                for (;;)
                    pause();
            }
            pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        }
        void End() { kill(pid, SIGKILL); }
        ~Proc()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            if (pidfd >= 0)
                close(pidfd);
        }
    };
    Proc first, second;
    ASSERT_GE(first.pidfd, 0);
    ASSERT_GE(second.pidfd, 0);
    CNamedObject event;
    ASSERT_EQ(CreateNamedEvent(L"ProcEvent", false, false, event), ERROR_SUCCESS);
    WaitTarget eventFirst[2], firstEvent[2], both[2];
    eventFirst[0].object = &event;
    eventFirst[1].pidfd = first.pidfd;
    firstEvent[0].pidfd = first.pidfd;
    firstEvent[1].object = &event;
    both[0].pidfd = first.pidfd;
    both[1].pidfd = second.pidfd;

    EXPECT_EQ(WaitForProcess(first.pidfd, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForTargets(eventFirst, 2, false, 20), WAIT_TIMEOUT);
    // Asleep on both kinds: the event wakes it, and is taken.
    std::thread setter([&] {
        usleep(50000);
        SetNamedEvent(event);
    });
    EXPECT_EQ(WaitForTargets(firstEvent, 2, false, kLong), WAIT_OBJECT_0 + 1);
    setter.join();
    EXPECT_EQ(WaitForOne(event, 0), WAIT_TIMEOUT);

    // All: a set event is not taken while the process runs.
    ASSERT_EQ(SetNamedEvent(event), ERROR_SUCCESS);
    EXPECT_EQ(WaitForTargets(eventFirst, 2, true, 20), WAIT_TIMEOUT);
    // Asleep on both kinds: the end of the process wakes it, and all is taken.
    std::thread ender([&] {
        usleep(50000);
        first.End();
    });
    EXPECT_EQ(WaitForTargets(eventFirst, 2, true, kLong), WAIT_OBJECT_0);
    ender.join();
    EXPECT_EQ(WaitForOne(event, 0), WAIT_TIMEOUT);

    // An ended process stays signalled; the lowest ended index wins.
    EXPECT_EQ(WaitForProcess(first.pidfd, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForProcess(first.pidfd, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForTargets(eventFirst, 2, false, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForTargets(both, 2, true, 20), WAIT_TIMEOUT);
    std::thread secondEnder([&] {
        usleep(50000);
        second.End();
    });
    EXPECT_EQ(WaitForTargets(both, 2, true, kLong), WAIT_OBJECT_0);
    secondEnder.join();

    uint32_t error = 0;
    EXPECT_EQ(WaitForProcess(-1, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    const int closedFd = dup(first.pidfd);
    close(closedFd);
    EXPECT_EQ(WaitForProcess(closedFd, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

static void Patch(const std::string& path, std::size_t offset, uint32_t value)
{
    const int fd = open(path.c_str(), O_WRONLY);
    (void)!pwrite(fd, &value, sizeof(value), static_cast<off_t>(offset));
    close(fd);
}

// Segments are outside input: each fault in the file or its header is refused.
TEST_F(NamedObjectsTest, RefusesSegmentsThatAreNotOurs)
{
    struct Fault {
        const char* what;
        bool needsRoot;
        void (*apply)(const std::string& path);
        uint32_t expect;
    };
    const Fault faults[] = {
        {"open to others", false, [](const std::string& p) { chmod(p.c_str(), 0606); }, ERROR_ACCESS_DENIED},
        {"another user's", true, [](const std::string& p) { (void)!chown(p.c_str(), kNobody, kNobody); },
         ERROR_ACCESS_DENIED},
        {"a symbolic link", false,
         [](const std::string& p) {
             unlink(p.c_str());
             (void)!symlink("/dev/null", p.c_str());
         },
         ERROR_ACCESS_DENIED},
        {"a wrong size", false,
         [](const std::string& p) { (void)!truncate(p.c_str(), sizeof(Ipc::Segment) + 4096); }, ERROR_INVALID_DATA},
        {"a wrong magic", false,
         [](const std::string& p) { Patch(p, offsetof(Ipc::Segment, magic), 0x12345678); },
         ERROR_INVALID_DATA},
        {"an unknown kind", false,
         [](const std::string& p) { Patch(p, offsetof(Ipc::Segment, version), 1u | (9u << 16)); },
         ERROR_INVALID_DATA},
        {"a state out of range", false,
         [](const std::string& p) { Patch(p, offsetof(Ipc::Segment, event.signalled), 7); },
         ERROR_INVALID_DATA},
        {"a holder table past its end", false,
         [](const std::string& p) { Patch(p, offsetof(Ipc::Segment, holderCount), Ipc::kMaxHolders + 1); },
         ERROR_INVALID_DATA},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        if (f.needsRoot && !IsRoot())
            continue;
        const std::wstring name = L"Fault-" + std::to_wstring(&f - faults);
        CNamedObject held, other;
        ASSERT_EQ(CreateNamedEvent(name, true, false, held), ERROR_SUCCESS);
        f.apply(ShmPathOf(name));
        EXPECT_EQ(OpenNamedEvent(name, other), f.expect);
        EXPECT_EQ(CreateNamedEvent(name, true, false, other), f.expect);
        EXPECT_FALSE(other.Valid());
    }
}

// A user's segments go only to a folder of that user's alone: a runtime
// folder that is another's or open to others is passed over, and a folder
// on the way that another user made, or a link, is refused.
TEST_F(NamedObjectsTest, AUsersNamesGoOnlyToAFolderOfItsOwn)
{
    if (!IsRoot())
        GTEST_SKIP() << "playing another user needs root";
    const auto make = [](const std::string& path, uid_t owner, mode_t mode) {
        return MakeDirs(path, 0755) && chown(path.c_str(), owner, owner) == 0 && chmod(path.c_str(), mode) == 0;
    };
    struct Case {
        const char* what;
        // Made below the case's folder; returns false when it cannot be.
        std::function<bool(const std::string& dir)> prepare;
        const char* runtime; // XDG_RUNTIME_DIR below the case's folder; null: unset
        uint32_t opened, created;
        const char* where; // the segment's folder below the case's folder (or below the root)
    };
    const uid_t user = kOtherUser;
    const std::string logind = "/run/user/" + std::to_string(user);
    const Case cases[] = {
        {"its runtime folder", [&](const std::string& d) { return make(d + "/x", user, 0700); }, "x",
         ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, "x/quorvane/ipc"},
        {"a runtime folder of root's, no other", [&](const std::string& d) { return make(d + "/x", 0, 0700); }, "x",
         ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, nullptr},
        {"a runtime folder open to its group, then its home",
         [&](const std::string& d) { return make(d + "/x", user, 0750) && make(d + "/home", user, 0755); }, "x",
         ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, "home/.local/state/quorvane/ipc"},
        {"a home open to others' writes", [&](const std::string& d) { return make(d + "/home", user, 0777); }, nullptr,
         ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, nullptr},
        {"its folder made by another user",
         [&](const std::string& d) {
             return make(d + "/x", user, 0700) && make(d + "/x/quorvane", user, 0700) &&
                    make(d + "/x/quorvane/ipc", kNobody, 0700);
         },
         "x", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, nullptr},
        {"its folder open to others' writes",
         [&](const std::string& d) {
             return make(d + "/x", user, 0700) && make(d + "/x/quorvane/ipc", user, 0777) &&
                    chown((d + "/x/quorvane").c_str(), user, user) == 0;
         },
         "x", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, nullptr},
        {"a link on the way",
         [&](const std::string& d) {
             return make(d + "/x", user, 0700) && make(d + "/elsewhere", user, 0700) &&
                    symlink((d + "/elsewhere").c_str(), (d + "/x/quorvane").c_str()) == 0 &&
                    lchown((d + "/x/quorvane").c_str(), user, user) == 0;
         },
         "x", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, nullptr},
        // Last: it stays the user's folder for any case after it.
        {"logind's folder when there is no variable",
         [&](const std::string&) { return make(RootedPath(logind), user, 0700); }, nullptr, ERROR_FILE_NOT_FOUND,
         ERROR_SUCCESS, "/run/user/65533/quorvane/ipc"},
    };
    std::string shm;
    ASSERT_EQ(Ipc::ShmNameOf(L"Mine", shm), ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = Root() + "/case" + std::to_string(&c - cases);
        ASSERT_TRUE(MakeDirs(dir, 0755));
        ASSERT_TRUE(c.prepare(dir));
        const std::wstring runtime =
            c.runtime ? Utf8ToWide("XDG_RUNTIME_DIR=" + dir + "/" + c.runtime) : L"XDG_RUNTIME_DIR";
        const std::wstring home = Utf8ToWide("HOME=" + dir + "/home");
        CChild child;
        const Step steps[] = {
            {'A', Op::SetVariable, runtime.c_str(), 0, 0, ERROR_SUCCESS},
            {'A', Op::SetVariable, home.c_str(), 0, 0, ERROR_SUCCESS},
            {'A', Op::BecomeUser, nullptr, user, 0, ERROR_SUCCESS},
            {'A', Op::OpenEvent, L"Mine", 0, 0, c.opened},
            {'A', Op::CreateEvent, L"Mine", 1, 0, c.created},
        };
        for (const Step& step : steps) {
            ASSERT_TRUE(child.Send(MakeRequest(step)));
            EXPECT_EQ(child.Answer(), step.expect) << "step " << (&step - steps);
        }
        // The segment is where it belongs, and nowhere else below the case.
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.path().filename() == shm.substr(1))
                found.push_back(e.path().string());
        if (!c.where) {
            EXPECT_EQ(found, std::vector<std::string>());
            continue;
        }
        const std::string folder = c.where[0] == '/' ? RootedPath(c.where) : dir + "/" + c.where;
        EXPECT_EQ(found, c.where[0] == '/' ? std::vector<std::string>() : std::vector<std::string>{folder + shm});
        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 0777) == 0700) << std::oct << st.st_mode;
        ASSERT_EQ(lstat((folder + shm).c_str(), &st), 0) << folder + shm;
        EXPECT_EQ(st.st_uid, user);
    }
}

// An unnamed object lives in memory that forked children share.
TEST_F(NamedObjectsTest, UnnamedObjectsReachForkedChildren)
{
    CNamedObject event;
    ASSERT_EQ(CreateNamedEvent(L"", false, false, event), ERROR_SUCCESS);
    // Only a fork shares the memory. The child takes no lock of ours and
    // allocates nothing: the event's own lock and a futex wake, then _exit.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(SetNamedEvent(event) == ERROR_SUCCESS ? 0 : 1);
    EXPECT_EQ(WaitForOne(event, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForOne(event, 0), WAIT_TIMEOUT);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Names map to shm names of the machine root, the namespace and the name
// alone, whatever characters the name holds.
TEST_F(NamedObjectsTest, NamesMapToShmNames)
{
    std::string plain, global, local, odd, longName;
    ASSERT_EQ(Ipc::ShmNameOf(L"A", plain), ERROR_SUCCESS);
    ASSERT_EQ(Ipc::ShmNameOf(L"gLoBaL\\A", global), ERROR_SUCCESS);
    ASSERT_EQ(Ipc::ShmNameOf(L"Local\\A", local), ERROR_SUCCESS);
    EXPECT_EQ(plain, global);
    EXPECT_EQ(plain, local);
    ASSERT_EQ(Ipc::ShmNameOf(L"../a/b\\c \u00e9", odd), ERROR_SUCCESS);
    EXPECT_EQ(odd.find('/', 1), std::string::npos) << odd;
    const std::string escaped = "-...%2Fa%2Fb%5Cc%20%C3%A9";
    EXPECT_EQ(odd.substr(odd.size() - escaped.size()), escaped);
    ASSERT_EQ(Ipc::ShmNameOf(std::wstring(200, L'\u4e2d'), longName), ERROR_SUCCESS);
    EXPECT_LT(longName.size(), 255u);
    EXPECT_EQ(Ipc::ShmNameOf(std::wstring(261, L'a'), longName), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(Ipc::ShmNameOf(L"Global\\", longName), ERROR_INVALID_PARAMETER);
}

// A wait for all that fails after taking an event gives back just what it
// took: a pulse's token stays a token (for the waiters of that moment), a
// set stays set. The mutex's lock word is made to look free to the layer's
// look and busy to its trylock (a stray waiters bit), which fails the wait.
TEST_F(NamedObjectsTest, FailedWaitForAllGivesBackWhatItTook)
{
    CNamedObject event, mutex;
    ASSERT_EQ(CreateNamedEvent(L"GiveBackEvent", false, false, event), ERROR_SUCCESS);
    ASSERT_EQ(CreateNamedMutex(L"GiveBackMutex", false, mutex), ERROR_SUCCESS);
    Patch(ShmPathOf(L"GiveBackMutex"), offsetof(Ipc::Segment, ownerLock), 0x80000000u); // FUTEX_WAITERS
    const CNamedObject* both[] = {&event, &mutex};

    // Pulsed while the wait for all sleeps.
    uint32_t result = 0, error = 0;
    pid_t tid = 0;
    std::thread waiter([&] {
        __atomic_store_n(&tid, static_cast<pid_t>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
        result = WaitForMany(both, 2, true, kLong, &error);
    });
    while (__atomic_load_n(&tid, __ATOMIC_ACQUIRE) == 0)
        usleep(1000);
    ASSERT_TRUE(WaitUntilBlocked("/proc/self/task/" + std::to_string(tid) + "/syscall"));
    ASSERT_EQ(PulseNamedEvent(event), ERROR_SUCCESS);
    waiter.join();
    EXPECT_EQ(result, WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_DATA);
    EXPECT_EQ(WaitForOne(event, 0), WAIT_TIMEOUT); // the pulse did not become a set

    // Set before the wait: the set comes back.
    ASSERT_EQ(SetNamedEvent(event), ERROR_SUCCESS);
    EXPECT_EQ(WaitForMany(both, 2, true, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_DATA);
    EXPECT_EQ(WaitForOne(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForOne(event, 0), WAIT_TIMEOUT);
}

namespace {

const char kStarveVar[] = "QV_NAMED_OBJECTS_STARVE"; // the case's index

struct StarveCase {
    const char* what;
    bool needsRoot;
    void (*starve)();
    uint32_t expect;
};

const StarveCase kStarveCases[] = {
    {"no descriptor left", false,
     [] {
         rlimit lim{};
         getrlimit(RLIMIT_NOFILE, &lim);
         lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 1024);
         setrlimit(RLIMIT_NOFILE, &lim);
         while (dup(0) >= 0) {
         }
     },
     ERROR_TOO_MANY_OPEN_FILES},
    {"no thread can be made", true,
     [] {
         const rlimit lim{1, 1};
         setrlimit(RLIMIT_NPROC, &lim);
         if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
             _exit(3);
     },
     ERROR_NOT_ENOUGH_MEMORY},
};

} // namespace

// A wait on objects and processes needs a watcher thread and its cancel
// descriptor; without either it fails with the reason, and returns (it used
// to hang on a watcher it could not stop, or let std::system_error out).
// Each case runs in a child (this program again), whose limits it lowers.
TEST_F(NamedObjectsTest, WaitsOnProcessesFailWithoutResources)
{
    for (const StarveCase& c : kStarveCases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !IsRoot())
            continue;
        QvTest::CTempDir dir;
        // A hang guard: the child's wait would end after kLong.
        const int status = QvTest::RunSelf("NamedObjectsChild.WaitStarved",
                                           std::string(kStarveVar) + "=" + std::to_string(&c - kStarveCases),
                                           dir / "output", {}, 300);
        const std::string output = QvTest::ReadFileBytes(dir / "output");
        uint32_t out[2] = {0, 0};
        const std::size_t at = output.find("answer: ");
        ASSERT_TRUE(at != std::string::npos && std::sscanf(output.c_str() + at, "answer: %u %u", &out[0], &out[1]) == 2)
            << "the wait did not return, status " << status << ":\n" << output;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
        EXPECT_EQ(out[0], WAIT_FAILED);
        EXPECT_EQ(out[1], c.expect);
    }
}

// The child of BehaveAsScriptedAcrossProcesses and WaitsOnUpToSixtyFourObjects:
// serves the parent's requests (on 3, answers on 4) until the parent goes.
TEST(NamedObjectsChild, Serve)
{
    if (!std::getenv(kChildVar))
        GTEST_SKIP() << "runs only as the child of a NamedObjectsTest";
    Serve(3, 4);
}

// The child of WaitsOnProcessesFailWithoutResources: starved as its case
// says, it waits on an event and on its parent (who lives through the wait)
// and prints the wait's result and error.
TEST(NamedObjectsChild, WaitStarved)
{
    const char* index = std::getenv(kStarveVar);
    if (!index)
        GTEST_SKIP() << "runs only as the child of a NamedObjectsTest";
    const StarveCase& c = kStarveCases[std::atoi(index)];
    CNamedObject event;
    ASSERT_EQ(CreateNamedEvent(L"", false, false, event), ERROR_SUCCESS);
    const int parent = static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));
    ASSERT_GE(parent, 0);
    c.starve();
    WaitTarget targets[2];
    targets[0].object = &event;
    targets[1].pidfd = parent;
    uint32_t out[2] = {0, 0};
    out[0] = WaitForTargets(targets, 2, false, kLong, &out[1]);
    std::printf("answer: %u %u\n", out[0], out[1]);
    std::fflush(stdout);
    // Ends at once: the rest of a starved program's end is no part of the case.
    _exit(0);
}
