#include "systray/tests/TrayTestSupport.h"

#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace TrayTest {

namespace {

// One log for the whole test program: every logger of the tray at DEBUG
// into the files "out*" of a folder of its own.
class CLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_dir = std::make_unique<QvTest::CTempDir>();
        QvTest::WriteFileBytes(m_dir->Path() + "/logconfig.xml",
                               "<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                               "<format type=\"PatternFormat\" pattern=\"%t %m%n\"/></appender>"
                               "<l><logger name=\"SysTrayApp\" level=\"DEBUG\"><appender-ref value=\"out\"/>"
                               "</logger></l></c>");
        CLoggingSystem::Instance().SetApplicationName(L"SysTrayApp", Platform::Utf8ToWide(m_dir->Path()));
        s_folder = m_dir->Path();
        // The children's TMPDIR: what a killed child leaves goes with this
        // program's folders. Open to all like /tmp, since some children run
        // as other users.
        m_children = std::make_unique<QvTest::CTempDir>();
        ::chmod(m_children->Path().c_str(), 01777);
        s_children = m_children->Path();
    }
    void TearDown() override
    {
        CLoggingSystem::ResetForTests();
        s_folder.clear();
        s_children.clear();
        m_dir.reset();
        m_children.reset();
    }
    static std::string s_folder;
    static std::string s_children;

private:
    std::unique_ptr<QvTest::CTempDir> m_dir;
    std::unique_ptr<QvTest::CTempDir> m_children;
};

std::string CLogEnvironment::s_folder;
std::string CLogEnvironment::s_children;

const bool s_registered = (::testing::AddGlobalTestEnvironment(new CLogEnvironment), true);

} // namespace

std::string ChildTempFolder()
{
    return CLogEnvironment::s_children;
}

std::string LogText()
{
    std::string text;
    if (DIR* dir = ::opendir(CLogEnvironment::s_folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.compare(0, 3, "out") == 0)
                text += QvTest::ReadFileBytes(CLogEnvironment::s_folder + "/" + name);
        }
        ::closedir(dir);
    }
    return text;
}

} // namespace TrayTest
