#include "utilities/proxy/PacEvaluator.h"

#include "utilities/ImpersonateCurrentUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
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
