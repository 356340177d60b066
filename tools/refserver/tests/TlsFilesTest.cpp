// The test certificates' folder: made with its parents, and servers that
// start together on one folder all get the same pair.
#include "tools/refserver/tests/RefTestSupport.h"

#include <thread>

namespace {

class TlsFilesTest : public RefTest::CRefTest {};

TEST_F(TlsFilesTest, ServersStartingTogetherShareOnePair)
{
    const std::string dir = Root() + "/new/nested/tls";
    constexpr int kServers = 4;
    std::string certs[kServers], keys[kServers], errors[kServers];
    bool made[kServers] = {};
    std::vector<std::thread> starters;
    for (int i = 0; i < kServers; ++i)
        starters.emplace_back([&, i] { made[i] = QvRef::EnsureTlsFiles(dir, certs[i], keys[i], errors[i]); });
    for (std::thread& t : starters)
        t.join();
    for (int i = 0; i < kServers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(made[i]) << errors[i];
        EXPECT_EQ(certs[i], certs[0]);
        EXPECT_EQ(keys[i], keys[0]);
    }
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/server.pem"), certs[0]);
    // The pair serves: a client trusting ca.pem gets through.
    QvRef::CRefServerOptions options;
    options.bundleFolder = m_bundle;
    options.certPem = certs[0];
    options.keyPem = keys[0];
    QvRef::CRefServer server(options);
    m_tls = dir;
    EXPECT_EQ(Fetch(server.ServerUrl() + "/nothing").status, 404);
}

} // namespace
