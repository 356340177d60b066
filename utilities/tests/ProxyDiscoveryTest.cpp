#include "utilities/ProxyDiscovery.h"

#include "platform/session/InteractiveUser.h"
#include "platform/registry/Registry.h"
#include "tests/support/HttpTestFixture.h"
#include "platform/process/ProcessUtilsLauncher.h"
#include "utilities/tests/FakeSession.h"
#include "utilities/HttpClient.h"
#include "utilities/ProxyPolicy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace UTILS;

namespace {

std::mutex g_linesLock;
std::vector<std::wstring> g_lines;

void Capture(const wchar_t* line)
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_lines.push_back(line);
}

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

struct CDiscoveryResult {
    unsigned long code = 0;
    int kind = 0;
    std::wstring proxy, bypass, error, pacUrl, wpadUrl;
};

bool HaveGnomeSchema()
{
    static const bool have = [] {
        Platform::CLaunchSpec spec;
        spec.argv = {"gsettings", "list-keys", "org.gnome.system.proxy"};
        spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "GSETTINGS_BACKEND=memory"};
        std::string out;
        int status = -1;
        return Platform::RunAndCapture(spec, 10000, out, status) == 0 && status == 0;
    }();
    return have;
}

class ProxyDiscoveryTest : public QvTest::CHttpFixture {
protected:
    void SetUp() override
    {
        CHttpFixture::SetUp();
        // gsettings reads a key file in the temporary root, never the machine's settings.
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", (Root() + "/config").c_str(), 1);
        SetProxySettingsProgram("gsettings");
        SetPacTimeLimit(20000);
        ResetProxyDiscoveryState();
        {
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.clear();
        }
        SetProxyDiscoveryLogCallback(&Capture);
    }
    void TearDown() override
    {
        SetProxyDiscoveryLogCallback(nullptr);
        SetPacTimeLimit(300000);
        unsetenv("GSETTINGS_BACKEND");
        for (const char* name : kProxyVariables)
            unsetenv(name);
        ResetProxyDiscoveryState();
        CHttpFixture::TearDown();
    }

    void RequireGnome()
    {
        if (!HaveGnomeSchema())
            GTEST_SKIP() << "gsettings or the GNOME proxy schema is not installed";
    }

    void Gnome(const std::string& keyfile)
    {
        std::filesystem::create_directories(Root() + "/config/glib-2.0/settings");
        QvTest::WriteFileBytes(Root() + "/config/glib-2.0/settings/keyfile", keyfile);
        ResetProxyDiscoveryState();
    }

    void LocalPac(const std::string& script, const std::string& fileName = "proxy.pac")
    {
        const std::string path = Root() + "/" + fileName;
        QvTest::WriteFileBytes(path, script);
        std::string url = "file://";
        for (char c : path)
            url += c == ' ' ? std::string("%20") : std::string(1, c);
        Gnome("[system/proxy]\nmode='auto'\nautoconfig-url='" + url + "'\n");
    }

    static CDiscoveryResult Discover(const std::wstring& url, int asApplication = 1)
    {
        std::vector<wchar_t> buf(5 * PROXY_BUFFER_CHARS, L'\0');
        CDiscoveryResult r;
        wchar_t* p = buf.data();
        r.code = GetProxyServerEx(asApplication, url.c_str(), p, p + PROXY_BUFFER_CHARS, p + 2 * PROXY_BUFFER_CHARS,
                                  &r.kind, p + 3 * PROXY_BUFFER_CHARS, p + 4 * PROXY_BUFFER_CHARS);
        r.proxy = p;
        r.bypass = p + PROXY_BUFFER_CHARS;
        r.error = p + 2 * PROXY_BUFFER_CHARS;
        r.pacUrl = p + 3 * PROXY_BUFFER_CHARS;
        r.wpadUrl = p + 4 * PROXY_BUFFER_CHARS;
        return r;
    }

