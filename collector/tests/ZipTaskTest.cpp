#include "collector/tasks/TaskFile.h"
#include "collector/tasks/TaskRunner.h"
#include "collector/tasks/ZipTask.h"
#include "collector/tests/TestHelpers.h"
#include "tests/support/ZipReadBack.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <linux/magic.h>
#include <memory>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>

using namespace Trailsift;

namespace {

class ZipTask : public TrailsiftTest::CCollectorTest {
protected:
    // A file whose modification time is the given local time.
    void MakeFileAt(const std::string& rel, const std::string& bytes, int year, int month, int day, int hour,
                    int minute, int second)
    {
        MakeDirsFor(P(rel));
        QvTest::WriteFileBytes(P(rel), bytes);
        const time_t t = QvTest::LocalTime(year, month, day, hour, minute, second);
        const struct timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimes(P(rel).c_str(), tv), 0);
    }
    std::vector<QvTest::CZipEntry> Run(const std::string& source, const std::string& outFile)
    {
        m_text.clear();
        EXPECT_TRUE(CTaskZip(CTaskCommon{}, source, outFile).Execute(m_out));
        bool ok = false;
        auto entries = QvTest::ReadZip(outFile, ok);
        EXPECT_TRUE(ok) << outFile;
        return entries;
    }
    static std::vector<std::string> Names(const std::vector<QvTest::CZipEntry>& entries)
    {
        std::vector<std::string> names;
        for (const auto& e : entries)
            names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<std::string> FolderNames(const std::string& path)
    {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const struct dirent* e = ::readdir(dir))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string Cwd()
    {
        char buf[PATH_MAX];
        return ::getcwd(buf, sizeof buf) ? buf : "";
    }
};

// Through the task file: names relative to SourceDir with "/", the bytes,
// local DOS times, the UTF-8 flag; the archive is 0600 and passes unzip -t.
TEST_F(ZipTask, TaskFileZipReadsBackByteForByte)
{
    // UTC-3:30: UTC taken for local time shows.
    QvTest::CScopedTimeZone zone("America/St_Johns");
    std::string binary;
    for (int i = 0; i < 200 * 1024; ++i)
        binary += static_cast<char>((i * 7) & 0xff); // more than one 64 KiB read
    MakeFileAt("src/logs/agent.log", "line 1\r\nline 2\r\n", 2021, 3, 4, 5, 6, 9);
    MakeFileAt("src/bin/tool", binary, 1999, 12, 31, 23, 59, 58);
    MakeFileAt("src/empty.txt", "", 2030, 7, 1, 12, 0, 0);
    MakeFileAt("src/d\xC3\xA9j\xC3\xA0/\xC3\xA9t\xC3\xA9.log", "utf-8 name", 2010, 1, 2, 3, 4, 6);
    MakeFileAt("src/a/b/c/deep.txt", "deep", 2015, 6, 7, 8, 9, 10);
    const std::string tasks = P("tasks.xml");
    std::string src = P("src"), out = P("out/collect.zip");
    std::replace(src.begin(), src.end(), '/', '\\');
    std::replace(out.begin(), out.end(), '/', '\\');
    QvTest::WriteFileBytes(tasks, "<TaskExecutor><TaskList><TaskZip ID=\"z\" DESC=\"Zip\" OutFile=\"" + out +
                                      "\"><SourceDir>" + src + "</SourceDir></TaskZip></TaskList></TaskExecutor>");
    const std::string cwd = Cwd();
    CPathVariables variables;
    CTaskFile file(m_out, variables);
    CTaskRunner runner(m_out, file, CAgentProbes{[] { return false; }, [] { return false; }});
    runner.RunTasks(tasks, "");
    EXPECT_EQ(Cwd(), cwd);
    EXPECT_EQ(m_text.find("error"), std::string::npos) << m_text;

    const std::string zip = P("out/collect.zip");
    bool ok = false;
    const auto entries = QvTest::ReadZip(zip, ok);
    ASSERT_TRUE(ok) << m_text;
    const struct {
        const char* name;
        std::string bytes;
        uint32_t dos;
    } expected[] = {
        {"a/b/c/deep.txt", "deep", QvTest::DosStamp(2015, 6, 7, 8, 9, 10)},
        {"bin/tool", binary, QvTest::DosStamp(1999, 12, 31, 23, 59, 58)},
        {"d\xC3\xA9j\xC3\xA0/\xC3\xA9t\xC3\xA9.log", "utf-8 name", QvTest::DosStamp(2010, 1, 2, 3, 4, 6)},
        {"empty.txt", "", QvTest::DosStamp(2030, 7, 1, 12, 0, 0)},
        {"logs/agent.log", "line 1\r\nline 2\r\n", QvTest::DosStamp(2021, 3, 4, 5, 6, 8)}, // two-second steps
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_TRUE(entries[i].bytes == expected[i].bytes);
        EXPECT_EQ(entries[i].dosDate, expected[i].dos);
        EXPECT_EQ(entries[i].flag & 0x800u, 0x800u);
        EXPECT_EQ(entries[i].method, 8u);
        EXPECT_EQ(entries[i].externalAttributes, 0u);
    }
    EXPECT_EQ(QvTest::UnzipTest(zip), 0);
    struct stat st;
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(FolderNames(P("out")), std::vector<std::string>{"collect.zip"}); // no temporary file left
}

// What must not go in: the archive itself and the file it replaces, FIFOs,
// sockets, links (never followed), the database key file.
TEST_F(ZipTask, LeavesOutItselfSpecialFilesLinksAndTheKeyFile)
{
    MakeFile("src/keep.txt", 10);
    MakeFile("src/Logs/agent.log", 20);
    MakeFile("src/Logs/tlv_ms_log", 32);
    MakeFile("src/sub/TLV_MS_LOG", 32);
    MakeFile("outside/secret.txt", 5);
    MakeFile("outside/dir/inner.txt", 5);
    ASSERT_EQ(::mkfifo(P("src/pipe").c_str(), 0600), 0); // no writer: an open for reading would block
    ASSERT_EQ(::symlink(P("outside/secret.txt").c_str(), P("src/secret.txt").c_str()), 0);
    ASSERT_EQ(::symlink(P("outside/dir").c_str(), P("src/linkdir").c_str()), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = P("src/sock");
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    sockPath.copy(addr.sun_path, sockPath.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The output lies inside the source, and an older archive is there.
    const std::string zip = P("src/collect.zip");
    QvTest::WriteFileBytes(zip, "an older archive");
    const std::string cwd = Cwd();

    const auto entries = Run(P("src"), zip);
    ::close(sock);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"Logs/agent.log", "keep.txt"})) << m_text;
    EXPECT_EQ(QvTest::UnzipTest(zip), 0);
    EXPECT_EQ(Cwd(), cwd);
    for (const std::string& line : {
             "Skipping " + P("src/pipe") + ": not a regular file\r\n",
             "Skipping " + P("src/sock") + ": not a regular file\r\n",
             "Skipping " + P("src/secret.txt") + ": a symbolic link is not followed\r\n",
             "Skipping " + P("src/linkdir") + ": a symbolic link is not followed\r\n",
             "Skipping " + P("src/Logs/tlv_ms_log") + ": the database key file stays on this machine\r\n",
             "Skipping " + P("src/sub/TLV_MS_LOG") + ": the database key file stays on this machine\r\n",
         })
        EXPECT_NE(m_text.find(line), std::string::npos) << line << m_text;
    EXPECT_EQ(m_text.find("collect.zip"), std::string::npos) << m_text;
    // The targets of the links are untouched.
    EXPECT_TRUE(Exists(P("outside/secret.txt")));
    EXPECT_TRUE(Exists(P("outside/dir/inner.txt")));
}

