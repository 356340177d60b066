// Walks below a base folder through descriptors, on real trees: links
// planted partway down, folders swapped after opening, folders others own.
#include "platform/fs/BelowBase.h"

#include "tests/support/Accounts.h"
#include "tests/support/SpecialFiles.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Platform;
using namespace QvTest;

namespace {

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The names a folder descriptor lists, sorted, with "@" after links.
std::string Listing(int dirFd)
{
    std::vector<SFolderEntry> entries;
    if (!ListFolder(dirFd, entries))
        return "failed";
    std::vector<std::string> names;
    for (const SFolderEntry& e : entries)
        names.push_back(e.name + (S_ISLNK(e.st.st_mode) ? "@" : ""));
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ",") + n;
    return text;
}

class BelowBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
        for (const char* d : {"base", "base/a", "base/a/b", "outside", "outside/b"})
            ASSERT_EQ(::mkdir((m_dir / d).c_str(), 0755), 0) << d;
        WriteFileBytes(m_dir / "base/a/b/f", "inside");
        WriteFileBytes(m_dir / "outside/f", "precious");
        WriteFileBytes(m_dir / "outside/b/f", "precious");
        m_base.Reset(::open((m_dir / "base").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_base.Valid());
    }
    // The error of opening `relative` below the base, 0 when it opens.
    int OpenError(const std::string& relative, const BelowOptions& options = BelowOptions())
    {
        errno = 0;
        return OpenFolderBelow(m_base.Get(), relative, options).Valid() ? 0 : errno;
    }
    CTempDir m_dir;
    CFd m_base;
};

