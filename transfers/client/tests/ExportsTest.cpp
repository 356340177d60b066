// The flat interface as the engine reaches it: the built libHaulmaster.so
// loaded with dlopen by its absolute path and every function found by its
// plain name.
#include "transfers/HaulmasterExports.h"
#include "transfers/tests/ClientTestSupport.h"

#include "platform/text/Utf.h"
#include "tests/support/ElfExports.h"
#include "tests/support/RunSelf.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

namespace {

using HaulTest::CCallbackRecorder;
using HaulTest::W;

// The library, loaded once for the process and never closed (it cannot be:
// it is marked never to unload).
class CHaulmaster {
    // First: the function members below are looked up in it.
    void* m_handle = ::dlopen(QV_TEST_HAULMASTER_LIBRARY, RTLD_NOW | RTLD_LOCAL);

public:
    static CHaulmaster& Get()
    {
        static CHaulmaster library;
        return library;
    }
    // The library's own utilities (not this program's copy): its base
    // folder, where the TLS trust bundle is written.
    void SetBaseDir(const std::string& folder) { EXPECT_EQ(1, SetAgentBaseFolder(folder.c_str())); }
    bool Loaded() const { return m_handle != nullptr; }
    template <typename F>
    F Fn(const char* name)
    {
        void* p = ::dlsym(m_handle, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

#define HAUL_FN(name) decltype(&::name) name = Fn<decltype(&::name)>(#name);
    QV_HAULMASTER_EXPORTS(HAUL_FN)
#undef HAUL_FN
};

class ExportsTest : public HaulTest::CClientTest {
protected:
    CHaulmaster& H()
    {
        CHaulmaster& library = CHaulmaster::Get();
        EXPECT_TRUE(library.Loaded()) << ::dlerror();
        library.SetBaseDir(Root() + "/base/");
        return library;
    }
};

// The functions the header declares, the names the engine binds them by
// (QV_HAULMASTER_EXPORTS) and the functions with C linkage that the built
// library exports are one set: an export is added in the header and the
// list, and a test fails until both have it and the library defines it.
TEST_F(ExportsTest, HeaderListAndLibraryNameTheSameFunctions)
{
    const std::set<std::string> declared = {
#include "HaulmasterExports.names.inc"
    };
    std::set<std::string> listed;
#define HAUL_NAME(name) listed.insert(#name);
    QV_HAULMASTER_EXPORTS(HAUL_NAME)
#undef HAUL_NAME
    std::set<std::string> exported;
    std::string error;
    ASSERT_TRUE(QvTest::ReadExportedCFunctions(QV_TEST_HAULMASTER_LIBRARY, exported, error)) << error;

    using QvTest::NamesLacking;
    EXPECT_EQ(NamesLacking(declared, listed), "")
        << "declared in HaulmasterExports.h, missing from QV_HAULMASTER_EXPORTS";
    EXPECT_EQ(NamesLacking(listed, declared), "") << "in QV_HAULMASTER_EXPORTS, not declared in HaulmasterExports.h";
    EXPECT_EQ(NamesLacking(exported, declared), "")
        << "exported by libHaulmaster.so, not declared in HaulmasterExports.h";
    EXPECT_EQ(NamesLacking(declared, exported), "")
        << "declared in HaulmasterExports.h, not exported by libHaulmaster.so";
    void* library = ::dlopen(QV_TEST_HAULMASTER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (const std::string& name : listed)
        EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name << " of QV_HAULMASTER_EXPORTS: " << ::dlerror();
}

TEST_F(ExportsTest, OnlyAnAbsoluteBaseFolderIsTaken)
{
    auto setBaseFolder = H().SetAgentBaseFolder;
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/base/"})
        EXPECT_EQ(0, setBaseFolder(unusable)) << (unusable ? unusable : "(null)");
    EXPECT_EQ(1, setBaseFolder((Root() + "/base").c_str()));
}

// The folders reach the libraries below this one too: the trust bundle
// follows to the new Logs folder.
TEST_F(ExportsTest, TheBaseFolderReachesTheLibrariesBelow)
{
    ASSERT_EQ(1, ::SetAgentBaseFolder((Root() + "/moved").c_str()));
    EXPECT_EQ(Root() + "/moved/Data/", CHAULProperties::Instance().GetAgentFolders().Data());
    EXPECT_EQ(Platform::Utf8ToWide(Root() + "/moved/"), CHAULProperties::Instance().GetDataDir());
    EXPECT_EQ(Platform::Utf8ToWide(Root() + "/moved/Logs/cert.pem"), UTILS::ICertMgr::Create()->GetCertPath());
}

TEST_F(ExportsTest, ClientIdsAndDefaults)
{
    CHaulmaster& h = H();
    int a = -1, b = -1, c = -1;
    EXPECT_EQ(h.InitClient(&a), 1);
    EXPECT_EQ(h.UninitClient(a), 1);
    EXPECT_EQ(h.InitClient(&b), 1);
    EXPECT_EQ(b, a); // the last id comes back when its client is gone
    EXPECT_EQ(h.InitClient(&c), 1);
    EXPECT_EQ(c, b + 1);
    EXPECT_EQ(h.UninitClient(b), 1);
    int d = -1;
    EXPECT_EQ(h.InitClient(&d), 1);
    EXPECT_EQ(d, c + 1);
    EXPECT_EQ(h.UninitClient(b), 1); // twice: nothing

    int status = -1;
    EXPECT_EQ(h.QueryStatus(c, &status), 1);
    EXPECT_EQ(status, HAUL_UNINITIALIZED);
    EXPECT_EQ(h.IsServerBusy(c), 0);
    EXPECT_STREQ(h.GetNewManifestCRC(c), L"");
    EXPECT_STREQ(h.ConvertStatusEnumToStr(c, 54), L"HAUL_UPLOAD_SUCCESS");
    EXPECT_STREQ(h.ConvertStatusEnumToStr(c, 57), L"HAUL Status Unknown");
    EXPECT_EQ(h.HasBinaryUpdate(c), 1);
    EXPECT_EQ(h.SetJobType(c, 4), 0);
    EXPECT_EQ(h.SetScheduleDownloadFreq(c, 60000), 1);
    EXPECT_EQ(h.SetTimeOut(c, 0), 0);
    EXPECT_EQ(h.SetVariableMap(c, nullptr), 0);
    EXPECT_EQ(h.SetManifestParser(c, nullptr), 0);
    EXPECT_EQ(h.TestCallBackFunc(), 1);
    EXPECT_EQ(h.UninitClient(c), 1);
    EXPECT_EQ(h.UninitClient(d), 1);
}

TEST_F(ExportsTest, UnknownClientResults)
{
    CHaulmaster& h = H();
    const int id = 123456;
    const wchar_t* one[] = {L"x"};
    HAULVariableMap map;
    int status = -1;
    struct Row {
        const char* name;
        long long result;
        long long expected;
    } rows[] = {
        {"UninitClient", h.UninitClient(id), 1},
        {"SetCallBackFunc", h.SetCallBackFunc(id, &CCallbackRecorder::Callback), 0},
        {"SetPreHeartBeatFunc", h.SetPreHeartBeatFunc(id, nullptr), 0},
        {"TestCallBackFunc", h.TestCallBackFunc(), 1},
        {"ConvertStatusEnumToStr", h.ConvertStatusEnumToStr(id, 54)[0], 0},
        {"SetCredentials", h.SetCredentials(id, L"u", L"p"), 0},
        {"SetProxyPolicy", h.SetProxyPolicy(id, 1, 2, L"", L"", L"", L"", L"", L""), 0},
        {"QueryStatus", h.QueryStatus(id, &status), 0},
        {"QueryStatus writes", status, 1},
        {"SetStagingDir", h.SetStagingDir(id, L"/s/"), 0},
        {"SetRequestContext", h.SetRequestContext(id, L"c", 0), 0},
        {"Upload", h.Upload(id, L"http://127.0.0.1:1/", nullptr, 1, one, 1, nullptr, 0), 0},
        {"Cancel", h.Cancel(id), 0},
        {"ScheduleDownload", h.ScheduleDownload(id, 1000, L"u", L"m", L"n", L"s"), 0},
        {"GetNewManifestCRC", h.GetNewManifestCRC(id) != nullptr, 0},
        {"IsServerBusy", h.IsServerBusy(id), 0},
        {"SetVariableMap", h.SetVariableMap(id, &map), 0},
        {"GetServerVariableMap", h.GetServerVariableMap(id, &map), 0},
        {"SetManifestParser", h.SetManifestParser(id, nullptr), 0},
        {"DownloadFiles", h.DownloadFiles(id, one, one, 1), 0},
        {"DownloadFile", h.DownloadFile(id, L"a", L"b"), 0},
        {"ClearJobLog", h.ClearJobLog(), 1}, // no client id: the log is emptied
        {"ApplyUpdate", h.ApplyUpdate(id, 0), 0},
        {"EndApplyUpdate", h.EndApplyUpdate(id, 1), 0},
        {"HasBinaryUpdate", h.HasBinaryUpdate(id), 0},
        {"SetTargetDir", h.SetTargetDir(id, L"k", L"/d"), 0},
        {"Publish", h.Publish(id, L"http://127.0.0.1:1/", one, one, 1, 1), 0},
        {"AddRequestContextPair", h.AddRequestContextPair(id, L"n", L"v", 1), 0},
        {"SetSyncFlag", h.SetSyncFlag(id, 1), 0},
        {"RunSync", h.RunSync(id), 0},
        {"Rollback", h.Rollback(id), 0},
        {"IsRollbackAllowed", h.IsRollbackAllowed(id), 0},
        {"SetAppID", h.SetAppID(id, L"app"), 0},
        {"SetGlobalDataDir", h.SetGlobalDataDir(id, L"/d/"), 0},
        {"SetScheduleDownloadFreq", h.SetScheduleDownloadFreq(id, 1000), 0},
        {"SetMaxScheduleDownloadFreq", h.SetMaxScheduleDownloadFreq(id, 1000), 0},
        {"SetTimeOut", h.SetTimeOut(id, 1000), 0},
        {"SetBaseURL", h.SetBaseURL(id, L"http://h/"), 0},
        {"SetFileMediaType", h.SetFileMediaType(id, 0), 0},
        {"SetJobType", h.SetJobType(id, 3), 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.result, row.expected) << row.name;
    EXPECT_EQ(std::size(rows), 40u); // every export, QueryStatus twice, InitClient not
}

// The library's certificate manager is its own copy's, made once for the
// process at its first request: with the base folder (and the test CA) of
// the test that made it, gone with that test. So the transfers over HTTPS
// run in a fresh run of this program, whose first request is theirs.
constexpr const char* kHttpsChildVar = "QVTEST_HAUL_EXPORTS_HTTPS_CHILD";

TEST_F(ExportsTest, SynchronousTransfersOverHttps)
{
    const std::string output = Root() + "/child.txt";
    const int status = QvTest::RunSelf("ExportsHttpsChild.SynchronousTransfers", std::string(kHttpsChildVar) + "=1",
                                       output, {}, 300);
    const std::string text = QvTest::ReadFileBytes(output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

class ExportsHttpsChild : public ExportsTest {};

TEST_F(ExportsHttpsChild, SynchronousTransfers)
{
    if (!std::getenv(kHttpsChildVar))
        GTEST_SKIP() << "run by ExportsTest.SynchronousTransfersOverHttps";
    CHaulmaster& h = H();
    QvTest::CManagementServer server(m_served, QvTest::MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1"));
    server.SetReply("/post", {200, "<Response Status=\"true\"/>", "text/xml"});
    Serve("files/a.txt", "file a");
    int id = -1;
    ASSERT_EQ(h.InitClient(&id), 1);
    ASSERT_EQ(h.SetSyncFlag(id, 1), 1);
    ASSERT_EQ(h.SetJobType(id, 3), 1);
    ASSERT_EQ(h.SetCallBackFunc(id, &CCallbackRecorder::Callback), 1);

    const std::wstring url = W(server.Url("/post"));
    const wchar_t* data[] = {L"<Result/>"};
    ASSERT_EQ(h.Upload(id, url.c_str(), L"text/xml", 1, data, 1, nullptr, 0), 1);
    EXPECT_EQ(h.RunSync(id), 1);
    int status = 0;
    h.QueryStatus(id, &status);
    EXPECT_EQ(status, HAUL_UPLOAD_SUCCESS);
    HAULVariableMap vars;
    ASSERT_EQ(h.GetServerVariableMap(id, &vars), 1);
    EXPECT_EQ(vars.size(), 4u);
    EXPECT_EQ(vars[L"STATUS_CODE"], L"200") << Platform::WideToUtf8(vars[L"ERROR"]);

    const std::wstring src = W(server.Url("/files/a.txt")), dst = W(Root() + "/dl/a.txt");
    ASSERT_EQ(h.DownloadFile(id, src.c_str(), dst.c_str()), 1);
    EXPECT_EQ(h.RunSync(id), 1);
    EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/dl/a.txt"), "file a");
    EXPECT_EQ(h.UninitClient(id), 1);
    ASSERT_EQ(server.Posts().size(), 1u);
    EXPECT_EQ(server.Posts()[0].body, "<Result/>\r\n");
    EXPECT_EQ(server.Posts()[0].contentType, "text/xml");
    EXPECT_TRUE(CCallbackRecorder::Instance().Records().empty());
}

TEST_F(ExportsTest, UninitRightAfterAsyncCallbacks)
{
    CHaulmaster& h = H();
    QvTest::CManagementServer server(m_served);
    server.SetReply("/post", {200, "<Response Status=\"true\"/>", "text/xml"});
    const std::wstring url = W(server.Url("/post"));
    for (int round = 0; round < 3; ++round) {
        CCallbackRecorder::Instance().Clear();
        int ids[2];
        for (int& id : ids) {
            ASSERT_EQ(h.InitClient(&id), 1);
            ASSERT_EQ(h.SetCallBackFunc(id, &CCallbackRecorder::Callback), 1);
            const wchar_t* data[] = {L"async"};
            ASSERT_EQ(h.Upload(id, url.c_str(), nullptr, 1, data, 1, nullptr, 0), 1);
        }
        ASSERT_TRUE(CCallbackRecorder::Instance().WaitFor(2));
        // At once, while the state-change threads are still tidying up.
        for (int id : ids)
            EXPECT_EQ(h.UninitClient(id), 1);
        for (const auto& record : CCallbackRecorder::Instance().Records())
            EXPECT_EQ(record.status, HAUL_UPLOAD_SUCCESS);
    }
}

// Scripts and proxy threads call exports while the router thread may end
// the client: a call in flight keeps its client, the next finds none.
TEST_F(ExportsTest, UninitWhileAnotherThreadCallsTheClient)
{
    CHaulmaster& h = H();
    for (int round = 0; round < 20; ++round) {
        int id = -1;
        ASSERT_EQ(h.InitClient(&id), 1);
        std::atomic<int> calls{0};
        std::thread caller([&] {
            int status = 0;
            while (h.QueryStatus(id, &status) == 1 && h.SetScheduleDownloadFreq(id, 60000) >= 0)
                ++calls;
        });
        while (calls.load() < 5)
            std::this_thread::yield();
        EXPECT_EQ(h.UninitClient(id), 1);
        caller.join();
        int status = 0;
        EXPECT_EQ(h.QueryStatus(id, &status), 0);
    }
}

} // namespace
