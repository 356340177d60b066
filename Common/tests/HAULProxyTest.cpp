// The client proxy and the script download proxy against the real file
// request manager and a server on 127.0.0.1: one load per process, the id
// map behind the status callback, cancel from another thread, the proxy
// policy as the server side sees it, and stand-in libraries that lack an
// export.
#include "Common/HTTPFileProxy.h"
#include "Common/HaulmasterTable.h"
#include "Common/UploadProxy.h"
#include "Common/tests/ProxyTestSupport.h"
#include "engine/folders/EngineFolders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ProxyTest;
using QvTest::CManagementServer;

class HAULProxyTest : public CProxyTest {};

TEST_F(HAULProxyTest, TwoProxiesShareOneLoadAndTheIdMapRoutesCallbacks)
{
    const int loads = CHAULProxy::LoadCountForTests();
    auto first = std::make_unique<CUploadProxy>(UPLOAD_POST);
    CHTTPFileProxy second;
    ASSERT_TRUE(first->Initialize());
    ASSERT_TRUE(second.Initialize());
    EXPECT_EQ(CHAULProxy::LoadCountForTests(), loads);
    const int firstId = first->ClientId();
    ASSERT_NE(firstId, -1);
    ASSERT_NE(firstId, second.ClientId());

    // Initialize again only re-checks: same client.
    ASSERT_TRUE(first->Initialize());
    EXPECT_EQ(first->ClientId(), firstId);

    EXPECT_EQ(CHAULProxy::StatusCallback(second.ClientId(), HAUL_FILE_DL_FAILED, L""), 1);
    EXPECT_TRUE(second.WaitForCallback());
    EXPECT_EQ(second.LastStatus(), HAUL_FILE_DL_FAILED);
    EXPECT_EQ(first->LastStatus(), 0);
    EXPECT_TRUE(Logged("got  the callback"));

    EXPECT_EQ(CHAULProxy::StatusCallback(987654, HAUL_SUCCESS, L""), 0);
    first.reset();
    EXPECT_EQ(CHAULProxy::StatusCallback(firstId, HAUL_SUCCESS, L""), 0); // released id
    EXPECT_EQ(second.LastStatus(), HAUL_FILE_DL_FAILED);

    // Naming the same library again (as every test's set-up does) neither
    // reopens it nor takes the module from the live client.
    CHAULProxy::UseLibraryForTests(QV_TEST_HAULMASTER_LIBRARY);
    EXPECT_TRUE(second.SetJobType(3));
    CHTTPFileProxy third;
    ASSERT_TRUE(third.Initialize());
    EXPECT_EQ(CHAULProxy::LoadCountForTests(), loads);
}

