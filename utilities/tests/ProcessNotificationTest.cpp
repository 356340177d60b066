#include "logging/LoggingSystem.h"
#include "platform/process/ProcWatcher.h"
#include "platform/text/Utf.h"
#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"
#include "utilities/ProcessNotification.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <linux/capability.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace UTILS;
using namespace std::chrono_literals;

namespace {

// A copy of sleep under a name no other process on the machine has.
class CUniqueProgram {
public:
    explicit CUniqueProgram(const std::string& suffix = "") : m_name("qvpn" + std::to_string(::getpid()) + suffix)
    {
        const std::string src = std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
        std::filesystem::copy_file(src, m_dir / m_name);
        std::filesystem::permissions(m_dir / m_name, std::filesystem::perms::owner_all);
    }
    std::wstring Name() const { return Platform::Utf8ToWide(m_name); }

    // Starts `count` copies that live for `seconds`.
    std::vector<pid_t> Start(int count, const char* seconds)
    {
        std::vector<pid_t> pids;
        const std::string path = m_dir / m_name;
        for (int i = 0; i < count; ++i) {
            const char* argv[] = {m_name.c_str(), seconds, nullptr};
            pid_t pid;
            if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0)
                pids.push_back(pid);
        }
        return pids;
    }
    static void Reap(const std::vector<pid_t>& pids)
    {
        for (pid_t p : pids)
            ::waitpid(p, nullptr, 0);
    }

private:
    QvTest::CTempDir m_dir;
    std::string m_name;
};

// Names taken in the callbacks, as a subscriber does.
struct CNames {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::wstring> created, deleted;

    void Add(std::vector<std::wstring>& to, const std::wstring& name)
    {
        std::lock_guard<std::mutex> l(m);
        to.push_back(name);
        cv.notify_all();
    }
    std::size_t CountOf(const std::vector<std::wstring>& in, const std::wstring& name)
    {
        return static_cast<std::size_t>(std::count(in.begin(), in.end(), name));
    }
    bool WaitFor(const std::wstring& name, std::size_t starts, std::size_t stops, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return CountOf(created, name) >= starts && CountOf(deleted, name) >= stops; });
    }
};

class CFastProcessNotification : public CProcessNotificationImpl {
public:
    explicit CFastProcessNotification(std::size_t maxQueued, bool useConnector = true,
                                      std::chrono::milliseconds interval = 100ms)
        : CProcessNotificationImpl(interval, maxQueued, useConnector)
    {
        Start();
    }
    ~CFastProcessNotification() override { Cancel(); }
    using CProcessNotificationImpl::Start;
};

bool ConnectorOpens()
{
    Platform::CProcConnector probe;
    return probe.Open(2s) == 0;
}

// Takes every queued name of one kind, as the engine's callbacks do.
void Drain(CNames& names, std::vector<std::wstring>& to, IProcessNotification& n, bool created)
{
    for (;;) {
        const QVN::basic_stringex<wchar_t> name = created ? n.GetCreatedProcessName() : n.GetDeletedProcessName();
        if (name.empty())
            return;
        names.Add(to, name);
    }
}

// Subscribes to both kinds, taking the names in the callback.
void Subscribe(IProcessNotification& n, CNames& names)
{
    ASSERT_TRUE(n.RegisterCreateNotify([&] { Drain(names, names.created, n, true); }, L"ProcMgr"));
    ASSERT_TRUE(n.RegisterDeleteNotify([&] { Drain(names, names.deleted, n, false); }, L"ProcMgr"));
}

// The same for the process-wide object, whose thread outlives the test: a
// delivery under way when the test unsubscribes may still end afterwards,
// so the callbacks keep the names alive.
void Subscribe(IProcessNotification& n, const std::shared_ptr<CNames>& names)
{
    ASSERT_TRUE(n.RegisterCreateNotify([names, &n] { Drain(*names, names->created, n, true); }, L"ProcMgr"));
    ASSERT_TRUE(n.RegisterDeleteNotify([names, &n] { Drain(*names, names->deleted, n, false); }, L"ProcMgr"));
}

} // namespace

