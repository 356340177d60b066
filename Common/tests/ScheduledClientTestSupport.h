#pragma once
// Fixture of the scheduled download's tests: the proxies' machine, and the
// recording stand-in library (calls recorded, results scripted) on demand.
#include "Common/HAULDownloadHelper.h"
#include "Common/tests/ProxyTestSupport.h"

#include <chrono>
#include <functional>
#include <thread>

namespace ScheduledTest {

using namespace ProxyTest;

inline const wchar_t kContext[] = L"<Request><Context Version=\"1.0\"><Type>MANIFEST_FILE_CRC</Type></Context></Request>";

inline bool WaitUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 2000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

class CScheduledClientTest : public CProxyTest {
protected:
    void TearDown() override
    {
        StopScheduledDownload();
        // The stop above ends the flow's waits; the next test starts afresh.
        HAUL::ClearEngineStop();
        HAUL::SetContextMap({});
        HAUL::SetRouterPush(nullptr);
        HAUL::SetShutdownForTests(nullptr);
        HAUL::SetWaitUnitForTests(std::chrono::seconds(1));
        CProxyTest::TearDown();
    }

    static HAULVariableMap Map(std::initializer_list<std::pair<const std::wstring, std::wstring>> extra)
    {
        HAULVariableMap vars(extra);
        vars.emplace(L"MANIFEST_FILE_CRC", kContext);
        return vars;
    }

    // Schedules on the recording stand-in; its calls since then.
    int ScheduleOnFixture(const HAULVariableMap& vars)
    {
        CHAULProxy::UseLibraryForTests(QV_TEST_HAUL_SCRIPTABLE);
        CHAULProxy loader;
        EXPECT_TRUE(loader.Load());
        m_fixture = ::dlopen(QV_TEST_HAUL_SCRIPTABLE, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(m_fixture, nullptr);
        Fixture<void (*)()>("FixtureReset")();
        HAUL::SetContextMap(vars);
        return HAUL::ScheduleDownload(nullptr);
    }
    template <typename Fn>
    Fn Fixture(const char* name)
    {
        return reinterpret_cast<Fn>(::dlsym(m_fixture, name));
    }
    std::string Calls()
    {
        std::string calls;
        Fixture<void (*)(std::string*)>("FixtureCallLog")(&calls);
        return calls;
    }
    bool Called(const std::string& call) { return Calls().find(call) != std::string::npos; }
    // The id the stand-in gave at the first InitClient since its reset.
    int FirstId()
    {
        const std::string calls = Calls();
        const std::size_t at = calls.find("InitClient(");
        return at == std::string::npos ? -1 : std::stoi(calls.substr(at + 11));
    }
    // The arguments after the client id of the first call of that export.
    std::string ArgsOf(const std::string& name)
    {
        const std::string calls = Calls();
        const std::size_t at = calls.find("\n" + name + "(") != std::string::npos ? calls.find("\n" + name + "(") + 1
                               : calls.rfind(name + "(", 0) == 0                   ? 0
                                                                                  : std::string::npos;
        if (at == std::string::npos)
            return "(not called)";
        const std::size_t open = calls.find('(', at);
        const std::size_t comma = calls.find(',', open);
        const std::size_t close = calls.find(")\n", open);
        return comma < close ? calls.substr(comma + 1, close - comma - 1) : std::string();
    }

    void* m_fixture = nullptr;
};

} // namespace ScheduledTest
