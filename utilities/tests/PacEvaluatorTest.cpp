/*
 * Checks the evaluation of proxy scripts, in this process and in a separate script process with a
 * time limit, and the parsing of the answer and of the URL's host. The in-process tests call the
 * evaluator with DNS turned off and compare answers or error texts. Two isolated tests make the
 * call on a worker thread that publishes its kernel thread id; the main thread finds the script's
 * process through that id under /proc, inspects or signals it while the call runs, and joins the
 * worker before leaving the test. The name lookup test starts this program again, with an
 * environment variable that enables its child test.
 */
#include "utilities/proxy/PacEvaluator.h"

#include "platform/process/ImpersonateThread.h"
#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"
#include "utilities/ImpersonateCurrentUser.h"
#include "tests/support/Accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

using namespace UTILS;

namespace {

CPacOptions NoDns()
{
    CPacOptions o;
    o.allowDns = false;
    return o;
}

// The expression is pasted into a script and wrapped in String(), because the evaluator refuses an
// answer that is not a string: true, null and 2 come back as "true", "null" and "2". A failed
// evaluation is recorded here but does not stop the caller, which goes on to compare whatever the
// answer holds.
std::string Eval(const std::string& expression)
{
    const std::string script = "function FindProxyForURL(url, host) { return String(" + expression + "); }";
    std::string answer, error;
    EXPECT_TRUE(EvaluatePacScript(script, "http://www.corp.test/x", "www.corp.test", answer, error, NoDns()))
        << expression << ": " << error;
    return answer;
}

// Gives the UTC day that lies `offset` days from today, to match the 'GMT' argument in the weekday
// cases. The offset must not be below -7.
const char* DayName(int offset)
{
    static const char* names[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const std::time_t now = std::time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    // Adding 7 keeps the index from going negative: on a Sunday, offset -1 gives (0 + 7 - 1) % 7 =
    // 6, "SAT", while -1 % 7 would be -1 in C++ and read before the array.
    return names[(t.tm_wday + 7 + offset) % 7];
}

} // namespace

TEST(PacEvaluator, StandardHelperFunctions)
{
    // In the signed-mask cases only the last octet decides: 200 & 128 is 128, which matches the
    // network, while 100 & 128 is 0, which does not. The wrapped weekday range runs from tomorrow
    // to yesterday, so on a Wednesday it is THU to TUE and covers the six other days. Invalid
    // arguments are expected to give "false", not an error.
    const struct {
        std::string expression;
        std::string expected;
    } cases[] = {
        {"isPlainHostName('www')", "true"},
        {"isPlainHostName('www.corp.test')", "false"},
        {"dnsDomainIs('www.corp.test', '.corp.test')", "true"},
        {"dnsDomainIs('www.other.test', '.corp.test')", "false"},
        {"localHostOrDomainIs('www', 'www.corp.test')", "true"},
        {"localHostOrDomainIs('www.corp.test', 'www.corp.test')", "true"},
        {"localHostOrDomainIs('www.other.test', 'www.corp.test')", "false"},
        {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
        {"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
        // The top bit of the address and the mask must not turn the test signed.
        {"isInNet('192.168.1.200', '192.168.1.128', '255.255.255.128')", "true"},
        {"isInNet('192.168.1.100', '192.168.1.128', '255.255.255.128')", "false"},
        {"isInNet('10.1.2.300', '10.0.0.0', '255.0.0.0')", "false"},
        {"isInNet('10.1.2.3', 'net', '255.0.0.0')", "false"},
        {"dnsResolve('127.0.0.1')", "127.0.0.1"},
        {"isResolvable('127.0.0.1')", "true"},
        {"dnsResolve('name.invalid')", "null"},
        {"myIpAddress()", "127.0.0.1"},
        {"dnsDomainLevels('www.corp.test')", "2"},
        {"dnsDomainLevels('www')", "0"},
        {"shExpMatch('http://x.corp.test/a', '*.corp.test/*')", "true"},
        {"shExpMatch('a.b', 'a?b')", "true"},
        {"shExpMatch('axb', 'a.b')", "false"},
        {"shExpMatch('(x)+[y]', '(x)+[y]')", "true"},
        {"shExpMatch('abc', 'ab')", "false"},
        {"weekdayRange('SUN', 'SAT')", "true"},
        {"weekdayRange('XYZ')", "false"},
        {"weekdayRange('" + std::string(DayName(0)) + "', 'GMT')", "true"},
        // A wrapped range that leaves out today.
        {"weekdayRange('" + std::string(DayName(1)) + "', '" + DayName(-1) + "', 'GMT')", "false"},
        {"dateRange(1, 31)", "true"},
        {"dateRange('JAN', 'DEC', 'GMT')", "true"},
        {"dateRange(1995)", "false"},
        {"dateRange('JAN', 1)", "false"},
        {"timeRange(0, 23)", "true"},
        {"timeRange(0, 0, 0, 23, 59, 59, 'GMT')", "true"},
        {"timeRange('x')", "false"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;
}

TEST(PacEvaluator, ScriptFailuresAreErrorsNotAnswers)
{
    // Each script fails at a different stage: it does not parse, defines no entry function,
    // returns a number, throws, reads an unknown name, or recurses without end. Only a part of the
    // error text is compared, so the wording around it may change.
    const struct {
        const char* script;
        const char* errorPart;
    } cases[] = {
        {"function FindProxyForURL(u, h) { return 'DIRECT'", "SyntaxError"},
        {"var x = 1;", "FindProxyForURL"},
        {"function FindProxyForURL(u, h) { return 42; }", "not return a string"},
        {"function FindProxyForURL(u, h) { throw new Error('boom'); }", "boom"},
        {"function FindProxyForURL(u, h) { return undefinedThing; }", "ReferenceError"},
        {"function FindProxyForURL(u, h) { return 'x' + FindProxyForURL(u, h); }", "RangeError"},
    };
    for (const auto& c : cases) {
        // The answer starts out filled so that the check for an empty one proves that a failed
        // call clears it.
        std::string answer = "stale", error;
        EXPECT_FALSE(EvaluatePacScript(c.script, "http://a.test/", "a.test", answer, error, NoDns())) << c.script;
        EXPECT_TRUE(answer.empty());
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.script << " -> " << error;
    }
}

TEST(PacEvaluator, MemoryLimitStopsAGreedyScript)
{
    CPacOptions options = NoDns();
    // The value is 4 * 1048576 = 4194304. The script's loop has no exit of its own, so this limit
    // has to end it.
    options.memoryLimit = 4u << 20;
    std::string answer, error;
    // Many small objects that all stay reachable: no collection frees room.
    EXPECT_FALSE(EvaluatePacScript("function FindProxyForURL(u, h) { var a = []; "
                                   "for (;;) a.push([a.length, String(a.length)]); }",
                                   "http://a.test/", "a.test", answer, error, options));
    // Tells a stop for want of memory from any other failure, which would also have returned
    // false.
    EXPECT_NE(error.find("alloc"), std::string::npos) << error;
}

TEST(PacEvaluator, IsolatedRunAnswersOrIsKilledAtTheLimit)
{
    std::string answer, error;
    EXPECT_EQ(EvaluatePacIsolated("function FindProxyForURL(u, h) { return 'PROXY p:1; DIRECT'; }", "http://a.test/",
                                  "a.test", 10000, answer, error),
              PacRunResult::Answered);
    EXPECT_EQ(answer, "PROXY p:1; DIRECT");

    // A thrown plain string has to arrive as the whole error text, hence the exact comparison
    // instead of a search.
    EXPECT_EQ(EvaluatePacIsolated("function FindProxyForURL(u, h) { throw 'no'; }", "http://a.test/", "a.test", 10000,
                                  answer, error),
              PacRunResult::Failed);
    EXPECT_EQ(error, "no");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EvaluatePacIsolated("function FindProxyForURL(u, h) { for (;;) {} }", "http://a.test/", "a.test", 300,
                                  answer, error),
              PacRunResult::Killed);
    // The bound is far above the limit of 300 passed to the call, so a loaded machine does not
    // fail the test, yet a call that waits for the endless script does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

namespace {

// Returns what follows `key` on the first line that starts with it. Callers include the colon and
// tab in the key, so for "Uid:\t" the result begins with the real uid. It is empty when the
// process has gone or has no such line.
std::string StatusLine(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    return std::string();
}

// The first child of thread `tid` of this process (the script's process
// of a call on that thread) once it has given up root's real uid; 0 when
// none has by `limit`, or when `ended` says the call is over. Only that
// thread's children are read: a scan of every process can take seconds on
// a busy machine, longer than the script lives.
pid_t ScriptProcessOf(pid_t tid, const std::function<bool()>& ended,
                      std::chrono::seconds limit = std::chrono::seconds(60))
{
    const std::string children = "/proc/self/task/" + std::to_string(tid) + "/children";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended() && std::chrono::steady_clock::now() < until) {
        // The list is opened anew in each round, since a stream that has reached its end would not
        // show a child started later.
        std::ifstream in(children);
        pid_t pid = 0;
        if (in >> pid && pid > 0) {
            const std::string uids = StatusLine(pid, "Uid:\t");
            // A line such as "0\t65534\t0\t65534" still has root as its real uid and is passed
            // over, as the child has not yet changed its ids. An empty text means that the child
            // vanished between the two reads.
            if (!uids.empty() && uids.compare(0, 2, "0\t") != 0)
                return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

} // namespace

// A thread that acts for a user still holds root as its saved uid; the
// script's process must not keep it.
TEST(PacEvaluator, IsolatedRunFromAnImpersonatingThreadKeepsNoRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::atomic<pid_t> tid{0};
    // Stays -1 until the worker has tried to switch, then holds 0 for success and 1 for failure.
    std::atomic<int> switched{-1};
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        const auto user = IImpersonateCurrentUser::CreateForUid(65534);
        switched = user->IsUserLoggedIn() ? 0 : 1;
        // Stored after `switched`, because the main thread waits for a nonzero id and then reads
        // `switched` at once. The kernel's thread id is needed here, as it names the directory
        // under /proc/self/task.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        std::string answer, error;
        EvaluatePacIsolated("function FindProxyForURL(u, h) { for (;;) {} }", "http://a.test/", "a.test", 3000,
                            answer, error);
        ended = true;
    });
    while (!tid)
        std::this_thread::yield();
    if (switched != 0 || !std::ifstream("/proc/self/task/" + std::to_string(tid.load()) + "/children")) {
        // Both ways out below return from the test, and destroying a thread that is still joinable
        // would terminate the program. A failed switch counts as a failure; only the missing list
        // of children is a reason to skip.
        worker.join();
        ASSERT_EQ(switched, 0);
        GTEST_SKIP() << "this kernel does not list a thread's children";
    }
    const pid_t script = ScriptProcessOf(tid, [&] { return ended.load(); });
    // Read while it runs: the call kills it at its limit.
    const std::string uids = script > 0 ? StatusLine(script, "Uid:\t") : std::string();
    const std::string gids = script > 0 ? StatusLine(script, "Gid:\t") : std::string();
    worker.join();
    ASSERT_GT(script, 0) << "the script's process was not seen without root's real uid before the call ended";
    // All four ids must have changed: a saved uid of 0 alone would let the process take root back.
    EXPECT_EQ(uids, "65534\t65534\t65534\t65534") << "real, effective, saved, file system";
    EXPECT_EQ(gids, "65534\t65534\t65534\t65534");
}

namespace {

using QvTest::kNobody;

// Sends a signal as "nobody" would: from a thread of ours whose effective
// ids are nobody's (no fork: other threads of the test may hold locks).
// The errno value, 0 on success.
int SignalAsNobody(pid_t pid, int sig)
{
    // -1 remains when the thread could not switch identity, which keeps that case apart from an
    // errno value of kill, which is positive. The join below makes the plain variable fit to read.
    int err = -1;
    std::thread sender([&] {
        Platform::CThreadIdentity identity;
        if (identity.SwitchTo(kNobody, kNobody, {}) == 0)
            err = ::kill(pid, sig) == 0 ? 0 : errno;
    });
    sender.join();
    return err;
}

} // namespace

// The script's process resolves nothing itself (a fork of a threaded
// process may find the resolver's locks held for good): we answer. Shown
// with a hosts file that only root can read, in a mount namespace of a
// fresh run of this program (a fork of the test could hang on a lock held
// by another of its threads).
constexpr const char* kNamesChildVar = "QV_PAC_NAMES_CHILD";

TEST(PacEvaluatorNamesChild, AnswersFromTheParent)
{
    const char* hosts = std::getenv(kNamesChildVar);
    // An ordinary run of all tests comes here without the variable and skips.
    if (!hosts)
        GTEST_SKIP() << "run by PacEvaluator.IsolatedRunGetsItsNamesFromThisProcess";
    // The order matters: the new namespace comes first, then its mounts are made private, and only
    // then is the file bound over /etc/hosts. With shared mounts the bind could spread to the rest
    // of the machine. Evaluation stops at the first call that fails, so errno belongs to that one.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    setenv("RES_OPTIONS", "timeout:1 attempts:1", 1); // no long wait for a name server
    std::string answer, error;
    ASSERT_EQ(EvaluatePacIsolated("function FindProxyForURL(u, h) { return dnsResolve('localhost') + ' ' + "
                                  "dnsResolve('qv-pac-parent.test') + ' ' + isResolvable('qv-pac-parent.test'); }",
                                  "http://a.test/", "a.test", 20000, answer, error),
              PacRunResult::Answered)
        << error;
    EXPECT_EQ(answer, "127.0.0.1 192.0.2.77 true");
}

TEST(PacEvaluator, IsolatedRunGetsItsNamesFromThisProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    QvTest::CTempDir dir;
    const std::string hosts = dir / "hosts";
    QvTest::WriteFileBytes(hosts, "127.0.0.1 localhost\n192.0.2.77 qv-pac-parent.test\n");
    ASSERT_EQ(chmod(hosts.c_str(), 0600), 0);
    const std::string output = dir / "child.txt";
    const int status = QvTest::RunSelf("PacEvaluatorNamesChild.AnswersFromTheParent",
                                       std::string(kNamesChildVar) + "=" + hosts, output, {}, 120);
    const std::string text = QvTest::ReadFileBytes(output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // A run whose only test was skipped also exits with 0, so the status cannot tell a pass from a
    // skip. Without the line for one passed test, the child's skip is handed on as this test's
    // own.
    if (text.find("[  PASSED  ] 1 test") == std::string::npos)
        GTEST_SKIP() << text;
}

// At the limit the script's process goes, even when it has been stopped by
// its own user and the calling thread acts for another user, who may not
// signal "nobody".
TEST(PacEvaluator, StoppedScriptIsKilledAtTheLimitWhileTheCallerImpersonates)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::promise<PacRunResult> done;
    auto result = done.get_future();
    std::atomic<pid_t> tid{0};
    std::thread caller([&] {
        // Published before the switch, so the main thread gets its id even if the switch fails. In
        // that case the promise is still fulfilled, which ends the search for the script's
        // process.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        Platform::CThreadIdentity identity;
        if (identity.SwitchTo(4242, 4242, {4242}) != 0) {
            done.set_value(PacRunResult::NotStarted);
            return;
        }
        std::string answer, error;
        done.set_value(EvaluatePacIsolated("function FindProxyForURL(u, h) { for (;;) {} }", "http://a.test/",
                                           "a.test", 3000, answer, error));
    });
    while (!tid)
        std::this_thread::yield();
    if (!std::ifstream("/proc/self/task/" + std::to_string(tid.load()) + "/children")) {
        caller.join();
        GTEST_SKIP() << "this kernel does not list a thread's children";
    }
    const pid_t script = ScriptProcessOf(
        tid, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // SIGSTOP cannot be caught or ignored, so the script's process stays stopped until it is
    // continued or killed.
    const int stopped = script > 0 ? SignalAsNobody(script, SIGSTOP) : -1;
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // This thread never changed its identity and still has root's right to signal. SIGKILL works
    // on a stopped process too.
    if (!ended && script > 0)
        kill(script, SIGKILL); // lets the caller go on so that the test ends
    caller.join();
    ASSERT_GT(script, 0) << "the script's process was not seen running as nobody before the call ended";
    EXPECT_EQ(stopped, 0) << "its own user may stop the script's process";
    ASSERT_TRUE(ended) << "the caller still waits for the stopped script";
    EXPECT_EQ(result.get(), PacRunResult::Killed);
    // A process that is dead but not yet waited for keeps its status file, so an empty text shows
    // that the call also collected its child.
    EXPECT_TRUE(QvTest::ReadFileBytes("/proc/" + std::to_string(script) + "/status").empty()) << "reaped";
}

TEST(PacEvaluator, AnswerBecomesTheClientsProxyList)
{
    const struct {
        const char* answer;
        const wchar_t* list;
        bool usable;
    } cases[] = {
        {"PROXY a:1; DIRECT", L"a:1", true},
        {"PROXY a:1;PROXY b:2", L"a:1;b:2", true},
        {"  proxy a:1 ;  DIRECT ; PROXY never:9", L"a:1", true},
        {"DIRECT", L"", true},
        {"DIRECT; PROXY a:1", L"", true},
        {"SOCKS5 s:1; HTTPS h:2; SOCKS t:3", L"socks5://s:1;https://h:2;socks4://t:3", true},
        {"PROXY a:1 b:2", L"", false},
        {"PROXY a/b:1", L"", false},
        {"BOGUS a:1", L"", false},
        {"", L"", false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so the case fails if the call leaves the
        // flag untouched.
        bool usable = !c.usable;
        EXPECT_EQ(PacAnswerToProxyList(c.answer, usable), c.list) << c.answer;
        EXPECT_EQ(usable, c.usable) << c.answer;
    }
}

TEST(PacEvaluator, HostOfTheUrl)
{
    const struct {
        const char* url;
        bool ok;
        const char* host;
    } cases[] = {
        {"http://WWW.Corp.Test:8080/a?b", true, "www.corp.test"},
        {"https://user:pw@h.test/", true, "h.test"},
        {"http://[::1]:80/", true, "::1"},
        {"ftp://files.test", true, "files.test"},
        {"www.corp.test/x", false, ""},
        {"http:///path", false, ""},
        {"http://[::1/", false, ""},
        {"://h.test/", false, ""},
    };
    for (const auto& c : cases) {
        std::string host;
        EXPECT_EQ(HostFromUrl(c.url, host), c.ok) << c.url;
        // The content of `host` is checked only after success; for a refused URL the test demands
        // nothing of it.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.url;
        }
    }
}
