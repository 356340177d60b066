// The agent end to end: wardkeep against the reference management server
// serving the demo bundle over TLS. The check, the bundle's files, the
// script's result and its device attribute all reach the server.
#include "host/tests/WardkeepTestSupport.h"
#include "tools/refserver/RefServer.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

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
