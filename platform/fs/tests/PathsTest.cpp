#include "platform/fs/Paths.h"
#include "platform/text/WinError.h"
#include "tests/support/TempRoot.h"

#include <cerrno>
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

TEST(WinError, ErrnoTable)
{
    EXPECT_EQ(ErrnoToWin32(ENOENT), 2u);
    EXPECT_EQ(ErrnoToWin32(EACCES), 5u);
    EXPECT_EQ(ErrnoToWin32(EPERM), 5u);
    EXPECT_EQ(ErrnoToWin32(EEXIST), 183u);
    EXPECT_EQ(ErrnoToWin32(ENOTEMPTY), 145u);
    EXPECT_EQ(ErrnoToWin32(EINVAL), 87u);
    EXPECT_EQ(ErrnoToWin32(ENOSPC), 112u);
    EXPECT_EQ(ErrnoToWin32(EBUSY), 170u);
    EXPECT_EQ(ErrnoToWin32(ETIMEDOUT), 1460u);
    EXPECT_EQ(ErrnoToWin32(ENOSYS), 120u);
    EXPECT_EQ(Win32ErrorText(2), L"The system cannot find the file specified.\r\n");
    EXPECT_TRUE(Win32ErrorText(99999).empty());
}