TEST_F(ZipTask, MissingSourceMakesNoZipAndAnEmptyFolderAnEmptyZip)
{
    const std::string missing = P("nowhere");
    EXPECT_TRUE(CTaskZip(CTaskCommon{}, missing, P("out/a.zip")).Execute(m_out));
    EXPECT_EQ(m_text, "\r\nNo such source file or directory exists. Please check the path.\r\nPath:" + missing + "\r\n");
    EXPECT_FALSE(Exists(P("out")));

    // A link as the source is not followed either.
    ::mkdir(P("real").c_str(), 0755);
    ASSERT_EQ(::symlink(P("real").c_str(), P("alias").c_str()), 0);
    m_text.clear();
    EXPECT_TRUE(CTaskZip(CTaskCommon{}, P("alias/"), P("out2/b.zip")).Execute(m_out));
    EXPECT_NE(m_text.find("No such source file or directory exists"), std::string::npos) << m_text;
    EXPECT_FALSE(Exists(P("out2")));
    // Nor a link further up the path.
    ::mkdir(P("real/sub").c_str(), 0755);
    m_text.clear();
    EXPECT_TRUE(CTaskZip(CTaskCommon{}, P("alias/sub"), P("out3/c.zip")).Execute(m_out));
    EXPECT_EQ(m_text, "\r\nNo such source file or directory exists. Please check the path.\r\nPath:" + P("alias/sub") +
                          "\r\n");
    EXPECT_FALSE(Exists(P("out3")));

    // minizip's reader cannot open an archive without entries (its search
    // for the end record never looks at offset 0): the bytes are checked.
    ::mkdir(P("empty").c_str(), 0755);
    m_text.clear();
    EXPECT_TRUE(CTaskZip(CTaskCommon{}, P("empty"), P("empty.zip")).Execute(m_out));
    EXPECT_EQ(m_text, "");
    EXPECT_EQ(QvTest::ReadFileBytes(P("empty.zip")), std::string("PK\x05\x06", 4) + std::string(18, '\0'));

    // An archive that cannot be created is said so, and nothing is left.
    MakeFile("plain", 1);
    m_text.clear();
    EXPECT_TRUE(CTaskZip(CTaskCommon{}, P("empty"), P("plain/c.zip")).Execute(m_out));
    EXPECT_EQ(m_text, "Error closing zip file\r\n");
    // Nor through a linked folder.
    m_text.clear();
    EXPECT_TRUE(CTaskZip(CTaskCommon{}, P("empty"), P("alias/d.zip")).Execute(m_out));
    EXPECT_EQ(m_text, "Error closing zip file\r\n");
    EXPECT_EQ(FolderNames(P("real")), std::vector<std::string>{"sub"});
}