    // Whose settings named the proxy that discovery gives for the URL.
    static ProxySource SourceOf(const std::wstring& url, std::wstring& proxy, int asApplication = 1)
    {
        std::vector<wchar_t> buf(3 * PROXY_BUFFER_CHARS, L'\0');
        wchar_t* p = buf.data();
        ProxySource source = ProxySource::Machine;
        GetProxyServerWithSource(asApplication, url.c_str(), p, p + PROXY_BUFFER_CHARS, p + 2 * PROXY_BUFFER_CHARS,
                                 nullptr, nullptr, nullptr, source);
        proxy = p;
        return source;
    }

    static bool Logged(const std::wstring& part)
    {
        std::lock_guard<std::mutex> guard(g_linesLock);
        for (const std::wstring& line : g_lines)
            if (line.find(part) != std::wstring::npos)
                return true;
        return false;
    }
};

} // namespace

TEST_F(ProxyDiscoveryTest, EnvironmentGivesTheStaticProxyOfTheUrlsScheme)
{
    const struct {
        std::vector<std::pair<const char*, const char*>> env;
        std::wstring url;
        std::wstring proxy;
        int kind;
        std::wstring bypass;
    } cases[] = {
        {{{"http_proxy", "http://user:s3cret@proxy.test:3128/"}}, L"http://www.example.test/",
         L"http://user:s3cret@proxy.test:3128", PROXY_TYPE_STATIC, L""},
        {{{"HTTPS_PROXY", "proxy2.test:8443"}}, L"https://www.example.test/", L"proxy2.test:8443", PROXY_TYPE_STATIC, L""},
        {{{"http_proxy", "low.test:1"}, {"HTTP_PROXY", "up.test:2"}}, L"http://a.test/", L"low.test:1", PROXY_TYPE_STATIC, L""},
        // Only an http proxy: an https URL goes direct, and the settings are not looked for elsewhere.
        {{{"http_proxy", "proxy.test:3128"}}, L"https://www.example.test/", L"", PROXY_TYPE_DIRECT, L""},
        {{{"http_proxy", "proxy.test:3128"}, {"no_proxy", "localhost, .example.test"}}, L"http://www.example.test/x",
         L"", PROXY_TYPE_DIRECT, L"localhost; .example.test"},
        {{{"http_proxy", "proxy.test:3128"}, {"no_proxy", "localhost,.example.test"}}, L"http://other.test/",
         L"proxy.test:3128", PROXY_TYPE_STATIC, L"localhost;.example.test"},
        {{{"http_proxy", "a.test:1"}, {"https_proxy", "b.test:2"}}, L"", L"http=a.test:1;https=b.test:2",
         PROXY_TYPE_STATIC, L""},
    };
    for (const auto& c : cases) {
        for (const char* name : kProxyVariables)
            unsetenv(name);
        for (const auto& kv : c.env)
            setenv(kv.first, kv.second, 1);
        const CDiscoveryResult r = Discover(c.url);
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(r.proxy, c.proxy) << c.url;
        EXPECT_EQ(r.kind, c.kind) << c.url;
        EXPECT_EQ(r.bypass, c.bypass) << c.url;
        EXPECT_TRUE(r.error.empty());
    }
    EXPECT_TRUE(Logged(L"INFO: GetProxyServer: Static proxy = 'http://***@proxy.test:3128'"));
    EXPECT_FALSE(Logged(L"s3cret"));
}

TEST_F(ProxyDiscoveryTest, LocalPacAnswersAreEvaluatedForTheUrl)
{
    RequireGnome();
    const struct {
        const char* answer;
        std::wstring proxy;
        int kind;
    } cases[] = {
        {"PROXY a:1; DIRECT", L"a:1", PROXY_TYPE_LOCAL_PAC},
        {"PROXY a:1; PROXY b:2", L"a:1;b:2", PROXY_TYPE_LOCAL_PAC},
        {"DIRECT", L"", PROXY_TYPE_DIRECT},
    };
    for (const auto& c : cases) {
        // A blank in the file name reaches the settings as "%20".
        LocalPac(std::string("function FindProxyForURL(url, host) {\n"
                             "  if (dnsDomainIs(host, '.intra.test')) return 'DIRECT';\n"
                             "  return '") + c.answer + "';\n}\n",
                 "my proxy.pac");
        const CDiscoveryResult r = Discover(L"http://www.example.test/");
        EXPECT_EQ(r.code, 0u) << r.error;
        EXPECT_EQ(r.proxy, c.proxy) << c.answer;
        EXPECT_EQ(r.kind, c.kind) << c.answer;
        EXPECT_TRUE(r.bypass.empty());
        EXPECT_NE(r.pacUrl.find(L"my%20proxy.pac"), std::wstring::npos);
    }
    const CDiscoveryResult intra = Discover(L"http://host.intra.test/");
    EXPECT_EQ(intra.kind, PROXY_TYPE_DIRECT);
    EXPECT_TRUE(intra.proxy.empty());
}

