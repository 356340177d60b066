#pragma once
// A fresh machine root per test with a test CA as the system's CA bundle,
// a fresh base folder and certificate manager, and no proxy settings.
#include "tests/support/HttpTestServer.h"
#include "tests/support/TempRoot.h"
#include "utilities/CertMgr.h"
#include "platform/product/AgentFolders.h"
#include "utilities/ProxyHelper.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace QvTest {

// Proxy variables would send the tests' requests elsewhere.
inline void UnsetProxyVariables()
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
}

// A new test CA written as the machine root's system CA bundle.
inline CPemPair WriteTestCaBundle(const std::string& root, const std::string& caName)
{
    CPemPair ca = MakeTestCa(caName);
    std::filesystem::create_directories(root + "/etc/ssl/certs");
    WriteFileBytes(root + "/etc/ssl/certs/ca-certificates.crt", ca.cert);
    return ca;
}

// Direct connections, a fresh certificate manager whose bundle goes in the
// Logs folder of root + "/base/" and trusts only the returned test CA.
inline CPemPair UseTestHttpEnvironment(const std::string& root, const std::string& caName = "Quorvane Test Root")
{
    UnsetProxyVariables();
    UTILS::ICertMgr::SetLogsFolder(Platform::CAgentFolders::FromBase(root + "/base/").Logs());
    UTILS::ICertMgr::Destroy();
    UTILS::IProxyHelper::SetDiscovery(nullptr);
    UTILS::IProxyHelper::Create()->SetUseDirect();
    return WriteTestCaBundle(root, caName);
}

// Leaves no certificate manager, discovery or Logs folder to the next test.
inline void ResetHttpEnvironment()
{
    UTILS::ICertMgr::Destroy();
    UTILS::IProxyHelper::SetDiscovery(nullptr);
    UTILS::ICertMgr::SetLogsFolder(Platform::CAgentFolders().Logs());
}

class CHttpFixture : public CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        m_ca = UseTestHttpEnvironment(Root());
    }
    void TearDown() override
    {
        ResetHttpEnvironment();
        CTempRootTest::TearDown();
    }
    static std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

    CPemPair m_ca;
};

} // namespace QvTest
