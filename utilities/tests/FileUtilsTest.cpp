/*
 * Tests the file helpers that look up, create, count, measure and delete paths, on trees built in
 * a temporary folder. A second folder, m_outside, holds what symbolic links point at; its files
 * must survive when a helper meets a link on its way. Ages are made by setting file times back, so
 * no test has to wait. Several helpers also answer success for a missing folder, so the tests look
 * at what is left on disk as well as at the return value.
 */
#include "utilities/FileUtils.h"

#include "utilities/QvnException.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FileUtilsTest : public ::testing::Test {
protected:
    std::string P(const std::string& rel) const { return m_dir / rel; }
    std::wstring W(const std::string& rel) const
    {
        const std::string p = P(rel);
        return std::wstring(p.begin(), p.end());
    }
    // A file of `size` bytes last written `ageSeconds` ago.
    void Make(const std::string& rel, std::time_t ageSeconds = 0, std::size_t size = 1)
    {
        fs::create_directories(fs::path(P(rel)).parent_path());
        QvTest::WriteFileBytes(P(rel), std::string(size, 'x'));
        // The age is set after the write, which would otherwise bring the time back to now.
        Age(rel, ageSeconds);
    }
    void Age(const std::string& rel, std::time_t ageSeconds) { AgePath(P(rel), ageSeconds); }
    static void AgePath(const std::string& path, std::time_t ageSeconds)
    {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - ageSeconds;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        // For a link this changes the time of the link itself; without the flag, the file it
        // points at would be aged instead.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    bool Exists(const std::string& rel) const
    {
        std::error_code ec;
        // Does not follow links, so a link whose target is gone still counts as existing.
        return fs::symlink_status(P(rel), ec).type() != fs::file_type::not_found;
    }

    QvTest::CTempDir m_dir;
    QvTest::CTempDir m_outside; // what symbolic links point at
};

const std::time_t kDay = 86400;

TEST_F(FileUtilsTest, FileExistsCutsSlashesAndMatchesWildcards)
{
    Make("d/a.txt");
    EXPECT_EQ(FileExists(W("d")), 1);
    EXPECT_EQ(FileExists(W("d//")), 1);
    EXPECT_EQ(FileExists(W("d/a.txt")), 1);
    EXPECT_EQ(FileExists(W("d/b.txt")), 0);
    EXPECT_EQ(FileExists(W("d/*.txt")), 1);
    EXPECT_EQ(FileExists(W("d/?.txt")), 1);
    EXPECT_EQ(FileExists(W("d/*.log")), 0);
    EXPECT_EQ(FileExists(L""), 0);
}

TEST_F(FileUtilsTest, ConfirmPathCreatesEveryFolder)
{
    ConfirmPath(W("a/b/c/"));
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));
    // The last part is made a folder as well, even when it looks like a file name.
    ConfirmPath(W("a/file.txt"));
    EXPECT_TRUE(fs::is_directory(P("a/file.txt")));
    ConfirmPath(W("a/b/c")); // already there
    // A relative path is passed over quietly: no exception, and no folder in the current
    // directory.
    ConfirmPath(L"relative-name");
    EXPECT_FALSE(fs::exists("relative-name"));

    Make("plain");
    try {
        // A plain file stands where a folder is needed, so nothing can be created below it and the
        // caller gets an exception.
        ConfirmPath(W("plain/sub"));
        FAIL() << "no exception";
    } catch (const CQvnException& e) {
        EXPECT_EQ(e.GetMessageW(), L"Directory not found, could not create dir");
        EXPECT_EQ(e.GetErrorCode(), 2);
    }

    // A link planted in a folder others may write is not followed.
    fs::create_directories(P("open"));
    fs::create_directories(P("outside"));
    // Set separately because the umask usually takes write permission for others away when a
    // folder is created.
    ASSERT_EQ(::chmod(P("open").c_str(), 0777), 0);
    fs::create_directory_symlink(P("outside"), P("open/link"));
    EXPECT_THROW(ConfirmPath(W("open/link/new")), CQvnException);
    EXPECT_FALSE(fs::exists(P("outside/new")));
}