// A client released by UninitClient leaves the id map at once: a late
// callback for its id finds nothing, even after the proxy is gone.
// The library holds its own copy of the agent's folders: each load hands it
// the engine's base folder before any client exists.
TEST_F(HAULProxyTest, EachLoadHandsTheLibraryTheBaseFolder)
{
    for (const std::string& base : {Root() + "/one/", Root() + "/two/"}) {
        SetEngineAgentFolders(Platform::CAgentFolders::FromBase(base));
        // Another library first, so that the stand-in is loaded anew.
        CHAULProxy::UseLibraryForTests(QV_TEST_HAUL_WITHOUT_RUNSYNC);
        CHAULProxy::UseLibraryForTests(QV_TEST_HAUL_SCRIPTABLE);
        CHAULProxy proxy;
        ASSERT_TRUE(proxy.Load());
        void* fixture = ::dlopen(QV_TEST_HAUL_SCRIPTABLE, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(fixture, nullptr);
        auto baseFolder = reinterpret_cast<void (*)(std::string*)>(::dlsym(fixture, "FixtureBaseFolder"));
        ASSERT_NE(baseFolder, nullptr);
        std::string handed;
        baseFolder(&handed);
        EXPECT_EQ(base, handed);
    }
}

TEST_F(HAULProxyTest, UninitClientLeavesTheIdMap)
{
    auto proxy = std::make_unique<CHTTPFileProxy>();
    ASSERT_TRUE(proxy->Initialize());
    const int id = proxy->ClientId();
    EXPECT_EQ(CHAULProxy::StatusCallback(id, HAUL_SUCCESS, L""), 1);
    EXPECT_TRUE(proxy->UninitClient());
    EXPECT_FALSE(proxy->HasClient());
    EXPECT_EQ(CHAULProxy::StatusCallback(id, HAUL_SUCCESS, L""), 0);
    proxy.reset();
    EXPECT_EQ(CHAULProxy::StatusCallback(id, HAUL_FILE_DL_FAILED, L""), 0);
}

TEST_F(HAULProxyTest, UnloadKeepsTheLibraryForLaterProxies)
{
    auto server = Server(false);
    {
        CUploadProxy early(UPLOAD_POST);
        ASSERT_TRUE(early.Initialize());
        EXPECT_TRUE(early.Unload());
        // Its own client still works after the unload.
        early.AddData(L"<a/>");
        EXPECT_TRUE(early.Upload(L"", W(server->Url("/first")), 0));
    }
    const int loads = CHAULProxy::LoadCountForTests();
    CUploadProxy later(UPLOAD_POST);
    later.AddData(L"<b/>");
    EXPECT_TRUE(later.Upload(L"", W(server->Url("/second")), 0));
    EXPECT_EQ(CHAULProxy::LoadCountForTests(), loads);
    ASSERT_EQ(server->Posts().size(), 2u);
    EXPECT_EQ(server->Posts()[1].path, "/second");
}

TEST_F(HAULProxyTest, UninitWithoutClientIsTrue)
{
    CHAULProxy proxy;
    EXPECT_TRUE(proxy.UninitClient());
    EXPECT_TRUE(Logged("no client to uninit"));
    EXPECT_FALSE(proxy.Cancel()); // nothing runs: no client is made for it
    EXPECT_FALSE(proxy.HasClient());
}

// Plain and TLS: the file arrives; credentials go only with both parts.
TEST_F(HAULProxyTest, DownloadsOverHttpAndHttps)
{
    Serve("files/a.bin", "file bytes");
    struct Case {
        bool https;
        std::string user, password;
        bool authorised;
    };
    const Case cases[] = {
        {false, "", "", false},
        {true, "", "", false},
        {false, "alice", "", false},  // a user without password sends nothing
        {false, "", "pw-only", false},
        {true, "alice", "wonder-pw", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        auto server = Server(c.https);
        CHTTPFileProxy proxy;
        ASSERT_TRUE(proxy.SetJobType(3));
        const std::string dest = Root() + "/dl/" + std::to_string(n++) + ".bin";
        EXPECT_TRUE(proxy.Download(W(server->Url("/files/a.bin")), W(dest), W(c.user), W(c.password)));
        EXPECT_EQ(QvTest::ReadFileBytes(dest), "file bytes");
        const auto requests = server->Server().Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(!requests.back().Header("authorization").empty(), c.authorised);
    }
    // Passwords a script passes never reach the log.
    EXPECT_FALSE(Logged("wonder-pw"));
    EXPECT_FALSE(Logged("pw-only"));
}

TEST_F(HAULProxyTest, DownloadOfAMissingFileFails)
{
    auto server = Server(false);
    CHTTPFileProxy proxy;
    ASSERT_TRUE(proxy.SetJobType(3));
    EXPECT_FALSE(proxy.Download(W(server->Url("/files/none.bin")), W(Root() + "/dl/none.bin"), L"", L""));
    EXPECT_TRUE(Logged("RunSync call is failed"));
}

TEST_F(HAULProxyTest, CancelFromAnotherThreadEndsAStalledDownload)
{
    Serve("files/big.bin", std::string(1 << 16, 'x'));
    auto server = Server(false);
    server->SetFault("/files/big.bin", CManagementServer::Fault::Hold);
    CHTTPFileProxy proxy;
    ASSERT_TRUE(proxy.SetJobType(3));
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        if (server->WaitHeld(1, 20000)) {
            cancelled = proxy.Cancel();
            return;
        }
        // The download would wait on the hold for ever: let it end.
        ADD_FAILURE() << "the request was not held";
        server->ClearFaults();
        server->ReleaseHeld();
    });
    const bool downloaded =
        proxy.Download(W(server->Url("/files/big.bin")), W(Root() + "/dl/big.bin"), L"", L"");
    // Still held: the transfer ended by the cancel, not by the server.
    EXPECT_EQ(server->HeldCount(), 1u);
    canceller.join();
    server->ReleaseHeld();
    EXPECT_TRUE(cancelled);
    // The library counts a cancel among its successes; the script must not.
    EXPECT_FALSE(downloaded);
    EXPECT_TRUE(Logged("the download was cancelled"));
    EXPECT_FALSE(std::filesystem::exists(Root() + "/dl/big.bin"));
}

