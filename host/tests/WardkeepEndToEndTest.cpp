// The agent end to end: wardkeep against the reference management server
// serving the demo bundle over TLS. The check, the bundle's files, the
// script's result and its device attribute all reach the server; the log
// lines the README's health notes name say whether the server answered.
#include "host/tests/WardkeepTestSupport.h"
#include "tests/support/SpawnProcess.h"
#include "tools/refserver/RefServer.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace WardkeepTest;

namespace {

bool Seen(const std::vector<QvRef::CRefRequest>& requests, const std::string& kind)
{
    return std::any_of(requests.begin(), requests.end(), [&](const QvRef::CRefRequest& r) {
        return r.kind == kind && r.problem.empty();
    });
}

std::string Summary(const std::vector<QvRef::CRefRequest>& requests)
{
    std::string text;
    for (const auto& r : requests)
        text += r.method + " " + r.path + " " + r.kind + " " + std::to_string(r.status) + " " + r.problem + "\n";
    return text;
}

// The agent's trust in the server's CA, as the installer sets it up, and the
// demo bundle with the shortest check interval the agent takes, so the
// second check (the one after the policy arrived) comes soon.
void PrepareAgentAndBundle(const std::string& root, std::string& cert, std::string& key)
{
    std::string error;
    ASSERT_TRUE(QvRef::EnsureTlsFiles(root + "/tls", cert, key, error)) << error;
    std::filesystem::create_directories(root + "/etc/ssl/certs");
    QvTest::WriteFileBytes(root + "/etc/ssl/certs/ca-certificates.crt", QvTest::ReadFileBytes(root + "/tls/ca.pem"));
    std::filesystem::copy(QV_DEMO_BUNDLE, root + "/bundle", std::filesystem::copy_options::recursive);
    const std::string policy = root + "/bundle/policies/demo-policy.xml";
    std::string text = QvTest::ReadFileBytes(policy);
    const std::size_t at = text.find("<Param Name=\"SYNC_INTERVAL\" Value=\"30\"/>");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, std::strlen("<Param Name=\"SYNC_INTERVAL\" Value=\"30\"/>"),
                 "<Param Name=\"SYNC_INTERVAL\" Value=\"10\"/>");
    QvTest::WriteFileBytes(policy, text);
}

QvRef::CRefServerOptions ServerOptions(const std::string& root, const std::string& cert, const std::string& key)
{
    QvRef::CRefServerOptions options;
    options.bundleFolder = root + "/bundle";
    options.certPem = cert;
    options.keyPem = key;
    return options;
}

// The server, as tools/install.sh seeds it.
void WriteSeed(const std::string& root, const std::string& url)
{
    std::filesystem::create_directories(root + "/etc/quorvane");
    const std::string seed = root + "/etc/quorvane/install-policy.xml";
    QvTest::WriteFileBytes(seed, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Policies>\n"
                                 "  <Policy DefName=\"UPDATE_PLC\">\n"
                                 "    <Param Name=\"SERVER\" Value=\"" + url + "\"/>\n"
                                 "  </Policy>\n</Policies>\n");
    ASSERT_EQ(0, ::chmod(seed.c_str(), 0600));
}

// What `command` prints when an operator runs it with sh in `folder`.
std::string ShellOutput(const std::string& folder, const std::string& command, const std::string& scratch)
{
    const int out = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0) << scratch;
    if (out < 0)
        return std::string();
    const pid_t pid =
        QvTest::SpawnProcess({"/bin/sh", "-c", "cd -- \"$0\" && eval \"$1\"", folder, command}, {}, -1, out, -1);
    ::close(out);
    EXPECT_GT(pid, 0) << command;
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return QvTest::ReadFileBytes(scratch);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The README's text with every run of white space one blank: its code spans
// may wrap.
std::string ReadmeText()
{
    const std::string text = QvTest::ReadFileBytes(std::string(QV_SOURCE_DIR) + "/README.md");
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The README's command for the last good check: its code span that reads
// the agent's log files.
std::string ReadmeLastCheckCommand(const std::string& readme)
{
    const std::size_t at = readme.find("`zcat -f Logs/prlog_");
    if (at == std::string::npos)
        return std::string();
    const std::size_t end = readme.find('`', at + 1);
    return end == std::string::npos ? std::string() : readme.substr(at + 1, end - at - 1);
}

} // namespace

