/*
 * Checks how program starts and ends are told: by the scanner's table in a fake /proc folder, by
 * the kernel's process-events connector alone, and by the watcher that joins the two. The
 * fake-folder tests only write stat files, so their expected lists are exact. The connector tests
 * fork real programs and skip themselves where the connector cannot be opened. The scanner and the
 * watcher append to the lists they are given, so a test clears a list when it wants only the
 * latest news.
 */
#include "platform/process/ProcWatcher.h"
#include "platform/process/WakeFd.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Platform;
using namespace std::chrono_literals;

namespace {

// Adds a process to the fake folder, or replaces the one of that pid. The start time is field 22
// of the line, which tells a reused pid from the same process; the other numbers are filler. No
// exe link is made, so the process is named by its comm.
void WriteStat(const QvTest::CTempDir& proc, const std::string& pid, const std::string& comm, const std::string& start)
{
    std::filesystem::create_directories(proc / pid);
    QvTest::WriteFileBytes(proc / (pid + "/stat"), pid + " (" + comm + ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                                       start + " 1000 10 0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
}

} // namespace

// Exec and exit events against the table of the scan, in a fake /proc:
// names and the "known by pid and start time" rule stay those of the scan.
TEST(ProcScannerEvents, ExecAndExitKeepTheTableOfTheScan)
{
    QvTest::CTempDir proc;
    WriteStat(proc, "30", "same", "100");
    WriteStat(proc, "31", "bash", "200");
    WriteStat(proc, "32", "old", "300");
    CProcScanner scanner(proc.Path());
    // Seeds the table only; null lists are allowed when the news is not wanted.
    scanner.Scan(nullptr, nullptr);
    ASSERT_EQ(scanner.Count(), 3u);

    WriteStat(proc, "31", "ls", "200");  // the same process runs another program
    WriteStat(proc, "32", "new", "350"); // its pid was reused; the end went unheard
    WriteStat(proc, "33", "fresh", "400");
    const struct {
        pid_t pid;
        bool result;
        std::vector<std::wstring> started, ended;
    } cases[] = {
        {30, true, {}, {}}, // already known under this name: nothing new
        {31, true, {L"ls"}, {L"bash"}},
        {32, true, {L"new"}, {L"old"}},
        {33, true, {L"fresh"}, {}},
        {34, false, {}, {}}, // gone before we could look
    };
    // The lists are new for each case, so they hold the news of that one Exec. The order of the
    // two filter lists is always started, then ended.
    for (const auto& c : cases) {
        std::vector<std::wstring> started, ended;
        EXPECT_EQ(scanner.Exec(c.pid, &started, &ended), c.result) << c.pid;
        EXPECT_EQ(started, c.started) << c.pid;
        EXPECT_EQ(ended, c.ended) << c.pid;
    }
    // These are 30, 31, 32 and 33: a changed program keeps the one entry of its pid, and the
    // failed look at 34 adds none.
    EXPECT_EQ(scanner.Count(), 4u);

    std::vector<std::wstring> ended;
    // The stat file of 31 is still there, so an end is told without waiting for it to vanish. The
    // name is that of the program last seen, ls and not bash. The folder is removed before the
    // next scan, as /proc drops a process once it is reaped.
    EXPECT_TRUE(scanner.Exit(31, &ended));
    EXPECT_FALSE(scanner.Exit(31, &ended)) << "reported once";
    EXPECT_FALSE(scanner.Exit(35, &ended)) << "a forked child that ran no program was never reported";
    EXPECT_EQ(ended, (std::vector<std::wstring>{L"ls"}));

    // A scan after lost events reports what the events did not: 33 ended
    // unheard, 36 started unheard; 31 (ended through its event) and the
    // rest are not reported again.
    std::filesystem::remove_all(proc / "31");
    std::filesystem::remove_all(proc / "33");
    WriteStat(proc, "36", "unheard", "500");
    std::vector<std::wstring> started;
    ended.clear();
    scanner.Scan(&started, &ended);
    EXPECT_EQ(started, (std::vector<std::wstring>{L"unheard"}));
    EXPECT_EQ(ended, (std::vector<std::wstring>{L"fresh"}));
}

// Filters decide which names are told; the table still holds every process,
// so that an end is named and a process seen before is not new.
TEST(ProcScannerEvents, FiltersTellOnlyTheWantedNamesAndTheTableKeepsAll)
{
    QvTest::CTempDir proc;
    WriteStat(proc, "50", "kept", "100");
    WriteStat(proc, "51", "other", "200");
    CProcScanner scanner(proc.Path());
    CProgramFilter wanted;
    wanted.Add(L"kept");
    wanted.Add(L"late");
    scanner.SetFilters(wanted, CProgramFilter::None());
    // The process "other" is counted below although no filter wants it.
    scanner.Scan(nullptr, nullptr);
    ASSERT_EQ(scanner.Count(), 2u);

    WriteStat(proc, "52", "late", "300");
    WriteStat(proc, "53", "noise", "400");
    std::vector<std::wstring> started, ended;
    EXPECT_TRUE(scanner.Exec(52, &started, &ended));
    EXPECT_TRUE(scanner.Exec(53, &started, &ended));
    EXPECT_TRUE(scanner.Exec(50, &started, &ended)) << "known: not new";
    EXPECT_EQ(started, (std::vector<std::wstring>{L"late"}));
    EXPECT_TRUE(ended.empty()) << "no end is wanted";
    EXPECT_EQ(scanner.Count(), 4u) << "unwanted programs stay in the table";

    // Now only the ends of "other" and "noise" are wanted: named from the table.
    CProgramFilter ends;
    ends.Add(L"other");
    ends.Add(L"noise");
    // The filters change without a new scan: 51 and 53 were entered with their names while neither
    // was wanted, so their ends can still be named.
    scanner.SetFilters(CProgramFilter::None(), ends);
    started.clear();
    EXPECT_TRUE(scanner.Exit(53, &ended));
    EXPECT_TRUE(scanner.Exit(52, &ended));
    std::filesystem::remove_all(proc / "51");
    // This name was wanted before, but no start is wanted any more, so 54 must not be told.
    WriteStat(proc, "54", "kept", "500");
    scanner.Scan(&started, &ended);
    EXPECT_TRUE(started.empty());
    // The first name comes from Exit(53) and the second from the scan, which finds 51 gone. The
    // end of "late" (52) went by untold.
    EXPECT_EQ(ended, (std::vector<std::wstring>{L"noise", L"other"}));

    // Every program, and none: what the filters say, and whether anything is.
    const struct {
        CProgramFilter filter;
        bool any, wantsKept;
    } cases[] = {{CProgramFilter::Every(), true, true}, {CProgramFilter::None(), false, false}, {ends, true, false}};
    // The third filter holds "other" and "noise": something is wanted, but not "kept".
    for (const auto& c : cases) {
        EXPECT_EQ(c.filter.WantsAny(), c.any);
        EXPECT_EQ(c.filter.Wants(L"kept"), c.wantsKept);
    }
    EXPECT_TRUE(CProgramFilter::Matches(L"", L"anything"));
    EXPECT_FALSE(CProgramFilter::Matches(L"kept", L"Kept")) << "exact names";
}

// Nothing wanted: no connector, no table, and the wait is for the wake
// descriptor alone (no scan at an interval); wanted again, it watches.
TEST(ProcWatcher, WatchesNothingWhileNoProgramIsWanted)
{
    QvTest::CTempDir proc;
    WriteStat(proc, "60", "first", "100");
    CProcWatcher::Options options;
    options.procFolder = proc.Path();
    options.interval = 20ms;
    CProcWatcher watcher(options);
    // Set before Open, which then finds nothing to watch. That is no failure: Open gives 0 and
    // leaves connector and table alone.
    watcher.SetFilters(CProgramFilter::None(), CProgramFilter::None());
    EXPECT_EQ(watcher.Open(), 0);
    EXPECT_FALSE(watcher.Watching());
    EXPECT_FALSE(watcher.UsesConnector());
    EXPECT_EQ(watcher.Count(), 0u);

    CWakeFd wake;
    // The wake comes after 100 ms, five intervals of 20 ms. A watcher that still scanned would
    // have had time to see 61, and the wait would not end with an empty list.
    std::thread signaller([&] {
        std::this_thread::sleep_for(100ms);
        wake.Signal();
    });
    std::vector<std::wstring> started, ended;
    WriteStat(proc, "61", "second", "200");
    EXPECT_EQ(watcher.Wait(wake.Fd(), &started, &ended).wake, CProcWatcher::Result::Cancelled);
    signaller.join();
    EXPECT_TRUE(started.empty());
    wake.Drain();

    options.useConnector = false;
    CProcWatcher scanning(options);
    // Only starts are wanted here, and one filter that wants something is enough to make the
    // watcher work.
    scanning.SetFilters(CProgramFilter::Every(), CProgramFilter::None());
    EXPECT_EQ(scanning.Open(), 0);
    EXPECT_TRUE(scanning.Watching());
    // Both 60 and 61 are in the folder by now.
    EXPECT_EQ(scanning.Count(), 2u) << "the table is seeded";
    scanning.Close();
    EXPECT_FALSE(scanning.Watching());
    EXPECT_EQ(scanning.Count(), 0u);
}

TEST(ProcWatcher, ScansAtTheIntervalWhenTheConnectorIsNotAskedFor)
{
    QvTest::CTempDir proc;
    WriteStat(proc, "40", "first", "100");
    CProcWatcher::Options options;
    options.procFolder = proc.Path();
    options.interval = 20ms;
    options.useConnector = false;
    // No filters are set on this watcher, and starts are still told: that is the default.
    CProcWatcher watcher(options);
    EXPECT_EQ(watcher.Open(), 0);
    EXPECT_FALSE(watcher.UsesConnector());
    EXPECT_EQ(watcher.Count(), 1u);

    CWakeFd wake;
    WriteStat(proc, "41", "second", "200");
    std::vector<std::wstring> started, ended;
    // Nothing has signalled the descriptor, so only a scan can end this wait. Process 40 was in
    // the table since Open; 41 was written later and is the one start told.
    EXPECT_EQ(watcher.Wait(wake.Fd(), &started, &ended).wake, CProcWatcher::Result::Changes);
    EXPECT_EQ(started, (std::vector<std::wstring>{L"second"}));
    EXPECT_TRUE(ended.empty());

    // An eventfd keeps its count until it is read, so a signal sent before the wait is not lost.
    wake.Signal();
    started.clear();
    EXPECT_EQ(watcher.Wait(wake.Fd(), &started, &ended).wake, CProcWatcher::Result::Cancelled);
}

// The connector on the real kernel: root in the initial namespaces only.
class ProcConnectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Open gives 0 or an errno value. A skip in SetUp keeps the test body from running.
        const int err = m_connector.Open(2s);
        if (err != 0)
            GTEST_SKIP() << "the process-events connector cannot be opened here: " << std::strerror(err);
    }

    // Reads events until pred holds over all read so far, for up to 10 s.
    template <typename Pred>
    bool ReadUntil(std::vector<CProcConnector::Event>& events, std::size_t& ignored, Pred pred)
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!pred() && std::chrono::steady_clock::now() < end) {
            pollfd p{m_connector.Fd(), POLLIN, 0};
            // Waits in steps of 100 ms, so that the deadline is looked at even when no event
            // comes.
            if (::poll(&p, 1, 100) > 0) {
                const int err = m_connector.Read(events, ignored);
                // ENOBUFS says that the socket overflowed and events were lost. Reading can go on
                // after it, so it does not fail the test here.
                EXPECT_TRUE(err == 0 || err == ENOBUFS) << std::strerror(err);
            }
        }
        // Asked once more, so that events read in the last round before the deadline count.
        return pred();
    }

    // The test framework makes a new fixture for each test, so no test reads events left by
    // another.
    CProcConnector m_connector;
};

