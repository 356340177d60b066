// Files, folders and paths as scripts use them: real files in the test's
// temporary root, one Lua state (and a forked one for sharing).
#include "luawin/tests/LuaHarness.h"
#include "tests/support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace SysbindTest;

namespace {

// E(...) returns the call's results and then the last error.
const char* const kFilesPrelude =
    "require 'sysbind' S = sysbind function E(...) local n = select('#', ...) local t = {...} "
    "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end "
    "function OPEN(p, acc, share, disp) return S.CreateFile(p, acc, share, nil, disp, 0, nil) end";

// The names in a folder, sorted, joined by " ".
std::string FilesListed(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives "", the same as an empty one, so a test that expects a
    // particular name also proves that the folder is there.
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    // readdir promises no order, so the names are sorted before a test compares them with a fixed
    // string.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& n : names)
        joined += (joined.empty() ? "" : " ") + n;
    return joined;
}

// The fixture gives each test its own folder and one Lua state. Globals that one Run sets (S, D, H
// and the helpers) are still there for the next Run of the same test, and many tests open a handle
// in one chunk and use it in later ones.
class FilesTest : public CSysbindTest {
protected:
    // The order matters: the base's SetUp first, then the folder under Root(), then the prelude
    // that loads the module, then D. A failed ASSERT here makes GoogleTest skip the test's body,
    // so no test runs with half of this missing.
    void SetUp() override
    {
        CSysbindTest::SetUp();
        dir = Root() + "/files";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(lua.Run(kFilesPrelude), "");
        // The path is pasted between single quotes, so it must hold no quote or backslash. The
        // expected "" means that the chunk returned nothing and raised no error.
        ASSERT_EQ(lua.Run("D = '" + dir + "'"), "");
    }
    std::string dir;
    // Constructed with the fixture, thus before SetUp runs; the prelude can only be loaded once
    // SetUp has made the folder.
    CLua lua;
};

// The file is 4294967297 bytes long, which is 2^32 + 1. A size or position cut to 32 bits anywhere
// on the way would show as 1, so each expected number proves that the full width was carried.
TEST_F(FilesTest, SizeAndSeeksReachPastFourGiB)
{
    const std::string path = dir + "/sparse";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file is a hole of zeros and takes
    // almost no disk space.
    ASSERT_EQ(ftruncate(fd, 4294967297LL), 0);
    close(fd);
    EXPECT_EQ(lua.Run("H = OPEN(D .. '/sparse', S.GENERIC_READ, 0, S.OPEN_EXISTING) return S.GetFileSize(H)"),
              "true,4294967297");
    EXPECT_EQ(lua.Run("return S.SetFilePointer(H, 0, S.FILE_END)"), "true,4294967297");
    // One back from the end is exactly 2^32, whose low 32 bits are all 0: a seek that looked only
    // at the low half would take it for position 0.
    EXPECT_EQ(lua.Run("return S.SetFilePointer(H, -1, S.FILE_CURRENT)"), "true,4294967296");
    // One byte is left between 2^32 and the end, so a read of 10 succeeds with a single byte, the
    // hole's 0.
    EXPECT_EQ(lua.Run("local ok, s = S.ReadFile(H, 10) return ok, #s, s:byte(1)"), "true,1,0");
    // The search reports the size in two halves: 1 * 2^32 + 1 gives 1 and 1.
    EXPECT_EQ(lua.Run("local h, t = S.FindFirstFile(D .. '/sparse') S.FindClose(h) "
                      "return t.FileSizeHigh, t.FileSizeLow"),
              "1,1");
    EXPECT_EQ(lua.Run("return S.GetFilesSizeAndCount(D .. '/*')"), "4294967297,1");
}

TEST_F(FilesTest, SetFilePointerGivesTheNewPosition)
{
    QvTest::WriteFileBytes(dir + "/ten", "0123456789");
    ASSERT_EQ(lua.Run("H = OPEN(D .. '/ten', S.GENERIC_READ, 1, S.OPEN_EXISTING) return H > 0"), "true");
    // The rows share the handle H, so each starts where the one before left the position, and
    // their order matters. The first seeks to 3 and reads "34"; select(2, ...) drops the read's
    // success flag. The seek from the end lands on 10 - 2 = 8, and one more from there gives 9.
    // The last three show the failure shape, false and nil, with 131 for a position before the
    // start, 87 for an unknown origin and 6 for an unknown handle.
    struct Case {
        const char* call;
        const char* expected;
    } cases[] = {
        {"(function() local a, b = S.SetFilePointer(H, 3, 0) return a, b, select(2, S.ReadFile(H, 2)) end)()",
         "true,3,34"},
        {"E(S.SetFilePointer(H, 0, S.FILE_BEGIN))", "true,0,0"}, // position 0 is success too
        {"E(S.SetFilePointer(H, 4294967294, S.FILE_END))", "true,8,0"}, // -2 as its 32-bit pattern
        {"E(S.SetFilePointer(H, 1, S.FILE_CURRENT))", "true,9,0"},
        {"E(S.SetFilePointer(H, -1, S.FILE_BEGIN))", "false,nil,131"},
        {"E(S.SetFilePointer(H, 0, 7))", "false,nil,87"},
        {"E(S.SetFilePointer(123456, 0, 0))", "false,nil,6"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lua.Run(std::string("return ") + c.call), c.expected) << c.call;
}

TEST_F(FilesTest, GetFileTimeGivesTheFileSecondsWhateverTheZone)
{
    // 01:30 on 2021-11-07 happens twice in New York: a trip through the
    // local calendar lands on either one.
    const char* oldTz = getenv("TZ");
    // The value is copied because the setenv below may invalidate the pointer from getenv. After
    // that oldTz serves only to tell an unset TZ from an empty one.
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "America/New_York", 1);
    // tzset makes the C library take up the changed TZ at once.
    tzset();
    const std::string path = dir + "/timed";
    QvTest::WriteFileBytes(path, "x");
    // The two times are 05:30 and 06:30 UTC, an hour apart, yet both read 01:30 on New York's
    // clocks, first in summer time and then in standard time. A conversion through local time
    // could not tell them apart.
    const struct timespec times[2] = {{1636263000, 0}, {1636266600, 0}}; // atime, mtime
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct statx sx {};
    ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx), 0);
    // Not every file system records a birth time. The mask tells whether this one did; without it
    // the expected creation time is the inode's change time.
    const long long birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    EXPECT_EQ(lua.Run("local h = OPEN(D .. '/timed', S.GENERIC_READ, 1, S.OPEN_EXISTING) "
                      "return S.GetFileTime(h)"),
              std::to_string(birth) + ",1636266600,1636263000");
    EXPECT_EQ(lua.Run("return S.GetFileTime(0)"), "nil,nil,nil");
    // The environment belongs to the whole process, so the old zone is put back for the tests that
    // follow, with unset and empty kept apart.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(FilesTest, DispositionsCreateOpenAndTruncate)
{
    // The second column is the handle and the last error. A successful open reports 183 when
    // OPEN_ALWAYS or CREATE_ALWAYS found the file already there, and 0 otherwise, so an error of
    // 183 alone does not mean failure. The third column is compared with the file "old": it is
    // emptied only by the rows that may truncate, and a refused TRUNCATE_EXISTING without write
    // access leaves it whole.
    struct Case {
        const char* chunk;
        const char* expected;
        const char* content; // of "f" afterwards
    } cases[] = {
        {"OPEN(D .. '/f', S.GENERIC_WRITE, 0, S.CREATE_NEW)", "h,0", "old"},
        {"OPEN(D .. '/old', S.GENERIC_WRITE, 0, S.CREATE_NEW)", "-1,80", "old"},
        {"OPEN(D .. '/none', S.GENERIC_READ, 0, S.OPEN_EXISTING)", "-1,2", "old"},
        {"OPEN(D .. '/no/such', S.GENERIC_WRITE, 0, S.CREATE_ALWAYS)", "-1,3", "old"},
        {"OPEN(D .. '/old', S.GENERIC_WRITE, 0, S.OPEN_ALWAYS)", "h,183", "old"},
        {"OPEN(D .. '/old', S.GENERIC_WRITE, 0, S.CREATE_ALWAYS)", "h,183", ""},
        {"OPEN(D .. '/old', S.GENERIC_WRITE, 0, S.TRUNCATE_EXISTING)", "h,0", ""},
        {"OPEN(D .. '/old', S.GENERIC_READ, 0, S.TRUNCATE_EXISTING)", "-1,87", "old"},
        {"OPEN(D, S.GENERIC_READ, 0, S.OPEN_EXISTING)", "-1,5", "old"},
        {"OPEN(D .. '/old', S.GENERIC_READ, 0, 9)", "-1,87", "old"},
    };
    for (const Case& c : cases) {
        // Each row starts with no "f" and a fresh "old", so the rows do not depend on one another.
        unlink((dir + "/f").c_str());
        QvTest::WriteFileBytes(dir + "/old", "old");
        // Handle numbers vary, so a good one is closed and replaced by 'h' for the comparison. E
        // has already stored the last error by then, so the close cannot change what is reported.
        EXPECT_EQ(lua.Run(std::string("local h, e = E(") + c.chunk +
                          ") if h > 0 then S.CloseHandle(h) h = 'h' end return h, e"),
                  c.expected)
            << c.chunk;
        EXPECT_EQ(QvTest::ReadFileBytes(dir + "/old"), c.content) << c.chunk;
    }
    // Six arguments are refused, while the call below passes nil as the seventh and is accepted:
    // the argument may be nil but must be given.
    EXPECT_NE(lua.Run("return S.CreateFile(D .. '/x', 0, 0, nil, 3, 0)").find("bad argument #7"),
              std::string::npos);
    // A failed open returns -1, while INVALID_HANDLE_VALUE is 4294967295, and as Lua numbers these
    // differ. Scripts must therefore test for failure by the sign, as the chunks here do with h >
    // 0.
    EXPECT_EQ(lua.Run("return S.CreateFile(D .. '/none', 0, 0, nil, 3, 0, nil) == S.INVALID_HANDLE_VALUE"),
              "false");
    // A relative name lies in the state's folder; "\" separates.
    EXPECT_EQ(lua.Run("S.SetCurrentDirectory(D) local h = OPEN('rel\\\\..\\\\r', S.GENERIC_WRITE, 0, 1) "
                      "S.WriteFile(h, 'r') return S.CloseHandle(h)"),
              "true");
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/r"), "r");
}

