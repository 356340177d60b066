#pragma once
// Fixture of the tests that read what was logged: a fresh machine root with
// a log folder, a logging system that forgets its configuration before and
// after each test (every logger reads the new one at its next record), and
// a capture of what every logger writes during the test. Header only: the
// logging system must be the test program's own (it links the logging
// library's objects), since the reset and the capture are not exported.
#include "logging/LogCapture.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"

#include <algorithm>
#include <chrono>
#include <memory>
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
        m_capture = std::make_unique<CLogCapture>();
    }
    void TearDown() override
    {
        m_capture.reset();
        CLoggingSystem::ResetForTests();
        CTempRootTest::TearDown();
    }

    // What every logger wrote since the test began, as "LEVEL message" lines.
    std::string Captured() const { return m_capture ? m_capture->Text() : std::string(); }
    bool WaitCaptured(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        return m_capture && m_capture->WaitFor(text, limit);
    }
    // For the tests that count what a record costs: nothing is captured after it.
    void StopCapture() { m_capture.reset(); }

    // Read at the first record after it is written.
    void WriteConfig(const std::string& xml) { WriteFileBytes(m_logs + "/logconfig.xml", xml); }
    // Every logger of the program at `level` and above into the file "out",
    // as "LEVEL message" lines.
    void WriteLevelConfig(const std::string& level)
    {
        WriteConfig("<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                    "<format type=\"PatternFormat\" pattern=\"%t %m%n\"/></appender>"
                    "<l><logger name=\"App\" level=\"" +
                    level + "\"><appender-ref value=\"out\"/></logger></l></c>");
    }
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
    std::unique_ptr<CLogCapture> m_capture;
};

} // namespace QvTest