TEST_F(CWardkeepTest, AgainstTheReferenceServerTheCheckDownloadsResultAndUploadsArrive)
{
    WriteLogConfig();
    std::string cert, key;
    ASSERT_NO_FATAL_FAILURE(PrepareAgentAndBundle(Root(), cert, key));
    QvRef::CRefServer server(ServerOptions(Root(), cert, key));
    ASSERT_TRUE(server.BundleProblems().empty());
    ASSERT_NO_FATAL_FAILURE(WriteSeed(Root(), server.ServerUrl()));

    CNotifySocket notify(Root() + "/notify");
    CProgram program;
    ASSERT_TRUE(Start(program, {}, "run", &notify));
    ASSERT_TRUE(notify.WaitReady(kStartLimit)) << Out("run", "err");

    const bool arrived = server.WaitFor(
        [](const std::vector<QvRef::CRefRequest>& r) {
            return Seen(r, "check") && Seen(r, "file") && Seen(r, "ActionResult") && Seen(r, "Repository");
        },
        180000);
    EXPECT_TRUE(arrived) << Summary(server.Requests()) << Logged();

    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(kStopLimit)) << Out("run", "err");
}

// An install with another server after the agent's first start (the
// server it stored then would otherwise win) reaches that server at the
// next start.
TEST_F(CWardkeepTest, ANewServerInTheInstallSeedIsCalledAtTheNextStart)
{
    WriteLogConfig();
    std::string cert, key;
    ASSERT_NO_FATAL_FAILURE(PrepareAgentAndBundle(Root(), cert, key));
    const auto checked = [](const std::vector<QvRef::CRefRequest>& r) { return Seen(r, "check"); };
    {
        QvRef::CRefServer first(ServerOptions(Root(), cert, key));
        ASSERT_NO_FATAL_FAILURE(WriteSeed(Root(), first.ServerUrl()));
        CNotifySocket notify(Root() + "/notify");
        CProgram program;
        ASSERT_TRUE(Start(program, {}, "first", &notify));
        ASSERT_TRUE(notify.WaitReady(kStartLimit)) << Out("first", "err");
        EXPECT_TRUE(first.WaitFor(checked, 120000)) << Summary(first.Requests()) << Logged();
        ASSERT_TRUE(program.Signal(SIGTERM));
        ASSERT_EQ(0, program.Wait(kStopLimit)) << Out("first", "err");
    }
    QvRef::CRefServer second(ServerOptions(Root(), cert, key));
    ASSERT_NO_FATAL_FAILURE(WriteSeed(Root(), second.ServerUrl()));
    std::filesystem::remove(Root() + "/notify");
    CNotifySocket notify(Root() + "/notify");
    CProgram program;
    ASSERT_TRUE(Start(program, {}, "second", &notify));
    ASSERT_TRUE(notify.WaitReady(kStartLimit)) << Out("second", "err");
    EXPECT_TRUE(second.WaitFor(checked, 120000)) << Summary(second.Requests()) << Logged();
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(kStopLimit)) << Out("second", "err");
}