TEST_F(FilesTest, ShareModesHoldAmongOpensAndProcesses)
{
    QvTest::WriteFileBytes(dir + "/s", "keep");
    // Two opens can coexist only if each one's share mode permits the other's access, whichever
    // came first. Share 1 permits reading, 2 writing, 3 both. In the third row the first open
    // shares only reading, so the writer gets 32 although it shares everything itself. In the last
    // row an open with access 0 neither blocks nor is blocked, even with share 0 on both sides.
    struct Case {
        const char* first;  // access, share of the open held
        const char* second; // access, share, disposition of the next
        const char* expected;
    } cases[] = {
        {"S.GENERIC_READ, 0", "S.GENERIC_READ, 1, 3", "-1,32"},
        {"S.GENERIC_READ, 1", "S.GENERIC_READ, 1, 3", "ok"},
        {"S.GENERIC_READ, 1", "S.GENERIC_WRITE, 3, 3", "-1,32"},
        {"S.GENERIC_WRITE, 1", "S.GENERIC_READ, 1, 3", "-1,32"}, // the second denies the first's writing
        {"S.GENERIC_WRITE, 1", "S.GENERIC_READ, 3, 3", "ok"},
        {"S.GENERIC_WRITE, 3", "S.GENERIC_WRITE, 3, 3", "ok"},
        {"S.GENERIC_READ, 1", "S.GENERIC_WRITE, 3, S.CREATE_ALWAYS", "-1,32"}, // and truncates nothing
        {"0, 0", "S.GENERIC_WRITE, 0, 3", "ok"},
    };
    for (const Case& c : cases) {
        // E reads the last error before the first handle is closed, so the close cannot disturb
        // it. Both handles are closed in each row, since one left open would decide the next row's
        // outcome.
        const std::string chunk = std::string("local a = S.CreateFile(D .. '/s', ") + c.first +
                                  ", nil, 3, 0, nil) local b, e = E(OPEN(D .. '/s', " + c.second +
                                  ")) S.CloseHandle(a) if b > 0 then S.CloseHandle(b) return 'ok' end return b, e";
        EXPECT_EQ(lua.Run(chunk), c.expected) << c.first << " / " << c.second;
        EXPECT_EQ(QvTest::ReadFileBytes(dir + "/s"), "keep");
    }
    // Another process's open counts the same; its end frees the file.
    CLuaChild child;
    // The child has a Lua state of its own, so it needs the prelude again; D is not set there,
    // which is why the path is spelled out.
    ASSERT_EQ(child.Run(kFilesPrelude), "");
    ASSERT_EQ(child.Run("H = OPEN('" + dir + "/s', S.GENERIC_READ, 0, 3) return H > 0"), "true");
    EXPECT_EQ(lua.Run("return E(OPEN(D .. '/s', S.GENERIC_READ, 1, 3))"), "-1,32");
    // The child never closes its handle, so the open below succeeds only if the end of a process
    // gives up what it held.
    child.Kill();
    EXPECT_EQ(lua.Run("local h = OPEN(D .. '/s', S.GENERIC_READ, 1, 3) S.CloseHandle(h) return h > 0"), "true");
}