TEST_F(ProcConnectorTest, TellsOfAProgramStartAndTheProcessEndButNotOfThreads)
{
    // The connector has been open since SetUp, so the child's exec cannot come before we listen.
    // The child is reaped only after its exit event was awaited, which keeps its pid from being
    // reused meanwhile.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A thread of ours starting and ending is no process ending.
    std::thread([] {}).join();
    std::vector<CProcConnector::Event> events;
    std::size_t ignored = 0;
    auto has = [&](CProcConnector::Event::Kind kind, pid_t pid) {
        return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind && e.pid == pid; });
    };
    // The exit is the last event awaited of the child, so its exec must be among those read by
    // then.
    EXPECT_TRUE(ReadUntil(events, ignored, [&] { return has(CProcConnector::Event::Exit, child); }));
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(has(CProcConnector::Event::Exec, child));
    // Looks for the pid alone, whatever the kind of event: only so does the check of the kind
    // prove the order.
    const auto exec = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.pid == child; });
    ASSERT_NE(exec, events.end());
    EXPECT_EQ(exec->kind, CProcConnector::Event::Exec) << "the start comes before the end";
    for (const auto& e : events)
        EXPECT_NE(e.pid, ::gettid()) << "no event for a thread";
    EXPECT_EQ(ignored, 0u);
}