TEST_F(ProxyDiscoveryTest, LocalPacFailuresGiveTheirErrorTexts)
{
    RequireGnome();
    Gnome("[system/proxy]\nmode='auto'\nautoconfig-url='file://" + Root() + "/missing.pac'\n");
    CDiscoveryResult r = Discover(L"http://www.example.test/");
    EXPECT_EQ(r.code, 1u);
    EXPECT_EQ(r.kind, PROXY_TYPE_DIRECT);
    EXPECT_EQ(r.error, L"Local PAC file " + W(Root()) + L"/missing.pac doesn't exist");
    EXPECT_TRUE(Logged(L"ERROR: GetProxyServer: GetProxyFromLocalPac failed: 'Local PAC file "));

    SetPacTimeLimit(400);
    LocalPac("function FindProxyForURL(url, host) { while (true) {} }");
    r = Discover(L"http://www.example.test/");
    EXPECT_EQ(r.code, 1u);
    EXPECT_EQ(r.kind, PROXY_TYPE_DIRECT);
    EXPECT_EQ(r.error, L"Local Pac Thread could not finish, and it is killed");

    LocalPac("function FindProxyForURL(url, host) { return 'PROXY a:1'; }");
    r = Discover(L"not a url");
    EXPECT_EQ(r.code, 1u);
    EXPECT_EQ(r.error, L"Malformed URL:not a url");
}

TEST_F(ProxyDiscoveryTest, EmptyUrlReadsOnlyTheSettings)
{
    RequireGnome();
    SetPacTimeLimit(60000);
    LocalPac("function FindProxyForURL(url, host) { while (true) {} }");
    const CDiscoveryResult r = Discover(L"");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.kind, PROXY_TYPE_PAC);
    EXPECT_EQ(r.pacUrl.compare(0, 8, L"file:///"), 0);
    EXPECT_TRUE(Logged(L"no need to get the proxy server of pac/wpad since URL is empty"));
}

TEST_F(ProxyDiscoveryTest, PacScriptFromAUrl)
{
    RequireGnome();
    std::string script = "function FindProxyForURL(url, host) { return 'PROXY a:1; PROXY b:2; DIRECT'; }";
    QvTest::CHttpTestServer server([&script](const QvTest::CHttpRequest& request) {
        QvTest::CHttpResponse response;
        if (request.target == "/proxy.pac")
            response.body = script;
        else
            response.status = 404;
        return response;
    });
    Gnome("[system/proxy]\nmode='auto'\nautoconfig-url='" + server.Url("/proxy.pac") + "'\n");
    CDiscoveryResult r = Discover(L"http://www.example.test/");
    EXPECT_EQ(r.code, 0u) << r.error;
    EXPECT_EQ(r.kind, PROXY_TYPE_PAC);
    EXPECT_EQ(r.proxy, L"a:1;b:2");
    EXPECT_EQ(r.pacUrl, W(server.Url("/proxy.pac")));

    script = "function FindProxyForURL(url, host) { return nothing; }";
    r = Discover(L"http://www.example.test/");
    EXPECT_EQ(r.code, 12166u);
    EXPECT_EQ(r.kind, PROXY_TYPE_DIRECT);
    EXPECT_EQ(r.error.find(L"An error occurred executing the script code"), 0u) << r.error;

    Gnome("[system/proxy]\nmode='auto'\nautoconfig-url='" + server.Url("/gone.pac") + "'\n");
    r = Discover(L"http://www.example.test/");
    EXPECT_EQ(r.code, 12167u);
    EXPECT_EQ(r.kind, PROXY_TYPE_DIRECT);
    EXPECT_EQ(r.error, L"The PAC file could not be downloaded. For example, the server referenced by the PAC URL may "
                       L"not have been reachable, or the server returned a 404 NOT FOUND response. URL: "
                       L"'http://www.example.test/' PAC: '" + W(server.Url("/gone.pac")) + L"'");
}

