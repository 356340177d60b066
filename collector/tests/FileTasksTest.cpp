/*
 * Exercises the copy, delete and list tasks, plus CopyOneFile and SizeText, on real files under a
 * temporary root. A test builds a small tree, runs a task's Execute with the captured output
 * m_out, then compares the text gathered in m_text and the state of the disk. m_text grows from
 * run to run, so it is cleared where earlier text would spoil an exact comparison. Many of the
 * trees hold a link, special file or mount that a task must not go through, with a file beyond it
 * whose survival or absence shows the result.
 */
#include "collector/core/FsUtil.h"
#include "collector/tasks/FileTasks.h"
#include "collector/tests/TestHelpers.h"
#include "tests/support/SpecialFiles.h"

#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/mount.h>
#include <vector>

using namespace Trailsift;

namespace {

class FileTasks : public TrailsiftTest::CCollectorTest {
protected:
    CTaskCopyFiles Copy(const std::string& src, const std::string& pattern, int64_t min, int64_t max, int32_t count)
    {
        return CTaskCopyFiles(CTaskCommon{}, P(src), P("out"), pattern, min, max, count);
    }
};

TEST_F(FileTasks, CopyTakesTheNewestWithinLimitsKeepingFolders)
{
    // Odd numbers go two folders down, even ones stay at the top. Size and mtime rise together:
    // f0.log has 100 bytes and is the oldest, f9.log has 1000 and is the newest. The folder names
    // end in ".log" too, so a folder that fits the pattern must still be walked and not counted as
    // a file.
    for (int i = 0; i < 10; ++i)
        MakeFile("src/" + std::string(i % 2 ? "sub.log/deeper.log/" : "") + "f" + std::to_string(i) + ".log", 100 * (i + 1),
                 1000000 + i * 10);
    // Newer than all ten logs, so this file would take a place in the "*.log" rows if the pattern
    // were ignored.
    MakeFile("src/other.txt", 10, 2000000);
    MakeFile("src/tlv_ms_log", 10, 2000000);
    // A count of 0 sets no limit, while -1 copies nothing and still succeeds. Both size limits are
    // inclusive: 500 to 700 takes f4 (500), f5 (600) and f6 (700). The "*.LOG" row also shows that
    // patterns ignore case.
    const struct {
        const char* pattern;
        int64_t min, max;
        int32_t count;
        std::vector<std::string> copied;
    } cases[] = {
        {"*.log", 0, 0, 3, {"sub.log/deeper.log/f9.log", "f8.log", "sub.log/deeper.log/f7.log"}},
        {"*.LOG", 500, 700, 0, {"f4.log", "sub.log/deeper.log/f5.log", "f6.log"}},
        {"*.log", 0, 0, -1, {}},
        {"*", 900, -1, 0, {"sub.log/deeper.log/f9.log", "f8.log"}}, // a negative maximum is no maximum
        {"*.*", 0, 0, 1, {"other.txt"}},                    // the key file is never copied
    };
    for (const auto& c : cases) {
        // Each row gets its own destination, because files left by an earlier row would satisfy
        // the checks below.
        QvTest::CTempDir scratch;
        CTaskCopyFiles task(CTaskCommon{}, P("src"), scratch.Path() + "/out", c.pattern, c.min, c.max, c.count);
        m_text.clear();
        EXPECT_TRUE(task.Execute(m_out));
        // The exact count catches extra files, which the loop over the expected names cannot see.
        EXPECT_EQ(m_text, "\r\n" + std::to_string(c.copied.size()) + " files copied to '" + scratch.Path() + "/out/'\r\n");
        for (const std::string& rel : c.copied) {
            struct stat src, dst;
            // ASSERT, since src and dst hold no usable values once stat has failed.
            ASSERT_EQ(::stat(P("src/" + rel).c_str(), &src), 0);
            ASSERT_EQ(::stat((scratch.Path() + "/out/" + rel).c_str(), &dst), 0) << c.pattern << " " << rel;
            EXPECT_EQ(dst.st_size, src.st_size);
            EXPECT_EQ(dst.st_mtime, src.st_mtime);
            EXPECT_EQ(dst.st_mode & 0777, src.st_mode & 0777);
        }
        EXPECT_FALSE(Exists(scratch.Path() + "/out/tlv_ms_log"));
    }
}

TEST_F(FileTasks, CopyFromAStarredSourceKeepsRelativeFolders)
{
    MakeFile("src/a/x.log", 5, 1000);
    MakeFile("src/b/y.log", 5, 2000);
    // The starred last part is not used as a filter: neither "a" nor "b" fits "*whatever", yet
    // both are walked. The folders are kept relative to src, so src/a/x.log becomes out/a/x.log.
    CTaskCopyFiles task(CTaskCommon{}, P("src/*whatever"), P("out"), "*.log", 0, 0, 0);
    EXPECT_TRUE(task.Execute(m_out));
    EXPECT_TRUE(Exists(P("out/a/x.log")));
    EXPECT_TRUE(Exists(P("out/b/y.log")));
    EXPECT_EQ(task.DestinationDir(), P("out/"));
}

TEST_F(FileTasks, CopyCountsOnlySuccessfulCopiesAndFollowsNoLinks)
{
    MakeFile("outside/secret.log", 5);
    MakeFile("src/a.log", 5, 1000);
    // One link leads to a folder and the other to a file. Both names fit "*.log", so only the rule
    // about links can keep them out.
    ASSERT_EQ(::symlink(P("outside").c_str(), P("src/linked.log").c_str()), 0);
    ASSERT_EQ(::symlink(P("outside/secret.log").c_str(), P("src/file-link.log").c_str()), 0);
    // An empty target with a current mtime already stands here. As b.log fails, the count of 1
    // below must come from a.log, so an existing and newer target does not stop a copy.
    MakeFile("out/a.log", 0);
    ::chmod(P("out").c_str(), 0755);
    ASSERT_EQ(::mkdir(P("out/b.log").c_str(), 0755), 0);
    MakeFile("src/b.log", 5, 2000); // its target name is a folder: the copy fails
    CTaskCopyFiles task(CTaskCommon{}, P("src"), P("out"), "*.log", 0, 0, 0);
    // A failed copy only lowers the count; Execute still returns true.
    EXPECT_TRUE(task.Execute(m_out));
    EXPECT_EQ(m_text, "\r\n1 files copied to '" + P("out/") + "'\r\n");
    EXPECT_FALSE(Exists(P("out/linked.log")));
    EXPECT_FALSE(Exists(P("out/file-link.log")));
}

// A name found as a file may be anything by the time it is copied: a FIFO,
// socket or device is neither waited on nor opened, and nothing is written.
TEST_F(FileTasks, CopyOfOneFileOpensNoFifoSocketOrDevice)
{
    ASSERT_EQ(::mkdir(P("src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("out").c_str(), 0755), 0);
    QvTest::CSpecialFiles special(P("src"));
    MakeFile("src/a.log", 5, 1000);
    ASSERT_EQ(::symlink(P("src/a.log").c_str(), P("src/tolog").c_str()), 0);
    // CopyOneFile works from two open folders and a bare name, so both folders are opened before
    // the loop.
    CFd src(::open(P("src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CFd dst(::open(P("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(src.Valid() && dst.Valid());
    for (const QvTest::CSpecialFiles::SRow& row : special.Rows()) {
        // Starts as true so that the check below fails unless the call really stored false.
        bool copied = true;
        // Opening a FIFO for reading waits until a writer comes, so the call goes through Returns,
        // and a false result is reported as a blocked copy.
        ASSERT_TRUE(special.Returns([&] { copied = CopyOneFile(src.Get(), dst.Get(), row.name); }))
            << row.what << ": the copy blocked";
        EXPECT_FALSE(copied) << row.what;
        EXPECT_FALSE(Exists(P("out/" + row.name))) << row.what;
    }
    // The same descriptors do copy a regular file, so the refusals above come from the kind of
    // file and not from the set-up.
    EXPECT_TRUE(CopyOneFile(src.Get(), dst.Get(), "a.log"));
    EXPECT_EQ(QvTest::ReadFileBytes(P("out/a.log")), QvTest::ReadFileBytes(P("src/a.log")));
    EXPECT_FALSE(CopyOneFile(src.Get(), dst.Get(), "tolog")); // links are never followed
    // The task itself passes over them and copies the rest.
    CTaskCopyFiles task(CTaskCommon{}, P("src"), P("out2"), "*", 0, 0, 0);
    ASSERT_TRUE(special.Returns([&] { task.Execute(m_out); })) << "the copy task blocked";
    // The pattern "*" fits the special files and "tolog" as well, so a count of 1 leaves only
    // a.log.
    EXPECT_EQ(m_text, "\r\n1 files copied to '" + P("out2/") + "'\r\n");
}

TEST_F(FileTasks, CopyToAnUnusableDestination)
{
    MakeFile("src/a.log", 5);
    MakeFile("file", 1);
    // "file" is a regular file, so no folder can be created below it.
    CTaskCopyFiles task(CTaskCommon{}, P("src"), P("file/sub"), "*.log", 0, 0, 0);
    EXPECT_FALSE(task.Execute(m_out));
    EXPECT_EQ(m_text, "\r\nNo such destination file or directory exists. Please check the path.\r\nPath:" + P("file/sub") + "\r\n");
}

TEST_F(FileTasks, DeleteFilesByPatternsCountsDeletedFilesOnly)
{
    MakeFile("d/a.log", 1);
    MakeFile("d/b.TXT", 1);
    MakeFile("d/c.dat", 1);
    MakeFile("d/sub.log/x", 1);
    // The empty part between the two bars matches nothing, or c.dat would go too. b.TXT goes
    // because case is ignored. The folder sub.log fits "*.log" but stays with its content: folders
    // are neither deleted nor entered.
    CTaskDeleteFiles task(CTaskCommon{}, P("d"), "*.log||*.txt");
    EXPECT_TRUE(task.Execute(m_out));
    EXPECT_EQ(m_text, "\r\nTotal no.of files deleted: 2\r\n");
    EXPECT_FALSE(Exists(P("d/a.log")));
    EXPECT_FALSE(Exists(P("d/b.TXT")));
    EXPECT_TRUE(Exists(P("d/c.dat")));
    EXPECT_TRUE(Exists(P("d/sub.log/x")));

    m_text.clear();
    // An empty pattern becomes "*". Only c.dat is left as a file directly in the folder, hence the
    // count of 1.
    CTaskDeleteFiles all(CTaskCommon{}, P("d"), "");
    EXPECT_TRUE(all.Execute(m_out));
    EXPECT_EQ(m_text, "\r\nTotal no.of files deleted: 1\r\n");
    EXPECT_EQ(all.FilePattern(), "*");
    EXPECT_EQ(all.SourceDir(), P("d/"));

    // A file two patterns match goes (and counts) once.
    MakeFile("d/e.log", 1);
    MakeFile("d/f.log", 1);
    m_text.clear();
    // e.log fits both patterns and f.log only the second, so counting matches instead of files
    // would give 3.
    CTaskDeleteFiles overlapping(CTaskCommon{}, P("d"), "e.*|*.log");
    EXPECT_TRUE(overlapping.Execute(m_out));
    EXPECT_EQ(m_text, "\r\nTotal no.of files deleted: 2\r\n");
    EXPECT_FALSE(Exists(P("d/e.log")));
    EXPECT_FALSE(Exists(P("d/f.log")));
}

TEST_F(FileTasks, DeleteFolderRemovesLinksNotTheirTargets)
{
    MakeFile("outside/keep.txt", 1);
    MakeFile("victim/sub/ro.txt", 1);
    ::chmod(P("victim/sub/ro.txt").c_str(), 0444);
    // The walk has to remove this link itself; going through it would delete keep.txt.
    ASSERT_EQ(::symlink(P("outside").c_str(), P("victim/sub/link").c_str()), 0);
    CTaskDeleteFolder task(CTaskCommon{}, P("victim"));
    EXPECT_TRUE(task.Execute(m_out));
    EXPECT_EQ(m_text, "");
    EXPECT_FALSE(Exists(P("victim")));
    EXPECT_TRUE(Exists(P("outside/keep.txt")));

    // Running the same task again finds the folder gone. That is reported in the output, yet
    // Execute still returns true.
    EXPECT_TRUE(task.Execute(m_out));
    EXPECT_EQ(m_text, "\r\nNo such source file or directory exists. Please check the path.\r\nPath:" + P("victim/") + "\r\n");
}

TEST_F(FileTasks, DeletesRefuseTheRootAndMountPoints)
{
    // The first three spellings all stand for the root, the empty one included, and /proc is a
    // mount point. Unlike the paths in the other tests, these do not lie under Root().
    for (const char* dir : {"", "/", "//", "/proc"}) {
        m_text.clear();
        CTaskDeleteFolder folder(CTaskCommon{}, dir);
        folder.Execute(m_out);
        EXPECT_NE(m_text.find("Refusing to delete in"), std::string::npos) << dir;
        m_text.clear();
        CTaskDeleteFiles files(CTaskCommon{}, dir, "*");
        EXPECT_FALSE(files.Execute(m_out));
        EXPECT_NE(m_text.find("Refusing to delete in"), std::string::npos) << dir;
    }
}

TEST_F(FileTasks, DeletesDoNotFollowALinkGivenAsTheFolder)
{
    ASSERT_EQ(::symlink(P("outside").c_str(), P("link").c_str()), 0);
    // A trailing slash makes the system resolve a link to its folder, so the task has to recognise
    // the link in all three spellings.
    for (const std::string& dir : {P("link"), P("link/"), P("link//")}) {
        // Made anew in each round, so that a deletion in one round cannot show up as a failure in
        // the next. The first round also creates the link's target.
        MakeFile("outside/keep.txt", 1);
        MakeFile("outside/sub/keep.txt", 1);
        CTaskDeleteFolder folder(CTaskCommon{}, dir);
        folder.Execute(m_out);
        CTaskDeleteFiles files(CTaskCommon{}, dir, "*");
        EXPECT_FALSE(files.Execute(m_out)) << dir;
        EXPECT_TRUE(Exists(P("outside/keep.txt"))) << dir;
        EXPECT_TRUE(Exists(P("outside/sub/keep.txt"))) << dir;
        // Exists uses lstat, so this looks at the link itself and not at the folder behind it.
        EXPECT_TRUE(Exists(P("link"))) << dir;
    }
}

// A folder others may write holds a link a local user planted partway down
// the destination or the folder to clear: root's copies, deletes and list
// output do not follow it out.
TEST_F(FileTasks, ALinkPlantedPartwayDownIsNotFollowed)
{
    MakeFile("src/a.log", 5);
    MakeFile("outside/keep.txt", 1);
    MakeFile("outside/sub/keep.txt", 1);
    ASSERT_EQ(::mkdir(P("shared").c_str(), 0777), 0);
    // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so the write bits for others
    // need this chmod.
    ASSERT_EQ(::chmod(P("shared").c_str(), 0777), 0);
    ASSERT_EQ(::symlink(P("outside").c_str(), P("shared/planted").c_str()), 0);

    // The results of these runs are not checked; what counts is the state of "outside". The link
    // is once the folder itself and otherwise a step on the way to it.
    CTaskCopyFiles copy(CTaskCommon{}, P("src"), P("shared/planted/out"), "*.log", 0, 0, 0);
    copy.Execute(m_out);
    EXPECT_FALSE(Exists(P("outside/out/a.log")));
    CTaskDeleteFolder folder(CTaskCommon{}, P("shared/planted/sub"));
    folder.Execute(m_out);
    CTaskDeleteFiles files(CTaskCommon{}, P("shared/planted"), "*");
    files.Execute(m_out);
    CTaskDeleteFiles below(CTaskCommon{}, P("shared/planted/sub"), "*");
    below.Execute(m_out);
    CTaskListFiles list(CTaskCommon{}, P("src"), "*", P("shared/planted/list.txt"));
    list.Execute(m_out);
    EXPECT_TRUE(Exists(P("outside/keep.txt")));
    EXPECT_TRUE(Exists(P("outside/sub/keep.txt")));
    EXPECT_FALSE(Exists(P("outside/list.txt")));
    // Nor does a name through it count as there.
    EXPECT_FALSE(FileExists(P("shared/planted/keep.txt")));

    // A link only root could have placed is followed, as /var/run -> /run.
    ASSERT_EQ(::chmod(P("shared").c_str(), 0755), 0);
    // Same link and same path as just above: only the mode of "shared" has changed, and the answer
    // turns from false to true.
    EXPECT_TRUE(FileExists(P("shared/planted/keep.txt")));
    CTaskCopyFiles trusted(CTaskCommon{}, P("src"), P("shared/planted/out"), "*.log", 0, 0, 0);
    EXPECT_TRUE(trusted.Execute(m_out));
    EXPECT_TRUE(Exists(P("outside/out/a.log")));
}

// Unmounts on scope exit so the temporary root never keeps a mount.
class CBindMount {
public:
    CBindMount(const std::string& from, const std::string& to) : m_to(to)
    {
        // A failure is only recorded, so the test can ask Ok() and skip itself.
        m_ok = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~CBindMount()
    {
        // Unmounts only what this object mounted. MNT_DETACH takes the mount out of the tree even
        // while something still uses it.
        if (m_ok)
            ::umount2(m_to.c_str(), MNT_DETACH);
    }
    bool Ok() const { return m_ok; }

private:
    // A copy, because the destructor needs the path after the caller's temporary string is gone.
    std::string m_to;
    bool m_ok = false;
};

TEST_F(FileTasks, WalksStopAtABindMountOfTheSameFileSystem)
{
    MakeFile("outside/keep.log", 1);
    MakeFile("tree/own.log", 1);
    ASSERT_EQ(::mkdir(P("tree/bound").c_str(), 0755), 0);
    // Both folders are on one file system, so the bound folder has the same device number as the
    // tree, and comparing st_dev would not reveal the mount.
    CBindMount bind(P("outside"), P("tree/bound"));
    if (!bind.Ok())
        GTEST_SKIP() << "bind mounts need CAP_SYS_ADMIN";

    CTaskCopyFiles copy(CTaskCommon{}, P("tree"), P("out"), "*.log", 0, 0, 0);
    EXPECT_TRUE(copy.Execute(m_out));
    EXPECT_TRUE(Exists(P("out/own.log")));
    EXPECT_FALSE(Exists(P("out/bound/keep.log")));

    CTaskDeleteFolder folder(CTaskCommon{}, P("tree"));
    folder.Execute(m_out);
    // tree/bound/keep.log is this very file, so a delete that entered the mount would have removed
    // it.
    EXPECT_TRUE(Exists(P("outside/keep.log")));
}

TEST_F(FileTasks, CopyWithAnEmptySourceDoesNotRun)
{
    CTaskCopyFiles task(CTaskCommon{}, "", P("out"), "*", 0, 0, 0);
    EXPECT_FALSE(task.Execute(m_out));
    // The path after "Path:" is empty, as given. The destination must not have been created
    // either, so the source is checked first.
    EXPECT_EQ(m_text, "\r\nNo such source file or directory exists. Please check the path.\r\nPath:\r\n");
    EXPECT_FALSE(Exists(P("out")));
}

// A 64-bit ELF file with our version note, padded with zeros to `size`.
std::string ElfWithNote(const std::string& desc, std::size_t size)
{
    // The 64 bytes of the ELF header; the note, one program header and the padding follow in that
    // order.
    std::string b(64, '\0');
    // The literal is split because "E" is a hex digit and would be read as part of \x7f. The bytes
    // after "ELF" say 64-bit, little-endian, version 1.
    std::memcpy(&b[0], "\x7f" "ELF\x02\x01\x01", 7);
    // Writes the low w bytes of v at an offset, lowest byte first, and grows the buffer when
    // needed.
    auto put = [&b](std::size_t at, uint64_t v, int w) {
        if (b.size() < at + w)
            b.resize(at + w);
        for (int i = 0; i < w; ++i)
            b[at + i] = static_cast<char>(v >> (8 * i));
    };
    const std::size_t note = b.size();
    // The name size counts the closing zero: 8 letters and 1 make 9. The field itself is padded to
    // 12 below.
    put(note, 9, 4);
    put(note + 4, desc.size(), 4);
    put(note + 8, 1, 4);
    b += std::string("Quorvane\0\0\0\0", 12);
    b += desc;
    // Rounds up to a multiple of 4: the 93-byte text with both versions ends at 181, which becomes
    // 184.
    b.resize((b.size() + 3) & ~std::size_t(3));
    const std::size_t noteSize = b.size() - note;
    const std::size_t ph = b.size();
    // Type 4 is PT_NOTE; the fields after it give the note's offset, its size in the file and its
    // alignment.
    put(ph, 4, 4);
    put(ph + 8, note, 8);
    put(ph + 32, noteSize, 8);
    put(ph + 48, 4, 8);
    b.resize(ph + 56);
    put(32, ph, 8);   // e_phoff
    put(54, 56, 2);   // e_phentsize
    put(56, 1, 2);    // e_phnum
    // This would also shorten the file, so size must cover what is built above: 240 bytes for the
    // text with both versions.
    b.resize(size, '\0');
    return b;
}

TEST_F(FileTasks, ListReportText)
{
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes inside the text; a plain const char* would end at the
    // first one.
    const std::string both = "\\StringFileInfo\\040904b0\\FileVersion=1.2.3.4\0"
                             "\\StringFileInfo\\040904b0\\ProductVersion=1.2.0.0\0"s;
    // The table is 040904e4 instead of 040904b0, and the report then gives file c's name but no
    // versions, time or size.
    const std::string otherTable = "\\StringFileInfo\\040904e4\\FileVersion=9.9.9.9\0"s;
    MakeFile("bin/notes.txt", 2000);
    QvTest::WriteFileBytes(P("bin/a"), ElfWithNote(both, 1500));
    QvTest::WriteFileBytes(P("bin/b"), ElfWithNote(both, 800));
    QvTest::WriteFileBytes(P("bin/c"), ElfWithNote(otherTable, 300));
    QvTest::WriteFileBytes(P("bin/d"), ElfWithNote(both, 400));
    // Only the length grows, to 5368709120 bytes, which the report shows as 5.368709GB.
    ASSERT_EQ(::truncate(P("bin/d").c_str(), 5LL << 30), 0); // sparse, 5 GiB
    ASSERT_EQ(::mkdir(P("bin/folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(P("bin/a").c_str(), P("bin/link").c_str()), 0);

    CTaskListFiles task(CTaskCommon{}, P("bin"), "*", P("report/list.txt"));
    EXPECT_TRUE(task.Execute(m_out));
    EXPECT_EQ(m_text, "");
    std::string text = QvTest::ReadFileBytes(P("report/list.txt"));
    // The time depends on when the test runs, so it is replaced by "T" before comparing.
    text = std::regex_replace(text, std::regex("CREATEDTIME: \\d\\d/\\d\\d/\\d{4}  \\d\\d:\\d\\d"), "CREATEDTIME: T");
    const std::string sep(121, '-');
    auto record = [&](const char* name, const char* size) {
        return "\r\nFILENAME: "s + name + "\r\nFILEVERSION: 1.2.3.4\r\nPRODUCTVERSION: 1.2.0.0\r\nCREATEDTIME: T\r\nFILESIZE: " +
               size + " \r\n" + sep;
    };
    // Records come in the folder's order; compare them as a set.
    for (const std::string& r : {record("a", "1.500000KB"), record("b", ""), record("d", "5.368709GB"),
                                 "\r\nFILENAME: c\r\n"s + sep})
        EXPECT_NE(text.find(r), std::string::npos) << r << "\n---\n" << text;
    // With all four records found, an equal total length proves that nothing else was listed: not
    // notes.txt, the folder or the link.
    EXPECT_EQ(text.size(), record("a", "1.500000KB").size() + record("b", "").size() + record("d", "5.368709GB").size() +
                               ("\r\nFILENAME: c\r\n"s + sep).size());
}

TEST(SizeText, Thresholds)
{
    // Units are powers of 1000, and 1000 bytes still give an empty text.
    EXPECT_EQ(SizeText(1000), "");
    EXPECT_EQ(SizeText(1500), "1.500000KB");
    EXPECT_EQ(SizeText(1234567), "1.234567MB");
    // The last digits are those of single precision: the float nearest to 123.456789 prints as
    // 123.456795.
    EXPECT_EQ(SizeText(123456789), "123.456795MB");
    EXPECT_EQ(SizeText(5ull << 30), "5.368709GB");
}

} // namespace
