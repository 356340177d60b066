// A cancel of a script download that comes before its transfer starts: the
// library drops it, so the proxy must remember it and not run the transfer.
#include "Common/HTTPFileProxy.h"
#include "Common/tests/ProxyTestSupport.h"

#include <filesystem>

namespace {

using namespace ProxyTest;

class HTTPFileProxyCancelTest : public CProxyTest {};

TEST_F(HTTPFileProxyCancelTest, CancelBeforeTheTransferStartsFailsWithoutFetching)
{
    Serve("files/a.bin", "payload");
    auto server = Server(false);
    CHTTPFileProxy proxy;
    ASSERT_TRUE(proxy.SetJobType(3));
    proxy.Cancel();
    const std::string dest = Root() + "/dl/a.bin";
    EXPECT_FALSE(proxy.Download(W(server->Url("/files/a.bin")), W(dest), L"", L""));
    EXPECT_EQ(server->GetCount("/files/a.bin"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_TRUE(Logged("the download was cancelled"));
}

} // namespace