TEST_F(FileUtilsTest, ConfirmPathRacingThreadsAllSucceed)
{
    // A new target in each round, so that the 8 threads compete for all four levels. A thread that
    // finds a folder just made by another must take that as success.
    for (int round = 0; round < 20; ++round) {
        const std::wstring target = W("race" + std::to_string(round) + "/x/y/z");
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // An exception that left the thread function would end the whole program, so it is
                // counted here instead.
                try {
                    ConfirmPath(target);
                } catch (const CQvnException&) {
                    ++failures;
                }
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(failures.load(), 0);
    }
}

TEST_F(FileUtilsTest, FileTimestampIsUtc)
{
    Make("f");
    struct timespec times[2] = {{1236248130, 0}, {1236248130, 0}}; // 2009-03-05 10:15:30 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, P("f").c_str(), times, 0), 0);
    QVN::_QvnTM tm{};
    ASSERT_TRUE(GetFileTimestamp(W("f"), tm));
    EXPECT_EQ(tm.year, 2009);
    EXPECT_EQ(tm.month, 3);
    EXPECT_EQ(tm.day, 5);
    EXPECT_EQ(tm.hour, 10);
    EXPECT_EQ(tm.minute, 15);
    EXPECT_EQ(tm.second, 30);
    // Weekdays count from Sunday as 0, so this Thursday is 4.
    EXPECT_EQ(tm.weekday, 4);
    // The year is the sixth member, so it starts as 6 and must still be 6 after the failed call.
    QVN::_QvnTM untouched{1, 2, 3, 4, 5, 6, 0};
    EXPECT_FALSE(GetFileTimestamp(W("missing"), untouched));
    EXPECT_EQ(untouched.year, 6);
}

TEST_F(FileUtilsTest, CountsFilesAndFolders)
{
    Make("d/a");
    Make("d/b");
    Make("d/.hidden");
    Make("d/sub/deep");
    fs::create_symlink(m_outside.Path(), P("d/link"));
    EXPECT_EQ(GetFileCountW(W("d").c_str()), 4u); // a, b, .hidden and the link itself
    // One more than the files, for sub. The file inside sub is not counted, as both functions look
    // at a single level.
    EXPECT_EQ(GetFileAndDirCount(W("d").c_str()), 5u);
    EXPECT_EQ(GetFileCountA(P("d").c_str()), 4u);
    EXPECT_EQ(GetFileCountW(W("missing").c_str()), 0u);
    // These bytes are not valid UTF-8; the answer is 0, as for a missing folder or a null pointer.
    EXPECT_EQ(GetFileCountA("\xff\xfe"), 0u);
    EXPECT_EQ(GetFileCountW(nullptr), 0u);
}

TEST_F(FileUtilsTest, PruneKeepsTheNewestFiles)
{
    for (int i = 0; i < 7; ++i)
        Make("p/f" + std::to_string(i), (10 - i) * 60); // f0 oldest
    // Far older than the others but one level down, so it is neither counted against the limit nor
    // removed.
    Make("p/sub/inner", 100 * kDay);
    // Seven files with a limit of seven: nothing may go. The limit of 5 below then takes the two
    // oldest, f0 at 600 seconds and f1 at 540.
    EXPECT_EQ(PruneDirectoryByCountW(W("p").c_str(), 7), 1);
    EXPECT_EQ(GetFileCountW(W("p").c_str()), 7u);
    EXPECT_EQ(PruneDirectoryByCountA(P("p").c_str(), 5), 1);
    EXPECT_FALSE(Exists("p/f0"));
    EXPECT_FALSE(Exists("p/f1"));
    for (int i = 2; i < 7; ++i)
        EXPECT_TRUE(Exists("p/f" + std::to_string(i)));
    EXPECT_TRUE(Exists("p/sub/inner"));
    EXPECT_EQ(PruneDirectoryByCountW(W("missing").c_str(), 0), 1);
}