// A zip file that cannot be created (a file stands where its folder
// must be) still names every file that did not go in, links and special
// files keep their own message, and the close comes last.
TEST_F(ZipTask, ZipThatCannotBeCreatedNamesEachFileThenTheClose)
{
    MakeFile("src/a.txt", 3);
    MakeFile("src/sub/b.log", 4);
    MakeFile("src/sub/deeper/c.txt", 0);
    ASSERT_EQ(::symlink(P("src/a.txt").c_str(), P("src/link").c_str()), 0);
    MakeFile("plain", 1);

    m_text.clear();
    EXPECT_TRUE(CTaskZip(CTaskCommon{}, P("src"), P("plain/out.zip")).Execute(m_out));
    EXPECT_EQ(m_text, "error in opening a.txt in zipfile\r\n"
                      "Skipping " + P("src/link") + ": a symbolic link is not followed\r\n"
                      "error in opening sub/b.log in zipfile\r\n"
                      "error in opening sub/deeper/c.txt in zipfile\r\n"
                      "Error closing zip file\r\n");
    EXPECT_EQ(QvTest::ReadFileBytes(P("plain")), "x") << "the file in the way is left as it was";
    EXPECT_EQ(FolderNames(P("src")), (std::vector<std::string>{"a.txt", "link", "sub"}));
}

// A file of 4 GiB + 1 byte needs zip64 (a sparse file: nothing on disk).
// It lies on a tmpfs where there is one: reading a hole there copies the
// zero page, where ext4 fills 4 GiB of page cache with zeros first.
TEST_F(ZipTask, FileAboveFourGiBUsesZip64)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the zip code runs on one thread; 4 GiB through deflate takes over 30 s under TSan";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the zip code runs on one thread; 4 GiB through deflate takes over 30 s under TSan";
#endif
#endif
    constexpr uint64_t kSize = (4ull << 30) + 1;
    std::string source = P("big");
    struct statfs fs{};
    char shm[] = "/dev/shm/qv-ziptask-XXXXXX";
    const bool onTmpfs = ::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::mkdtemp(shm) != nullptr;
    if (onTmpfs)
        source = std::string(shm) + "/big";
    const std::unique_ptr<const char, void (*)(const char*)> removeShm(onTmpfs ? shm : nullptr, [](const char* dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    ASSERT_EQ(0, ::mkdir(source.c_str(), 0755));
    {
        QvTest::WriteFileBytes(source + "/tail.txt", "xxx");
        const int fd = ::open((source + "/huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ::close(fd);
    }
    const auto entries = Run(source, P("big.zip"));
    EXPECT_EQ(m_text, "");
    ASSERT_EQ(entries.size(), 2u) << m_text;
    EXPECT_EQ(entries[0].name, "huge.bin");
    EXPECT_EQ(entries[0].size, kSize);
    EXPECT_EQ(entries[0].readSize, kSize);
    EXPECT_TRUE(entries[0].allZero);
    EXPECT_TRUE(entries[0].crcOk);
    EXPECT_EQ(entries[1].name, "tail.txt");
    EXPECT_EQ(entries[1].bytes, "xxx");
    // minizip's reader takes 0xffffffff local sizes without the extra field:
    // the local header is read here.
    const auto header = QvTest::ReadLocalHeader(P("big.zip"), 0);
    ASSERT_TRUE(header.ok);
    EXPECT_EQ(header.uncompressedSize, 0xffffffffu);
    EXPECT_EQ(header.compressedSize, 0xffffffffu);
    ASSERT_TRUE(header.hasZip64);
    EXPECT_EQ(header.zip64Length, 16u);
    EXPECT_EQ(header.zip64Uncompressed, kSize);
    EXPECT_GT(header.zip64Compressed, 0u);
    EXPECT_LT(header.zip64Compressed, kSize);
    // Info-ZIP's test would inflate the 4 GiB again at a third of zlib's
    // speed: the read-back above already checked every byte and the CRC.
}

} // namespace
