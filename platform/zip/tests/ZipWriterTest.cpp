/*
 * Checks the zip code against real files in temporary folders, and its time and name conversions
 * against tables of expected values. The archive tests call Create, then AddFile with an open
 * descriptor and stat data, then Close. Reading back has to follow Close, because the target path
 * holds no new archive before it. Where files must not appear, directory listings are counted, so
 * a stray file shows as a wrong number.
 */
#include "platform/zip/ZipWriter.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ZipReadBack.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <utility>
#include <unistd.h>

using namespace Platform;

namespace {

// Lists hidden entries too. A folder that cannot be opened gives an empty list, just like an empty
// one, and readdir promises no order, so callers compare counts or search by prefix.
std::vector<std::string> FolderNames(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const struct dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(dir);
    }
    return names;
}

} // namespace

TEST(ZipDosTime, LocalTimeInTwoSecondStepsClampedToTheFormat)
{
    // UTC-3:30: UTC taken for local time shows.
    QvTest::CScopedTimeZone zone("America/St_Johns");
    // Seconds are kept halved, so 7 is stored as 3 steps and reads back as 6, and 58 is the last
    // second a stamp can hold. Time 0 falls in 1969 or 1970 whatever the zone, so it clamps up to
    // 1980.
    const struct {
        time_t t;
        uint32_t dos;
    } cases[] = {
        {QvTest::LocalTime(2021, 3, 4, 5, 6, 7), QvTest::DosStamp(2021, 3, 4, 5, 6, 6)},
        {QvTest::LocalTime(1980, 1, 1, 0, 0, 0), QvTest::DosStamp(1980, 1, 1, 0, 0, 0)},
        {QvTest::LocalTime(2107, 12, 31, 23, 59, 58), QvTest::DosStamp(2107, 12, 31, 23, 59, 58)},
        {QvTest::LocalTime(1979, 12, 31, 23, 59, 59), QvTest::DosStamp(1980, 1, 1, 0, 0, 0)}, // before the format
        {0, QvTest::DosStamp(1980, 1, 1, 0, 0, 0)},
        {QvTest::LocalTime(2200, 1, 1, 0, 0, 0), QvTest::DosStamp(2107, 12, 31, 23, 59, 58)}, // after it
    };
    for (const auto& c : cases)
        EXPECT_EQ(DosDateTime(c.t), c.dos) << c.t;
}

