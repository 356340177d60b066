#include "platform/fs/Paths.h"
#include "tests/support/TempRoot.h"

#include <filesystem>

using namespace Platform;

class PathsTest : public QvTest::CTempRootTest {};

TEST_F(PathsTest, MachinePathsLieUnderTheRoot)
{
    EXPECT_EQ(RootedPath("/etc/quorvane"), Root() + "/etc/quorvane");
    std::string p;
    ASSERT_TRUE(GetKnownFolder(CSIDL_COMMON_APPDATA, p));
    EXPECT_EQ(p, Root() + "/var/lib");
    ASSERT_TRUE(GetKnownFolder(CSIDL_PROGRAM_FILES | CSIDL_FLAG_CREATE, p));
    EXPECT_EQ(p, Root() + "/opt");
    EXPECT_TRUE(std::filesystem::is_directory(p));
}

TEST_F(PathsTest, UserFoldersFollowXdg)
{
    std::string p;
    ASSERT_TRUE(GetKnownFolder(CSIDL_APPDATA, p));
    EXPECT_EQ(p, Home() + "/.config");
    setenv("XDG_CONFIG_HOME", (Root() + "/cfg").c_str(), 1);
    ASSERT_TRUE(GetKnownFolder(CSIDL_APPDATA, p));
    EXPECT_EQ(p, Root() + "/cfg");
    // Another user's home ignores our XDG variables.
    ASSERT_TRUE(GetKnownFolder(CSIDL_APPDATA, p, "/home/other"));
    EXPECT_EQ(p, "/home/other/.config");

    std::filesystem::create_directories(Root() + "/cfg");
    QvTest::WriteFileBytes(Root() + "/cfg/user-dirs.dirs",
                           "# comment\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    ASSERT_TRUE(GetKnownFolder(CSIDL_DESKTOPDIRECTORY, p));
    EXPECT_EQ(p, Home() + "/Bureau");
    ASSERT_TRUE(GetKnownFolder(CSIDL_PERSONAL, p));
    EXPECT_EQ(p, Home() + "/Documents");
    EXPECT_FALSE(GetKnownFolder(CSIDL_WINDOWS, p));
}