TEST(ProcessNotification, FiveChildrenGiveFiveStartAndFiveStopNames)
{
    CUniqueProgram program;
    const auto names = std::make_shared<CNames>();
    IProcessNotification* n = IProcessNotification::Create();
    EXPECT_EQ(IProcessNotification::Create(), n);
    Subscribe(*n, names);
    // Let the first scan record what runs now.
    std::this_thread::sleep_for(1200ms);

    const std::vector<pid_t> pids = program.Start(5, "1.5");
    ASSERT_EQ(pids.size(), 5u);
    CUniqueProgram::Reap(pids);
    EXPECT_TRUE(names->WaitFor(program.Name(), 5, 5, 10s));
    n->UnregisterCreateNotify(L"ProcMgr");
    n->UnregisterDeleteNotify(L"ProcMgr");
    std::lock_guard<std::mutex> l(names->m);
    EXPECT_EQ(names->CountOf(names->created, program.Name()), 5u);
    EXPECT_EQ(names->CountOf(names->deleted, program.Name()), 5u);
}

TEST(ProcessNotification, NamesQueueOnlyWhileSubscribedAndStayBounded)
{
    CUniqueProgram program;
    // What the callbacks touch outlives the notification's thread (ended
    // with `n`): a delivery may still run after an unsubscription.
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    CNames ends;
    CFastProcessNotification n(3);
    std::this_thread::sleep_for(300ms);

    // Started and ended while nobody subscribed: not handed to a later subscriber.
    std::vector<pid_t> pids = program.Start(2, "0.4");
    CUniqueProgram::Reap(pids);
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(n.RegisterCreateNotify(
        [&] {
            std::lock_guard<std::mutex> l(m);
            ++calls;
            cv.notify_all();
        },
        L"ProcMgr"));
    std::this_thread::sleep_for(350ms);
    for (QVN::basic_stringex<wchar_t> s = n.GetCreatedProcessName(); !s.empty(); s = n.GetCreatedProcessName())
        EXPECT_NE(s, program.Name());

    // A subscriber that never takes its names: the queue keeps the newest
    // three. The ends, told after the starts, say when all five were queued.
    ASSERT_TRUE(n.RegisterDeleteNotify([&] { Drain(ends, ends.deleted, n, false); }, L"ProcMgr"));
    pids = program.Start(5, "0.3");
    // One end of ours is told after all five starts were queued (a batch of
    // ends may overflow this small queue too).
    ASSERT_TRUE(ends.WaitFor(program.Name(), 0, 1, 10s));
    CUniqueProgram::Reap(pids);
    n.UnregisterDeleteNotify(L"ProcMgr");
    // Other programs start meanwhile on a busy machine (the test runner's own
    // processes among them), and one may be queued while the queue is read:
    // the newest three are there, and at most three of ours.
    std::vector<std::wstring> queued;
    for (QVN::basic_stringex<wchar_t> s = n.GetCreatedProcessName(); !s.empty(); s = n.GetCreatedProcessName())
        queued.push_back(s);
    EXPECT_GE(queued.size(), 3u);
    EXPECT_LE(std::count(queued.begin(), queued.end(), std::wstring(program.Name())), 3);
    n.UnregisterCreateNotify(L"ProcMgr");
    EXPECT_EQ(n.GetCreatedProcessName(), L"");
    EXPECT_EQ(n.GetDeletedProcessName(), L"") << "nobody subscribes to ended processes now";
}

// A process of 10 ms: with the connector both its start and its end are
// told, named as the scan names them. The child is reaped only afterwards,
// as a slow parent would, so that the test does not race the thread.
TEST(ProcessNotification, ShortLivedProcessIsToldWithTheConnector)
{
    if (!ConnectorOpens())
        GTEST_SKIP() << "the process-events connector cannot be opened here";
    CUniqueProgram program;
    CNames names;
    CFastProcessNotification n(CProcessNotificationImpl::kMaxQueuedNames);
    Subscribe(n, names);
    const std::vector<pid_t> pids = program.Start(3, "0.01");
    ASSERT_EQ(pids.size(), 3u);
    EXPECT_TRUE(names.WaitFor(program.Name(), 3, 3, 10s));
    CUniqueProgram::Reap(pids);
    n.UnregisterCreateNotify(L"ProcMgr");
    n.UnregisterDeleteNotify(L"ProcMgr");
    std::lock_guard<std::mutex> l(names.m);
    EXPECT_EQ(names.CountOf(names.created, program.Name()), 3u);
    EXPECT_EQ(names.CountOf(names.deleted, program.Name()), 3u);
}

