// The agent's folders as one value, and the folder maker on real trees:
// modes under the service's umask, links planted in a folder's place or
// partway up, folders another user owns.
#include "platform/product/AgentFolders.h"

#include "tests/support/Accounts.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace Platform;

TEST(AgentFolders, EveryFolderFollowsTheBase)
{
    const struct {
        std::string base, expectedBase;
    } cases[] = {
        {"/var/lib/Quorvane/Talvo Agent/", "/var/lib/Quorvane/Talvo Agent/"},
        {"/base", "/base/"},
        {"", ""}, // never set: relative to the current folder
    };
    for (const auto& c : cases) {
        const CAgentFolders folders = CAgentFolders::FromBase(c.base);
        const std::string& b = c.expectedBase;
        EXPECT_EQ(b, folders.Base()) << c.base;
        EXPECT_EQ(b + "Data/", folders.Data()) << c.base;
        EXPECT_EQ(b + "Logs/", folders.Logs()) << c.base;
        EXPECT_EQ(b + "Cfg/", folders.Cfg()) << c.base;
        EXPECT_EQ(b + "Staging/", folders.Staging()) << c.base;
        EXPECT_EQ(b + "Policies/", folders.Policies()) << c.base;
        EXPECT_EQ(b + "__download/", folders.Download()) << c.base;
        EXPECT_EQ(b + "Archive/", folders.Below("Archive")) << c.base;
    }
    EXPECT_EQ(CAgentFolders(), CAgentFolders::FromBase(""));
    EXPECT_EQ(CAgentFolders::FromBase("/a"), CAgentFolders::FromBase("/a/"));
    EXPECT_NE(CAgentFolders::FromBase("/a"), CAgentFolders::FromBase("/b/"));
}

class AgentFolderMaker : public QvTest::CTempRootTest {
protected:
    bool Make(const std::string& base, std::string& error)
    {
        return MakeAgentFolders(CAgentFolders::FromBase(base), error);
    }
    static mode_t ModeOf(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
        return st.st_mode & 0777u;
    }
};

TEST_F(AgentFolderMaker, SubFoldersAreMadeAndALinkInTheirPlaceIsRefused)
{
    const std::string base = Root() + "/agent/";
    std::string error;
    // Under the service's umask: each folder made gets its mode all the same.
    const mode_t umask = ::umask(077);
    const bool prepared = Make(base, error);
    ::umask(umask);
    ASSERT_TRUE(prepared) << error;
    ASSERT_TRUE(Make(base, error)) << "a second run finds them: " << error;
    const std::pair<const char*, mode_t> modes[] = {{"", 0755},         {"Data", 0700},       {"Logs", 0755},
                                                    {"Policies", 0755}, {"__download", 0755}, {"Staging", 0700},
                                                    {"Cfg", 0700}};
    for (const auto& m : modes)
        EXPECT_EQ(m.second, ModeOf(base + m.first)) << m.first;
    // Found wider (an older layout): the root-only ones are closed again.
    ASSERT_EQ(0, ::chmod((base + "Staging").c_str(), 0755));
    ASSERT_TRUE(Make(base, error)) << error;
    EXPECT_EQ(0700u, ModeOf(base + "Staging"));

    std::filesystem::remove(base + "Cfg");
    std::filesystem::create_directories(Root() + "/elsewhere");
    std::filesystem::create_directory_symlink(Root() + "/elsewhere", base + "Cfg");
    EXPECT_FALSE(Make(base, error));
    EXPECT_EQ(Root() + "/agent/Cfg: is not a folder", error);
    EXPECT_TRUE(std::filesystem::is_empty(Root() + "/elsewhere"));
}

TEST_F(AgentFolderMaker, TheFoldersAboveTheBaseAreMadeOpenToReaders)
{
    const std::string base = Root() + "/var/lib/Quorvane/Talvo Agent";
    std::string error;
    const mode_t umask = ::umask(077);
    const bool made = Make(base, error);
    ::umask(umask);
    ASSERT_TRUE(made) << error;
    // The tray and the collector reach Logs through them.
    EXPECT_EQ(0755u, ModeOf(Root() + "/var/lib/Quorvane"));
    EXPECT_EQ(0755u, ModeOf(base));
    EXPECT_EQ(0755u, ModeOf(base + "/Logs"));

    // A file in the place of a folder above the base.
    QvTest::WriteFileBytes(Root() + "/var/blocked", "not a folder");
    EXPECT_FALSE(Make(Root() + "/var/blocked/Talvo Agent/", error));
    EXPECT_EQ(Root() + "/var/blocked/Talvo Agent: cannot be made: Not a directory", error);
}

TEST_F(AgentFolderMaker, AnotherUsersFolderOrLinkIsRefused)
{
    std::string error;
    // A root-only folder that belongs to someone else would hand them the
    // database or the settings.
    const std::string base = Root() + "/agent/";
    ASSERT_TRUE(Make(base, error)) << error;
    ASSERT_EQ(0, ::chown((base + "Data").c_str(), QvTest::kNobody, QvTest::kNogroup));
    EXPECT_FALSE(Make(base, error));
    EXPECT_EQ(Root() + "/agent/Data: belongs to uid 65534, not to this service's uid " + std::to_string(::geteuid()),
              error);

    // A link above the base that another user could have planted: the
    // folders would be made wherever it points.
    const std::string open = Root() + "/open";
    std::filesystem::create_directories(open);
    std::filesystem::create_directories(Root() + "/target");
    ASSERT_EQ(0, ::chown(open.c_str(), QvTest::kNobody, QvTest::kNogroup));
    std::filesystem::create_directory_symlink(Root() + "/target", open + "/up");
    EXPECT_FALSE(Make(open + "/up/agent/", error));
    EXPECT_NE(error.find(open + "/up"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_empty(Root() + "/target"));

    // The base itself a link: refused as the folders below it are.
    std::filesystem::create_directory_symlink(Root() + "/target", Root() + "/linked");
    EXPECT_FALSE(Make(Root() + "/linked/", error));
    EXPECT_EQ(Root() + "/linked: is not a folder", error);

    const char* const unusable[] = {"", "relative/agent/"};
    for (const char* base : unusable) {
        EXPECT_FALSE(Make(base, error)) << base;
        EXPECT_NE(error.find("not an absolute path"), std::string::npos) << error;
    }
}
