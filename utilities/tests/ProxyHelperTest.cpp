/*
 * Checks which proxy candidates a request gets, and in what order, from system settings, a policy
 * or environment variables. A test installs a discovery with the static SetDiscovery, sets the
 * last successful route with SetUseProxy or SetUseDirect, then asks GetProxy for the list.
 * Settings made through one Create call affect requests made through a later one, so both must be
 * in place before the request. In the lists an empty string stands for a direct connection, which
 * makes its position, or its absence, part of what is checked.
 */
#include "utilities/ProxyHelper.h"

#include "tests/support/HttpTestFixture.h"
#include "utilities/ProxyPolicy.h"
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <cwchar>

using namespace QvTest;
using String = UTILS::IProxyHelper::String;

namespace {

// Stands for the system's settings in the formats the full discovery reports.
class CFixedDiscovery : public UTILS::IProxyDiscovery {
public:
    CFixedDiscovery(std::wstring proxy, unsigned long error = 0) : m_proxy(std::move(proxy)), m_error(error) {}
    // Fills the buffers even when m_error is nonzero, so a caller that ignored the return value
    // would still find a usable proxy text. The copies are unbounded, so the caller's buffers must
    // have room for the text and its terminator.
    unsigned long GetProxyServerEx(int, const wchar_t*, wchar_t* proxy, wchar_t* bypass, wchar_t* errorText,
                                   int* kind, wchar_t*, wchar_t*) override
    {
        std::wcscpy(proxy, m_proxy.c_str());
        std::wcscpy(bypass, L"<local>");
        errorText[0] = 0;
        // The kind depends only on whether there is any text, not on whether that text suits the
        // URL. For "https=h2:443" and an http URL this reports static, and the helper has to
        // arrive at direct by itself.
        if (kind)
            *kind = m_proxy.empty() ? UTILS::PROXY_TYPE_DIRECT : UTILS::PROXY_TYPE_STATIC;
        return m_error;
    }
    void SetLogCallback(void (*)(const wchar_t*)) override {}

private:
    std::wstring m_proxy;
    unsigned long m_error;
};

class ProxyHelperTest : public CHttpFixture {
protected:
    // Runs one request with a fresh, empty list, so nothing carries over from an earlier call
    // except what the helper itself remembers. The bypass text and the directFirst flag are
    // dropped; tests that need them call GetProxy directly.
    std::vector<String> Candidates(const std::wstring& url, const CProxyPolicy* policy = nullptr, bool* ok = nullptr,
                                   int* kind = nullptr)
    {
        std::vector<String> list;
        String bypass;
        bool directFirst = false;
        // Starting at 0 gives the rows a defined value to compare with when a request reports no
        // kind.
        int k = 0;
        const bool r = UTILS::IProxyHelper::Create()->GetProxy(url, list, bypass, directFirst, &k, policy);
        if (ok)
            *ok = r;
        if (kind)
            *kind = k;
        return list;
    }
};

// Builds an expected list from literals; L({L"a:1", L""}) reads as "try a:1, then go direct".
std::vector<String> L(std::initializer_list<const wchar_t*> items)
{
    std::vector<String> v;
    for (auto* i : items)
        v.emplace_back(i);
    return v;
}

} // namespace

TEST_F(ProxyHelperTest, SystemSettingsBecomeCandidatesInRouteOrder)
{
    struct Row {
        const wchar_t* settings;
        const wchar_t* url;
        // True if the last route that worked is to be a proxy, false if it was direct.
        bool lastViaProxy;
        std::vector<String> expected;
        int kind;
    };
    const Row rows[] = {
        {L"http=h1:80;https=h2:443", L"https://s/x", true, L({L"h2:443", L""}), UTILS::PROXY_TYPE_STATIC},
        {L"http=h1:80;https=h2:443", L"https://s/x", false, L({L""}), 0},
        {L"http=h1:80 https=h2:443", L"http://s/x", true, L({L"h1:80", L""}), UTILS::PROXY_TYPE_STATIC},
        {L"https=h2:443", L"http://s/x", true, L({L""}), UTILS::PROXY_TYPE_DIRECT},
        {L"a:1;b:2", L"http://s/x", true, L({L"a:1", L"b:2", L""}), UTILS::PROXY_TYPE_STATIC},
        {L"a:1", L"http://s/x", true, L({L"a:1", L""}), UTILS::PROXY_TYPE_STATIC},
        {L"", L"http://s/x", true, L({L""}), UTILS::PROXY_TYPE_DIRECT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.settings << " " << row.url << " viaProxy=" << row.lastViaProxy);
        UTILS::IProxyHelper::SetDiscovery(std::make_shared<CFixedDiscovery>(row.settings));
        // The remembered route outlives a request, so each row sets it explicitly instead of
        // inheriting the one from the row before.
        if (row.lastViaProxy)
            UTILS::IProxyHelper::Create()->SetUseProxy();
        else
            UTILS::IProxyHelper::Create()->SetUseDirect();
        int kind = 0;
        EXPECT_EQ(row.expected, Candidates(row.url, nullptr, nullptr, &kind));
        EXPECT_EQ(row.kind, kind);
    }
}