// After Cancel, Start runs the thread again over the same source, for the
// subscribers already there; a second Start starts no second thread.
TEST(ProcessNotification, StartAfterCancelTellsAgain)
{
    const bool connector = ConnectorOpens();
    for (const bool useConnector : {true, false}) {
        if (useConnector && !connector)
            continue;
        SCOPED_TRACE(useConnector ? "process-events connector" : "scan of /proc");
        CUniqueProgram program;
        CNames names;
        CFastProcessNotification n(64, useConnector);
        Subscribe(n, names);
        n.Cancel();
        ASSERT_FALSE(n.isJoinable());
        n.Start();
        n.Start();
        CUniqueProgram::Reap(program.Start(2, "0.5"));
        EXPECT_TRUE(names.WaitFor(program.Name(), 2, 2, 30s));
        n.Cancel();
        EXPECT_FALSE(n.isJoinable());
    }
    if (!connector)
        GTEST_SKIP() << "the process-events connector cannot be opened here: only the scan of /proc was started again";
}

// Cancel wakes the thread out of its wait at once, whichever source it
// waits on (the join would give up only after 30 seconds).
TEST(ProcessNotification, CancelEndsTheThreadWithinTheWait)
{
    for (const bool connector : {true, false}) {
        CFastProcessNotification n(8, connector);
        std::this_thread::sleep_for(50ms);
        const auto before = std::chrono::steady_clock::now();
        n.Cancel();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "connector " << connector;
        EXPECT_FALSE(n.isJoinable()) << "connector " << connector;
    }
}