// (true, 1) sends UPDATE_PLC's proxy and ignores the texts; (true, 2) sends
// the texts. The forward proxies see which one was used.
TEST_F(HAULProxyTest, ProxyPolicyReachesTheRightForwardProxy)
{
    auto server = Server(false);
    QvTest::CHttpTestServer configured(QvTest::CProxyAuth{});
    QvTest::CHttpTestServer given(QvTest::CProxyAuth{QvTest::CProxyAuth::Digest, "puser", "proxy-secret-7"});
    SetUpdatePolicy("ProxyURL", configured.HostPort());
    LibraryTriesProxiesFirst();
    {
        CUploadProxy proxy(UPLOAD_POST);
        ASSERT_TRUE(proxy.SetJobType(3));
        ASSERT_TRUE(proxy.SetProxyPolicy(true, 1, W(given.HostPort()), L"", L"puser", L"proxy-secret-7", L"", L""));
        proxy.AddData(L"<one/>");
        EXPECT_TRUE(proxy.Upload(L"", W(server->Url("/one")), 0));
    }
    EXPECT_GE(configured.RequestCount(), 1u);
    EXPECT_EQ(given.RequestCount(), 0u);
    {
        CUploadProxy proxy(UPLOAD_POST);
        ASSERT_TRUE(proxy.SetJobType(3));
        ASSERT_TRUE(proxy.SetProxyPolicy(true, 2 | 4, W(given.HostPort()), L"", L"puser", L"proxy-secret-7", L"",
                                         L""));
        proxy.AddData(L"<two/>");
        EXPECT_TRUE(proxy.Upload(L"", W(server->Url("/two")), 0));
    }
    ASSERT_GE(given.RequestCount(), 1u);
    EXPECT_EQ(given.Requests().back().authUser, "puser");
    ASSERT_EQ(server->Posts().size(), 2u);
    EXPECT_EQ(server->Posts()[1].path, "/two");
    EXPECT_FALSE(Logged("proxy-secret-7"));
}

TEST_F(HAULProxyTest, DisabledProxyGoesDirect)
{
    auto server = Server(false);
    QvTest::CHttpTestServer configured(QvTest::CProxyAuth{});
    SetUpdatePolicy("ProxyURL", configured.HostPort());
    SetUpdatePolicy("DISABLE_PROXY", "1");
    CUploadProxy proxy(UPLOAD_POST);
    ASSERT_TRUE(proxy.SetJobType(3));
    ASSERT_TRUE(proxy.SetProxyPolicy(true, 1, L"", L"", L"", L"", L"", L""));
    proxy.AddData(L"<direct/>");
    EXPECT_TRUE(proxy.Upload(L"", W(server->Url("/d")), 0));
    EXPECT_EQ(configured.RequestCount(), 0u);
    EXPECT_EQ(server->Posts().size(), 1u);
}

// The stand-in lacks UninitClient too: the failed client cannot be released
// by the library, and is still forgotten.
TEST_F(HAULProxyTest, LibraryWithoutSetCallBackFuncFailsEveryTime)
{
    CHAULProxy::UseLibraryForTests(QV_TEST_HAUL_WITHOUT_CALLBACK);
    CUploadProxy proxy(UPLOAD_POST);
    proxy.AddData(L"<x/>");
    EXPECT_FALSE(proxy.Upload(L"Request", L"http://127.0.0.1:9/none", 1));
    EXPECT_FALSE(proxy.HasClient());
    // A failed client is not found again as a good one.
    EXPECT_FALSE(proxy.SetJobType(3));
    EXPECT_FALSE(proxy.Initialize());
    EXPECT_TRUE(Logged("Couldn't get the Proc Addr of SetCallBackFunc"));
    CHTTPFileProxy download;
    EXPECT_FALSE(download.Download(L"http://127.0.0.1:9/a", W(Root() + "/a"), L"", L""));
}