// A read that fails keeps the archive whole: the entry holds what was read
// and the next file still goes in. Names that are not UTF-8 are mended, as
// the entries say they are UTF-8.
TEST(ZipWriter, ReadFailureAndNonUtf8Names)
{
    QvTest::CTempDir dir;
    const std::string zip = dir / "out.zip";
    QvTest::WriteFileBytes(dir / "a.txt", "alpha");
    CZipWriter writer;
    ASSERT_TRUE(writer.Create(zip));
    struct stat st;
    ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
    // A write-only descriptor makes read fail even for root, which removing read permission from
    // the file would not.
    const int unreadable = ::open((dir / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(writer.AddFile(unreadable, "unreadable.txt", st), CZipWriter::Result::ReadFailed);
    ::close(unreadable);
    const int fd = ::open((dir / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    // The same stat data fits, as it is the same file; this descriptor can be read.
    EXPECT_EQ(writer.AddFile(fd, "bad\xff name.txt", st), CZipWriter::Result::Ok);
    ::close(fd);
    ASSERT_TRUE(writer.Close());

    bool ok = false;
    const auto entries = QvTest::ReadZip(zip, ok);
    ASSERT_TRUE(ok);
    // Asserted, not just expected: the checks below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "unreadable.txt");
    EXPECT_EQ(entries[0].bytes, "");
    // The byte 0xff can start no UTF-8 sequence; EF BF BD is U+FFFD, the replacement character,
    // put in its place.
    EXPECT_EQ(entries[1].name, "bad\xEF\xBF\xBD name.txt");
    EXPECT_EQ(entries[1].bytes, "alpha");
    EXPECT_EQ(QvTest::UnzipTest(zip), 0);
}

// '\' would be a separator to an extractor on Windows, and control
// characters make no name there: both become '_'.
TEST(ZipEntryName, BackslashesAndControlCharactersBecomeUnderscores)
{
    // One underscore stands for each replaced character: the tab, the newline, 0x7f and 0x01 give
    // four. The ".." parts stay, since without separators they are plain text inside one name.
    // Valid multi-byte letters, spaces and '/' pass unchanged, and a mended byte does not swallow
    // the backslash after it.
    const struct {
        std::string name;
        std::string stored;
    } cases[] = {
        {"a\\b.txt", "a_b.txt"},
        {"sub\\..\\..\\evil.txt", "sub_.._.._evil.txt"},
        {"tab\there\nnl\x7f\x01", "tab_here_nl__"},
        {"bad\xff\\x", "bad\xEF\xBF\xBD_x"},
        {"d\xC3\xA9j\xC3\xA0/ok name.txt", "d\xC3\xA9j\xC3\xA0/ok name.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZipEntryName(c.name), c.stored) << c.name;
}

// The local header is written before the data, so its zip64 room is chosen
// from st.st_size with a margin (deflate grows data that does not compress),
// and no more than st.st_size bytes are read, however far the file grew.
TEST(ZipWriter, Zip64MarginAndReadsNoFurtherThanTheStatSize)
{
    QvTest::CTempDir dir;
    const std::string zip = dir / "out.zip";
    QvTest::WriteFileBytes(dir / "grows.log", "0123456789");
    struct stat st;
    ASSERT_EQ(::stat((dir / "grows.log").c_str(), &st), 0);
    // The file has ten bytes throughout; the claimed size is what varies. Claiming 4 cuts the
    // entry to "0123", while a claim far beyond the end still succeeds with the ten bytes there
    // are. The zip64 choice turns at exactly 2 GiB: one byte less goes without, although 32 bits
    // could hold sizes up to nearly 4 GiB.
    struct {
        const char* name;
        off_t statSize;
        std::string bytes;
        bool zip64;
    } cases[] = {
        {"a.log", 4, "0123", false},
        {"b.log", static_cast<off_t>(0xfffffffeull), "0123456789", true}, // just under 4 GiB
        {"c.log", static_cast<off_t>(2ull << 30), "0123456789", true},
        {"d.log", static_cast<off_t>((2ull << 30) - 1), "0123456789", false},
    };
    CZipWriter writer;
    ASSERT_TRUE(writer.Create(zip));
    for (const auto& c : cases) {
        // Opened anew for each case so that reading starts at the first byte.
        const int fd = ::open((dir / "grows.log").c_str(), O_RDONLY | O_CLOEXEC);
        st.st_size = c.statSize;
        EXPECT_EQ(writer.AddFile(fd, c.name, st), CZipWriter::Result::Ok);
        ::close(fd);
    }
    ASSERT_TRUE(writer.Close());

    bool ok = false;
    const auto entries = QvTest::ReadZip(zip, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(entries.size(), std::size(cases));
    // Walks the local headers from the start of the archive, relying on entries lying back to back
    // in the order they were added.
    uint64_t offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(entries[i].bytes, cases[i].bytes);
        const auto header = QvTest::ReadLocalHeader(zip, offset);
        ASSERT_TRUE(header.ok);
        EXPECT_EQ(header.hasZip64, cases[i].zip64);
        // The fixed part of a local header is 30 bytes; the zip64 extra field adds 4 bytes of id
        // and length and two 8-byte sizes. For b.log that is 30 + 5 + 20 = 55 bytes before its
        // compressed data. A wrong sum makes the next header read land in the wrong place.
        offset += 30 + std::strlen(cases[i].name) + (header.hasZip64 ? 20 : 0) + header.compressedSize;
    }
    EXPECT_EQ(QvTest::UnzipTest(zip), 0);
}

// No link is followed on the way to the source or to the archive's folder
// either, with openat2 or, on older kernels, one component at a time.
TEST(ZipFolder, LinksInParentFoldersAreNotFollowed)
{
    QvTest::CTempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "real/src").c_str(), 0755), 0);
    QvTest::WriteFileBytes(dir / "real/src/a.txt", "alpha");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);

    std::vector<std::pair<ZipEvent, std::string>> events;
    ZipFolderOptions options;
    // Holds events by reference, so the vector has to outlive the calls that use these options.
    options.report = [&events](ZipEvent event, const std::string&, const std::string& path) {
        events.emplace_back(event, path);
    };
    EXPECT_FALSE(ZipFolder(dir / "alias/src", dir / "one.zip", options));
    EXPECT_FALSE(ZipFolder(dir / "real/src", dir / "alias/two.zip", options));
    // The whole sequence is compared. A missing source ends the first call after one event; in the
    // second, a failed create is followed by an event for the source file and one for the close.
    EXPECT_EQ(events, (std::vector<std::pair<ZipEvent, std::string>>{
                          {ZipEvent::SourceMissing, dir / "alias/src"},
                          {ZipEvent::CreateFailed, dir / "alias/two.zip"},
                          {ZipEvent::EntryOpen, dir / "real/src/a.txt"},
                          {ZipEvent::CloseFailed, dir / "alias/two.zip"},
                      }));
    // Just "real" and "alias": neither call left an archive or a temporary file here.
    EXPECT_EQ(FolderNames(dir.Path()).size(), 2u);
    // Just "src": two.zip was not written through the link. Both counts must precede the
    // successful call below, which adds three.zip.
    EXPECT_EQ(FolderNames(dir / "real").size(), 1u);
    EXPECT_TRUE(ZipFolder(dir / "real/src/", dir / "three.zip"));

    // Both ways of opening must agree on the same paths, so the fallback is tested even where
    // openat2 exists.
    for (const auto open : {&OpenFolderNoLinks, &Detail::OpenFolderByComponents}) {
        // A link is refused in the middle of a path, at its end, and with a trailing slash, which
        // ordinarily makes the kernel follow it. A regular file, a missing name and an empty path
        // fail as well.
        for (const std::string& bad : {dir / "alias/src", dir / "alias", dir / "alias/", dir / "real/src/a.txt",
                                       dir / "missing", std::string()}) {
            const int fd = open(bad);
            EXPECT_LT(fd, 0) << bad;
            if (fd >= 0)
                ::close(fd);
        }
        // Doubled and trailing slashes, ".." through real folders, the root and the current folder
        // are all accepted.
        for (const std::string& good : {dir / "real/src", dir / "real//src/", dir / "real/../real/src", dir.Path() + "/",
                                        std::string("/"), std::string(".")}) {
            const int fd = open(good);
            EXPECT_GE(fd, 0) << good;
            struct stat st;
            EXPECT_TRUE(fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) << good;
            if (fd >= 0)
                ::close(fd);
        }
    }
}

// The target changes only at a successful Close: an archive dropped half
// way leaves the old file and no temporary file behind.
TEST(ZipWriter, UnfinishedArchiveLeavesTheTargetAlone)
{
    QvTest::CTempDir dir;
    const std::string zip = dir / "out.zip";
    QvTest::WriteFileBytes(zip, "old");
    QvTest::WriteFileBytes(dir / "a.txt", "alpha");
    {
        // The inner scope ends without Close, so the destructor has to discard the unfinished
        // archive before the checks after it.
        CZipWriter writer;
        ASSERT_TRUE(writer.Create(zip));
        struct stat st;
        const int fd = ::open((dir / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
        // Also catches a failed open, since fstat fails on a negative descriptor.
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(writer.AddFile(fd, "a.txt", st), CZipWriter::Result::Ok);
        ::close(fd);
        struct stat temp;
        const auto names = FolderNames(dir.Path());
        // The source, the old target and the temporary file being written.
        ASSERT_EQ(names.size(), 3u);
        for (const std::string& name : names) {
            ASSERT_EQ(::stat((dir / name).c_str(), &temp), 0);
            // The final dot keeps the target "out.zip" itself from matching.
            if (name.rfind("out.zip.", 0) == 0) {
                EXPECT_TRUE(writer.IsArchive(temp));
                // The mask drops the file type bits; what remains grants read and write to the
                // owner alone.
                EXPECT_EQ(temp.st_mode & 07777, 0600u);
            }
        }
    }
    EXPECT_EQ(QvTest::ReadFileBytes(zip), "old");
    EXPECT_EQ(FolderNames(dir.Path()).size(), 2u);

    // Create has to fail when the parent folder is missing and when the path ends in a slash and
    // so names no file.
    CZipWriter writer;
    EXPECT_FALSE(writer.Create(dir / "missing/out.zip"));
    EXPECT_FALSE(writer.Create(dir.Path() + "/"));
}