TEST_F(ProxyHelperTest, PolicyListsAndFlags)
{
    // The system proxy has a name no policy list uses, so a result shows at once which of the two
    // sources was taken.
    UTILS::IProxyHelper::SetDiscovery(std::make_shared<CFixedDiscovery>(L"sys:8080"));
    UTILS::IProxyHelper::Create()->SetUseProxy();
    struct Row {
        bool useProxy;
        int flags;
        const wchar_t* list;
        bool lastViaProxy;
        std::vector<String> expected;
    };
    // PROXY_NO_DIRECT removes the direct entry, and the last route then no longer changes the
    // order. Without it the last route decides whether direct comes first or last, but the
    // policy's proxies are listed at once in both cases. The empty pieces in "p1:1;;" must be
    // skipped, because an empty entry would mean direct. A policy with useProxy false gives direct
    // only. With PROXY_PRECONFIG_DATA, or with no flags at all, the system's proxy is used, and in
    // the last row the policy's p1:1 is ignored.
    const Row rows[] = {
        {true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, L"p1:1;p2:2", false, L({L"p1:1", L"p2:2"})},
        {true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, L"p1:1;p2:2", true, L({L"p1:1", L"p2:2"})},
        {true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, L"p1:1;;", true, L({L"p1:1"})},
        {true, PROXY_POLICY_DATA, L"p1:1", false, L({L"", L"p1:1"})},
        {true, PROXY_POLICY_DATA, L"p1:1", true, L({L"p1:1", L""})},
        {false, PROXY_POLICY_DATA, L"p1:1", true, L({L""})},
        {true, PROXY_PRECONFIG_DATA | PROXY_NO_DIRECT, L"", true, L({L"sys:8080"})},
        {true, 0, L"p1:1", true, L({L"sys:8080", L""})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.flags << " " << row.list << " viaProxy=" << row.lastViaProxy);
        if (row.lastViaProxy)
            UTILS::IProxyHelper::Create()->SetUseProxy();
        else
            UTILS::IProxyHelper::Create()->SetUseDirect();
        CProxyPolicy policy(row.useProxy, row.flags, row.list, L"*.local", L"", L"", L"", L"");
        EXPECT_EQ(row.expected, Candidates(L"http://s/", &policy));
    }
}

// Asking again with the same list (the retry after a failed direct attempt,
// or the next request of a client) adds only what is new.
TEST_F(ProxyHelperTest, RepeatedRequestsDoNotGrowTheList)
{
    UTILS::IProxyHelper::SetDiscovery(std::make_shared<CFixedDiscovery>(L"a:1;b:2"));
    std::vector<String> list;
    String bypass;
    bool directFirst = false;
    int kind = 0;
    auto* helper = UTILS::IProxyHelper::Create();
    // The first answer after a direct route is just the direct entry; the proxies are held back
    // until the caller asks again with the same list.
    ASSERT_TRUE(helper->GetProxy(L"http://s/", list, bypass, directFirst, &kind, nullptr));
    EXPECT_TRUE(directFirst);
    EXPECT_EQ(L({L""}), list);
    // The first pass appends a:1 and b:2 behind the direct entry. The other two find all three
    // entries present and must leave the list as it is.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(helper->GetProxy(L"http://s/", list, bypass, directFirst, &kind, nullptr));
    EXPECT_EQ(L({L"", L"a:1", L"b:2"}), list);
}

// The stub returns an error and still writes "a:1", so the empty list shows that the text of a
// failed discovery is not used.
TEST_F(ProxyHelperTest, DiscoveryFailureIsReported)
{
    UTILS::IProxyHelper::SetDiscovery(std::make_shared<CFixedDiscovery>(L"a:1", 12007));
    UTILS::IProxyHelper::Create()->SetUseProxy();
    // Starts as true so that the false checked below must come from GetProxy.
    bool ok = true;
    EXPECT_TRUE(Candidates(L"http://s/", nullptr, &ok).empty());
    EXPECT_FALSE(ok);
}

