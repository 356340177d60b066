/*
 * Exercises atomic file replacement, complete writes to a descriptor, nested folder creation and
 * dated aside names on real files in a temporary folder. Replacement tests pair the result of a
 * call with a listing of the folder, so a temporary left behind shows up as an extra name. The
 * umask and the file size limit belong to the whole process, so a test that changes one puts it
 * back soon after the call that needed it.
 */
#include "platform/fs/FileIo.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace QvTest;

namespace {

// A folder that cannot be opened gives an empty list, which then fails the caller's comparison.
// The names are sorted because readdir promises no order.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        // Copied at once, as the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Writes past RLIMIT_FSIZE fail with EFBIG (the signal ignored) until the
// end of the scope.
class CFileSizeLimit {
public:
    explicit CFileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // The default action of SIGXFSZ ends the process. It is ignored before the limit drops, so
        // that an oversized write returns an error instead.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        // Only the soft limit drops: without privileges a lowered hard limit could not be raised
        // again by the destructor.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~CFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        // The handler returns last, once the limit that could raise the signal is gone.
        std::signal(SIGXFSZ, m_oldHandler);
    }
private:
    rlimit m_old {};
    void (*m_oldHandler)(int) = nullptr;
};

} // namespace

TEST(FileIoTest, FailedReplacementKeepsOldFileAndLeavesNoTemporary)
{
    CTempDir dir;
    const std::string target = dir / "settings.xml";
    WriteFileBytes(target, "old");
    // 65536 bytes against a limit of 1024: a first write may be cut short at the limit and a later
    // one fail, so the temporary can already hold data when the error comes.
    const std::string big(64 * 1024, 'x');

    {
        CFileSizeLimit limit(1024);
        errno = 0;
        EXPECT_FALSE(Platform::WriteFileAtomically(target, big));
        // The error of the write has to survive the removal of the temporary, which makes system
        // calls of its own.
        EXPECT_EQ(EFBIG, errno);
    }
    EXPECT_EQ("old", ReadFileBytes(target));
    EXPECT_EQ(std::vector<std::string>{"settings.xml"}, Names(dir.Path()));

    // The rename itself fails: a folder stands at the target.
    const std::string folderTarget = dir / "taken";
    ASSERT_EQ(0, ::mkdir(folderTarget.c_str(), 0755));
    Platform::ReplaceOptions fixed;
    fixed.tempSuffix = ".new";
    // Run with the default suffix and with a fixed one, since the clean-up has to work for both
    // kinds of temporary name.
    for (const Platform::ReplaceOptions& options : {Platform::ReplaceOptions(), fixed}) {
        errno = 0;
        EXPECT_FALSE(Platform::WriteFileAtomically(folderTarget, "new", options)) << options.tempSuffix;
        EXPECT_EQ(EISDIR, errno) << options.tempSuffix;
        EXPECT_EQ((std::vector<std::string>{"settings.xml", "taken"}), Names(dir.Path())) << options.tempSuffix;
    }
}

TEST(FileIoTest, ReplacesWithExactModeWhateverTheUmask)
{
    CTempDir dir;
    const std::string target = dir / "key";
    WriteFileBytes(target, "old");
    ASSERT_EQ(0, ::chmod(target.c_str(), 0666));
    // Under this mask a file created with 0644 comes out as 0600 (0644 & ~077), so the requested
    // mode is reached only if it is set apart from creation.
    const mode_t oldMask = ::umask(077);
    Platform::ReplaceOptions options;
    options.mode = 0644;
    // The result is kept in a variable so that the umask is back before an ASSERT can leave the
    // test. The explicit length 3 carries the NUL byte into the data.
    const bool ok = Platform::WriteFileAtomically(target, std::string("n\0w", 3), options);
    ::umask(oldMask);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string("n\0w", 3), ReadFileBytes(target));
    struct stat st {};
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    // The three possible sources give different values: 0666 from the old file, 0600 from the
    // umask, 0644 from the options.
    EXPECT_EQ(0644u, st.st_mode & 07777) << "the old file's mode does not carry over unless asked";
    EXPECT_EQ(std::vector<std::string>{"key"}, Names(dir.Path()));
}

TEST(FileIoTest, FixedTemporaryNameNeverWritesThroughALeftover)
{
    CTempDir dir;
    const std::string outside = dir / "outside";
    WriteFileBytes(outside, "precious");
    const std::string target = dir / "store.reg";
    // A planted link, and a hard link to the same file, at the temporary name.
    for (const bool hard : {false, true}) {
        const std::string temp = target + ".tmp";
        // Either call fails if the name is taken, so the second round also relies on the first
        // having left no temporary.
        ASSERT_EQ(0, hard ? ::link(outside.c_str(), temp.c_str()) : ::symlink(outside.c_str(), temp.c_str()));
        Platform::ReplaceOptions options;
        options.tempSuffix = ".tmp";
        ASSERT_TRUE(Platform::WriteFileAtomically(target, "fresh", options)) << hard;
        // Opening the leftover and truncating it would change this file through either link.
        // Refusing to follow symbolic links would stop only the first kind.
        EXPECT_EQ("precious", ReadFileBytes(outside)) << hard;
        EXPECT_EQ("fresh", ReadFileBytes(target)) << hard;
        EXPECT_EQ((std::vector<std::string>{"outside", "store.reg"}), Names(dir.Path())) << hard;
    }
}

TEST(FileIoTest, KeepExistingLetsTheFirstFileStand)
{
    CTempDir dir;
    const std::string target = dir / "machine.key";
    Platform::ReplaceOptions options;
    options.mode = 0600;
    options.keepExisting = true;
    ASSERT_TRUE(Platform::WriteFileAtomically(target, "first", options));
    // A file already in place counts as success, so true does not tell the caller that its own
    // bytes were stored.
    ASSERT_TRUE(Platform::WriteFileAtomically(target, "second", options));
    EXPECT_EQ("first", ReadFileBytes(target));
    EXPECT_EQ(std::vector<std::string>{"machine.key"}, Names(dir.Path()));
}