// Another process may send to our port: a forged exec event is dropped.
TEST_F(ProcConnectorTest, IgnoresMessagesNotFromTheKernel)
{
    sockaddr_nl ours{};
    socklen_t len = sizeof(ours);
    // The port of our socket (nl_pid) is the address the forged message needs.
    ASSERT_EQ(::getsockname(m_connector.Fd(), reinterpret_cast<sockaddr*>(&ours), &len), 0);
    const int forger = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    ASSERT_GE(forger, 0);
    // A port of 0 in bind lets the kernel choose a free one, which differs from ours.
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    ASSERT_EQ(::bind(forger, reinterpret_cast<sockaddr*>(&self), sizeof(self)), 0);

    alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_event))] = {};
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event));
    h.nlmsg_type = NLMSG_DONE;
    // The ids are those of real process events, so the content gives no reason to drop the
    // message; only its sender does.
    cn_msg cn{};
    cn.id.idx = CN_IDX_PROC;
    cn.id.val = CN_VAL_PROC;
    cn.len = sizeof(proc_event);
    proc_event ev{};
    ev.what = proc_event::PROC_EVENT_EXEC;
    // Equal pid and tgid mark the main thread of a process, so the event cannot be dropped as one
    // of a mere thread.
    ev.event_data.exec.process_pid = ev.event_data.exec.process_tgid = 424242;
    // The parts are copied in bytewise because the event is not aligned in the message: it begins
    // after 16 bytes of netlink header and 20 of cn_msg, at 36, which is no multiple of 8.
    std::memcpy(buf, &h, sizeof(h));
    std::memcpy(buf + NLMSG_HDRLEN, &cn, sizeof(cn));
    std::memcpy(buf + NLMSG_HDRLEN + sizeof(cn), &ev, sizeof(ev));
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = ours.nl_pid;
    ASSERT_EQ(::sendto(forger, buf, h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(h.nlmsg_len));
    ::close(forger);

    std::vector<CProcConnector::Event> events;
    std::size_t ignored = 0;
    // Waits for the count of dropped messages, not for an event. Real events of other processes
    // may arrive meanwhile, so the list need not be empty and is searched for the forged pid only.
    EXPECT_TRUE(ReadUntil(events, ignored, [&] { return ignored > 0; }));
    EXPECT_EQ(ignored, 1u);
    for (const auto& e : events)
        EXPECT_NE(e.pid, 424242);
}