TEST_F(HAULProxyTest, LibraryWithoutRunSyncFailsAfterThePreparation)
{
    CHAULProxy::UseLibraryForTests(QV_TEST_HAUL_WITHOUT_RUNSYNC);
    // The stand-in counts from its load, which an earlier run of this test
    // in the process may have made.
    using CallsFn = int (*)();
    void* earlier = ::dlopen(QV_TEST_HAUL_WITHOUT_RUNSYNC, RTLD_NOW | RTLD_NOLOAD);
    const int before = earlier ? reinterpret_cast<CallsFn>(::dlsym(earlier, "FixtureCalls"))() : 0;
    CHTTPFileProxy proxy;
    EXPECT_FALSE(proxy.Download(L"http://127.0.0.1:9/a", W(Root() + "/a"), L"u", L"p"));
    const std::string log = Log();
    EXPECT_NE(log.find("Couldn't get the Proc Addr of RunSync"), std::string::npos);
    EXPECT_EQ(log.find("DownloadFile call is failed"), std::string::npos);
    void* fixture = ::dlopen(QV_TEST_HAUL_WITHOUT_RUNSYNC, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(fixture, nullptr);
    auto calls = reinterpret_cast<CallsFn>(::dlsym(fixture, "FixtureCalls"));
    ASSERT_NE(calls, nullptr);
    // InitClient, SetCallBackFunc, SetProxyPolicy, SetSyncFlag, SetCredentials, DownloadFile.
    EXPECT_EQ(calls() - before, 6);
}

// Every export is bound at the load by its C name from the real library;
// a library lacking one leaves just that entry null, and before a load of
// the library named every entry is null.
TEST_F(HAULProxyTest, ExportTableIsBoundAtTheLoad)
{
    const auto unbound = [] {
        std::vector<std::string> names;
        const CHaulmasterExports& exports = CHAULProxy::Exports();
#define QV_UNBOUND(name)                                                                                               \
    if (!exports.name)                                                                                                 \
        names.push_back(#name);
        QV_HAULMASTER_EXPORTS(QV_UNBOUND)
#undef QV_UNBOUND
        return names;
    };
    EXPECT_EQ(unbound(), std::vector<std::string>{});
    void* library = ::dlopen(QV_TEST_HAULMASTER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(CHAULProxy::Exports().ApplyUpdate), ::dlsym(library, "ApplyUpdate"));

    std::vector<std::string> every;
#define QV_NAME(name) every.push_back(#name);
    QV_HAULMASTER_EXPORTS(QV_NAME)
#undef QV_NAME
    CHAULProxy::UseLibraryForTests(QV_TEST_HAUL_WITHOUT_RUNSYNC);
    EXPECT_EQ(unbound(), every);
    ASSERT_TRUE(CHAULProxy::LoadShared());
    const std::vector<std::string> missing = unbound();
    EXPECT_NE(std::find(missing.begin(), missing.end(), "RunSync"), missing.end());
    EXPECT_EQ(std::find(missing.begin(), missing.end(), "SetCallBackFunc"), missing.end());
    EXPECT_NE(CHAULProxy::Exports().InitClient, nullptr);
}

TEST_F(HAULProxyTest, LibraryIsLookedForBesideTheEngineCode)
{
    // Here the engine's code is linked into the test program.
    CHAULProxy::UseLibraryForTests("");
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(CHAULProxy::LibraryPath(), program.substr(0, program.rfind('/') + 1) + "libHaulmaster.so");
}

// A library opened by a relative name resolves against the working folder;
// an unknown file has no folder (never a bare name the loader would search).
TEST_F(HAULProxyTest, FolderOfALoadedFileIsAbsolute)
{
    const std::string root = std::filesystem::canonical(Root()).string();
    std::filesystem::create_directories(root + "/lib");
    QvTest::WriteFileBytes(root + "/lib/libEngine.so", "x");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(root);
    const std::string relative = CHAULProxy::FolderOfFile("lib/libEngine.so");
    const std::string dotted = CHAULProxy::FolderOfFile("./lib/../lib/libEngine.so");
    const std::string missing = CHAULProxy::FolderOfFile("nowhere/libEngine.so");
    std::filesystem::current_path(before);
    EXPECT_EQ(relative, root + "/lib/");
    EXPECT_EQ(dotted, root + "/lib/");
    EXPECT_EQ(missing, "");
    EXPECT_EQ(CHAULProxy::FolderOfFile(""), "");
    EXPECT_EQ(CHAULProxy::FolderOfFile(root + "/lib/libEngine.so"), root + "/lib/");
}

TEST_F(HAULProxyTest, MissingLibraryFailsEveryOperation)
{
    CHAULProxy::UseLibraryForTests(Root() + "/nowhere/libHaulmaster.so");
    CUploadProxy proxy(UPLOAD_POST);
    EXPECT_FALSE(proxy.SetTimeOut(1000));
    EXPECT_FALSE(proxy.AddFile(L"a", L"", L"a"));
    EXPECT_FALSE(proxy.Upload(L"", L"http://127.0.0.1:9/", 0));
    // The load itself says nothing.
    EXPECT_FALSE(Logged("failed with error"));
    EXPECT_FALSE(Logged("nowhere"));
}

} // namespace
