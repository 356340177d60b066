#pragma once
// Fixture of the proxies' tests: the agent's machine (database, settings
// repository, DEBUG log "out"), a test CA as the system's CA bundle, and the
// real file request manager loaded by path. The library holds its own copy
// of the utilities: its base folder, certificate bundle and proxy route are
// set through it.
#include "Common/HAULProxy.h"
#include "transfers/HaulmasterExports.h"
#include "engine/tests/RouterTestSupport.h"
#include "tests/support/HttpTestFixture.h"
#include "tests/support/ManagementServer.h"
#include "tests/support/TempRoot.h"
#include "utilities/CertMgr.h"
#include "utilities/ProxyHelper.h"

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace ProxyTest {

using RouterTest::U8;
using RouterTest::W;

class CProxyTest : public RouterTest::CRouterTest {
protected:
    void SetUp() override
    {
        RouterTest::CRouterTest::SetUp();
        m_ca = QvTest::UseTestHttpEnvironment(Root());
        m_served = Root() + "/srv";
        std::filesystem::create_directories(m_served);
        // Opened once per process, however many tests run in it.
        CHAULProxy::UseLibraryForTests(QV_TEST_HAULMASTER_LIBRARY);
        CHAULProxy loader;
        ASSERT_TRUE(loader.Load());
        void* library = ::dlopen(QV_TEST_HAULMASTER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr);
        auto setBaseFolder =
            reinterpret_cast<decltype(&::SetAgentBaseFolder)>(::dlsym(library, "SetAgentBaseFolder"));
        ASSERT_NE(setBaseFolder, nullptr);
        using CertMgrFn = UTILS::ICertMgr* (*)();
        auto certMgr = reinterpret_cast<CertMgrFn>(::dlsym(library, "_ZN5UTILS8ICertMgr6CreateEv"));
        ASSERT_NE(certMgr, nullptr);
        using ProxyHelperFn = UTILS::IProxyHelper* (*)();
        auto proxyHelper = reinterpret_cast<ProxyHelperFn>(::dlsym(library, "_ZN5UTILS12IProxyHelper6CreateEv"));
        ASSERT_NE(proxyHelper, nullptr);
        // The library's certificate manager lives as long as the process;
        // each test rebuilds its bundle from the test's own CA in the test's
        // base folder.
        ASSERT_EQ(1, setBaseFolder((Root() + "/base/").c_str()));
        // Not while a transfer of an earlier test still holds the bundle.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!certMgr()->UpdateCert(0)) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the library's bundle stayed in use";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An earlier test may have left the library trying proxies first.
        proxyHelper()->SetUseDirect();
        m_library = library;
    }
    void TearDown() override
    {
        QvTest::ResetHttpEnvironment();
        RouterTest::CRouterTest::TearDown();
    }

    // The library's proxy helper starts direct-first and remembers the
    // route that worked; this makes it try the proxies first.
    void LibraryTriesProxiesFirst()
    {
        using CreateFn = UTILS::IProxyHelper* (*)();
        auto create = reinterpret_cast<CreateFn>(::dlsym(m_library, "_ZN5UTILS12IProxyHelper6CreateEv"));
        ASSERT_NE(create, nullptr);
        create()->SetUseProxy();
    }

    std::unique_ptr<QvTest::CManagementServer> Server(bool https)
    {
        if (https)
            return std::make_unique<QvTest::CManagementServer>(
                m_served, QvTest::MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1"));
        return std::make_unique<QvTest::CManagementServer>(m_served);
    }
    void Serve(const std::string& name, const std::string& bytes)
    {
        const std::filesystem::path path = std::filesystem::path(m_served) / name;
        std::filesystem::create_directories(path.parent_path());
        QvTest::WriteFileBytes(path.string(), bytes);
    }
    static void SetUpdatePolicy(const std::string& name, const std::string& value)
    {
        QVN::basic_stringex<wchar_t> v(W(value));
        ASSERT_TRUE(RouterTest::Repo().SetPolicy(QVN::basic_stringex<wchar_t>(L"UPDATE_PLC"),
                                                 QVN::basic_stringex<wchar_t>(W(name)), v));
    }
    std::string Log() const { return LogText(); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    QvTest::CPemPair m_ca;
    std::string m_served;
    void* m_library = nullptr;
};

} // namespace ProxyTest