TEST_F(FilesTest, ReadAndWriteKeepEveryByte)
{
    // Lua 5.1 has no bitwise operators. Adding the two access flags works because they have no bit
    // in common.
    ASSERT_EQ(lua.Run("W = OPEN(D .. '/rw', S.GENERIC_READ + S.GENERIC_WRITE, 0, S.CREATE_NEW) return W > 0"),
              "true");
    // The string holds a zero byte in the middle: 5 + 1 + 5 = 11 bytes must be written, not the 5
    // before the zero.
    EXPECT_EQ(lua.Run("return S.WriteFile(W, 'hello\\0world')"), "true,11");
    // The comparison is made inside Lua, so the zero byte need not pass through the result text.
    EXPECT_EQ(lua.Run("S.SetFilePointer(W, 0, 0) local ok, s = S.ReadFile(W, 100) return ok, s == 'hello\\0world'"),
              "true,true");
    EXPECT_EQ(lua.Run("return S.ReadFile(W, 0)"), "true,"); // at the end, and a count of 0
    EXPECT_EQ(lua.Run("S.CloseHandle(W) return E(S.ReadFile(W, 1))"), "false,nil,6");
    // This handle stays open. The next open of the same file still succeeds because both share
    // reading and writing, so the two errors of 5 come from the missing access and not from
    // sharing.
    EXPECT_EQ(lua.Run("local h = OPEN(D .. '/rw', S.GENERIC_WRITE, 3, 3) return E(S.ReadFile(h, 1))"),
              "false,nil,5");
    EXPECT_EQ(lua.Run("local h = OPEN(D .. '/rw', S.GENERIC_READ, 3, 3) return E(S.WriteFile(h, 'x'))"),
              "false,nil,5");
    // The length is given because a string built from the bare literal would end at the zero byte.
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/rw"), std::string("hello\0world", 11));
}

