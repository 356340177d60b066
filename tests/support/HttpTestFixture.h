#pragma once
// A fresh machine root per test with a test CA as the system's CA bundle,
// a fresh base folder and certificate manager, and no proxy settings.
#include "tests/support/HttpTestServer.h"
#include "tests/support/TempRoot.h"
#include "utilities/CertMgr.h"
#include "utilities/DirSettingUtils.h"
#include "utilities/ProxyHelper.h"

#include <cstdlib>
#include <filesystem>

namespace QvTest {

class CHttpFixture : public CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        CDirSettingUtils::SetBaseDir(std::wstring(Root().begin(), Root().end()) + L"/base/");
        UTILS::ICertMgr::Destroy();
        UTILS::IProxyHelper::SetDiscovery(nullptr);
        UTILS::IProxyHelper::Create()->SetUseDirect();
        m_ca = MakeTestCa("Quorvane Test Root");
        std::filesystem::create_directories(Root() + "/etc/ssl/certs");
        WriteFileBytes(Root() + "/etc/ssl/certs/ca-certificates.crt", m_ca.cert);
    }
    void TearDown() override
    {
        UTILS::ICertMgr::Destroy();
        UTILS::IProxyHelper::SetDiscovery(nullptr);
        CDirSettingUtils::SetBaseDir(std::wstring());
        CTempRootTest::TearDown();
    }
    static std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

    CPemPair m_ca;
};

} // namespace QvTest
