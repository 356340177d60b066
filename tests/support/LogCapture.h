#pragma once
// Fixture of the tests that read what was logged: a fresh machine root with
// a log folder, and a logging system that forgets its configuration before
// and after each test. Header only: the logging system must be the test
// program's own (it links the logging library's objects), since the reset
// is not exported.
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace QvTest {

class CLoggingTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        CLoggingSystem::ResetForTests();
        m_logs = Root() + "/logs";
        ::mkdir(m_logs.c_str(), 0755);
        CLoggingSystem::Instance().SetApplicationName(L"App", Platform::Utf8ToWide(m_logs));
    }
    void TearDown() override
    {
        CLoggingSystem::ResetForTests();
        CTempRootTest::TearDown();
    }

    // Read at the first record after it is written.
    void WriteConfig(const std::string& xml) { WriteFileBytes(m_logs + "/logconfig.xml", xml); }
    std::string Logs(const std::string& name) const { return m_logs + "/" + name; }
    std::string Read(const std::string& name) const { return ReadFileBytes(Logs(name)); }

    // Names in the log folder beginning with the prefix, sorted.
    std::vector<std::string> Files(const std::string& prefix = std::string()) const
    {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(m_logs.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
                    names.push_back(name);
            }
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The one file whose name begins with the prefix; empty when not exactly one.
    std::string OnlyFile(const std::string& prefix) const
    {
        const auto names = Files(prefix);
        return names.size() == 1 ? names[0] : std::string();
    }

    static std::size_t Count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
            ++n;
        return n;
    }

    std::string m_logs;
};

} // namespace QvTest