TEST_F(ProxyDiscoveryTest, GnomeManualProxyWithCredentialsAndIgnoredHosts)
{
    RequireGnome();
    Gnome("[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '*.corp.test']\n"
          "[system/proxy/http]\nhost='proxy.test'\nport=3128\nuse-authentication=true\n"
          "authentication-user='u@corp'\nauthentication-password='s3cret;'\n"
          "[system/proxy/https]\nhost='secure.test'\nport=8443\n");
    CDiscoveryResult r = Discover(L"http://www.example.test/");
    EXPECT_EQ(r.kind, PROXY_TYPE_STATIC);
    EXPECT_EQ(r.proxy, L"u%40corp:s3cret%3B@proxy.test:3128");
    EXPECT_EQ(r.bypass, L"localhost;*.corp.test");
    r = Discover(L"https://www.example.test/");
    EXPECT_EQ(r.proxy, L"secure.test:8443");
    r = Discover(L"http://app.corp.test/");
    EXPECT_EQ(r.kind, PROXY_TYPE_DIRECT);
    EXPECT_TRUE(r.proxy.empty());
    EXPECT_FALSE(Logged(L"s3cret"));
}

// GNOME's "use-authentication" credentials go to the GNOME proxy only when
// it asks for a scheme that keeps the password off the wire (Digest here):
// the proxy is plain http, where Basic would show the password to anyone on
// the path. A Basic-only proxy gets nothing and the request fails with 407.
TEST_F(ProxyDiscoveryTest, GnomeProxyCredentialsNeverGoAsBasicOverPlainHttp)
{
    RequireGnome();
    QvTest::CHttpTestServer origin([](const QvTest::CHttpRequest&) {
        QvTest::CHttpResponse r;
        r.body = "behind proxy";
        return r;
    });
    for (const QvTest::CProxyAuth::Scheme scheme : {QvTest::CProxyAuth::Basic, QvTest::CProxyAuth::Digest}) {
        const bool digest = scheme == QvTest::CProxyAuth::Digest;
        SCOPED_TRACE(digest ? "Digest" : "Basic");
        QvTest::CProxyAuth auth;
        auth.scheme = scheme;
        auth.user = "alice";
        auth.password = "s3cret";
        QvTest::CHttpTestServer proxy(auth);
        Gnome("[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=" +
              std::to_string(proxy.Port()) +
              "\nuse-authentication=true\nauthentication-user='alice'\nauthentication-password='s3cret'\n");
        CProxyPolicy policy(true, PROXY_PRECONFIG_DATA | PROXY_NO_DIRECT, L"", L"", L"", L"", L"", L"");
        CHttpClient client;
        client.SetProxy(&policy);
        const std::string url = origin.Url("/x");
        unsigned char *data = nullptr, *header = nullptr, *error = nullptr;
        unsigned long length = 0;
        long status = 0;
        const int rc = client.Download(W(url), &data, length, nullptr, 0, &header, &error, status);
        std::free(data);
        std::free(header);
        std::free(error);

        const auto requests = proxy.Requests();
        ASSERT_FALSE(requests.empty()) << "the GNOME proxy was not asked";
        std::string users;
        for (const auto& q : requests) {
            EXPECT_NE(0u, q.Header("proxy-authorization").rfind("Basic", 0)) << "the password went in the clear";
            users += q.authUser;
        }
        EXPECT_EQ(digest ? CHttpClient::REQUEST_SUCCESSFUL : CHttpClient::REQUEST_FAILED, rc);
        EXPECT_EQ(digest ? 200 : 407, status);
        EXPECT_EQ(digest, users.find("alice") != std::string::npos) << users;
    }
}

TEST_F(ProxyDiscoveryTest, WithoutGsettingsThereAreNoDesktopSettings)
{
    SetProxySettingsProgram(Root() + "/no-such-gsettings");
    const CDiscoveryResult r = Discover(L"http://www.example.test/");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.kind, PROXY_TYPE_DIRECT);
    EXPECT_TRUE(r.proxy.empty());
    EXPECT_TRUE(Logged(L"INFO: GetProxyServer: no auto configured Proxy defined"));
    EXPECT_TRUE(Logged(L"INFO: proxy type: direct/no proxy"));
}

