// Folder scans, deletion and clean-up on real trees in the test's root;
// the cases that need another user, another root folder or another file
// system run in child processes (fresh runs of the test program).
#include "luawin/tests/LuaHarness.h"
#include "tests/support/RunSelf.h"
#include "tests/support/Accounts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace SysbindTest;

namespace {

const char* const kScanPrelude =
    "require 'sysbind' S = sysbind function E(...) local n = select('#', ...) local t = {...} "
    "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end";

using QvTest::kNobody;

void Touch(const std::string& path, const std::string& bytes = "x", time_t mtime = 0)
{
    QvTest::WriteFileBytes(path, bytes);
    if (mtime) {
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

bool ScanExists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Set in a child of RunInChild: the folder of its set-up ("setup"), the
// scanned folder ("dir") and its chunks ("chunks", one a line); it writes
// the answers there ("answers", one a line).
constexpr const char* kChildVar = "QVTEST_SCAN_CHILD";

// The child's set-up: "nobody", "chroot <folder>", "tmpfs <mount point>"
// (a tmpfs there, with a file "inside", in a mount namespace of its own) or
// "swap <folder> <target>" (as nobody: the folder moved to <folder>.old and
// a link to the target put in its place).
bool SetUpChild(const std::string& setup)
{
    const std::size_t blank = setup.find(' ');
    const std::string kind = setup.substr(0, blank);
    const std::string arg = blank == std::string::npos ? std::string() : setup.substr(blank + 1);
    if (kind == "nobody")
        return setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0;
    if (kind == "swap") {
        const std::size_t space = arg.find(' ');
        const std::string folder = arg.substr(0, space), target = arg.substr(space + 1);
        return setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0 &&
               rename(folder.c_str(), (folder + ".old").c_str()) == 0 && symlink(target.c_str(), folder.c_str()) == 0;
    }
    if (kind == "chroot")
        return chroot(arg.c_str()) == 0 && chdir("/") == 0;
    if (kind == "tmpfs") {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", arg.c_str(), "tmpfs", 0, "size=1m") != 0)
            return false;
        QvTest::WriteFileBytes(arg + "/inside", "i");
        return true;
    }
    return false;
}

TEST(ScanChild, RunsTheChunks)
{
    const char* folderVar = std::getenv(kChildVar);
    if (!folderVar)
        GTEST_SKIP() << "run by ScanTest";
    const std::string folder = folderVar;
    // Opened before the set-up: the child may no longer reach the folder.
    const int out = open((folder + "/answers").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    std::vector<std::string> chunks;
    std::istringstream lines(QvTest::ReadFileBytes(folder + "/chunks"));
    for (std::string line; std::getline(lines, line);)
        chunks.push_back(line);
    CLua lua;
    // The module is loaded before the set-up (a chroot hides its file).
    ASSERT_EQ(lua.Run(kScanPrelude), "");
    ASSERT_EQ(lua.Run("D = '" + QvTest::ReadFileBytes(folder + "/dir") + "'"), "");
    const bool ready = SetUpChild(QvTest::ReadFileBytes(folder + "/setup"));
    std::string answers;
    for (const std::string& chunk : chunks)
        answers += (ready ? lua.Run(chunk) : "skip") + "\n";
    const bool written = write(out, answers.data(), answers.size()) == static_cast<ssize_t>(answers.size());
    // No exit handlers after the set-up (as nobody a leak check could no
    // longer trace the process).
    _exit(written ? 0 : 8);
}

class ScanTest : public CSysbindTest {
protected:
    void SetUp() override
    {
        CSysbindTest::SetUp();
        dir = Root() + "/scan";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(lua.Run(kScanPrelude), "");
        ASSERT_EQ(lua.Run("D = '" + dir + "'"), "");
    }
    // Runs chunks in a child after its set-up (SetUpChild above): its answers,
    // one for each chunk, or "skip" when the set-up could not be done there.
    std::vector<std::string> RunInChild(const std::vector<std::string>& chunks, const std::string& setup)
    {
        static int s_count = 0;
        const std::string folder = Root() + "/child" + std::to_string(++s_count);
        if (mkdir(folder.c_str(), 0700) != 0)
            return {"no folder"};
        std::string text;
        for (const std::string& chunk : chunks)
            text += chunk + "\n";
        QvTest::WriteFileBytes(folder + "/chunks", text);
        QvTest::WriteFileBytes(folder + "/setup", setup);
        QvTest::WriteFileBytes(folder + "/dir", dir);
        const int status = QvTest::RunSelf("ScanChild.RunsTheChunks", std::string(kChildVar) + "=" + folder,
                                           folder + "/output.txt", {}, 120);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return {"child failed: " + QvTest::ReadFileBytes(folder + "/output.txt")};
        std::vector<std::string> answers;
        std::istringstream lines(QvTest::ReadFileBytes(folder + "/answers"));
        for (std::string line; std::getline(lines, line);)
            answers.push_back(line);
        return answers;
    }
    std::string RunInChild(const std::string& chunk, const std::string& setup)
    {
        const std::vector<std::string> answers = RunInChild(std::vector<std::string>{chunk}, setup);
        return answers.empty() ? "no answer" : answers[0];
    }
    std::string dir;
    CLua lua;
};

TEST_F(ScanTest, DeleteDirectoryRemovesTheTreeButNotWhatLinksReach)
{
    const std::string outside = Root() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    Touch(outside + "/precious");
    ASSERT_EQ(mkdir((dir + "/t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/t/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/t/sub/deeper").c_str(), 0755), 0);
    Touch(dir + "/t/readonly");
    ASSERT_EQ(chmod((dir + "/t/readonly").c_str(), 0444), 0);
    Touch(dir + "/t/sub/deeper/f");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/t/sub/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (dir + "/t/filelink").c_str()), 0);

    EXPECT_EQ(lua.Run("return S.DeleteDirectory(D .. '\\\\t\\\\')"), "true");
    EXPECT_FALSE(ScanExists(dir + "/t"));
    EXPECT_TRUE(ScanExists(outside + "/precious"));

    // A link given as the folder goes as a link.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/l").c_str()), 0);
    EXPECT_EQ(lua.Run("return S.DeleteDirectory(D .. '/l')"), "true");
    EXPECT_TRUE(ScanExists(outside + "/precious"));
    EXPECT_EQ(lua.Run("return E(S.DeleteDirectory(''))"), "false,3");
    EXPECT_EQ(lua.Run("return E(S.DeleteDirectory(D .. '/none'))"), "false,3");
    EXPECT_EQ(lua.Run("return E(S.DeleteDirectory('/proc'))"), "false,5");
}

TEST_F(ScanTest, DeleteDirectoryGoesThroughNoLinkAUserPlanted)
{
    // nobody owns "user"; root owns "outside" and what is in it.
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
    const std::string outside = Root() + "/outside";
    for (const std::string& d : {outside, outside + "/victim", dir + "/user", dir + "/user/mid", dir + "/user/tree",
                                 dir + "/user/tree/sub"})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    Touch(outside + "/victim/precious");
    for (const char* p : {"/user", "/user/mid", "/user/tree", "/user/tree/sub"})
        ASSERT_EQ(chown((dir + p).c_str(), kNobody, kNobody), 0);
    // The user swaps a folder on the way, and one inside the tree, for links
    // to root's folder.
    ASSERT_EQ(RunInChild(std::vector<std::string>{}, "swap " + dir + "/user/mid " + outside),
              std::vector<std::string>{});
    ASSERT_EQ(RunInChild(std::vector<std::string>{}, "swap " + dir + "/user/tree/sub " + outside),
              std::vector<std::string>{});

    EXPECT_EQ(lua.Run("return E(S.DeleteDirectory(D .. '/user/mid/victim'))"), "false,1921");
    EXPECT_TRUE(ScanExists(outside + "/victim/precious"));
    EXPECT_EQ(lua.Run("return S.DeleteDirectory(D .. '/user/tree')"), "true");
    EXPECT_FALSE(ScanExists(dir + "/user/tree"));
    EXPECT_TRUE(ScanExists(outside + "/victim/precious"));

    // A link only root could have placed is still followed on the way.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/roots").c_str()), 0);
    EXPECT_EQ(lua.Run("return S.DeleteDirectory(D .. '/roots/victim')"), "true");
    EXPECT_FALSE(ScanExists(outside + "/victim"));
}

TEST_F(ScanTest, DeleteDirectoryReportsWhatAnUnprivilegedUserCannotRemove)
{
    // nobody owns the trees; "locked" (0555) keeps its file, and "held"'s
    // parent (0555) keeps the emptied "held" itself.
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
    for (const char* d : {"/a", "/a/locked", "/p", "/p/held"}) {
        ASSERT_EQ(mkdir((dir + d).c_str(), 0755), 0);
    }
    Touch(dir + "/a/free");
    Touch(dir + "/a/locked/kept");
    Touch(dir + "/p/held/gone");
    for (const char* p : {"/a", "/a/locked", "/a/free", "/a/locked/kept", "/p", "/p/held", "/p/held/gone"})
        ASSERT_EQ(chown((dir + p).c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod((dir + "/a/locked").c_str(), 0555), 0);
    ASSERT_EQ(chmod((dir + "/p").c_str(), 0555), 0);
    EXPECT_EQ(RunInChild("return E(S.DeleteDirectory(D .. '/a'))", "nobody"), "false,5");
    EXPECT_TRUE(ScanExists(dir + "/a/locked/kept"));
    EXPECT_EQ(RunInChild("return E(S.DeleteDirectory(D .. '/p/held'))", "nobody"), "false,5");
    EXPECT_TRUE(ScanExists(dir + "/p/held"));
    EXPECT_FALSE(ScanExists(dir + "/p/held/gone"));
    chmod((dir + "/a/locked").c_str(), 0755);
    chmod((dir + "/p").c_str(), 0755);
}

TEST_F(ScanTest, DeleteDirectoryLeavesTheRootAndOtherFileSystems)
{
    // Inside a chroot of the test's own folder "/" is that folder: were
    // the refusal missing, only the test's files would go.
    Touch(dir + "/stays");
    const std::vector<std::string> roots = {"/", "//", "/.", "/scan/..", "\\\\"};
    std::vector<std::string> chunks;
    for (const std::string& root : roots)
        chunks.push_back("return E(S.DeleteDirectory('" + root + "'))");
    const std::vector<std::string> answers = RunInChild(chunks, "chroot " + Root());
    ASSERT_EQ(answers.size(), roots.size()) << (answers.empty() ? std::string() : answers[0]);
    for (std::size_t i = 0; i < roots.size(); ++i)
        EXPECT_EQ(answers[i], "false,5") << roots[i];
    EXPECT_TRUE(ScanExists(dir + "/stays"));

    // A tmpfs mounted in the tree (in a mount namespace of the child's own).
    const std::string mnt = dir + "/t/mnt";
    ASSERT_EQ(mkdir((dir + "/t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::string answer = RunInChild(
        "local a = {E(S.DeleteDirectory(D .. '/t/mnt'))} local b = {E(S.DeleteDirectory(D .. '/t'))} "
        "local f = io.open(D .. '/t/mnt/inside') return a[1], a[2], b[1], f ~= nil",
        "tmpfs " + mnt);
    if (answer == "skip")
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(answer, "false,5,false,true");
}

TEST_F(ScanTest, CleanupDeletesTheOldestUntilBothLimitsHold)
{
    // Sizes 10..50, oldest first.
    const auto five = [&] {
        for (int i = 1; i <= 5; ++i)
            Touch(dir + "/f" + std::to_string(i) + ".log", std::string(static_cast<std::size_t>(10 * i), 'x'),
                  1600000000 + (6 - i) * 100);
        Touch(dir + "/other.txt", "not matched", 1500000000);
        mkdir((dir + "/old.log").c_str(), 0755); // folders are not files
    };
    struct Case {
        const char* args;
        const char* expected;
        const char* left; // of f1..f5
    } cases[] = {
        {"1e9, 3", "true,60,3", "123"},
        {"100, 99", "true,100,4", "1234"},
        {"1e9, 99", "true,150,5", "12345"},
        {"0, 0", "true,0,0", ""},
    };
    for (const Case& c : cases) {
        five();
        EXPECT_EQ(lua.Run(std::string("return S.CleanupFilesBySizeAndCount(D .. '/*.log', ") + c.args + ")"),
                  c.expected)
            << c.args;
        std::string left;
        for (int i = 1; i <= 5; ++i) {
            if (ScanExists(dir + "/f" + std::to_string(i) + ".log"))
                left += std::to_string(i);
        }
        EXPECT_EQ(left, c.left) << c.args;
        EXPECT_TRUE(ScanExists(dir + "/other.txt"));
    }
    EXPECT_EQ(lua.Run("return S.CleanupFilesBySizeAndCount(D .. '/none*', 0, 0)"), "true,0,0");
    EXPECT_EQ(lua.Run("return S.GetFilesSizeAndCount(D .. '/*.log'), S.GetFilesSizeAndCount(D .. '/old.log')"),
              "0,0,0"); // the first call's list is cut to its first value
}

// Stops the traced child `pid` at the entry of its next system call that
// deletes a name; false when it ends first or cannot be traced.
bool ContinueToNextDelete(pid_t pid)
{
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0)
            return false;
        int status = 0;
        if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
            return false;
        signal = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal for the child goes on to it; the tracer's own stops do not.
            if (status >> 16 == 0 && WSTOPSIG(status) != SIGTRAP)
                signal = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            return false;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        const auto nr = static_cast<long>(info.entry.nr);
#ifdef SYS_unlink
        if (nr == SYS_unlink)
            return true;
#endif
        if (nr == SYS_unlinkat)
            return true;
    }
}

// A user's folder that root cleans: the user may plant a link in place of
// it, before the clean-up or between its listing and its deletions; files
// of root's outside it never go.
TEST_F(ScanTest, CleanupDeletesNothingThroughAFolderSwappedForALink)
{
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
    const std::string outside = Root() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/u").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/u/logs").c_str(), 0755), 0);
    for (const char* name : {"a.log", "b.log"}) {
        Touch(outside + "/" + name, "precious", 1500000000);
        Touch(dir + "/u/logs/" + name, "old", 1600000000);
        ASSERT_EQ(chown((dir + "/u/logs/" + name).c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/u/planted").c_str()), 0);
    for (const char* p : {"/u", "/u/logs", "/u/planted"})
        ASSERT_EQ(lchown((dir + p).c_str(), kNobody, kNobody), 0);

    // Planted before: the link is not followed.
    EXPECT_EQ(lua.Run("return E(S.CleanupFilesBySizeAndCount(D .. '/u/planted/*.log', 0, 0))"), "true,0,0,1921");
    EXPECT_EQ(lua.Run("return S.GetFilesSizeAndCount(D .. '/u/planted/*.log')"), "0,0");
    EXPECT_TRUE(ScanExists(outside + "/a.log"));
    EXPECT_TRUE(ScanExists(outside + "/b.log"));

    // Swapped after the listing: the clean-up runs in a child that is
    // stopped at its first deletion while the user makes the swap.
    for (const char* name : {"a.log", "b.log"})
        Touch(outside + "/" + name, "precious", 1500000000);
    CLuaChild child;
    ASSERT_GT(child.Pid(), 0);
    ASSERT_EQ(child.Run(kScanPrelude), "");
    ASSERT_EQ(child.Run("D = '" + dir + "'"), "");
    if (ptrace(PTRACE_SEIZE, child.Pid(), nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
        // Some containers and the strictest ptrace lockdown refuse tracing.
        ASSERT_EQ(errno, EPERM) << strerror(errno);
        GTEST_SKIP() << "tracing the child is not permitted here: the swap after the listing is untested";
    }
    int status = 0;
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, child.Pid(), nullptr, 0), 0);
    ASSERT_EQ(waitpid(child.Pid(), &status, __WALL), child.Pid());
    ASSERT_TRUE(child.Send("return S.CleanupFilesBySizeAndCount(D .. '/u/logs/*.log', 0, 0)"));
    const bool stopped = ContinueToNextDelete(child.Pid());
    const std::string swap = stopped ? RunInChild("return 1", "swap " + dir + "/u/logs " + outside) : "not stopped";
    ptrace(PTRACE_DETACH, child.Pid(), nullptr, 0);
    EXPECT_EQ(swap, "1");
    EXPECT_EQ(child.Answer(), "true,0,0");
    EXPECT_TRUE(ScanExists(outside + "/a.log"));
    EXPECT_TRUE(ScanExists(outside + "/b.log"));
    // What went is the user's own, from the folder as it was listed.
    EXPECT_FALSE(ScanExists(dir + "/u/logs.old/a.log"));
    EXPECT_FALSE(ScanExists(dir + "/u/logs.old/b.log"));
}

TEST_F(ScanTest, CleanupPassesByAFileItCannotDelete)
{
    for (int i = 1; i <= 3; ++i)
        Touch(dir + "/f" + std::to_string(i), std::string(static_cast<std::size_t>(10 * i), 'x'),
              1600000000 + (4 - i) * 100);
    // f3 (the oldest) cannot go: it is immutable.
    const int fd = open((dir + "/f3").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
        close(fd);
        GTEST_SKIP() << "no immutable files here";
    }
    EXPECT_EQ(lua.Run("return S.CleanupFilesBySizeAndCount(D .. '/f*', 1e9, 1)"), "true,30,1");
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    // Only deleted files count: the one that stayed leaves f1 over the limit too.
    EXPECT_TRUE(ScanExists(dir + "/f3"));
    EXPECT_FALSE(ScanExists(dir + "/f2"));
    EXPECT_FALSE(ScanExists(dir + "/f1"));
}

TEST_F(ScanTest, CleanupOrdersByUtcAcrossTheClockChange)
{
    // In New York "early" was written at 01:30 EDT and "late" at 01:10 EST:
    // by the local clock "late" looks older.
    const char* oldTz = getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    Touch(dir + "/early", "e", 1636263000);
    Touch(dir + "/late", "l", 1636265400);
    EXPECT_EQ(lua.Run("return S.CleanupFilesBySizeAndCount(D .. '/*', 1e9, 1)"), "true,1,1");
    EXPECT_FALSE(ScanExists(dir + "/early"));
    EXPECT_TRUE(ScanExists(dir + "/late"));
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(ScanTest, SearchForFilesFindsListedNamesOnce)
{
    const std::string outside = Root() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    Touch(outside + "/hidden.log");
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/a/b").c_str(), 0755), 0);
    Touch(dir + "/a/b/App.LOG");
    Touch(dir + "/a/x.log");
    Touch(dir + "/x.log");
    Touch(dir + "/setup.exe");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/a/link").c_str()), 0);
    struct Case {
        const char* args;
        const char* expected;
    } cases[] = {
        {"D, 'log', 'app.log,x.log,hidden.log'", "true,app.log,x.log"},
        {"D, '.log', 'app.log,x.log,hidden.log'", "true,app.log,x.log"},
        {"D, '', 'x.log,,setup.EXE'", "true,x.log,setup.EXE"},
        {"D, '', '*.exe'", "true,*.exe"},
        {"D, 'txt', 'x.log'", "true,"},
        {"D .. '/none', '', 'x.log'", "true,"},
        {"D, '', ',,'", "false,nil"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lua.Run(std::string("return S.SearchForFiles(") + c.args + ")"), c.expected) << c.args;
}

} // namespace
