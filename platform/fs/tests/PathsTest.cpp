/*
 * Checks that folder ids resolve to paths below a temporary root or in the user's home, following
 * XDG settings, and that the checks on path text refuse the right strings. The folder tests use a
 * fixture that supplies Root() and Home(). The text checks touch no files: they run tables of
 * cases, each in narrow and wide form, so that both overloads have to agree.
 */
#include "platform/fs/Paths.h"
#include "tests/support/TempRoot.h"

#include <filesystem>
#include <utility>

using namespace Platform;

class PathsTest : public QvTest::CTempRootTest {};

TEST_F(PathsTest, MachinePathsLieUnderTheRoot)
{
    EXPECT_EQ(RootedPath("/etc/quorvane"), Root() + "/etc/quorvane");
    std::string p;
    ASSERT_TRUE(GetKnownFolder(CSIDL_COMMON_APPDATA, p));
    EXPECT_EQ(p, Root() + "/var/lib");
    // The create flag shares one integer with the folder id, so the lookup has to tell them apart.
    // The path is the plain one, and the folder must exist afterwards.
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
    // XDG_CONFIG_HOME still points to cfg from above, so this is where the user's folder list is
    // looked up.
    QvTest::WriteFileBytes(Root() + "/cfg/user-dirs.dirs",
                           "# comment\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    ASSERT_TRUE(GetKnownFolder(CSIDL_DESKTOPDIRECTORY, p));
    EXPECT_EQ(p, Home() + "/Bureau");
    // The list names no documents folder, so the default below the home applies even though the
    // file was found.
    ASSERT_TRUE(GetKnownFolder(CSIDL_PERSONAL, p));
    EXPECT_EQ(p, Home() + "/Documents");
    // An id with no counterpart here is reported as a failure, not as a guessed path.
    EXPECT_FALSE(GetKnownFolder(CSIDL_WINDOWS, p));
}

// Each path under the three ways callers read it, narrow and wide alike.
TEST(ClimbsOut, RefusesOnlyWholeDotDotPartsAndLeadingSeparatorsWhenAsked)
{
    struct Case {
        const char* path;
        bool slash;       // "/" splits, absolute refused
        bool backslash;   // "/" and "\" split, absolute refused
        bool absoluteOk;  // "/" splits, absolute allowed
    };
    // The columns differ where a separator or a leading one matters. "a\..\b" is a single name
    // when just "/" splits, but has a ".." part when "\" splits too. "/a/b" is refused merely for
    // being absolute, so the last column lets it pass, while "/.." is refused in all three.
    const Case cases[] = {
        {"", false, false, false},
        {"a/b/c.txt", false, false, false},
        {"..", true, true, true},
        {"../a", true, true, true},
        {"a/..", true, true, true},
        {"a/../b", true, true, true},
        {"a/../", true, true, true},
        {"a//..//b", true, true, true},
        {"...", false, false, false},
        {"..a/a..", false, false, false},
        {"a/.. /. ./.a.", false, false, false},
        {"a\\..\\b", false, true, false},
        {"..\\a", false, true, false},
        {"a/b\\..", false, true, false},
        {"/a/b", true, true, false},
        {"/..", true, true, true},
        {"\\a", false, true, false},
        {"/", true, true, false},
    };
    for (const Case& c : cases) {
        const std::string n = c.path;
        // Widening character by character is enough because the paths in the table are plain
        // ASCII.
        const std::wstring w(n.begin(), n.end());
        for (const bool wide : {false, true}) {
            const auto run = [&](PathSeparators s, AbsolutePaths a) {
                return wide ? ClimbsOut(w, s, a) : ClimbsOut(n, s, a);
            };
            EXPECT_EQ(run(PathSeparators::Slash, AbsolutePaths::Refused), c.slash) << n << " wide " << wide;
            EXPECT_EQ(run(PathSeparators::SlashOrBackslash, AbsolutePaths::Refused), c.backslash)
                << n << " wide " << wide;
            EXPECT_EQ(run(PathSeparators::Slash, AbsolutePaths::Allowed), c.absoluteOk) << n << " wide " << wide;
        }
    }
}

// The one-name rule, narrow and wide alike: only whole "." and ".." parts,
// and names holding "/" or NUL, are refused; "\" is a name character here.
TEST(IsPlainName, RefusesEmptyDotsSlashAndNul)
{
    // The name with a NUL needs its explicit length: built from the bare literal it would end at
    // the NUL and become "a", which is accepted.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},           {"..a", true},
        {"a..", true},         {"...", true},
        {". ", true},          {"a\\b", true},
        {"caf\xc3\xa9", true}, {"", false},
        {".", false},          {"..", false},
        {"a/b", false},        {"/", false},
        {"a/", false},         {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, IsPlainName(c.first)) << c.first;
        // Each byte becomes one wide character, so the accented name is not decoded. That does not
        // matter to the rule, as neither of its two bytes turns into "/", "." or NUL.
        EXPECT_EQ(c.second, IsPlainName(std::wstring(c.first.begin(), c.first.end()))) << c.first;
    }
}