TEST_F(FilesTest, MoveCopyAndDelete)
{
    QvTest::WriteFileBytes(dir + "/a", "A");
    QvTest::WriteFileBytes(dir + "/b", "B");
    // A move onto an existing name is refused and both files keep their content, whereas CopyFile
    // below replaces its target.
    EXPECT_EQ(lua.Run("return E(S.MoveFile(D .. '/a', D .. '/b'))"), "false,183");
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/a"), "A");
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/b"), "B");
    EXPECT_EQ(lua.Run("return S.MoveFile(D .. '/a', D .. '/c')"), "true");
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/c"), "A");

    // A copy keeps the mode and times and replaces the target.
    ASSERT_EQ(chmod((dir + "/c").c_str(), 0640), 0);
    // Access and modification time differ, so a copy that swapped them would fail the check of
    // st_mtim below.
    const struct timespec times[2] = {{1500000000, 0}, {1400000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/c").c_str(), times, 0), 0);
    EXPECT_EQ(lua.Run("return S.CopyFile(D .. '/c', D .. '/b')"), "true");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/b").c_str(), &st), 0);
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/b"), "A");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
    // Both copies fail on their source, a missing file and then a folder, and the target must
    // still hold "A" afterwards: it may not be emptied before the source is known to be good.
    EXPECT_EQ(lua.Run("return E(S.CopyFile(D .. '/none', D .. '/b'))"), "false,2");
    EXPECT_EQ(lua.Run("return E(S.CopyFile(D, D .. '/b'))"), "false,5");
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/b"), "A");

    // Across file systems a move copies and unlinks, and still replaces nothing.
    struct stat shm {};
    // rename cannot cross file systems, so this part needs a second one. Where /dev/shm is missing
    // or on the same device it is passed over and the rest of the test still runs.
    if (stat("/dev/shm", &shm) == 0 && stat(dir.c_str(), &st) == 0 && shm.st_dev != st.st_dev) {
        // The process id keeps test runs that share /dev/shm from meeting on the same name.
        const std::string other = "/dev/shm/sysbind-move-" + std::to_string(getpid());
        EXPECT_EQ(lua.Run("return S.MoveFile(D .. '/c', '" + other + "')"), "true");
        EXPECT_EQ(QvTest::ReadFileBytes(other), "A");
        EXPECT_NE(access((dir + "/c").c_str(), F_OK), 0);
        EXPECT_EQ(lua.Run("return E(S.MoveFile(D .. '/b', '" + other + "'))"), "false,183");
        EXPECT_EQ(QvTest::ReadFileBytes(dir + "/b"), "A");
        // This file lies outside the test's root, so it is removed by hand.
        unlink(other.c_str());
    }
    EXPECT_EQ(lua.Run("return S.DeleteFile(D .. '/b'), E(S.DeleteFile(D .. '/b'))"), "true,false,2");
    EXPECT_EQ(lua.Run("return E(S.DeleteFile(D))"), "false,5");
}

// No call opens a FIFO, socket or device that a script names as a file:
// each fails at once with 5 (as Windows refuses a device or folder opened
// as a file) and leaves nothing behind; regular files, also through a
// link, work as before.
TEST_F(FilesTest, FileCallsNeitherBlockOnNorOpenFifosSocketsOrDevices)
{
    QvTest::CSpecialFiles special(dir);
    const char* const calls[] = {
        "S.CopyFile(P, D .. '/copy')",
        "OPEN(P, S.GENERIC_READ, 1, S.OPEN_EXISTING)",
        "OPEN(P, S.GENERIC_READ, 1, S.OPEN_ALWAYS)",
        "OPEN(P, S.GENERIC_WRITE, 1, S.OPEN_EXISTING)",
        "OPEN(P, S.GENERIC_READ + S.GENERIC_WRITE, 1, S.TRUNCATE_EXISTING)",
        "OPEN(P, S.MAXIMUM_ALLOWED, 1, S.OPEN_EXISTING)",
    };
    // Each special file is tried with each call. The script sees the path as the global P, so the
    // same call texts serve for all of them.
    for (const QvTest::CSpecialFiles::SRow& row : special.Rows()) {
        ASSERT_EQ(lua.Run("P = '" + row.path + "'"), "");
        for (const char* call : calls) {
            std::string got;
            // The call runs inside special.Returns, so one that hangs on a FIFO is reported as
            // blocked. ASSERT ends the test there, because later calls would need the same Lua
            // state.
            ASSERT_TRUE(special.Returns([&] { got = lua.Run(std::string("return E(") + call + ")"); }))
                << row.what << ": " << call << " blocked";
            // Two failure shapes are accepted, since CopyFile reports false and CreateFile -1; the
            // error must be 5 in both.
            EXPECT_TRUE(got == "false,5" || got == "-1,5") << row.what << ": " << call << " gave " << got;
        }
    }
    // A refused copy must not leave an empty target behind. The search is for "copy" within the
    // whole listing, so a temporary name containing it would be caught too.
    EXPECT_EQ(FilesListed(dir).find("copy"), std::string::npos) << FilesListed(dir);

    QvTest::WriteFileBytes(dir + "/plain", "bytes");
    ASSERT_EQ(symlink((dir + "/plain").c_str(), (dir + "/toplain").c_str()), 0);
    EXPECT_EQ(lua.Run("return S.CopyFile(D .. '/toplain', D .. '/copy')"), "true");
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/copy"), "bytes");
    EXPECT_EQ(lua.Run("local h = OPEN(D .. '/toplain', S.GENERIC_READ, 1, S.OPEN_EXISTING) "
                      "local ok, b = S.ReadFile(h, 100) S.CloseHandle(h) return ok, b"),
              "true,bytes");
    // "new" is shorter than the old "bytes" on purpose: without the truncation the file would end
    // up as "newes".
    EXPECT_EQ(lua.Run("local h = OPEN(D .. '/plain', S.GENERIC_WRITE, 1, S.TRUNCATE_EXISTING) "
                      "local ok, n = S.WriteFile(h, 'new') S.CloseHandle(h) return ok, n"),
              "true,3");
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/plain"), "new");
    // A folder is still a handle with FILE_FLAG_BACKUP_SEMANTICS, and 5 without.
    EXPECT_EQ(lua.Run("local h = S.CreateFile(D, S.GENERIC_READ, 1, nil, S.OPEN_EXISTING, 0x02000000, nil) "
                      "return h > 0, S.CloseHandle(h)"),
              "true,true");
    EXPECT_EQ(lua.Run("return E(OPEN(D, S.GENERIC_READ, 1, S.OPEN_EXISTING))"), "-1,5");
}

// Made as root, a copy of a file root does not own drops the set-user-id,
// set-group-id and sticky bits (as cp does): a user's "chmod 4755" tool
// must not become a root shell. Each case: the source's owner and mode,
// and the copy's mode.
struct SSetIdCase {
    const char* name;
    // Used as both user and group id. Giving a file to another id needs root, so the tests built
    // on these cases have to run as root.
    uid_t owner;
    // The mode the source is given, and the mode its copy must have.
    mode_t mode, copied;
};
// Only the top octal digit is dropped: 04755 becomes 0755 and 07711 becomes 0711. "plain" shows
// that ordinary permission bits pass unchanged, and "roots" that a file root itself owns keeps
// 06755.
const SSetIdCase kSetIdCases[] = {
    {"suid", 65534, 04755, 0755}, {"sgid", 65534, 02755, 0755}, {"sticky", 65534, 01755, 0755},
    {"all", 65534, 07711, 0711},  {"plain", 65534, 0640, 0640}, {"roots", 0, 06755, 06755},
};

// A failed ASSERT in here returns from this helper only; the calling test goes on and fails at its
// own checks.
void MakeSetIdSource(const std::string& path, const SSetIdCase& c)
{
    QvTest::WriteFileBytes(path, "#!/bin/sh\n");
    // chown clears the set-id bits: the mode comes after it.
    ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    // lstat looks at the name itself, so a link left in place of a copy is not mistaken for the
    // file. The file must also belong to root; if not, or if it is missing, the result is 0177777,
    // which no mode masked with 07777 can equal.
    return lstat(path.c_str(), &st) == 0 && st.st_uid == 0 ? st.st_mode & 07777 : 0177777;
}

TEST_F(FilesTest, ACopyOfAnotherUsersSetIdFileLosesTheSetIdBits)
{
    for (const SSetIdCase& c : kSetIdCases) {
        SCOPED_TRACE(c.name);
        MakeSetIdSource(dir + "/" + c.name, c);
        EXPECT_EQ(lua.Run(std::string("return S.CopyFile(D .. '/") + c.name + "', D .. '/" + c.name + ".copy')"),
                  "true");
        EXPECT_EQ(ModeOf(dir + "/" + c.name + ".copy"), c.copied);
    }
    // A link planted on the way to the target, in a folder a user owns, is
    // not followed: nothing lands in root's folder.
    const std::string outside = Root() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/user").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/user/out").c_str()), 0);
    // lchown gives away the link itself, where chown would follow it and change the folder it
    // points to.
    ASSERT_EQ(lchown((dir + "/user/out").c_str(), 65534, 65534), 0);
    // The user's link as the last name of a file root writes.
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (dir + "/user/last").c_str()), 0);
    ASSERT_EQ(lchown((dir + "/user/last").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (dir + "/rootlink").c_str()), 0);
    // Root's link to the user's link: the user's link is not followed.
    ASSERT_EQ(symlink((dir + "/user/last").c_str(), (dir + "/rootlink2").c_str()), 0);
    // The links and the folder holding them now belong to the user. Ownership is what decides
    // here: root's links outside this folder are treated differently.
    ASSERT_EQ(chown((dir + "/user").c_str(), 65534, 65534), 0);
    // The source "plain" is the one the loop above made. 1921 is the error for a link that was not
    // followed, distinct from 2 for a missing name and 5 for a refused file.
    EXPECT_EQ(lua.Run("return E(S.CopyFile(D .. '/plain', D .. '/user/out/planted'))"), "false,1921");
    EXPECT_NE(access((outside + "/planted").c_str(), F_OK), 0);
    // A link at the target's own name is replaced, not written through.
    QvTest::WriteFileBytes(outside + "/precious", "P");
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (dir + "/user/target").c_str()), 0);
    // Here the link is the last name of the target and not a folder on the way, so the copy
    // succeeds: the link gives way to a new file and "precious" keeps its "P".
    EXPECT_EQ(lua.Run("return S.CopyFile(D .. '/plain', D .. '/user/target')"), "true");
    EXPECT_EQ(QvTest::ReadFileBytes(outside + "/precious"), "P");
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/user/target"), "#!/bin/sh\n");
}

