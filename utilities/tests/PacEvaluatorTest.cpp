#include "utilities/proxy/PacEvaluator.h"

#include "platform/process/ImpersonateThread.h"
#include "tests/support/TempRoot.h"
#include "utilities/ImpersonateCurrentUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

std::string Eval(const std::string& expression)
{
    const std::string script = "function FindProxyForURL(url, host) { return String(" + expression + "); }";
    std::string answer, error;
    EXPECT_TRUE(EvaluatePacScript(script, "http://www.corp.test/x", "www.corp.test", answer, error, NoDns()))
        << expression << ": " << error;
    return answer;
}

const char* DayName(int offset)
{
    static const char* names[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const std::time_t now = std::time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    return names[(t.tm_wday + 7 + offset) % 7];
}

} // namespace

TEST(PacEvaluator, StandardHelperFunctions)
{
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
        std::string answer = "stale", error;
        EXPECT_FALSE(EvaluatePacScript(c.script, "http://a.test/", "a.test", answer, error, NoDns())) << c.script;
        EXPECT_TRUE(answer.empty());
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.script << " -> " << error;
    }
}

TEST(PacEvaluator, MemoryLimitStopsAGreedyScript)
{
    CPacOptions options = NoDns();
    options.memoryLimit = 4u << 20;
    std::string answer, error;
    EXPECT_FALSE(EvaluatePacScript("function FindProxyForURL(u, h) { var a = []; "
                                   "for (;;) a.push(new Array(10000).join('x') + a.length); }",
                                   "http://a.test/", "a.test", answer, error, options));
    EXPECT_FALSE(error.empty());
}

TEST(PacEvaluator, IsolatedRunAnswersOrIsKilledAtTheLimit)
{
    std::string answer, error;
    EXPECT_EQ(EvaluatePacIsolated("function FindProxyForURL(u, h) { return 'PROXY p:1; DIRECT'; }", "http://a.test/",
                                  "a.test", 10000, answer, error),
              PacRunResult::Answered);
    EXPECT_EQ(answer, "PROXY p:1; DIRECT");

    EXPECT_EQ(EvaluatePacIsolated("function FindProxyForURL(u, h) { throw 'no'; }", "http://a.test/", "a.test", 10000,
                                  answer, error),
              PacRunResult::Failed);
    EXPECT_EQ(error, "no");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EvaluatePacIsolated("function FindProxyForURL(u, h) { for (;;) {} }", "http://a.test/", "a.test", 300,
                                  answer, error),
              PacRunResult::Killed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

namespace {

std::string StatusLine(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    return std::string();
}

} // namespace

// A thread that acts for a user still holds root as its saved uid; the
// script's process must not keep it.
TEST(PacEvaluator, IsolatedRunFromAnImpersonatingThreadKeepsNoRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::atomic<pid_t> tid{0};
    std::atomic<int> switched{-1};
    std::thread worker([&] {
        const auto user = IImpersonateCurrentUser::CreateForUid(65534);
        switched = user->IsUserLoggedIn() ? 0 : 1;
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        std::string answer, error;
        EvaluatePacIsolated("function FindProxyForURL(u, h) { for (;;) {} }", "http://a.test/", "a.test", 1500,
                            answer, error);
    });
    while (!tid)
        std::this_thread::yield();
    ASSERT_EQ(switched, 0);
    const std::string children = "/proc/self/task/" + std::to_string(tid) + "/children";
    pid_t script = 0;
    for (int i = 0; i < 300 && !script; ++i) {
        std::ifstream in(children);
        if (!in) {
            worker.join();
            GTEST_SKIP() << "this kernel does not list a thread's children";
        }
        in >> script;
        if (!script)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string uids, gids;
    for (int i = 0; i < 200; ++i) {
        uids = StatusLine(script, "Uid:\t");
        gids = StatusLine(script, "Gid:\t");
        if (uids == "65534\t65534\t65534\t65534")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.join();
    ASSERT_GT(script, 0);
    EXPECT_EQ(uids, "65534\t65534\t65534\t65534") << "real, effective, saved, file system";
    EXPECT_EQ(gids, "65534\t65534\t65534\t65534");
}

namespace {

constexpr uid_t kNobody = 65534;

// Our child that runs as "nobody" (the script's process), or 0.
pid_t ScriptProcess()
{
    const std::string parent = "PPid:\t" + std::to_string(getpid()) + "\n";
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        const std::string status = QvTest::ReadFileBytes("/proc/" + name + "/status");
        if (status.find(parent) != std::string::npos && StatusLine(pid, "Uid:\t") == "65534\t65534\t65534\t65534")
            return pid;
    }
    return 0;
}

// Sends a signal as "nobody" would; the errno value, 0 on success.
int SignalAsNobody(pid_t pid, int sig)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        int err = -1;
        if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
            setresuid(kNobody, kNobody, kNobody) == 0)
            err = kill(pid, sig) == 0 ? 0 : errno;
        (void)!write(fds[1], &err, sizeof(err));
        _exit(0);
    }
    close(fds[1]);
    int err = -1;
    if (child < 0 || read(fds[0], &err, sizeof(err)) != static_cast<ssize_t>(sizeof(err)))
        err = -1;
    close(fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return err;
}

} // namespace

