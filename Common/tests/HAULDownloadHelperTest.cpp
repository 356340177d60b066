// The scheduled download: its start against the real file request manager
// and a server on 127.0.0.1 (secrets kept out of the log, private staging,
// the root-only application id, plain-http servers refused), and the values
// it hands over, read back from the recording stand-in library.
#include "Common/tests/ScheduledClientTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace ScheduledTest;

class HAULDownloadHelperTest : public ScheduledTest::CScheduledClientTest {};

TEST_F(HAULDownloadHelperTest, RealLibrarySchedulesPrivatelyAndKeepsThePasswordOutOfTheLog)
{
    auto server = Server(false);
    // As the router does: the map from the policy (the pre-heartbeat hook
    // refreshes the client from the policy as well).
    SetUpdatePolicy("SERVER", server->Url("/"));
    SetUpdatePolicy("ProxyPassword", "pr0xy-s3cret");
    HAULVariableMap vars;
    GetHAULVariableMap(vars);
    vars[L"MANIFEST_FILE_CRC"] = kContext;
    HAUL::SetContextMap(vars);
    EXPECT_EQ(HAUL::ScheduleDownload(nullptr), 1);

    struct stat st {};
    ASSERT_EQ(::stat((Root() + "/base/Staging").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The first check reaches the server with the context.
    EXPECT_TRUE(WaitUntil([&] { return !server->Posts().empty() || !server->GetPaths().empty(); }));

    EXPECT_TRUE(Logged("context map is:"));
    EXPECT_TRUE(Logged("ProxyPassword,"));
    EXPECT_FALSE(Logged("pr0xy-s3cret"));
    EXPECT_TRUE(SuspendHAULUpdate());
    EXPECT_EQ(StopScheduledDownload(), 4);
    EXPECT_EQ(StopScheduledDownload(), 5);
    EXPECT_FALSE(SuspendHAULUpdate());
    EXPECT_FALSE(UpdateHAULForValueChange());
}

TEST_F(HAULDownloadHelperTest, ServerMustBeHttpsExceptOnLoopback)
{
    const struct {
        const wchar_t* url;
        bool allowed;
    } cases[] = {
        {L"https://mgmt.example/", true},      {L"HTTPS://mgmt.example", true},
        {L"http://127.0.0.1:8080/", true},     {L"http://127.0.0.1", true},
        {L"http://mgmt.example/", false},      {L"http://127.0.0.1.evil.example/", false},
        {L"http://127.0.0.10/", false},        {L"ftp://mgmt.example/", false},
        {L"mgmt.example", false},
        {L"http://127.0.0.1:80@mgmt.example/", false}, {L"http://127.0.0.1@mgmt.example/", false},
        {L"http://127.0.0.1:/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HAUL::IsAllowedServerUrl(c.url), c.allowed) << U8(c.url);

    EXPECT_EQ(ScheduleOnFixture(Map({{L"SERVER", L"http://agent:s3cr3t@mgmt.example/"}})), 4);
    EXPECT_TRUE(Logged("Server URL refused, only https is allowed: http://mgmt.example/"));
    EXPECT_FALSE(Called("ScheduleDownload("));

    // A policy change to a plain-http server keeps the server set before;
    // the other settings still go.
    ASSERT_EQ(ScheduleOnFixture(Map({{L"SERVER", L"https://mgmt.example/"}})), 1);
    SetUpdatePolicy("SERVER", "http://mgmt.example/other");
    Fixture<void (*)()>("FixtureReset")();
    EXPECT_FALSE(UpdateHAULForValueChange());
    EXPECT_TRUE(Logged("[HAUL::UpdateHAULForValueChange] Server URL refused, only https is allowed: "
                       "http://mgmt.example/other"));
    EXPECT_FALSE(Called("SetBaseURL("));
    for (const char* next : {"SetVariableMap(", "SetJobType(", "SetProxyPolicy("})
        EXPECT_TRUE(Called(next)) << next << "\n" << Calls();
    EXPECT_FALSE(Logged("s3cr3t"));
}

// Whatever an entry is called, a URL's user information stays out of the log.
TEST_F(HAULDownloadHelperTest, UrlCredentialsStayOutOfTheLog)
{
    ASSERT_EQ(ScheduleOnFixture(Map({{L"SERVER", L"https://agent:srv-s3cret@m.example/"},
                                     {L"ProxyURL", L"http://px:prx-s3cret@p.example:3128"}})),
              1);
    EXPECT_TRUE(Logged("SERVER,https://m.example/"));
    EXPECT_FALSE(Logged("srv-s3cret"));
    EXPECT_FALSE(Logged("prx-s3cret"));
}

TEST_F(HAULDownloadHelperTest, ScheduleHandsOverTheMapsValues)
{
    const struct {
        HAULVariableMap vars;
        const char* call;
        const char* args; // after the client id
    } cases[] = {
        {Map({}), "ScheduleDownload", "120000,,"},
        {Map({{L"SYNC_INTERVAL", L"5"}}), "ScheduleDownload", "10000,,"},
        {Map({{L"SYNC_INTERVAL", L"45"}, {L"SERVER", L"https://m.example/"}, {L"UPDATE_ZIP_FILE", L"u7.zip"}}),
         "ScheduleDownload", "45000,https://m.example/,u7.zip"},
        {Map({}), "SetMaxScheduleDownloadFreq", "1200000"},
        {Map({{L"MAX_SYNC_RETRY", L"30"}}), "SetMaxScheduleDownloadFreq", "30000"},
        // Beyond an int of milliseconds: the longest time, never a wrapped value.
        {Map({{L"MAX_SYNC_RETRY", L"3000000"}}), "SetMaxScheduleDownloadFreq", "2147483647"},
        {Map({{L"MAX_SYNC_RETRY", L"99999999999999"}}), "SetMaxScheduleDownloadFreq", "2147483647"},
        {Map({{L"MAX_SYNC_RETRY", L"-5"}}), "SetMaxScheduleDownloadFreq", "0"},
        {Map({{L"SYNC_INTERVAL", L"2200000"}}), "ScheduleDownload", "2147483647,,"},
        {Map({}), "SetJobType", "1"},
        {Map({{L"TRANSFER_JOB_TYPE", L"3"}}), "SetJobType", "3"},
        {Map({}), "SetProxyPolicy", "1,1,,"},
        {Map({{L"ProxyURL", L"http://p:3128"}, {L"ProxyUserName", L"u"}}), "SetProxyPolicy", "1,2,http://p:3128,u"},
        {Map({{L"DISABLE_PROXY", L"1"}, {L"ProxyURL", L"http://p:3128"}, {L"ProxyUserName", L"u"}}),
         "SetProxyPolicy", "0,1,,"},
        {Map({}), "SetAppID", "{F75F7582-94E9-A86C-3F74-99E2B1FB8482}"},
        {Map({}), "SetRequestContext", "0"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ScheduleOnFixture(c.vars), 1);
        EXPECT_EQ(ArgsOf(c.call), c.args) << c.call << "\n" << Calls();
        EXPECT_EQ(StopScheduledDownload(), 4);
    }
    // The seven target folders, the program files into the install folder.
    ASSERT_EQ(ScheduleOnFixture(Map({})), 1);
    const std::string calls = Calls();
    const std::string library = QV_TEST_HAUL_SCRIPTABLE;
    const std::string install = library.substr(0, library.rfind('/') + 1);
    for (const std::string& target : {"scripts," + Root() + "/base/Policies/", "binaries," + install,
                                      "bin," + install, "data," + Root() + "/base/", "files," + Root() + "/base/Policies/"})
        EXPECT_NE(calls.find(target + ")"), std::string::npos) << target << "\n" << calls;
}

TEST_F(HAULDownloadHelperTest, AFailedStepReleasesTheClient)
{
    HAULVariableMap noContext = Map({});
    noContext.erase(L"MANIFEST_FILE_CRC");
    EXPECT_EQ(ScheduleOnFixture(noContext), 4);
    EXPECT_TRUE(Logged("[HAUL::ScheduleDownload] Couldn't get the request context, download is aborted"));
    EXPECT_TRUE(Called("UninitClient(")) << Calls();
    EXPECT_EQ(StopScheduledDownload(), 5);

    // A client the library made though it answered failure is released by its id.
    CHAULProxy::UseLibraryForTests(QV_TEST_HAUL_SCRIPTABLE);
    Fixture<void (*)()>("FixtureReset")();
    Fixture<void (*)(const char*, int)>("FixtureScript")("InitClient", 0);
    EXPECT_EQ(HAUL::ScheduleDownload(nullptr), 4);
    EXPECT_TRUE(Called("UninitClient(" + std::to_string(FirstId()) + ")")) << Calls();

    const struct {
        const char* failing;
        const char* logged;
    } cases[] = {
        {"SetRequestContext", "[HAUL::ScheduleDownload] Couldn't set the request context, download is aborted"},
        {"SetAppID", nullptr},
        {"SetTargetDir", nullptr},
        {"ScheduleDownload", nullptr},
    };
    for (const auto& c : cases) {
        CHAULProxy::UseLibraryForTests(QV_TEST_HAUL_SCRIPTABLE);
        HAUL::SetContextMap(Map({}));
        Fixture<void (*)()>("FixtureReset")();
        Fixture<void (*)(const char*, int)>("FixtureScript")(c.failing, 0);
        EXPECT_EQ(HAUL::ScheduleDownload(nullptr), 4) << c.failing;
        EXPECT_TRUE(Called("UninitClient(")) << c.failing;
        if (c.logged) {
            EXPECT_TRUE(Logged(c.logged));
        }
    }
}

// Staged program files run as root: a staging folder someone else owns, or
// can swap through its parent, is not used.
TEST_F(HAULDownloadHelperTest, StagingFolderOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a folder's owner needs root";
    const std::string staging = Root() + "/base/Staging";
    std::filesystem::create_directories(staging);
    ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ScheduleOnFixture(Map({})), 4);
    EXPECT_TRUE(Logged("cannot be made private: it belongs to another user"));
    EXPECT_FALSE(Called("SetStagingDir("));

    ASSERT_EQ(::chown(staging.c_str(), 0, 0), 0);
    struct stat base {};
    ASSERT_EQ(::stat((Root() + "/base").c_str(), &base), 0);
    ::chmod((Root() + "/base").c_str(), 0777);
    EXPECT_EQ(ScheduleOnFixture(Map({})), 4);
    EXPECT_TRUE(Logged("cannot be made private: its parent folder is writable by another user"));
    ::chmod((Root() + "/base").c_str(), base.st_mode & 07777);
    EXPECT_EQ(ScheduleOnFixture(Map({})), 1);
}

TEST_F(HAULDownloadHelperTest, ApplicationIdComesFromARootOnlyFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the id file must belong to root";
    const std::string path = Root() + "/etc/quorvane/haulmaster.appid";
    std::filesystem::create_directories(Root() + "/etc/quorvane");
    EXPECT_EQ(HAUL::ReadAppId(), HAUL::kDefaultAppId);

    QvTest::WriteFileBytes(path, "{11111111-2222-3333-4444-555555555555}\n");
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(HAUL::ReadAppId(), L"{11111111-2222-3333-4444-555555555555}");
    ASSERT_EQ(ScheduleOnFixture(Map({})), 1);
    EXPECT_TRUE(Called("SetAppID(" + std::to_string(FirstId()) + ",")) << Calls();
    EXPECT_TRUE(Called("{11111111-2222-3333-4444-555555555555})"));

    for (const mode_t mode : {0666, 0620}) {
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(HAUL::ReadAppId(), HAUL::kDefaultAppId) << mode;
    }
    EXPECT_TRUE(Logged("haulmaster.appid' ignored, default used"));
    ::chmod(path.c_str(), 0644);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(HAUL::ReadAppId(), HAUL::kDefaultAppId);
}

} // namespace