TEST_F(FilesTest, AMoveAcrossFileSystemsLosesAnotherUsersSetIdBits)
{
    struct stat shm {}, here {};
    // Without a second file system the move would be a plain rename and would not test the copying
    // path, so the test is skipped instead of passing for nothing.
    if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "/dev/shm is not a second file system here: no move across file systems to test";
    const std::string from = "/dev/shm/sysbind-setid-" + std::to_string(getpid()) + "-";
    for (const SSetIdCase& c : kSetIdCases) {
        SCOPED_TRACE(c.name);
        MakeSetIdSource(from + c.name, c);
        EXPECT_EQ(lua.Run("return S.MoveFile('" + from + c.name + "', D .. '/" + c.name + "')"), "true");
        EXPECT_NE(access((from + c.name).c_str(), F_OK), 0);
        // Clears the source if the move failed, because /dev/shm is not cleaned with the test's
        // root. After a good move there is nothing left to remove.
        unlink((from + c.name).c_str());
        // ModeOf also asks for root as owner, so a file moved from another user has to arrive as
        // root's.
        EXPECT_EQ(ModeOf(dir + "/" + c.name), c.copied);
    }
}

// A folder on the way that a user owns holds a link "out" to root's folder:
// no single-file call of root's goes through it. Each case: the call, and
// its results with the last error; root's folder keeps "precious" as it
// was, and nothing else comes into it.
TEST_F(FilesTest, SingleFileCallsGoThroughNoLinkAUserPlanted)
{
    const std::string outside = Root() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/user").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/user/out").c_str()), 0);
    ASSERT_EQ(lchown((dir + "/user/out").c_str(), 65534, 65534), 0);
    // The user's link as the last name of a file root writes.
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (dir + "/user/last").c_str()), 0);
    ASSERT_EQ(lchown((dir + "/user/last").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (dir + "/rootlink").c_str()), 0);
    // Root's link to the user's link: the user's link is not followed.
    ASSERT_EQ(symlink((dir + "/user/last").c_str(), (dir + "/rootlink2").c_str()), 0);
    ASSERT_EQ(chown((dir + "/user").c_str(), 65534, 65534), 0);
    QvTest::WriteFileBytes(dir + "/mine", "M");
    // A refusal keeps each function's own failure shape: false, -1 for an open, or 0 and nil for
    // GetTempFileName, followed by 1921. Where an open should work, "> 0" turns the varying handle
    // number into true.
    struct Case {
        const char* chunk;
        const char* expected;
    } cases[] = {
        {"S.DeleteFile(D .. '/user/out/precious')", "false,1921"},
        {"S.MoveFile(D .. '/user/out/precious', D .. '/taken')", "false,1921"},
        {"S.MoveFile(D .. '/mine', D .. '/user/out/planted')", "false,1921"},
        {"S.CreateDirectory(D .. '/user/out/planted')", "false,1921"},
        {"OPEN(D .. '/user/out/precious', S.GENERIC_WRITE, 0, S.CREATE_ALWAYS)", "-1,1921"},
        {"OPEN(D .. '/user/out/planted', S.GENERIC_WRITE, 0, S.CREATE_NEW)", "-1,1921"},
        {"S.GetTempFileName(D .. '/user/out', 'tmp', 0)", "0,nil,1921"},
        {"OPEN(D .. '/user/last', S.GENERIC_WRITE, 0, S.CREATE_ALWAYS)", "-1,1921"},
        {"OPEN(D .. '/user/last', S.GENERIC_READ + S.GENERIC_WRITE, 0, S.OPEN_ALWAYS)", "-1,1921"},
        {"OPEN(D .. '/user/last', S.GENERIC_WRITE, 0, S.TRUNCATE_EXISTING)", "-1,1921"},
        // Reading what the script names is its job: through the link.
        {"OPEN(D .. '/user/last', S.GENERIC_READ, 0, S.OPEN_EXISTING) > 0", "true,0"},
        // A link of root's in root's folder is written through.
        {"OPEN(D .. '/rootlink', S.GENERIC_WRITE, 0, S.OPEN_EXISTING) > 0", "true,0"},
        {"OPEN(D .. '/rootlink2', S.GENERIC_WRITE, 0, S.CREATE_ALWAYS)", "-1,1921"},
    };
    for (const Case& c : cases) {
        QvTest::WriteFileBytes(outside + "/precious", "P");
        EXPECT_EQ(lua.Run(std::string("return E(") + c.chunk + ")"), c.expected) << c.chunk;
        EXPECT_EQ(QvTest::ReadFileBytes(outside + "/precious"), "P") << c.chunk;
        // The exact listing catches both a planted file and a deleted "precious".
        EXPECT_EQ(FilesListed(outside), "precious") << c.chunk;
        // Each case starts from the same folders.
        std::filesystem::remove_all(outside);
        // The links store a path and not the folder itself, so they lead into the new folder as
        // they did into the old. The rows that succeed leave their handles open with share 0; as
        // the folder was removed, the next row gets a new "precious" and not the one still held.
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        // A move that wrongly succeeded would take "mine" away; it is made again so that the later
        // rows still have their source.
        if (access((dir + "/mine").c_str(), F_OK) != 0)
            QvTest::WriteFileBytes(dir + "/mine", "M");
    }
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/mine"), "M");
    EXPECT_NE(access((dir + "/taken").c_str(), F_OK), 0);
}