// Without CAP_NET_ADMIN (a process not run as root) the connector refuses
// the subscription: one WARN line, and the scan tells of processes that
// live longer than its interval. Runs in a child of its own, since it sets
// up the process's logging and drops a capability.
TEST(ProcessNotification, WithoutTheConnectorOneWarningAndTheScan)
{
    if (const char* logs = std::getenv("QV_PROCNOTIFY_CHILD_LOGS")) {
        QvTest::WriteFileBytes(std::string(logs) + "/logconfig.xml",
                               "<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                               "<format type=\"PatternFormat\" pattern=\"%t %m%n\"/></appender>"
                               "<l><logger name=\"App\" level=\"DEBUG\"><appender-ref value=\"out\"/></logger></l></c>");
        CLoggingSystem::Instance().SetApplicationName(L"App", Platform::Utf8ToWide(logs));
        // This thread (and the notification thread it starts) loses the
        // capability that the connector asks for.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
        caps[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);

        CUniqueProgram program;
        CNames names;
        CFastProcessNotification n(CProcessNotificationImpl::kMaxQueuedNames);
        Subscribe(n, names);
        const std::vector<pid_t> pids = program.Start(2, "0.5");
        CUniqueProgram::Reap(pids);
        EXPECT_TRUE(names.WaitFor(program.Name(), 2, 2, 10s));
        n.Cancel();
        return;
    }
    if (!ConnectorOpens())
        GTEST_SKIP() << "the process-events connector cannot be opened here, so it cannot be refused either";
    QvTest::CTempDir logs;
    const std::string output = logs.Path() + "/child.txt";
    const int status = QvTest::RunSelf("ProcessNotification.WithoutTheConnectorOneWarningAndTheScan",
                                       "QV_PROCNOTIFY_CHILD_LOGS=" + logs.Path(), output);
    const std::string childOutput = QvTest::ReadFileBytes(output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childOutput;
    EXPECT_NE(childOutput.find("[  PASSED  ] 1 test"), std::string::npos) << childOutput;
    std::string logged;
    for (const auto& e : std::filesystem::directory_iterator(logs.Path()))
        if (e.path().filename().string().rfind("out", 0) == 0)
            logged += QvTest::ReadFileBytes(e.path());
    const std::string warning = "[CProcessNotificationImpl::Start] the kernel's process events cannot be had";
    std::size_t count = 0;
    for (std::size_t p = logged.find(warning); p != std::string::npos; p = logged.find(warning, p + 1))
        ++count;
    EXPECT_EQ(count, 1u) << logged;
    const std::size_t at = logged.find(warning);
    EXPECT_EQ(logged.rfind("WARN", at), logged.rfind('\n', at) + 1) << "logged at WARN";
    EXPECT_NE(logged.find("scanning /proc every 100 ms"), std::string::npos) << logged;
    EXPECT_NE(logged.find("received cancel event"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Exiting CProcessNotificationImpl::Main"), std::string::npos) << logged;
}

// The scan alone (where the connector cannot be had) still tells of a
// process that outlives its interval.
TEST(ProcessNotification, ForcedScanTellsOfProcessesOutlivingTheInterval)
{
    CUniqueProgram program;
    CNames names;
    CFastProcessNotification n(CProcessNotificationImpl::kMaxQueuedNames, false);
    Subscribe(n, names);
    const std::vector<pid_t> pids = program.Start(2, "0.5");
    CUniqueProgram::Reap(pids);
    EXPECT_TRUE(names.WaitFor(program.Name(), 2, 2, 10s));
    n.UnregisterCreateNotify(L"ProcMgr");
    n.UnregisterDeleteNotify(L"ProcMgr");
}

// A burst of starts and ends within one interval reaches the subscriber in
// one delivery of each kind (two when a window opened by another program
// ends amid the burst), every name in it: each delivery wakes every engine
// thread.
TEST(ProcessNotification, BurstIsDeliveredInOneGoWithEveryName)
{
    if (!ConnectorOpens())
        GTEST_SKIP() << "the process-events connector cannot be opened here";
    constexpr int kBurst = 20;
    CUniqueProgram program;
    CNames names;
    int createCalls = 0, deleteCalls = 0; // deliveries that held names of ours, under names.m
    CFastProcessNotification n(CProcessNotificationImpl::kMaxQueuedNames, true, 2s);
    // Counted with the names they bring, so the count is whole once they show.
    auto counted = [&](std::vector<std::wstring>& to, bool created, int& calls) {
        std::vector<std::wstring> taken;
        for (QVN::basic_stringex<wchar_t> s = created ? n.GetCreatedProcessName() : n.GetDeletedProcessName();
             !s.empty(); s = created ? n.GetCreatedProcessName() : n.GetDeletedProcessName())
            taken.push_back(s);
        std::lock_guard<std::mutex> l(names.m);
        if (std::count(taken.begin(), taken.end(), program.Name()) != 0)
            ++calls;
        to.insert(to.end(), taken.begin(), taken.end());
        names.cv.notify_all();
    };
    ASSERT_TRUE(n.RegisterCreateNotify([&] { counted(names.created, true, createCalls); }, L"ProcMgr"));
    ASSERT_TRUE(n.RegisterDeleteNotify([&] { counted(names.deleted, false, deleteCalls); }, L"ProcMgr"));
    const std::vector<pid_t> pids = program.Start(kBurst, "0.05");
    ASSERT_EQ(pids.size(), static_cast<std::size_t>(kBurst));
    EXPECT_TRUE(names.WaitFor(program.Name(), kBurst, kBurst, 20s));
    CUniqueProgram::Reap(pids);
    n.UnregisterCreateNotify(L"ProcMgr");
    n.UnregisterDeleteNotify(L"ProcMgr");
    std::lock_guard<std::mutex> l(names.m);
    EXPECT_GE(createCalls, 1);
    EXPECT_LE(createCalls, 2);
    EXPECT_GE(deleteCalls, 1);
    EXPECT_LE(deleteCalls, 2);
}

// Only the programs the filters name are told, starts and ends each by
// their own filter. Each program is started after the last one ended, so
// that the events of the one told say that those before were read.
TEST(ProcessNotification, OnlyTheProgramsTheFiltersWantAreTold)
{
    if (!ConnectorOpens())
        GTEST_SKIP() << "the process-events connector cannot be opened here";
    CUniqueProgram wanted("w"), other("o");
    CNames names;
    CFastProcessNotification n(CProcessNotificationImpl::kMaxQueuedNames);
    Subscribe(n, names);
    Platform::CProgramFilter onlyWanted, onlyOther;
    onlyWanted.Add(wanted.Name());
    onlyOther.Add(other.Name());

    n.SetProgramFilter(onlyWanted, onlyWanted);
    CUniqueProgram::Reap(other.Start(2, "0.01"));
    CUniqueProgram::Reap(wanted.Start(2, "0.01"));
    EXPECT_TRUE(names.WaitFor(wanted.Name(), 2, 2, 30s));

    // Starts of the other program, ends of the wanted one.
    n.SetProgramFilter(onlyOther, onlyWanted);
    CUniqueProgram::Reap(wanted.Start(1, "0.01"));
    CUniqueProgram::Reap(other.Start(1, "0.01"));
    CUniqueProgram::Reap(wanted.Start(1, "0.01"));
    EXPECT_TRUE(names.WaitFor(wanted.Name(), 2, 4, 30s));
    EXPECT_TRUE(names.WaitFor(other.Name(), 1, 0, 30s));
    n.UnregisterCreateNotify(L"ProcMgr");
    n.UnregisterDeleteNotify(L"ProcMgr");
    std::lock_guard<std::mutex> l(names.m);
    EXPECT_EQ(names.CountOf(names.created, wanted.Name()), 2u);
    EXPECT_EQ(names.CountOf(names.deleted, wanted.Name()), 4u);
    EXPECT_EQ(names.CountOf(names.created, other.Name()), 1u);
    EXPECT_EQ(names.CountOf(names.deleted, other.Name()), 0u);
}

// With no program wanted the kernel's events are not subscribed to (a start
// does not even wake the thread) and nothing is told; once a program is
// wanted again, one started right after the filter was set is told.
TEST(ProcessNotification, NothingWantedDropsTheConnectorUntilWantedAgain)
{
    if (!ConnectorOpens())
        GTEST_SKIP() << "the process-events connector cannot be opened here";
    CUniqueProgram program;
    CNames names;
    CFastProcessNotification n(CProcessNotificationImpl::kMaxQueuedNames);
    Subscribe(n, names);
    EXPECT_TRUE(n.UsesConnector());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        n.SetProgramFilter(Platform::CProgramFilter::None(), Platform::CProgramFilter::None());
        EXPECT_FALSE(n.UsesConnector());
        CUniqueProgram::Reap(program.Start(2, "0.01"));
        Platform::CProgramFilter one;
        one.Add(program.Name());
        n.SetProgramFilter(one, Platform::CProgramFilter::Every());
        EXPECT_TRUE(n.UsesConnector());
        CUniqueProgram::Reap(program.Start(1, "0.01"));
        EXPECT_TRUE(names.WaitFor(program.Name(), round + 1, round + 1, 30s));
    }
    n.Cancel();
    std::lock_guard<std::mutex> l(names.m);
    EXPECT_EQ(names.CountOf(names.created, program.Name()), 2u) << "none of those started while nothing was wanted";
    EXPECT_EQ(names.CountOf(names.deleted, program.Name()), 2u);
}

// A stop ends the gathering at once and still tells what was gathered.
TEST(ProcessNotification, CancelEndsTheGatheringAndDeliversIt)
{
    if (!ConnectorOpens())
        GTEST_SKIP() << "the process-events connector cannot be opened here";
    CUniqueProgram program;
    CNames names;
    // Longer than Cancel's 30-second join: a window outliving the stop shows as a thread still joinable.
    CFastProcessNotification n(CProcessNotificationImpl::kMaxQueuedNames, true, 120s);
    Subscribe(n, names);
    const std::vector<pid_t> pids = program.Start(3, "0.01");
    CUniqueProgram::Reap(pids);
    // Time for the idle thread to read the events and open its window.
    std::this_thread::sleep_for(1s);
    n.Cancel();
    EXPECT_FALSE(n.isJoinable());
    std::lock_guard<std::mutex> l(names.m);
    EXPECT_EQ(names.CountOf(names.created, program.Name()), 3u);
    EXPECT_EQ(names.CountOf(names.deleted, program.Name()), 3u);
}
