#pragma once
// Shared fixture of the logging tests: a fresh machine root with a log
// folder, and a logging system that forgets its configuration before and
// after each test.
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

namespace QvLogTest {

class CLoggingTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        QvTest::CTempRootTest::SetUp();
        CLoggingSystem::ResetForTests();
        m_logs = Root() + "/logs";
        ::mkdir(m_logs.c_str(), 0755);
        CLoggingSystem::Instance().SetApplicationName(L"App", Platform::Utf8ToWide(m_logs));
    }
    void TearDown() override
    {
        CLoggingSystem::ResetForTests();
        QvTest::CTempRootTest::TearDown();
    }

    void WriteConfig(const std::string& xml) { QvTest::WriteFileBytes(m_logs + "/logconfig.xml", xml); }
    std::string Logs(const std::string& name) const { return m_logs + "/" + name; }
    std::string Read(const std::string& name) const { return QvTest::ReadFileBytes(Logs(name)); }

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

    static std::string Gunzip(const std::string& path)
    {
        std::string out;
        gzFile gz = ::gzopen(path.c_str(), "rb");
        if (!gz)
            return out;
        char buf[4096];
        int n;
        while ((n = ::gzread(gz, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        ::gzclose(gz);
        return out;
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

} // namespace QvLogTest