TEST_F(FilesTest, DeleteOnCloseRemovesOnlyTheFileItOpened)
{
    const std::string outside = Root() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    QvTest::WriteFileBytes(outside + "/t", "P");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    // CREATE_NEW means that sub/t must be absent each time this chunk runs, which is why the
    // stages below clear the name first. The handle is kept in a global so that the folder can be
    // changed between the open and the close.
    const std::string open = "OPEN_DC = S.CreateFile(D .. '/sub/t', S.GENERIC_WRITE, 7, nil, S.CREATE_NEW, "
                             "S.FILE_FLAG_DELETE_ON_CLOSE, nil) return OPEN_DC > 0";
    // Its folder swapped for a link to root's folder before the close.
    ASSERT_EQ(lua.Run(open), "true");
    // The opened file now lies at sub.old/t, while its old path leads through the link to
    // outside/t. A delete by the remembered path would remove the wrong file; the checks want
    // outside/t kept and sub.old/t gone.
    ASSERT_EQ(rename((dir + "/sub").c_str(), (dir + "/sub.old").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/sub").c_str()), 0);
    EXPECT_EQ(lua.Run("return S.CloseHandle(OPEN_DC)"), "true");
    EXPECT_EQ(QvTest::ReadFileBytes(outside + "/t"), "P");
    EXPECT_NE(access((dir + "/sub.old/t").c_str(), F_OK), 0);

    // Another file put in its place meanwhile stays; unswapped, it goes.
    ASSERT_EQ(unlink((dir + "/sub").c_str()), 0);
    ASSERT_EQ(rename((dir + "/sub.old").c_str(), (dir + "/sub").c_str()), 0);
    ASSERT_EQ(lua.Run(open), "true");
    // This time the folder stays and the file itself is renamed, with a different file put at its
    // old name. The close must notice that the name no longer stands for the file it opened.
    ASSERT_EQ(rename((dir + "/sub/t").c_str(), (dir + "/sub/moved").c_str()), 0);
    QvTest::WriteFileBytes(dir + "/sub/t", "other");
    EXPECT_EQ(lua.Run("return S.CloseHandle(OPEN_DC)"), "true");
    EXPECT_EQ(QvTest::ReadFileBytes(dir + "/sub/t"), "other");
    ASSERT_EQ(unlink((dir + "/sub/t").c_str()), 0);
    ASSERT_EQ(lua.Run(open), "true");
    EXPECT_EQ(lua.Run("return S.CloseHandle(OPEN_DC)"), "true");
    EXPECT_NE(access((dir + "/sub/t").c_str(), F_OK), 0);
}

TEST_F(FilesTest, SearchesMatchLikeWindows)
{
    QvTest::WriteFileBytes(dir + "/README", "r");
    QvTest::WriteFileBytes(dir + "/notes.TXT", "t");
    QvTest::WriteFileBytes(dir + "/[x].txt", "t");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    // Names of each search, sorted, with the directory attribute marked.
    ASSERT_EQ(lua.Run("function LIST(p) local h, t, e = E(S.FindFirstFile(p)) if h == 0 then return 'none', e end "
                      "local names = {} repeat names[#names + 1] = t.FileName .. "
                      "(t.FileAttributes % 32 >= 16 and '/' or '') local ok ok, t = S.FindNextFile(h) "
                      "until not ok local err = S.GetLastError() table.sort(names) "
                      "return table.concat(names, ' '), err, S.FindClose(h) end"),
              "");
    // Expected are the names, the error that ended the search and the result of FindClose: 18
    // after the last match, 2 when nothing matches, 3 when the folder is missing. LIST tests the
    // directory bit by arithmetic: attributes of 48 give 48 % 32 = 16 and a "/", 32 gives 0 and
    // none. The patterns show that "*.*" also finds names without a dot, that case is ignored,
    // that brackets are ordinary characters, and that five "?" match "notes" but not "[x]".
    struct Case {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"/*.*", "../ ./ README [x].txt notes.TXT sub/,18,true"},
        {"/*", "../ ./ README [x].txt notes.TXT sub/,18,true"},
        {"/readme", "README,18,true"},
        {"/*.txt", "[x].txt notes.TXT,18,true"},
        {"/[x]*", "[x].txt,18,true"},
        {"/?????.txt", "notes.TXT,18,true"},
        {"\\\\sub", "sub/,18,true"},
        {"/*.none", "none,2"},
        {"/nofolder/*", "none,3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lua.Run(std::string("return LIST(D .. '") + c.pattern + "')"), c.expected) << c.pattern;
    // README holds one byte. The empty field between the commas is the alternate name, which is an
    // empty string and not nil.
    EXPECT_EQ(lua.Run("local h, t = S.FindFirstFile(D .. '/README') S.FindClose(h) "
                      "return t.FileSizeLow, t.AlternateFileName, t.LastWriteTime.Year >= 2024"),
              "1,,true");
    EXPECT_EQ(lua.Run("return S.FindClose(12345)"), "false");
    EXPECT_EQ(lua.Run("return S.FileExists(''), S.FileExists(D .. '/*.TXT'), S.FileExists(D .. '/x*')"),
              "false,true,false");

    // No 259-character cap.
    std::string deep = dir;
    // Six folder names of 60 characters, each with its slash, add 6 * 61 = 366 characters to the
    // path, well past the old limit, while each single name stays short enough for the file
    // system.
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(60, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    QvTest::WriteFileBytes(deep + "/leaf", "l");
    EXPECT_EQ(lua.Run("return S.FileExists('" + deep + "/LEAF'), select(2, S.GetFullPathName('" + deep + "/leaf')):len() > 300"),
              "true,true");
}

TEST_F(FilesTest, FoldersAndFullPaths)
{
    EXPECT_EQ(lua.Run("return E(S.CreateDirectory(''))"), "false,3");
    // The second call finds the folder the first has just made. Lua evaluates the list from left
    // to right, so the results come in that order.
    EXPECT_EQ(lua.Run("return S.CreateDirectory(D .. '/new'), E(S.CreateDirectory(D .. '/new'))"),
              "true,false,183");
    EXPECT_EQ(lua.Run("return E(S.CreateDirectory(D .. '/no/such'))"), "false,3");
    // Neither "a" nor "b" exists: the path is worked out as text, from the state's current folder.
    // The length is that of D plus the 8 characters of "/new/b/c".
    EXPECT_EQ(lua.Run("S.SetCurrentDirectory(D .. '/new') return S.GetFullPathName('a\\\\..\\\\b/./c')"),
              std::to_string(dir.size() + 8) + "," + dir + "/new/b/c,nil");
    EXPECT_EQ(lua.Run("return S.GetFullPathName('')"), "0,nil,87");
    EXPECT_EQ(lua.Run("return S.SetCurrentDirectory(D .. '/none')"), "false,2");
    QvTest::WriteFileBytes(dir + "/file", "");
    EXPECT_EQ(lua.Run("return S.SetCurrentDirectory(D .. '/file')"), "false,267");

    // Windows makes the file only when it picks the number.
    EXPECT_EQ(lua.Run("return S.GetTempFileName(D, 'prefix', 0x1234)"), "4660," + dir + "/pre1234.tmp");
    EXPECT_NE(access((dir + "/pre1234.tmp").c_str(), F_OK), 0);
    // With 0 the function picks the number and must have created the file, which io.open proves by
    // opening it for reading.
    EXPECT_EQ(lua.Run("local n, p = S.GetTempFileName(D, 'q', 0) local f = io.open(p) "
                      "return n > 0, p:sub(1, #D + 2) == D .. '/q', f ~= nil and f:close()"),
              "true,true,true");
    EXPECT_EQ(lua.Run("local n, p = S.GetTempPath() return n == #p, p:sub(-1)"), "true,/");
    // The 26 in the second call is the value of CSIDL_APPDATA. The function returns a path and a
    // status, and 0 is success.
    EXPECT_EQ(lua.Run("return S.SHGetFolderPath(0, S.CSIDL_APPDATA, 0, 0) == "
                      "S.SHGetSpecialFolderLocation(S.CSIDL_APPDATA), select(2, S.SHGetFolderPath(0, 26, 0, 0))"),
              "true,0");
    // 2147500037 is 0x80004005, the general failure code E_FAIL, given as an unsigned number.
    EXPECT_EQ(lua.Run("return S.SHGetFolderPath(0, 1234, 0, 0)"), "nil,2147500037");
    setenv("QV_SYSBIND_PROBE", "probe", 1);
    // A known variable is replaced, an unknown one stays with its percent signs, and an empty
    // string comes back empty.
    EXPECT_EQ(lua.Run("return S.ExpandEnvCsidlDir('%APPDATA%/x') == S.SHGetSpecialFolderLocation(S.CSIDL_APPDATA) .. "
                      "'/x', S.ExpandEnvCsidlDir('%QV_SYSBIND_PROBE%-%QV_NO_SUCH%'), S.ExpandEnvCsidlDir('')"),
              "true,probe-%QV_NO_SUCH%,");
    // The variable was set for the whole process, so it is taken out again for the tests that
    // follow.
    unsetenv("QV_SYSBIND_PROBE");
}

} // namespace