TEST_F(BelowBaseTest, WorksRelativeToTheOpenedFolder)
{
    CFd b = OpenFolderBelow(m_base.Get(), "a//./b/");
    ASSERT_TRUE(b.Valid());
    EXPECT_EQ(Listing(b.Get()), "f");
    ASSERT_TRUE(ReplaceInFolder(b.Get(), "g", "new"));
    ASSERT_TRUE(ReplaceInFolder(b.Get(), "g", "newer"));
    EXPECT_EQ(ReadFileBytes(m_dir / "base/a/b/g"), "newer");
    ASSERT_EQ(::symlink("f", (m_dir / "base/a/b/l").c_str()), 0);
    ASSERT_EQ(::mkdir((m_dir / "base/a/b/sub").c_str(), 0700), 0);
    EXPECT_EQ(Listing(b.Get()), "f,g,l@,sub");
    // The file is opened, a link at the name never followed.
    EXPECT_TRUE(OpenInFolder(b.Get(), "f", O_RDONLY).Valid());
    EXPECT_FALSE(OpenInFolder(b.Get(), "l", O_RDONLY).Valid());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(DeleteInFolder(b.Get(), "l"));
    EXPECT_TRUE(Exists(m_dir / "base/a/b/f"));
    EXPECT_TRUE(RemoveFolderIn(b.Get(), "sub"));
    EXPECT_TRUE(DeleteInFolder(b.Get(), "g"));
    EXPECT_EQ(Listing(b.Get()), "f");
    for (const char* bad : {"", ".", "..", "x/f", "../f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DeleteInFolder(b.Get(), bad));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(ReplaceInFolder(b.Get(), bad, "x"));
        EXPECT_EQ(errno, EINVAL);
    }
    // The empty name is the base itself, readable.
    CFd again = OpenFolderBelow(m_base.Get(), "");
    ASSERT_TRUE(again.Valid());
    EXPECT_EQ(Listing(again.Get()), "a");
    EXPECT_EQ(Listing(OpenFolderPath(m_dir / "base/a").Get()), "b");

    // Made when missing, opened when there, never a link's folder.
    CFd made = MakeFolderIn(b.Get(), "made", 0700);
    ASSERT_TRUE(made.Valid());
    ASSERT_TRUE(ReplaceInFolder(made.Get(), "x", "x"));
    EXPECT_TRUE(Exists(m_dir / "base/a/b/made/x"));
    EXPECT_TRUE(MakeFolderIn(b.Get(), "made", 0700).Valid());
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (m_dir / "base/a/b/out").c_str()), 0);
    EXPECT_FALSE(MakeFolderIn(b.Get(), "out", 0700).Valid());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(MakeFolderIn(b.Get(), "..", 0700).Valid());
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(BelowBaseTest, RefusesLinksPlantedPartwayDownAndBadNames)
{
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (m_dir / "base/a/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../../outside", (m_dir / "base/a/up").c_str()), 0);
    ASSERT_EQ(::symlink("b", (m_dir / "base/a/rel").c_str()), 0);
    const BelowOptions follow{false, true};
    struct Case {
        const char* relative;
        int plain, following; // errors without and with followTrustedLinks
    } cases[] = {
        {"a/abs/b", ELOOP, ELOOP}, // an absolute link leaves the base
        {"a/abs", ELOOP, ELOOP},
        {"a/up/b", ELOOP, ELOOP},  // so does one climbing above it
        {"a/rel", ELOOP, 0},       // one staying below it is followed when asked
        {"a/rel/f", ELOOP, ENOTDIR},
        {"a/b/f", ENOTDIR, ENOTDIR},
        {"a/none", ENOENT, ENOENT},
        {"../outside", EINVAL, EINVAL},
        {"a/../a", EINVAL, EINVAL},
        {"/a", EINVAL, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(OpenError(c.relative), c.plain);
        EXPECT_EQ(OpenError(c.relative, follow), c.following);
    }
    // In a folder others may write, no link is followed.
    ASSERT_EQ(::chmod((m_dir / "base/a").c_str(), 0777), 0);
    EXPECT_EQ(OpenError("a/rel", follow), ELOOP);
    ASSERT_EQ(::chmod((m_dir / "base/a").c_str(), 0755), 0);
    ASSERT_EQ(::chown((m_dir / "base/a").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(OpenError("a/rel", follow), ELOOP);
}

TEST_F(BelowBaseTest, FollowsOnlyLinksThatOnlyRootCouldHavePlaced)
{
    // From "/": an absolute link in a folder only root may change is followed
    // (as /var/run -> /run); in a sticky folder only a link of root's own.
    ASSERT_EQ(::mkdir((m_dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((m_dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (m_dir / "base/a/abs").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (m_dir / "sticky/roots").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (m_dir / "sticky/users").c_str()), 0);
    ASSERT_EQ(::lchown((m_dir / "sticky/users").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::symlink("../outside/b", (m_dir / "sticky/climbs").c_str()), 0);
    const BelowOptions follow{false, true};
    EXPECT_EQ(Listing(OpenFolderPath(m_dir / "base/a/abs/b", follow).Get()), "f");
    EXPECT_EQ(Listing(OpenFolderPath(m_dir / "sticky/roots", follow).Get()), "b,f");
    EXPECT_EQ(Listing(OpenFolderPath(m_dir / "sticky/climbs", follow).Get()), "f");
    EXPECT_EQ(Listing(OpenFolderPath(m_dir / "base/a/../a/b", follow).Get()), "f");
    for (const std::string& path : {m_dir / "sticky/users", m_dir / "sticky/users/b", m_dir / "base/a/abs"}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_FALSE(OpenFolderPath(path, path.find("users") != std::string::npos ? follow : BelowOptions()).Valid());
        EXPECT_EQ(errno, ELOOP);
    }
    // A loop of links ends.
    ASSERT_EQ(::symlink("loop2", (m_dir / "base/a/loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (m_dir / "base/a/loop2").c_str()), 0);
    EXPECT_EQ(OpenError("a/loop1", follow), ELOOP);
    EXPECT_EQ(OpenError("a/loop1"), ELOOP);
    errno = 0;
    EXPECT_FALSE(OpenFolderPath("relative/path").Valid());
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(BelowBaseTest, OpensAFileByPathFollowingOnlyTrustedLinks)
{
    ASSERT_EQ(::symlink("f", (m_dir / "base/a/b/lib").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside/f").c_str(), (m_dir / "base/a/b/abs").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (m_dir / "base/a/planted").c_str()), 0);
    const BelowOptions follow{false, true};
    auto read = [](CFd fd) {
        char buf[32] = {};
        return fd.Valid() && ::read(fd.Get(), buf, sizeof buf - 1) > 0 ? std::string(buf) : std::string("failed");
    };
    CFd folder;
    EXPECT_EQ(read(OpenFilePath(m_dir / "base/a/b/f", O_RDONLY, 0, BelowOptions(), &folder)), "inside");
    EXPECT_EQ(Listing(folder.Get()), "abs@,f,lib@");
    // The last link is followed only when asked and placed by root alone.
    EXPECT_EQ(read(OpenFilePath(m_dir / "base/a/b/lib", O_RDONLY, 0, follow, &folder)), "inside");
    EXPECT_EQ(read(OpenFilePath(m_dir / "base/a/b/abs", O_RDONLY, 0, follow, &folder)), "precious");
    EXPECT_EQ(Listing(folder.Get()), "b,f");
    errno = 0;
    EXPECT_FALSE(OpenFilePath(m_dir / "base/a/b/lib", O_RDONLY).Valid());
    EXPECT_EQ(errno, ELOOP);
    ASSERT_EQ(::chmod((m_dir / "base/a").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((m_dir / "base/a/b").c_str(), 0777), 0);
    for (const char* path : {"base/a/b/lib", "base/a/planted/f"}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_FALSE(OpenFilePath(m_dir / path, O_RDONLY, 0, follow).Valid());
        EXPECT_EQ(errno, ELOOP);
    }
    // A write does not leave through a planted link either.
    EXPECT_FALSE(OpenFilePath(m_dir / "base/a/planted/new", O_WRONLY | O_CREAT, 0600, follow).Valid());
    EXPECT_FALSE(Exists(m_dir / "outside/new"));
    // Folders made on the way stop at the planted link too.
    EXPECT_FALSE(MakeFolderPath(m_dir / "base/a/planted/new/deeper", 0700, follow).Valid());
    EXPECT_FALSE(Exists(m_dir / "outside/new"));
    CFd made = MakeFolderPath(m_dir / "base/a/b/new/deeper", 0700, follow);
    ASSERT_TRUE(made.Valid());
    EXPECT_TRUE(ReplaceInFolder(made.Get(), "g", "x"));
    EXPECT_EQ(ReadFileBytes(m_dir / "base/a/b/new/deeper/g"), "x");
    for (const char* bad : {"", "relative/f", "/", "/a/.."}) {
        SCOPED_TRACE(bad);
        errno = 0;
        EXPECT_FALSE(OpenFilePath(bad, O_RDONLY).Valid());
        EXPECT_EQ(errno, EINVAL);
    }
}

// One pass over many files reads what OpenFilePath would, path by path,
// walking a folder again only when the path leaves it; a folder swapped for
// a link after its walk is not followed by the files read after.
TEST_F(BelowBaseTest, FolderWalksOpenWhatOpenFilePathOpens)
{
    WriteFileBytes(m_dir / "base/a/b/g", "inside g");
    WriteFileBytes(m_dir / "base/a/h", "inside h");
    ASSERT_EQ(::symlink("f", (m_dir / "base/a/b/lib").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside/f").c_str(), (m_dir / "base/a/b/abs").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (m_dir / "base/a/planted").c_str()), 0);
    ASSERT_EQ(::chmod((m_dir / "base/a").c_str(), 0777), 0); // the planted link is no trusted one
    const BelowOptions follow{false, true};
    const auto read = [](CFd fd) {
        char buf[32] = {};
        return fd.Valid() && ::read(fd.Get(), buf, sizeof buf - 1) >= 0 ? std::string(buf)
                                                                        : "error " + std::to_string(errno);
    };
    const struct {
        const char* path;
        BelowOptions options;
    } cases[] = {
        {"base/a/b/f", follow},   {"base/a/b/g", follow},
        {"base/a/b/lib", follow}, {"base/a/b/lib", BelowOptions()},
        {"base/a/b/abs", follow}, {"base/a/b/missing", follow},
        {"base/a/h", follow},     {"base/a/planted/f", follow},
        {"base/a/b/f", follow},   {"base/nothere/f", follow},
        {"base/a/b/g", follow},
    };
    CFolderWalks walks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        const std::string expected = read(OpenFilePath(m_dir / c.path, O_RDONLY, 0, c.options));
        errno = 0;
        EXPECT_EQ(read(walks.OpenFilePath(m_dir / c.path, O_RDONLY, 0, c.options)), expected);
        std::string name;
        CFd parent = walks.OpenParentPath(m_dir / c.path, name, c.options);
        CFd direct = OpenParentPath(m_dir / c.path, name, c.options);
        EXPECT_EQ(parent.Valid() ? Listing(parent.Get()) : "none", direct.Valid() ? Listing(direct.Get()) : "none");
    }
    // The folder kept is the one walked: "b" swapped for a link outside
    // after its walk leads no later file of it there.
    EXPECT_EQ(read(walks.OpenFilePath(m_dir / "base/a/b/f", O_RDONLY, 0, follow)), "inside");
    ASSERT_EQ(::rename((m_dir / "base/a/b").c_str(), (m_dir / "base/a/old").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside/b").c_str(), (m_dir / "base/a/b").c_str()), 0);
    EXPECT_EQ(read(walks.OpenFilePath(m_dir / "base/a/b/f", O_RDONLY, 0, follow)), "inside");
    EXPECT_EQ(read(OpenFilePath(m_dir / "base/a/b/f", O_RDONLY, 0, follow)), "error " + std::to_string(ELOOP));
}

TEST_F(BelowBaseTest, TrustedOnlyRefusesFoldersOthersMayChange)
{
    const BelowOptions trusted{true, false};
    EXPECT_EQ(OpenError("a/b", trusted), 0);
    ASSERT_EQ(::chown((m_dir / "base/a").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(OpenError("a/b", trusted), EACCES);
    EXPECT_EQ(OpenError("a/b"), 0);
    ASSERT_EQ(::chown((m_dir / "base/a").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((m_dir / "base/a").c_str(), 0775), 0);
    EXPECT_EQ(OpenError("a/b", trusted), EACCES);
    // Sticky passes on the way, not as the folder worked in.
    ASSERT_EQ(::chmod((m_dir / "base/a").c_str(), 01777), 0);
    EXPECT_EQ(OpenError("a/b", trusted), 0);
    EXPECT_EQ(OpenError("a", trusted), EACCES);
}

TEST_F(BelowBaseTest, AFolderSwappedForALinkAfterOpeningIsNotLeft)
{
    CFd b = OpenFolderBelow(m_base.Get(), "a/b");
    ASSERT_TRUE(b.Valid());
    ASSERT_EQ(::rename((m_dir / "base/a").c_str(), (m_dir / "base/moved").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (m_dir / "base/a").c_str()), 0);
    EXPECT_EQ(Listing(b.Get()), "f");
    EXPECT_TRUE(DeleteInFolder(b.Get(), "f"));
    EXPECT_TRUE(ReplaceInFolder(b.Get(), "g", "x"));
    EXPECT_EQ(ReadFileBytes(m_dir / "outside/b/f"), "precious");
    EXPECT_FALSE(Exists(m_dir / "outside/b/g"));
    EXPECT_FALSE(Exists(m_dir / "base/moved/b/f"));
    EXPECT_TRUE(Exists(m_dir / "base/moved/b/g"));
    // Opened afresh, the link is refused.
    EXPECT_EQ(OpenError("a/b"), ELOOP);
}

} // namespace

TEST_F(BelowBaseTest, OpensAFileBelowTheBaseFollowingOnlyLinksThatStayBelowIt)
{
    ASSERT_EQ(::symlink("f", (m_dir / "base/a/b/same").c_str()), 0);
    ASSERT_EQ(::symlink("../../a/b/f", (m_dir / "base/a/b/round").c_str()), 0);
    ASSERT_EQ(::symlink("../../../outside/f", (m_dir / "base/a/b/up").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside/f").c_str(), (m_dir / "base/a/b/abs").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (m_dir / "base/planted").c_str()), 0);
    auto read = [&](const std::string& relative, const BelowOptions& options) {
        errno = 0;
        CFd fd = OpenFileBelow(m_base.Get(), relative, O_RDONLY, 0, options);
        char buf[32] = {};
        if (!fd.Valid())
            return "errno " + std::to_string(errno);
        return ::read(fd.Get(), buf, sizeof buf - 1) > 0 ? std::string(buf) : std::string("unread");
    };
    const std::string loop = "errno " + std::to_string(ELOOP);
    const std::string inval = "errno " + std::to_string(EINVAL);
    const struct {
        const char* relative;
        std::string plain, trusted;
    } cases[] = {
        {"a/b/f", "inside", "inside"},
        {"a/b/same", loop, "inside"},
        {"a/b/round", loop, "inside"},
        {"a/b/up", loop, loop},
        {"a/b/abs", loop, loop},
        {"planted/f", loop, loop},
        {"a/b/missing", "errno " + std::to_string(ENOENT), "errno " + std::to_string(ENOENT)},
        {"../outside/f", inval, inval},
        {"/a/b/f", inval, inval},
        {"", inval, inval},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.relative, BelowOptions()), c.plain) << c.relative;
        EXPECT_EQ(read(c.relative, kTrustedLinks), c.trusted) << c.relative;
    }
    // A link in a folder others may change is not followed.
    ASSERT_EQ(::chmod((m_dir / "base/a/b").c_str(), 0777), 0);
    EXPECT_EQ(read("a/b/same", kTrustedLinks), loop);
    // Nor does a write leave through a planted folder.
    EXPECT_FALSE(OpenFileBelow(m_base.Get(), "planted/new", O_WRONLY | O_CREAT, 0600, kTrustedLinks).Valid());
    EXPECT_FALSE(Exists(m_dir / "outside/new"));
}

TEST_F(BelowBaseTest, OpensForReadingOnlyRegularFilesNeverBlocking)
{
    CSpecialFiles special(m_dir.Path());
    for (const CSpecialFiles::SRow& row : special.Rows()) {
        SCOPED_TRACE(row.what);
        int byPath = 0, inFolder = 0, noFollow = 0;
        struct stat seen {};
        ASSERT_TRUE(special.Returns([&] {
            errno = 0;
            if (!OpenRegularFile(row.path, O_RDONLY, ReadableKinds::FileOrFolder, &seen).Valid())
                byPath = errno;
            errno = 0;
            if (!OpenRegularAt(m_base.Get(), "../" + row.name, O_RDWR).Valid())
                inFolder = errno;
            errno = 0;
            if (!OpenRegularAt(m_base.Get(), "../" + row.name, O_RDONLY | O_NOFOLLOW).Valid())
                noFollow = errno;
        })) << "an open blocked";
        EXPECT_EQ(byPath, EACCES);
        EXPECT_EQ(inFolder, EACCES);
        EXPECT_EQ(noFollow, row.name == "tofifo" ? ELOOP : EACCES);
        EXPECT_FALSE(S_ISREG(seen.st_mode) || S_ISDIR(seen.st_mode) || S_ISLNK(seen.st_mode));
    }
    // A regular file reads, through a link too unless O_NOFOLLOW.
    ASSERT_EQ(::symlink("b/f", (m_dir / "base/a/tof").c_str()), 0);
    for (const char* name : {"a/b/f", "a/tof"}) {
        SCOPED_TRACE(name);
        CFd fd = OpenRegularAt(m_base.Get(), name, O_RDONLY);
        char buf[16] = {};
        ASSERT_TRUE(fd.Valid());
        EXPECT_EQ(::read(fd.Get(), buf, sizeof buf - 1), 6);
        EXPECT_STREQ(buf, "inside");
    }
    errno = 0;
    EXPECT_FALSE(OpenRegularAt(m_base.Get(), "a/tof", O_RDONLY | O_NOFOLLOW).Valid());
    EXPECT_EQ(errno, ELOOP);
    // A folder only where the caller takes one.
    errno = 0;
    EXPECT_FALSE(OpenRegularAt(m_base.Get(), "a", O_RDONLY).Valid());
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(OpenRegularAt(m_base.Get(), "a", O_RDONLY, ReadableKinds::FileOrFolder).Valid());
    errno = 0;
    EXPECT_FALSE(OpenRegularFile(m_dir / "base/missing", O_RDONLY).Valid());
    EXPECT_EQ(errno, ENOENT);
}