// Events lost to an overflowing socket: the table is scanned again, and a
// process is still reported once, however its news came.
TEST(ProcWatcherConnector, AfterLostEventsEachProcessIsToldOnce)
{
    CProcWatcher watcher(CProcWatcher::Options{});
    // The result is not looked at: what matters is whether the connector is in use, since without
    // it there is no socket to overflow.
    watcher.Open();
    if (!watcher.UsesConnector())
        GTEST_SKIP() << "the process-events connector cannot be opened here";
    const int small = 1; // the kernel's minimum: a few messages
    // Shrunk before the first fork, so that the whole burst meets the small buffer.
    ASSERT_EQ(::setsockopt(watcher.EventFd(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof(small)), 0);

    // The burst and the survivor run copies of sleep under names of their own.
    QvTest::CTempDir dir;
    // Our pid keeps the names apart from those of other runs on this machine. They also fit the 15
    // bytes of a command name: 4 letters and a pid of 7 digits make 11.
    const std::string burstName = "qvpb" + std::to_string(::getpid());
    const std::string survivorName = "qvps" + std::to_string(::getpid());
    for (const std::string& n : {burstName, survivorName}) {
        std::filesystem::copy_file(std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep",
                                   dir / n);
        std::filesystem::permissions(dir / n, std::filesystem::perms::owner_all);
    }
    auto spawn = [&](const std::string& name, const char* seconds) {
        // Built before the fork: the child of a process that may have threads should do no more
        // than exec or _exit, as a lock copied while held would never be released.
        const std::string path = dir / name;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(path.c_str(), name.c_str(), seconds, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    std::vector<pid_t> burst;
    // Nobody reads the socket until the first Wait, so the events of all 40 programs pile up in
    // it. They are reaped before the survivor starts, so a later scan cannot find them.
    for (int i = 0; i < 40; ++i)
        burst.push_back(spawn(burstName, "0"));
    for (pid_t p : burst)
        ::waitpid(p, nullptr, 0);
    // Sleeps 30 s, longer than the 10 s deadline below, so within the test it ends only by our
    // signal.
    const pid_t survivor = spawn(survivorName, "30");
    ASSERT_GT(survivor, 0);
    // Widening char by char is enough, as the names are plain ASCII.
    const std::wstring burstWide(burstName.begin(), burstName.end());
    const std::wstring survivorWide(survivorName.begin(), survivorName.end());
    auto count = [](const std::vector<std::wstring>& in, const std::wstring& n) {
        return std::count(in.begin(), in.end(), n);
    };

    CWakeFd wake;
    std::vector<std::wstring> started, ended;
    bool lost = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The loss is gathered over the rounds, because the Wait that tells of it need not be the one
    // that brings the survivor.
    while (count(started, survivorWide) == 0 && std::chrono::steady_clock::now() < deadline)
        lost |= watcher.Wait(wake.Fd(), &started, &ended).eventsLost;
    EXPECT_TRUE(lost) << "40 programs overflow a socket of a few messages";
    ::kill(survivor, SIGKILL);
    ::waitpid(survivor, nullptr, 0);
    while (count(ended, survivorWide) == 0 && std::chrono::steady_clock::now() < deadline)
        watcher.Wait(wake.Fd(), &started, &ended);
    // Exactly one: the scan after the loss and an exec event read from the socket may both show
    // the survivor, but only the first may tell it.
    EXPECT_EQ(count(started, survivorWide), 1);
    EXPECT_EQ(count(ended, survivorWide), 1);
    EXPECT_LT(count(started, burstWide), 40) << "some of the burst went unheard";
    // A program whose start was lost must not have its end told, and one whose start was told must
    // not stay without an end when only its exit event was lost.
    EXPECT_EQ(count(ended, burstWide), count(started, burstWide)) << "every start told has its end told";
}