TEST_F(ProxyDiscoveryTest, ServiceWithNobodySignedIn)
{
    Platform::InteractiveUser user;
    if (Platform::GetInteractiveUser(user))
        GTEST_SKIP() << "a user is signed in here";
    setenv("http_proxy", "proxy.test:3128", 1); // the service's own settings do not count
    const CDiscoveryResult r = Discover(L"http://www.example.test/", 0);
    EXPECT_EQ(r.code, 87u);
    EXPECT_EQ(r.kind, PROXY_TYPE_DIRECT);
    EXPECT_TRUE(r.proxy.empty());
    EXPECT_EQ(r.error, L"Failed retrieving IE proxy settings for current user");
}

TEST_F(ProxyDiscoveryTest, ServiceReadsTheSignedInUsersSessionEnvironment)
{
    const std::string why = QvTest::CFakeSession::Unusable();
    if (!why.empty())
        GTEST_SKIP() << why;
    QvTest::CFakeSession session(Root(), {"http_proxy=http://u:s3cret@user-proxy.test:8080", "no_proxy=.intra.test"});
    ASSERT_TRUE(session.Started());
    setenv("http_proxy", "service-proxy.test:1", 1); // the service's own settings do not count
    CDiscoveryResult r = Discover(L"http://www.example.test/", 0);
    EXPECT_EQ(r.code, 0u) << r.error;
    EXPECT_EQ(r.kind, PROXY_TYPE_STATIC);
    EXPECT_EQ(r.proxy, L"http://u:s3cret@user-proxy.test:8080");
    EXPECT_EQ(r.bypass, L".intra.test");
    r = Discover(L"http://www.example.test/", 1);
    EXPECT_EQ(r.proxy, L"service-proxy.test:1");
    EXPECT_TRUE(Logged(L"INFO: ImpersonateCurrentUser: Succeeded"));
    EXPECT_FALSE(Logged(L"s3cret"));
}

// The user names the local script file; it is read with the user's rights,
// so a file only root may read is no script for them.
TEST_F(ProxyDiscoveryTest, ServiceReadsTheUsersLocalPacWithTheUsersRights)
{
    RequireGnome();
    const std::string why = QvTest::CFakeSession::Unusable();
    if (!why.empty())
        GTEST_SKIP() << why;
    chmod(Root().c_str(), 0755);
    LocalPac("function FindProxyForURL(u, h) { return 'PROXY root-only.test:1'; }", "root-only.pac");
    chmod((Root() + "/root-only.pac").c_str(), 0600);
    std::filesystem::permissions(Root() + "/config", std::filesystem::perms::all, std::filesystem::perm_options::add);
    QvTest::CFakeSession session(Root(), {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + Root() + "/config"});
    ASSERT_TRUE(session.Started());
    CDiscoveryResult r = Discover(L"http://www.example.test/", 0);
    EXPECT_TRUE(Logged(L"INFO: ImpersonateCurrentUser: Succeeded"));
    EXPECT_EQ(r.pacUrl.find(L"root-only.pac") != std::wstring::npos, true) << "the user's settings were not read";
    EXPECT_EQ(r.proxy.find(L"root-only.test"), std::wstring::npos);

    chmod((Root() + "/root-only.pac").c_str(), 0644);
    r = Discover(L"http://www.example.test/", 0);
    EXPECT_EQ(r.proxy, L"root-only.test:1");
}

