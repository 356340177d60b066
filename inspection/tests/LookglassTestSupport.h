#pragma once
// What the inspection's tests share: a machine root with an engine folder
// and a base folder, the repository pointed below it, a named-object
// namespace of the test's own, and the Qt application (offscreen) that the
// session's timer needs.
#include "engine/Repository2.h"
#include "engine/RulewrightExports.h"
#include "platform/ipc/IpcSegment.h"
#include "portability/BedrockSingleton.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtTestApp.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace QvTest {

// The program's application (the window's tests share it), on the platform
// the environment names, offscreen when it names none.
inline QCoreApplication& LookglassApp() { return QtTestApp("Lookglass_tests", nullptr); }

class CLookglassTest : public CLoggingTest {
protected:
    void SetUp() override
    {
        CLoggingTest::SetUp();
        // Every logger at DEBUG: the tests read what the session logged.
        WriteLevelConfig("DEBUG");
        LookglassApp();
        const char* ns = std::getenv(Platform::Ipc::kNamespaceVariable);
        m_hadNs = ns != nullptr;
        if (ns)
            m_oldNs = ns;
        ::setenv(Platform::Ipc::kNamespaceVariable, ("lgtest" + std::to_string(::getpid())).c_str(), 1);
        std::filesystem::create_directories(EngineFolder());
        std::filesystem::create_directories(BaseFolder() + "Policies");
        ASSERT_EQ(1, SetRulewrightBaseFolder(BaseFolder().c_str()));
        Repo().SetPersistAll(false);
        Repo().SetSerializePath(Platform::Utf8ToWide(BaseFolder() + "Policies/Repository.xml").c_str());
        Repo().Clear();
    }
    void TearDown() override
    {
        Repo().Clear();
        Repo().SetSerializePath(L"");
        // The engine keeps the folders until the next test names its own:
        // it takes no relative ones.
        if (m_hadNs)
            ::setenv(Platform::Ipc::kNamespaceVariable, m_oldNs.c_str(), 1);
        else
            ::unsetenv(Platform::Ipc::kNamespaceVariable);
        CLoggingTest::TearDown();
    }
    std::string EngineFolder() const { return Root() + "/engine/"; }
    std::string BaseFolder() const { return Root() + "/base/"; }
    std::wstring WEngine() const { return Platform::Utf8ToWide(EngineFolder()); }
    std::wstring WBase() const { return Platform::Utf8ToWide(BaseFolder()); }
    // What every logger wrote during the test, as "LEVEL message" lines.
    std::string Logged() const { return Captured(); }
    static CRepository2& Repo() { return CBedrockSingleton<CRepository2>::Instance(); }
    static std::wstring RepoXml()
    {
        CRepository2::Text xml;
        Repo().SerializeToString(xml);
        return std::wstring(xml.c_str());
    }

private:
    bool m_hadNs = false;
    std::string m_oldNs;
};

} // namespace QvTest
