#pragma once
// Shared fixture of the collector's tests: a temporary machine root, the
// output captured into a string, and small file helpers.
#include "collector/core/Output.h"
#include "tests/support/TempRoot.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace TrailsiftTest {

class CCollectorTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        QvTest::CTempRootTest::SetUp();
        m_out.SetLogPath(Root() + "/TrailsiftTool.log");
        m_out.SetSink([this](const std::string& text) { m_text += text; });
    }
    std::string P(const std::string& rel) const { return Root() + "/" + rel; }
    void MakeFile(const std::string& rel, std::size_t size, time_t mtime = 0)
    {
        const std::string path = P(rel);
        MakeDirsFor(path);
        QvTest::WriteFileBytes(path, std::string(size, 'x'));
        if (mtime) {
            const struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
            ::utimes(path.c_str(), tv);
        }
    }
    static void MakeDirsFor(const std::string& path)
    {
        for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
            ::mkdir(path.substr(0, at).c_str(), 0755);
    }
    // What the collector program gets when a test starts it: this root, a
    // home in it, a fixed PATH, and the sanitizers' options.
    std::vector<std::string> ProgramEnvironment() const
    {
        std::vector<std::string> vars{"QUORVANE_ROOT=" + Root(), "TMPDIR=" + Root(), "HOME=" + Home(),
                                      "PATH=/usr/bin:/bin"};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("ASAN_OPTIONS=", 0) == 0 || std::string(*e).rfind("UBSAN_OPTIONS=", 0) == 0 ||
                std::string(*e).rfind("TSAN_OPTIONS=", 0) == 0)
                vars.emplace_back(*e);
        return vars;
    }
    static bool Exists(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

    Trailsift::COutput m_out;
    std::string m_text;
};

} // namespace TrailsiftTest