TEST_F(ProxyHelperTest, EnvironmentDiscovery)
{
    struct Row {
        const char* http;
        const char* httpsUpper;
        const char* noProxy;
        const wchar_t* url;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {"http://p:3128/", nullptr, nullptr, L"http://a.example/x", L"http://p:3128"},
        {"http://p:3128", "s:443", nullptr, L"https://a.example/x", L"s:443"},
        {"http://p:3128", nullptr, nullptr, L"https://a.example/x", L""},
        {"http://p:3128", nullptr, "example.com, .corp", L"http://www.example.com:8080/x", L""},
        {"http://p:3128", nullptr, "example.com", L"http://notexample.com/x", L"http://p:3128"},
        {"http://p:3128", nullptr, "*", L"http://x/", L""},
        {"http://p:3128", nullptr, "a.corp", L"http://user:pw@A.CORP/x", L""},
        {"http://p:3128", "s:443", nullptr, L"", L"http=http://p:3128;https=s:443"},
    };
    // Created once, before the rows change the environment, so the variables have to be read at
    // each call and not in the constructor.
    auto discovery = UTILS::CreateEnvProxyDiscovery();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.url);
        // Clears what the previous row or the shell running the tests has set; a row with a null
        // field relies on that variable being absent.
        for (const char* n : {"http_proxy", "HTTPS_PROXY", "no_proxy"})
            unsetenv(n);
        if (row.http)
            setenv("http_proxy", row.http, 1);
        if (row.httpsUpper)
            setenv("HTTPS_PROXY", row.httpsUpper, 1);
        if (row.noProxy)
            setenv("no_proxy", row.noProxy, 1);
        std::vector<wchar_t> proxy(UTILS::PROXY_BUFFER_CHARS), bypass(UTILS::PROXY_BUFFER_CHARS),
            error(UTILS::PROXY_BUFFER_CHARS);
        int kind = 0;
        EXPECT_EQ(0u, discovery->GetProxyServerEx(1, row.url, proxy.data(), bypass.data(), error.data(), &kind,
                                                  nullptr, nullptr));
        EXPECT_STREQ(row.expected, proxy.data());
        // An empty expected text means no proxy applies, and the kind must agree with it.
        EXPECT_EQ(*row.expected ? UTILS::PROXY_TYPE_STATIC : UTILS::PROXY_TYPE_DIRECT, kind);
    }
}

// An id counts as a service only if its AppID key has a LocalService value. The {app} key exists
// but holds just RunAs, and {missing} has no key, so both give false.
TEST_F(ProxyHelperTest, ApplicationTypeFollowsLocalServiceValue)
{
    Platform::CRegKey key;
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_CLASSES_ROOT, L"AppID\\{svc}", key));
    ASSERT_EQ(0u, key.SetString(L"LocalService", L"TalvoAgent"));
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_CLASSES_ROOT, L"AppID\\{app}", key));
    ASSERT_EQ(0u, key.SetString(L"RunAs", L"Interactive User"));
    auto* helper = UTILS::IProxyHelper::Create();
    struct Row {
        const wchar_t* id;
        bool service;
    };
    for (const Row& row : {Row{L"{svc}", true}, Row{L"{app}", false}, Row{L"{missing}", false},
                           Row{L"{a-name-far-too-long-for-the-forty-eight-chars}", false}}) {
        // Sets the service state first, so a false result must come from the second call and
        // cannot be left over from an earlier state.
        helper->SetApplicationType(L"{svc}");
        helper->SetApplicationType(row.id);
        EXPECT_EQ(row.service, helper->IsService()) << row.id;
    }
    helper->SetApplicationType(L"{app}");
}

// Each candidate carries whose settings named it; an entry the caller put in
// the list without one counts as the user's.
TEST_F(ProxyHelperTest, CandidatesKeepTheirSource)
{
    using UTILS::ProxySource;
    setenv("http_proxy", "e:1", 1);
    // PROXY_NO_DIRECT keeps the direct entry out, so this row's sources cover the two policy
    // proxies alone.
    CProxyPolicy policyList(true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, L"p:1;p:2", L"", L"", L"", L"", L"");
    struct Row {
        const char* name;
        std::shared_ptr<UTILS::IProxyDiscovery> discovery;
        const CProxyPolicy* policy;
        std::vector<String> given;
        std::vector<String> expected;
        std::vector<ProxySource> sources;
    };
    // Proxies from a discovery that does not tell its source count as the user's, while those from
    // the environment or the policy count as the machine's. The direct entry that the helper adds
    // is the machine's too, even behind user proxies.
    const Row rows[] = {
        {"a discovery that cannot tell", std::make_shared<CFixedDiscovery>(L"a:1;b:2"), nullptr, {},
         L({L"a:1", L"b:2", L""}), {ProxySource::User, ProxySource::User, ProxySource::Machine}},
        {"this process's environment", UTILS::CreateEnvProxyDiscovery(), nullptr, {}, L({L"e:1", L""}),
         {ProxySource::Machine, ProxySource::Machine}},
        {"the policy's list", nullptr, &policyList, {}, L({L"p:1", L"p:2"}), {ProxySource::Machine, ProxySource::Machine}},
        {"an entry given without source", UTILS::CreateEnvProxyDiscovery(), nullptr, L({L"x:9"}),
         L({L"x:9", L"e:1", L""}), {ProxySource::User, ProxySource::Machine, ProxySource::Machine}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UTILS::IProxyHelper::SetDiscovery(row.discovery);
        UTILS::IProxyHelper::Create()->SetUseProxy();
        std::vector<String> list = row.given;
        // Stays empty even when the list already holds x:9, so the call must first fill in the
        // missing source as User. After that, sources[i] belongs to list[i].
        std::vector<ProxySource> sources;
        String bypass;
        bool directFirst = false;
        int kind = 0;
        ASSERT_TRUE(UTILS::GetProxyTracked(L"http://s/", list, sources, bypass, directFirst, &kind, row.policy));
        EXPECT_EQ(row.expected, list);
        EXPECT_EQ(row.sources, sources);
    }
    // The environment belongs to the whole process, so a variable left here would reach later
    // tests.
    unsetenv("http_proxy");
}
