/*
 * Checks where a user's state folder lies: below XDG_STATE_HOME when that is absolute, otherwise
 * below .local/state in the home, followed by company, product and a closing slash. The tests
 * change that variable for the whole process, so the fixture saves it before each test and puts it
 * back afterwards.
 */
#include "platform/fs/UserState.h"

#include "tests/support/TempRoot.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

class UserStateTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        // The base goes first, so the value saved is the one it leaves behind; TearDown undoes the
        // two in reverse order.
        CTempRootTest::SetUp();
        const char* old = std::getenv("XDG_STATE_HOME");
        // Kept apart from the text so that a variable set to nothing is not confused with one that
        // was unset.
        m_had = old != nullptr;
        if (old)
            m_old = old;
    }
    void TearDown() override
    {
        if (m_had)
            ::setenv("XDG_STATE_HOME", m_old.c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
        CTempRootTest::TearDown();
    }
    bool m_had = false;
    std::string m_old;
};

TEST_F(UserStateTest, StateHomeOrItsDefaultThenCompanyAndProduct)
{
    std::string folder;
    ::unsetenv("XDG_STATE_HOME");
    ASSERT_TRUE(Platform::UserStateFolder("Veltrix", "Lucenta", folder));
    EXPECT_EQ(Home() + "/.local/state/Veltrix/Lucenta/", folder);

    // A relative value is not a base folder (the XDG rules ignore it).
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    ASSERT_TRUE(Platform::UserStateFolder("Veltrix", "Lucenta", folder));
    EXPECT_EQ(Home() + "/.local/state/Veltrix/Lucenta/", folder);

    ::setenv("XDG_STATE_HOME", (Root() + "/xdg/").c_str(), 1);
    ASSERT_TRUE(Platform::UserStateFolder("Co", "Prod", folder));
    // The slash at the end of the variable's value is not doubled.
    EXPECT_EQ(Root() + "/xdg/Co/Prod/", folder);
    // The inspection's folder lies below it, for the tray and the inspection program alike.
    ASSERT_TRUE(Platform::UserInspectionFolder("Co", "Prod", folder));
    EXPECT_EQ(Root() + "/xdg/Co/Prod/SystemProbe/", folder);
    // The marker shows that a refused call leaves the caller's string alone.
    folder = "unchanged";
    EXPECT_FALSE(Platform::UserInspectionFolder("..", "Prod", folder));
    EXPECT_EQ("unchanged", folder);
}

TEST_F(UserStateTest, NamesThatWouldLeaveTheFolderAreRefused)
{
    // Each name is tried in both positions, as either one could lead out of the folder.
    for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
        std::string folder = "unchanged";
        EXPECT_FALSE(Platform::UserStateFolder(bad, "Prod", folder)) << bad;
        EXPECT_FALSE(Platform::UserStateFolder("Co", bad, folder)) << bad;
        EXPECT_EQ("unchanged", folder);
    }
    std::string folder;
    // Cut at the NUL, this name would pass as "a"; the whole string has to be checked.
    EXPECT_FALSE(Platform::UserStateFolder(std::string("a\0b", 3), "Prod", folder));
    EXPECT_TRUE(Platform::UserStateFolder("..a", "Prod", folder)); // dots inside a name are plain
}

} // namespace