TEST_F(FileUtilsTest, SizeCountsFilesBelowWithoutFollowingLinks)
{
    Make("s/a", 0, 100);
    Make("s/x/b", 0, 20);
    Make("s/x/y/c", 0, 3);
    QvTest::WriteFileBytes(m_outside / "big", std::string(5000, 'z'));
    fs::create_symlink(m_outside / "big", P("s/x/linkfile"));
    fs::create_symlink(m_outside.Path(), P("s/x/linkdir"));
    fs::create_symlink(P("s"), P("s/x/loop"));
    // 100 + 20 + 3. The links add nothing, neither their targets nor their own size, and the one
    // back to s must not send the walk round in circles.
    EXPECT_EQ(GetFileOrDirectorySizeW(W("s").c_str()), 123.0);
    EXPECT_EQ(GetFileOrDirectorySizeA(P("s/a").c_str()), 100.0);
    EXPECT_EQ(GetFileOrDirectorySizeW(W("missing").c_str()), 0.0);

    // Beyond 32 bits, as a sparse file.
    const int fd = open(P("huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift because 5 << 30 does not fit in an int.
    const off_t fiveGiB = off_t(5) << 30;
    ASSERT_EQ(ftruncate(fd, fiveGiB), 0);
    close(fd);
    EXPECT_EQ(GetFileOrDirectorySizeW(W("huge").c_str()), static_cast<double>(fiveGiB));
}

TEST_F(FileUtilsTest, CleanupRemovesOldFilesAndEmptyFolders)
{
    Make("dl/old", 2 * kDay);
    Make("dl/young", 60);
    Make("dl/sub/old", 3 * kDay);
    // .keep survives despite its age, and so does the folder that holds it, while the old file
    // beside it goes.
    Make("dl/kept/.keep", 5 * kDay);
    Make("dl/kept/old", 5 * kDay);
    // Old files outside the tree, reached through links, stay.
    QvTest::WriteFileBytes(m_outside / "victim", "v");
    AgePath(m_outside / "victim", 9 * kDay);
    fs::create_symlink(m_outside.Path(), P("dl/linkdir"));
    Age("dl/linkdir", 9 * kDay);
    fs::create_symlink(m_outside / "victim", P("dl/linkfile"));
    // The link is a second old and its target nine days. The link's own age decides, so it stays.
    Age("dl/linkfile", 1);

    // The limit lies between the 60 seconds of young and the two days of the youngest old file.
    EXPECT_TRUE(CleanupOldFiles(W("dl/"), 1440));
    EXPECT_FALSE(Exists("dl/old"));
    EXPECT_TRUE(Exists("dl/young"));
    // The folder goes too, once its last file has been removed.
    EXPECT_FALSE(Exists("dl/sub"));
    EXPECT_TRUE(Exists("dl/kept/.keep"));
    EXPECT_FALSE(Exists("dl/kept/old"));
    EXPECT_FALSE(Exists("dl/linkdir")); // the old link itself goes
    EXPECT_TRUE(Exists("dl/linkfile"));
    EXPECT_TRUE(fs::exists(m_outside / "victim"));

    // Clears what held the tree in place, so that the next calls can empty it completely.
    fs::remove(P("dl/young"));
    fs::remove(P("dl/linkfile"));
    fs::remove(P("dl/kept/.keep"));
    // Asked to, the emptied folder itself stays; its empty sub-folders go.
    Make("dl/sub2/old", 3 * kDay);
    EXPECT_TRUE(CleanupOldFiles(W("dl/"), 1440, true));
    EXPECT_TRUE(fs::is_directory(P("dl")));
    EXPECT_FALSE(Exists("dl/sub2"));
    EXPECT_TRUE(CleanupOldFiles(W("dl/"), 1440));
    EXPECT_FALSE(Exists("dl"));
    EXPECT_TRUE(CleanupOldFiles(W("dl/"), 1440)); // nothing to list

    // A link in place of the folder itself is not followed either.
    fs::create_symlink(m_outside.Path(), P("dl"));
    // A trailing slash normally makes the system resolve a link, so the name has to be checked
    // without it.
    EXPECT_TRUE(CleanupOldFiles(W("dl/"), 1440));
    EXPECT_TRUE(fs::exists(m_outside / "victim"));
    EXPECT_TRUE(fs::is_symlink(P("dl")));
}

TEST_F(FileUtilsTest, DeleteDirectoryWithAndWithoutRecursion)
{
    Make("x/a");
    Make("x/sub/b");
    // Success although the folder remains: without recursion, the files directly in it go and
    // sub-folders are left alone.
    EXPECT_EQ(DeleteDirectory(W("x/").c_str(), false), 0);
    EXPECT_FALSE(Exists("x/a"));
    EXPECT_TRUE(Exists("x/sub/b"));

    QvTest::WriteFileBytes(m_outside / "precious", "p");
    fs::create_directories(m_outside / "dir");
    QvTest::WriteFileBytes(m_outside / "dir/precious", "p");
    fs::create_symlink(m_outside / "precious", P("x/sub/linkfile"));
    fs::create_symlink(m_outside / "dir", P("x/sub/linkdir"));
    Make("x/sub/deeper/c");
    // Removing a file needs write permission on its folder, not on the file, so a read-only file
    // must not stop the delete.
    fs::permissions(P("x/sub/deeper/c"), fs::perms::owner_read);
    EXPECT_EQ(DeleteDirectory(W("x/").c_str(), true), 0);
    EXPECT_FALSE(Exists("x"));
    EXPECT_TRUE(fs::exists(m_outside / "precious"));
    EXPECT_TRUE(fs::exists(m_outside / "dir/precious"));

    Make("y/.dot");
    Make("y/z");
    // The dot file is left in place, so the folder cannot go and the result is 1, yet its other
    // file has been deleted.
    EXPECT_EQ(DeleteDirectory(W("y/").c_str(), true), 1);
    EXPECT_TRUE(Exists("y/.dot"));
    EXPECT_FALSE(Exists("y/z"));
    EXPECT_EQ(DeleteDirectory(W("missing/").c_str(), true), 0);
}

// A link planted on the way, in a folder others may write, leads neither a
// recursive delete nor a clean-up out.
TEST_F(FileUtilsTest, ALinkPlantedPartwayDownIsNotFollowed)
{
    fs::create_directories(m_outside / "x/sub");
    QvTest::WriteFileBytes(m_outside / "x/precious", "p");
    QvTest::WriteFileBytes(m_outside / "x/sub/precious", "p");
    // Old enough for the clean-up below to remove it if the planted link were followed.
    AgePath(m_outside / "x/precious", 3 * 86400);
    fs::create_directories(P("shared"));
    fs::permissions(P("shared"), fs::perms::all);
    fs::create_symlink(m_outside.Path(), P("shared/planted"));

    // The link is in the middle of the path, in a folder that everybody may write, so the delete
    // is refused with 1.
    EXPECT_EQ(DeleteDirectory(W("shared/planted/x").c_str(), true), 1);
    // A link of root's in root's folder, as the folder named, is followed.
    fs::create_directories(m_outside / "rooted");
    QvTest::WriteFileBytes(m_outside / "rooted/old", "o");
    fs::create_directory_symlink(m_outside / "rooted", P("rootlink"));
    DeleteDirectory(W("rootlink").c_str(), true);
    EXPECT_FALSE(fs::exists(m_outside / "rooted/old"));
    EXPECT_TRUE(CleanupOldFiles(W("shared/planted/x"), 1440));
    // A limit of 0 would remove every file reached. The result is 1, as for a missing folder, so
    // it is the surviving files below that prove the link was not followed.
    EXPECT_EQ(PruneDirectoryByCountW(W("shared/planted/x").c_str(), 0), 1);
    EXPECT_TRUE(fs::exists(m_outside / "x/precious"));
    EXPECT_TRUE(fs::exists(m_outside / "x/sub/precious"));
}

} // namespace
