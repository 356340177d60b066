// Which plug-in libraries and menu programs the tray accepts.
#include "systray/tests/DialogFixture.h"

#include <unistd.h>

namespace {

using namespace TrayTest;

// Runs two tables of paths against the fixture's m_loader: plug-in libraries through Load, then
// menu programs through FindProgram. Each test first lays out files that differ in place, owner or
// mode, then checks the returned handle or path, and for a refused library the reason in the log
// too. The library test ends by starting the tray with a configuration that names a refused file.
TEST_F(TrayDialogTest, OnlyRootControlledFilesInTheInstallFolderLoad)
{
    // The refused copies hold the same plug-in bytes, QV_TRAY_PLUGIN_A, so only place, owner or
    // mode can explain a refusal.
    CopyFile(QV_TRAY_PLUGIN_A, Root() + "/elsewhere/out.so");
    ASSERT_EQ(0, ::symlink((Root() + "/elsewhere/out.so").c_str(), Opt("link.so").c_str()));
    ASSERT_EQ(0, ::symlink(Opt("a.so").c_str(), Opt("inlink.so").c_str()));
    CopyFile(QV_TRAY_PLUGIN_A, Opt("gw.so"), 0775);
    CopyFile(QV_TRAY_PLUGIN_A, Opt("other.so"));
    ASSERT_EQ(0, ::chown(Opt("other.so").c_str(), 65534, 65534));
    ASSERT_EQ(0, ::mkdir(Opt("ww").c_str(), 0755));
    // mkdir's mode is cut by the umask, so chmod sets the group and other write bits for certain.
    ASSERT_EQ(0, ::chmod(Opt("ww").c_str(), 0777));
    CopyFile(QV_TRAY_PLUGIN_A, Opt("ww/a.so"));
    struct Case {
        std::string name;
        bool loads;
        std::string why;
    } cases[] = {
        {"b.so", true, ""},
        {Opt("a.so"), true, ""},
        {Opt("inlink.so"), true, ""},
        {Root() + "/elsewhere/out.so", false, "leads outside"},
        {"sub/a.so", false, "not an absolute path"},
        {Root() + "/opt/../opt/a.so", false, "\"..\""},
        {Opt("link.so"), false, "leads outside"},
        {"gw.so", false, "gw.so is writable by group or others"},
        {"other.so", false, "other.so is not owned by root"},
        {Opt("ww/a.so"), false, "ww is writable by group or others"},
        {"absent.so", false, "absent.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows across cases and "leads outside" is expected twice, so only text written
        // after this mark counts for a case.
        const std::size_t mark = LogText().size();
        void* library = m_loader->Load(Platform::Utf8ToWide(c.name));
        EXPECT_EQ(c.loads, library != nullptr);
        if (!c.loads) {
            const std::string log = LogText().substr(mark);
            EXPECT_NE(std::string::npos, log.find("Refused library " + c.name)) << log;
            EXPECT_NE(std::string::npos, log.find(c.why)) << log;
        }
    }
    // A refused library ends the start-up as a missing one does.
    WriteConfig(Config(R"(<DLL Name="gw.so" InitFunction="Init"/>)"));
    EXPECT_TRUE(Start().HasEnded());
    EXPECT_NE(std::string::npos, Logged().find("Could not load DLL gw.so"));
}

TEST_F(TrayDialogTest, ProgramsMustBeAbsoluteRootControlledFiles)
{
    CopyFile("/bin/true", Opt("tool"));
    CopyFile("/bin/true", Opt("gw"), 0775);
    CopyFile("/bin/true", Opt("noexec"), 0644);
    struct Case {
        std::string folder, exe;
        bool found;
    } cases[] = {
        {Root() + "/opt", "tool", true}, {"/usr/bin", "env", true},        {"opt", "tool", false},
        {Root() + "/opt", "gw", false},  {Root() + "/opt", "noexec", false}, {Root() + "/opt/..", "opt/tool", false},
        {Root() + "/opt", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.exe);
        std::string path;
        EXPECT_EQ(c.found, m_loader->FindProgram(Platform::Utf8ToWide(c.folder), Platform::Utf8ToWide(c.exe), path));
        // path starts empty for each case, so a failed search must leave nothing in it.
        EXPECT_EQ(c.found, !path.empty());
    }
}

} // namespace