// The script's process resolves nothing itself (a fork of a threaded
// process may find the resolver's locks held for good): we answer. Shown
// with a hosts file that only root can read, in a mount namespace of a
// child of the test.
TEST(PacEvaluator, IsolatedRunGetsItsNamesFromThisProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    QvTest::CTempDir dir;
    const std::string hosts = dir / "hosts";
    QvTest::WriteFileBytes(hosts, "127.0.0.1 localhost\n192.0.2.77 qv-pac-parent.test\n");
    ASSERT_EQ(chmod(hosts.c_str(), 0600), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::string result = "skip:";
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            result += std::strerror(errno);
        } else {
            setenv("RES_OPTIONS", "timeout:1 attempts:1", 1); // no long wait for a name server
            std::string answer, error;
            const PacRunResult run = EvaluatePacIsolated(
                "function FindProxyForURL(u, h) { return dnsResolve('localhost') + ' ' + "
                "dnsResolve('qv-pac-parent.test') + ' ' + isResolvable('qv-pac-parent.test'); }",
                "http://a.test/", "a.test", 20000, answer, error);
            result = run == PacRunResult::Answered ? answer : "error:" + error;
        }
        (void)!write(fds[1], result.data(), result.size());
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        result.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    if (result.compare(0, 5, "skip:") == 0)
        GTEST_SKIP() << "no private mount namespace here: " << result.substr(5);
    EXPECT_EQ(result, "127.0.0.1 192.0.2.77 true");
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
    std::thread caller([&] {
        Platform::CThreadIdentity identity;
        if (identity.SwitchTo(4242, 4242, {4242}) != 0) {
            done.set_value(PacRunResult::NotStarted);
            return;
        }
        std::string answer, error;
        done.set_value(EvaluatePacIsolated("function FindProxyForURL(u, h) { for (;;) {} }", "http://a.test/",
                                           "a.test", 2000, answer, error));
    });
    pid_t script = 0;
    for (int i = 0; i < 500 && !script && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
        script = ScriptProcess();
        if (!script)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int stopped = script > 0 ? SignalAsNobody(script, SIGSTOP) : -1;
    const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended && script > 0)
        kill(script, SIGKILL); // lets the caller go on so that the test ends
    caller.join();
    ASSERT_GT(script, 0);
    EXPECT_EQ(stopped, 0) << "its own user may stop the script's process";
    ASSERT_TRUE(ended) << "the caller still waits for the stopped script";
    EXPECT_EQ(result.get(), PacRunResult::Killed);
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
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.url;
        }
    }
}