TEST_F(ProxyDiscoveryTest, DebugLogFileFollowsTheRegistrySwitch)
{
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    std::filesystem::create_directories(Root() + "/work");
    ASSERT_EQ(chdir((Root() + "/work").c_str()), 0);
    setenv("http_proxy", "http://user:s3cret@proxy.test:3128", 1);

    Discover(L"http://www.example.test/");
    EXPECT_TRUE(std::filesystem::is_empty(Root() + "/work"));

    Platform::CRegKey key;
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Corrivon", key));
    ASSERT_EQ(0u, key.SetString(L"Routescout", L""));
    ResetProxyDiscoveryState();
    Discover(L"http://www.example.test/");
    const std::string text = QvTest::ReadFileBytes(Root() + "/work/Routescout.txt");
    // "yyyy-mm-dd hh:mm:ss.cc " before each message.
    const std::string shape = "dddd-dd-dd dd:dd:dd.dd INFO: GetProxyServer: App";
    ASSERT_GE(text.size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i])
            << text;
    EXPECT_NE(text.find("INFO: proxy type: static\n"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(ProxyDiscoveryTest, ProxyHelperListsThePacProxiesThenDirect)
{
    RequireGnome();
    LocalPac("function FindProxyForURL(url, host) { return 'PROXY a:1; PROXY b:2; DIRECT'; }");
    std::vector<IProxyHelper::String> candidates;
    IProxyHelper::String bypass, pac, wpad;
    int kind = 0;
    ASSERT_TRUE(IProxyHelper::Create()->GetProxyServerAsList(IProxyHelper::String(L"http://www.example.test/"), candidates,
                                                             bypass, false, false, &kind, pac, wpad));
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0], IProxyHelper::String(L"a:1"));
    EXPECT_EQ(candidates[1], IProxyHelper::String(L"b:2"));
    EXPECT_TRUE(candidates[2].empty());
    EXPECT_EQ(kind, PROXY_TYPE_LOCAL_PAC);
}

TEST(ProxyDiscoverySettings, GnomeListingIsParsed)
{
    const std::string listing =
        "org.gnome.system.proxy autoconfig-url 'http://wpad.corp.test/it\\'s.pac'\n"
        "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
        "org.gnome.system.proxy mode 'manual'\n"
        "org.gnome.system.proxy.http authentication-password 'p w'\n"
        "org.gnome.system.proxy.http authentication-user 'me'\n"
        "org.gnome.system.proxy.http host 'fe80::1'\n"
        "org.gnome.system.proxy.http port 8080\n"
        "org.gnome.system.proxy.http use-authentication true\n"
        "org.gnome.system.proxy.https host 'secure.test'\n"
        "org.gnome.system.proxy.https port 0\n"
        "org.gnome.system.proxy.socks host 'socks.test'\n"
        "org.gnome.system.proxy.socks port 1080\n"
        "garbage line\n";
    CGnomeProxySettings s;
    ASSERT_TRUE(ParseGnomeProxySettings(listing, s));
    EXPECT_EQ(s.mode, L"manual");
    EXPECT_EQ(s.autoConfigUrl, L"http://wpad.corp.test/it's.pac");
    EXPECT_EQ(s.ignoreHosts, L"localhost;127.0.0.0/8;::1");
    EXPECT_EQ(s.httpProxy, L"me:p%20w@[fe80::1]:8080");
    EXPECT_EQ(s.httpsProxy, L"secure.test");
    EXPECT_EQ(s.socksProxy, L"socks5://socks.test:1080");

    ASSERT_TRUE(ParseGnomeProxySettings("org.gnome.system.proxy ignore-hosts @as []\n"
                                        "org.gnome.system.proxy mode 'none'\n",
                                        s));
    EXPECT_EQ(s.mode, L"none");
    EXPECT_TRUE(s.ignoreHosts.empty());
    EXPECT_TRUE(s.httpProxy.empty());
    EXPECT_FALSE(ParseGnomeProxySettings("No such schema\n", s));
}

