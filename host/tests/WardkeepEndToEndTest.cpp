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

} // namespace

TEST_F(CWardkeepTest, AgainstTheReferenceServerTheCheckDownloadsResultAndUploadsArrive)
{
    WriteLogConfig();
    std::string cert, key, error;
    ASSERT_TRUE(QvRef::EnsureTlsFiles(Root() + "/tls", cert, key, error)) << error;
    // The agent trusts the server's CA, as the installer sets it up.
    std::filesystem::create_directories(Root() + "/etc/ssl/certs");
    QvTest::WriteFileBytes(Root() + "/etc/ssl/certs/ca-certificates.crt", QvTest::ReadFileBytes(Root() + "/tls/ca.pem"));
    std::filesystem::copy(QV_DEMO_BUNDLE, Root() + "/bundle", std::filesystem::copy_options::recursive);
    // The shortest check interval the agent takes, so the second check (the
    // one after the policy arrived) comes soon.
    const std::string policy = Root() + "/bundle/policies/demo-policy.xml";
    std::string text = QvTest::ReadFileBytes(policy);
    const std::size_t at = text.find("<Param Name=\"SYNC_INTERVAL\" Value=\"30\"/>");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, std::strlen("<Param Name=\"SYNC_INTERVAL\" Value=\"30\"/>"),
                 "<Param Name=\"SYNC_INTERVAL\" Value=\"10\"/>");
    QvTest::WriteFileBytes(policy, text);

    QvRef::CRefServerOptions options;
    options.bundleFolder = Root() + "/bundle";
    options.certPem = cert;
    options.keyPem = key;
    QvRef::CRefServer server(options);
    ASSERT_TRUE(server.BundleProblems().empty());

    // The server, as tools/install.sh seeds it.
    std::filesystem::create_directories(Root() + "/etc/quorvane");
    const std::string seed = Root() + "/etc/quorvane/install-policy.xml";
    QvTest::WriteFileBytes(seed, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Policies>\n"
                                 "  <Policy DefName=\"UPDATE_PLC\">\n"
                                 "    <Param Name=\"SERVER\" Value=\"" + server.ServerUrl() + "\"/>\n"
                                 "  </Policy>\n</Policies>\n");
    ASSERT_EQ(0, ::chmod(seed.c_str(), 0600));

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