// The health lines the README names, under the log configuration the
// installer puts in place (INFO, XML records), read with the README's own
// command: a good check and the update it brings while the server runs;
// once it is gone, a failed check and no new success.
TEST_F(CWardkeepTest, TheReadmesHealthLinesTellWhetherTheServerAnswered)
{
    const std::string readme = ReadmeText();
    const std::string lastCheck = ReadmeLastCheckCommand(readme);
    ASSERT_FALSE(lastCheck.empty()) << "the README names no command for the last check";
    const std::string success = "Check with the server succeeded";
    const std::string failure = "Check with the server failed";
    ASSERT_NE(lastCheck.find("grep '" + success + "'"), std::string::npos) << lastCheck;
    struct Named {
        std::string text;
        bool whileUp; // logged at INFO with the server up; else never at INFO
    } named[] = {
        {"PreHeartBeat for HAULID:", true},
        {"PreHeartBeat is successful without any new changes", true},
        {"Waiting for Interval Timer: ", true},
        {success + ", new files to fetch", true},
        {"[Router::ProcessMsg] Scheduler and Script Threads are resumed", true},
        {success + ", nothing new", true},
        {"CheckCRC is successful without any new update", false},
    };
    for (const Named& n : named)
        ASSERT_NE(readme.find(n.text), std::string::npos) << "the README does not name: " << n.text;

    std::filesystem::create_directories(Base() + "Logs");
    std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/packaging/logconfig.xml", Base() + "Logs/logconfig.xml");
    std::string cert, key;
    ASSERT_NO_FATAL_FAILURE(PrepareAgentAndBundle(Root(), cert, key));
    auto server = std::make_unique<QvRef::CRefServer>(ServerOptions(Root(), cert, key));
    ASSERT_NO_FATAL_FAILURE(WriteSeed(Root(), server->ServerUrl()));
    CNotifySocket notify(Root() + "/notify");
    CProgram program;
    ASSERT_TRUE(Start(program, {}, "run", &notify));
    ASSERT_TRUE(notify.WaitReady(kStartLimit)) << Out("run", "err");

    const std::string scratch = Root() + "/shell.out";
    const auto log = [&] { return ShellOutput(Base(), "zcat -f Logs/prlog_*.xml*", scratch); };
    const auto has = [](const std::string& text, const std::string& what) {
        return text.find(what) != std::string::npos;
    };
    // The update is loaded, and a later check finds nothing new.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string text = log();
            const std::size_t loaded = text.find("Scheduler and Script Threads are resumed");
            return loaded != std::string::npos && text.find(success + ", nothing new", loaded) != std::string::npos;
        },
        180s))
        << Summary(server->Requests()) << log();
    std::string up = log();
    for (const Named& n : named)
        EXPECT_EQ(has(up, n.text), n.whileUp) << n.text << "\n" << up;
    EXPECT_TRUE(std::regex_search(up, std::regex("Waiting for Interval Timer: [0-9]+ secs"))) << up;
    const std::string lastUp = ShellOutput(Base(), lastCheck, scratch);
    EXPECT_TRUE(has(lastUp, success)) << lastUp;
    EXPECT_TRUE(has(lastUp, "<timestamp>")) << lastUp;

    const std::size_t mark = Lines(log()).size();
    server.reset();
    // A check after the server went: it fails, and nothing since says success.
    std::vector<std::string> lines;
    std::size_t failed = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            lines = Lines(log());
            for (failed = mark; failed < lines.size(); ++failed)
                if (has(lines[failed], failure))
                    return true;
            return false;
        },
        120s))
        << log();
    const std::string down = log();
    lines = Lines(down);
    for (std::size_t i = failed; i < lines.size(); ++i)
        EXPECT_FALSE(has(lines[i], success)) << lines[i];
    // The hook's lines still came since the last good check: they never
    // meant an answer.
    const auto begin = lines.begin(), end = lines.begin() + static_cast<std::ptrdiff_t>(failed);
    const auto lastGood = std::find_if(std::make_reverse_iterator(end), std::make_reverse_iterator(begin),
                                       [&](const std::string& line) { return has(line, success); });
    EXPECT_TRUE(std::any_of(lastGood.base(), end, [&](const std::string& line) {
        return has(line, "PreHeartBeat for HAULID:");
    })) << down;
    // The README's command still shows a check from before the failure.
    const std::string lastDown = ShellOutput(Base(), lastCheck, scratch);
    ASSERT_TRUE(has(lastDown, success)) << lastDown;
    const auto at = std::find(lines.begin(), lines.end(), lastDown.substr(0, lastDown.find_last_not_of('\n') + 1));
    ASSERT_NE(at, lines.end()) << lastDown;
    EXPECT_LT(static_cast<std::size_t>(at - lines.begin()), failed) << lastDown;

    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(kStopLimit)) << Out("run", "err");
}