TEST(ProxyDiscoverySettings, LocalPacPathOfAFileUrl)
{
    const struct {
        const wchar_t* url;
        const char* path;
    } cases[] = {
        {L"file:///etc/proxy.pac", "/etc/proxy.pac"},
        {L"FILE:///etc/my%20proxy.pac", "/etc/my proxy.pac"},
        {L"file:///etc/my proxy.pac", "/etc/my proxy.pac"},
        {L"file://server/share/proxy.pac", "/server/share/proxy.pac"},
        {L"file:////server/share/proxy.pac", "/server/share/proxy.pac"},
        {L"file://localhost/etc/proxy.pac", "/etc/proxy.pac"},
        {L"file:/etc/proxy.pac", "/etc/proxy.pac"},
        {L"/etc/proxy.pac", "/etc/proxy.pac"},
        {L"file:///etc/proxy.pac?x=1", "/etc/proxy.pac"},
        {L"file:///etc/a%00b.pac", ""},
        {L"http://host/proxy.pac", ""},
        {L"proxy.pac", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalPacPath(c.url), c.path) << std::string(c.url, c.url + std::wcslen(c.url));
}

// Root's own settings, read in the agent's own context, are machine-wide; a
// local script only while nobody but root can change it.
TEST_F(ProxyDiscoveryTest, WhoseSettingsNamedTheProxy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::wstring proxy;
    setenv("http_proxy", "env-proxy.test:1", 1);
    EXPECT_EQ(ProxySource::Machine, SourceOf(L"http://www.example.test/", proxy));
    EXPECT_EQ(L"env-proxy.test:1", proxy);
    unsetenv("http_proxy");

    RequireGnome();
    LocalPac("function FindProxyForURL(url, host) { return 'PROXY pac.test:1'; }");
    const std::string file = Root() + "/proxy.pac";
    for (const mode_t mode : {0644, 0666}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, chmod(file.c_str(), mode));
        EXPECT_EQ(mode == 0644 ? ProxySource::Machine : ProxySource::User, SourceOf(L"http://www.example.test/", proxy));
        EXPECT_EQ(L"pac.test:1", proxy);
    }
}

TEST(ProxyDiscoverySettings, SourceOfADiscoveredProxy)
{
    const struct {
        ProxyOrigin origin;
        bool ownContext;
        bool asRoot;
        bool pacFileProtected;
        ProxySource expected;
    } rows[] = {
        {ProxyOrigin::Environment, true, false, false, ProxySource::Machine},
        {ProxyOrigin::Environment, false, true, false, ProxySource::User},
        {ProxyOrigin::GnomeStatic, true, true, false, ProxySource::Machine},
        {ProxyOrigin::GnomeStatic, true, false, false, ProxySource::User},
        {ProxyOrigin::GnomeStatic, false, true, false, ProxySource::User},
        {ProxyOrigin::PacUrl, true, true, false, ProxySource::Machine},
        {ProxyOrigin::PacUrl, false, true, false, ProxySource::User},
        {ProxyOrigin::LocalPac, true, true, true, ProxySource::Machine},
        {ProxyOrigin::LocalPac, true, true, false, ProxySource::User},
        {ProxyOrigin::LocalPac, true, false, true, ProxySource::User},
        {ProxyOrigin::LocalPac, false, true, true, ProxySource::User},
        {ProxyOrigin::Wpad, true, true, false, ProxySource::User},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.expected, ClassifyProxySource(row.origin, row.ownContext, row.asRoot, row.pacFileProtected))
            << static_cast<int>(row.origin) << " own=" << row.ownContext << " root=" << row.asRoot
            << " protected=" << row.pacFileProtected;
    }
}

// The script's limit holds while it downloads: an endless or inflating
// answer ends there, not after it filled the memory.
TEST_F(ProxyDiscoveryTest, PacDownloadStopsAtTheScriptLimit)
{
    RequireGnome();
    const std::string bomb = QvTest::CompressedZeros(64u << 20, false);
    QvTest::CHttpTestServer server([&bomb](const QvTest::CHttpRequest& request) {
        QvTest::CHttpResponse response;
        if (request.target == "/bomb.pac") {
            response.body = bomb;
            response.headers.push_back({"Content-Encoding", "deflate"});
        } else {
            response.streamBytes = 64u << 20;
        }
        return response;
    });
    for (const char* path : {"/bomb.pac", "/endless.pac"}) {
        SCOPED_TRACE(path);
        {
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.clear();
        }
        Gnome("[system/proxy]\nmode='auto'\nautoconfig-url='" + server.Url(path) + "'\n");
        const CDiscoveryResult r = Discover(L"http://www.example.test/");
        EXPECT_EQ(r.code, 12167u);
        EXPECT_EQ(r.kind, PROXY_TYPE_DIRECT);
        EXPECT_TRUE(Logged(L"The answer is larger than the limit of 1048576 bytes"));
    }
}