TEST(FileIoTest, StreamingWritersOfOneTargetDoNotClash)
{
    CTempDir dir;
    const std::string target = dir / "cert.pem";
    Platform::ReplaceOptions options;
    options.tempSuffix = ".part.XXXXXX";
    Platform::CReplacementFile a, b, c;
    ASSERT_TRUE(a.Open(target, options));
    ASSERT_TRUE(b.Open(target, options));
    ASSERT_TRUE(c.Open(target, options));
    // One temporary for each open writer; the target itself does not exist before a commit.
    EXPECT_EQ(3u, Names(dir.Path()).size());
    ASSERT_TRUE(b.Write("from b"));
    ASSERT_TRUE(b.Commit());
    EXPECT_EQ(-1, b.Fd());
    a.Discard();
    EXPECT_FALSE(a.Commit()) << "nothing left to commit";
    ASSERT_TRUE(c.Write("from c"));
    // c goes out of scope uncommitted below.
    EXPECT_EQ("from b", ReadFileBytes(target));
    // Of the three temporaries, b's became the target and a's was discarded, which leaves cert.pem
    // and c's. As locals are destroyed in reverse order, c goes before the folder does.
    EXPECT_EQ(2u, Names(dir.Path()).size());
}

TEST(FileIoTest, OpenAtWorksBelowAFolderHandle)
{
    CTempDir dir;
    const int dirFd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    {
        // The inner scope ends the writer before the folder handle is closed.
        Platform::CReplacementFile file;
        ASSERT_TRUE(file.OpenAt(dirFd, "HKLM.reg"));
        ASSERT_TRUE(file.Write("tree"));
        ASSERT_TRUE(file.Commit());
    }
    ::close(dirFd);
    EXPECT_EQ("tree", ReadFileBytes(dir / "HKLM.reg"));
    EXPECT_EQ(std::vector<std::string>{"HKLM.reg"}, Names(dir.Path()));
}

TEST(FileIoTest, WriteAllFinishesShortWritesAndReportsFailure)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    const std::string bytes(1 << 20, 'q'); // far more than a pipe holds at once
    std::string received;
    // The reader has to run alongside the write: with nobody draining the pipe, WriteAll would
    // block for good once it is full.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            received.append(buf, static_cast<std::size_t>(n));
    });
    const bool ok = Platform::WriteAll(fds[1], bytes);
    ::close(fds[1]);
    // The join works only after the write end is closed, as that is what gives the reader its end
    // of file. After it, `received` can be read without a lock.
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes.size(), received.size());

    errno = 0;
    EXPECT_FALSE(Platform::WriteAll(-1, "x"));
    EXPECT_EQ(EBADF, errno);
}

TEST(FileIoTest, MakeDirsCreatesEachLevelAndRefusesAFileInTheWay)
{
    CTempDir dir;
    const std::string deep = dir / "a/b/c";
    const mode_t oldMask = ::umask(022);
    EXPECT_TRUE(Platform::MakeDirs(deep, 0700));
    EXPECT_TRUE(Platform::MakeDirs(deep + "/", 0700)) << "an existing folder is fine";
    ::umask(oldMask);
    struct stat st {};
    // The middle level is checked to show that the mode applies to each folder made, not just to
    // the last; 0777 under the umask 022 would have shown 0755.
    ASSERT_EQ(0, ::stat((dir / "a/b").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    WriteFileBytes(dir / "file", "x");
    errno = 0;
    // A plain mkdir reports EEXIST for a file at the path, yet callers get ENOTDIR here, the same
    // as for a file further up.
    EXPECT_FALSE(Platform::MakeDirs(dir / "file", 0755));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_FALSE(Platform::MakeDirs(dir / "file/below", 0755));
    EXPECT_EQ(ENOTDIR, errno);
}

TEST(FileIoTest, AsideNamesNeverReplaceAnEarlierCopy)
{
    CTempDir dir;
    const std::string file = dir / "log.xml";
    std::string first = Platform::AsideName(file);
    // A result of 0 means the name starts with this prefix. ".bad-" has 5 characters, hence the
    // offset file.size() + 5 for the stamp.
    ASSERT_EQ(0u, first.rfind(file + ".bad-", 0));
    // "YYYYMMDDTHHMMSSZ"
    const std::string stamp = first.substr(file.size() + 5);
    // 8 date digits, "T", 6 time digits and "Z" make 16, with the letters at 8 and 15.
    ASSERT_EQ(16u, stamp.size());
    EXPECT_EQ('T', stamp[8]);
    EXPECT_EQ('Z', stamp[15]);

    // Two copies moved aside within one second keep both; a dangling link
    // counts as taken too.
    WriteFileBytes(first, "one");
    std::string second = Platform::AsideName(file);
    // Comparing just 16 characters leaves out a "-2" ending. If the clock has moved on, the stamps
    // differ and no number is expected.
    if (second.substr(file.size() + 5, 16) == stamp) { // same second
        EXPECT_EQ(first + "-2", second);
        // A check that follows links would take this name for free.
        ASSERT_EQ(0, ::symlink("/nonexistent", second.c_str()));
        // The clock may pass the next second between the two calls.
        const std::string third = Platform::AsideName(file);
        if (third.substr(file.size() + 5, 16) == stamp) {
            EXPECT_EQ(first + "-3", third);
        }
        EXPECT_NE(second, third);
    }
    EXPECT_NE(first, second);
}
