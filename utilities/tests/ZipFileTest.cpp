/*
 * Runs CZipFile over archives on disk and checks the exact exception text together with the files
 * left behind. Ordinary archives come from minizip's writer through WriteZip; those with shared
 * bytes or zip64 sizes are put together field by field in HandMadeZip and Zip64Archive. gtest
 * builds a new fixture for each test, and the tests share only its paths: the archive at Zip(),
 * the target at Out(). A test that loops over cases therefore has to clear Out() itself before
 * each one. MessageOf turns a throw into a string, so success and failure are compared in the same
 * way.
 */
#include "utilities/ZipFile.h"

#include "utilities/QvnException.h"
#include "platform/fs/Fd.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>; // name, data

// Writes an archive with minizip's writer; `level` 0 stores the data as is.
void WriteZip(const std::string& path, const Entries& entries, int level = Z_DEFAULT_COMPRESSION)
{
    // APPEND_STATUS_CREATE starts the archive afresh, so a test can call this repeatedly with the
    // same path.
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    // ASSERT_ macros return from the function they stand in, so they need a void helper; a failure
    // here ends WriteZip, not the calling test.
    ASSERT_NE(zf, nullptr);
    for (const auto& [name, data] : entries) {
        zip_fileinfo info{};
        // Level 0 also switches the method to 0 (stored), which leaves the data readable in the
        // file; the corruption tests search for it there.
        ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      level == 0 ? 0 : Z_DEFLATED, level),
                  ZIP_OK);
        if (!data.empty()) {
            ASSERT_EQ(zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// Widens char by char without decoding UTF-8, so it holds for ASCII paths and names only.
std::wstring ZipWide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Low byte first, as zip fields are laid out; bits above the sixteenth are dropped.
void Put16(std::string& s, unsigned v)
{
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}

// Low half first: 0x04034b50 becomes the bytes 50 4b 03 04, which read "PK" and then 3, 4.
// Anything above 32 bits is cut off.
void Put32(std::string& s, unsigned long v)
{
    Put16(s, v & 0xffff);
    Put16(s, (v >> 16) & 0xffff);
}

// A stored local header with its data.
std::string LocalEntry(const std::string& name, const std::string& data)
{
    // The fixed part comes to 30 bytes, so the data starts at 30 + name.size(). The overlap test
    // computes an offset from this.
    std::string s;
    Put32(s, 0x04034b50);
    Put16(s, 20);
    Put16(s, 0); // flags
    Put16(s, 0); // stored
    Put32(s, 0); // time and date
    Put32(s, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Compressed and uncompressed size are equal because the data is stored.
    Put32(s, data.size());
    Put32(s, data.size());
    Put16(s, static_cast<unsigned>(name.size()));
    Put16(s, 0);
    return s + name + data;
}

// `data` only feeds the checksum and the sizes of the directory record; its bytes are not written
// again. `offset` counts from the start of the body, which is also the start of the archive.
struct CentralEntry {
    std::string name;
    std::string data; // what the local header at `offset` holds
    unsigned long offset;
};

// A central directory naming local headers at the given offsets of `body`,
// so that entries can be made to share bytes.
std::string HandMadeZip(const std::string& body, const std::vector<CentralEntry>& entries)
{
    // Nothing here compares the entries with the body: two records may carry the same offset, or
    // one that points into another entry's data.
    std::string dir;
    for (const CentralEntry& e : entries) {
        Put32(dir, 0x02014b50);
        Put16(dir, 20);
        Put16(dir, 20);
        Put16(dir, 0);
        Put16(dir, 0);
        Put32(dir, 0);
        Put32(dir, crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        Put32(dir, e.data.size());
        Put32(dir, e.data.size());
        Put16(dir, static_cast<unsigned>(e.name.size()));
        Put16(dir, 0); // extra
        Put16(dir, 0); // comment
        Put16(dir, 0); // disk
        Put16(dir, 0); // internal attributes
        Put32(dir, 0); // external attributes
        Put32(dir, e.offset);
        dir += e.name;
    }
    std::string end;
    Put32(end, 0x06054b50);
    Put32(end, 0); // disk numbers
    // The count is written twice, for this disk and for the whole archive; with a single disk they
    // are equal.
    Put16(end, static_cast<unsigned>(entries.size()));
    Put16(end, static_cast<unsigned>(entries.size()));
    Put32(end, dir.size());
    // The directory follows the body directly, so its offset is the body's size.
    Put32(end, body.size());
    Put16(end, 0);
    return body + dir + end;
}

// A zip64 entry made by hand as Info-ZIP's zip -fz writes it: the
// uncompressed size stands as 0xFFFFFFFF, its value in the zip64 extra field.
struct Zip64Entry {
    std::string name;
    std::string data;
    bool deflate = false;
    uint64_t claimedSize = 0; // 0: the data's size
    bool compressedInZip64 = false; // the compressed size in the zip64 field too
};

// Compresses in one call, which works because the output buffer is sized for the worst case first.
std::string RawDeflate(const std::string& data)
{
    z_stream z{};
    // Negative window bits give a bare deflate stream without zlib's header and trailer, which is
    // the form a zip entry holds.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound has to come after deflateInit2, since the bound depends on the stream's
    // settings. With that much room a single Z_FINISH call reaches Z_STREAM_END.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer was sized to the bound; only total_out bytes are the stream, and the caller takes
    // the string's size as the compressed size.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Zip64Archive(const std::vector<Zip64Entry>& entries)
{
    // Low half first again, so the eight bytes are little-endian as a whole.
    auto put64 = [](std::string& s, uint64_t v) {
        Put32(s, v & 0xffffffffu);
        Put32(s, v >> 32);
    };
    std::string body, dir;
    for (const Zip64Entry& e : entries) {
        const std::string stored = e.deflate ? RawDeflate(e.data) : e.data;
        // Only the size can be made to lie: the checksum below is always taken over the real data.
        // "short" with a claim of 9 is written as 9 bytes long with the checksum of its 5.
        const uint64_t size = e.claimedSize ? e.claimedSize : e.data.size();
        const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
        std::string extra;
        // The field holds an id, the length of what follows, then the uncompressed size and, if
        // asked for, the compressed one. The length is 8 for one value and 16 for both, and the
        // order is fixed.
        Put16(extra, 0x0001);
        Put16(extra, e.compressedInZip64 ? 16 : 8);
        put64(extra, size);
        if (e.compressedInZip64)
            put64(extra, stored.size());
        // 0xFFFFFFFF sends the reader to the zip64 field, so it may stand here only when the
        // compressed size was really put there.
        const unsigned long compressed32 = e.compressedInZip64 ? 0xffffffffu : stored.size();
        const unsigned long offset = body.size();
        Put32(body, 0x04034b50);
        Put16(body, 45);
        Put16(body, 0);
        Put16(body, e.deflate ? Z_DEFLATED : 0);
        Put32(body, 0);
        Put32(body, crc);
        Put32(body, compressed32);
        Put32(body, 0xffffffffu);
        Put16(body, static_cast<unsigned>(e.name.size()));
        Put16(body, static_cast<unsigned>(extra.size()));
        body += e.name + extra + stored;

        Put32(dir, 0x02014b50);
        Put16(dir, 45);
        Put16(dir, 45);
        Put16(dir, 0);
        Put16(dir, e.deflate ? Z_DEFLATED : 0);
        Put32(dir, 0);
        Put32(dir, crc);
        Put32(dir, compressed32);
        Put32(dir, 0xffffffffu);
        Put16(dir, static_cast<unsigned>(e.name.size()));
        Put16(dir, static_cast<unsigned>(extra.size()));
        Put16(dir, 0); // comment
        Put16(dir, 0); // disk
        Put16(dir, 0); // internal attributes
        Put32(dir, 0); // external attributes
        Put32(dir, offset);
        // The directory record carries the same extra field as the local header, so both give the
        // same sizes.
        dir += e.name + extra;
    }
    std::string end;
    // The plain end record is enough: counts, directory size and offset are small, and only the
    // entries' sizes use zip64.
    Put32(end, 0x06054b50);
    Put32(end, 0);
    Put16(end, static_cast<unsigned>(entries.size()));
    Put16(end, static_cast<unsigned>(entries.size()));
    Put32(end, dir.size());
    Put32(end, body.size());
    Put16(end, 0);
    return body + dir + end;
}

// Names in a folder (none when it does not exist).
std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    // With an error code the iterator's constructor does not throw for a missing folder but yields
    // an end iterator, so the loop body never runs.
    std::error_code ec;
    // Folders are listed as well as files. Links to folders are listed but not entered, which is
    // the iterator's default.
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        names.push_back(e.path().lexically_relative(folder).string());
    return names;
}

// Catches CQvnException only; any other exception passes through and fails the test. Each one
// caught must also carry the error code -1.
std::wstring MessageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const CQvnException& e) {
        EXPECT_EQ(e.GetErrorCode(), -1);
        return e.GetMessageW();
    }
    return L"(no exception)";
}

class ZipFileTest : public ::testing::Test {
protected:
    std::string Zip() const { return m_dir / "test.zip"; }
    // Just a path: the fixture does not create the folder, so most tests also rely on ExtractAll
    // to make it.
    std::string Out() const { return m_dir / "out"; }
    QvTest::CTempDir m_dir;
};

TEST_F(ZipFileTest, ExtractsNestedFoldersAndOverwrites)
{
    const std::string big(300000, 'q');
    // Covers a file whose folder has no entry of its own, a folder entry (trailing slash),
    // backslashes as separators, a large file and an empty one.
    WriteZip(Zip(), {{"a/b.txt", "bee"}, {"a/c/", ""}, {"a\\d\\e.txt", "eee"}, {"top.bin", big}, {"empty", ""}});
    {
        CZipFile zip(ZipWide(Zip()));
        zip.ExtractAll(ZipWide(Out()));
    }
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/a/b.txt"), "bee");
    EXPECT_TRUE(fs::is_directory(Out() + "/a/c"));
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/a/d/e.txt"), "eee");
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/top.bin"), big);
    EXPECT_TRUE(fs::is_regular_file(Out() + "/empty"));

    // Longer than the entry on purpose: writing "bee" over it without dropping the old content
    // would leave a tail behind.
    QvTest::WriteFileBytes(Out() + "/a/b.txt", "changed and longer");
    CZipFile again;
    again.Open(ZipWide(Zip()));
    again.ExtractAll(ZipWide(Out()));
    again.Close();
    // Closing an archive that is already closed must do nothing.
    again.Close();
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/a/b.txt"), "bee");
}

TEST_F(ZipFileTest, RefusesNamesOutsideTheFolderBeforeWriting)
{
    // The second text is the name as the message shows it, with backslashes turned into slashes.
    // In "a/../../x" the first ".." only undoes "a"; the second one leaves the folder.
    const std::pair<const char*, const wchar_t*> bad[] = {
        {"../x", L"../x"},
        {"/abs/x", L"/abs/x"},
        {"a/../../x", L"a/../../x"},
        {"a\\..\\..\\x", L"a/../../x"},
        {"..", L".."},
    };
    for (const auto& [name, shown] : bad) {
        fs::remove_all(Out());
        // The bad name comes second, so a missing first.txt shows that the names are checked
        // before anything is written.
        WriteZip(Zip(), {{"first.txt", "1"}, {name, "evil"}});
        CZipFile zip(ZipWide(Zip()));
        EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }),
                  std::wstring(L"CZipFile::ExtractAll - refused entry name ") + shown);
        EXPECT_FALSE(fs::exists(Out() + "/first.txt")) << name;
        // Where "../x" would land when resolved from Out().
        EXPECT_FALSE(fs::exists(m_dir / "x")) << name;
    }
}

TEST_F(ZipFileTest, ChecksumMismatchIsAFailure)
{
    WriteZip(Zip(), {{"good.txt", "fine"}, {"data.txt", "PAYLOAD-PAYLOAD-PAYLOAD"}}, 0);
    std::string bytes = QvTest::ReadFileBytes(Zip());
    const std::size_t at = bytes.find("PAYLOAD-PAYLOAD");
    ASSERT_NE(at, std::string::npos);
    // One byte replaced by another keeps sizes and offsets intact, so the checksum is the only
    // thing that no longer fits.
    bytes[at] = 'X';
    QvTest::WriteFileBytes(Zip(), bytes);

    CZipFile zip(ZipWide(Zip()));
    // -105 is minizip's UNZ_CRCERROR.
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }),
              L"CZipFile::ProcessZipError ziperrror=-105-Checksum mismatch in data.txt");
    // Checksums are only known while unpacking, so unlike a bad name this failure leaves the
    // earlier entries in place.
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/good.txt"), "fine");
    EXPECT_FALSE(fs::exists(Out() + "/data.txt"));
}

// The file an entry would replace stays as it was when the entry fails, and
// no half-written file is left beside it.
TEST_F(ZipFileTest, FailedEntryKeepsTheFileItWouldReplace)
{
    WriteZip(Zip(), {{"sub/data.txt", "PAYLOAD-PAYLOAD-PAYLOAD"}}, 0);
    std::string bytes = QvTest::ReadFileBytes(Zip());
    bytes[bytes.find("PAYLOAD-PAYLOAD")] = 'X';
    QvTest::WriteFileBytes(Zip(), bytes);
    fs::create_directories(Out() + "/sub");
    QvTest::WriteFileBytes(Out() + "/sub/data.txt", "previous version");

    CZipFile zip(ZipWide(Zip()));
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }),
              L"CZipFile::ProcessZipError ziperrror=-105-Checksum mismatch in sub/data.txt");
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/sub/data.txt"), "previous version");
    // The order is certain here because the iterator yields a folder before its contents and each
    // level holds one name.
    EXPECT_EQ(Listing(Out()), (std::vector<std::string>{"sub", "sub/data.txt"}));
}

// A link planted in the target in place of a folder would carry the entries
// below it anywhere on the machine.
TEST_F(ZipFileTest, DoesNotFollowALinkInPlaceOfAFolder)
{
    WriteZip(Zip(), {{"a/b/x.txt", "evil"}});
    fs::create_directories(Out() + "/a");
    fs::create_directories(m_dir / "elsewhere");
    // The link leads to a real folder, so a check that merely asks whether "a/b" is a directory
    // would accept it.
    fs::create_directory_symlink(m_dir / "elsewhere", Out() + "/a/b");
    CZipFile zip(ZipWide(Zip()));
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }),
              L"CZipFile::ExtractAll - refused a link in place of folder " + ZipWide(Out() + "/a/b"));
    EXPECT_TRUE(Listing(m_dir / "elsewhere").empty());
}

// Nor one planted on the way to the target, in a folder others may write.
TEST_F(ZipFileTest, DoesNotFollowALinkPlantedOnTheWayToTheTarget)
{
    WriteZip(Zip(), {{"x.txt", "evil"}});
    fs::create_directories(m_dir / "shared");
    fs::permissions(m_dir / "shared", fs::perms::all);
    fs::create_directories(m_dir / "elsewhere");
    fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "shared/planted");
    // "out" does not exist yet, so ExtractAll would have to create it through the link.
    const std::string target = m_dir / "shared/planted/out";
    CZipFile zip(ZipWide(Zip()));
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(target)); }),
              L"CZipFile::ExtractAll - unable to create folder " + ZipWide(target));
    EXPECT_TRUE(Listing(m_dir / "elsewhere").empty());
}

TEST_F(ZipFileTest, RefusesNamesTooDeepOrTooLong)
{
    // Each part gets its own slash, so repeat("d", 63) + "f" has 64 parts.
    auto repeat = [](const std::string& part, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += part + "/";
        return s;
    };
    // The cases sit on both sides of the limits: 64 parts pass and 65 do not, 255 bytes in a part
    // pass and 256 do not. The last name is 20 * 201 + 77 = 4097 bytes in 21 parts of at most 200,
    // so only its total length can be at fault.
    const struct {
        const char* what;
        std::string name;
        bool refused;
    } cases[] = {
        {"32000 parts", repeat("a", 31999) + "f", true},
        {"64 parts", repeat("d", 63) + "f", false},
        {"65 parts", repeat("d", 64) + "f", true},
        {"part of 255 bytes", std::string(255, 'n'), false},
        {"part of 256 bytes", std::string(256, 'n'), true},
        {"4097 bytes in all", repeat(std::string(200, 'p'), 20) + std::string(77, 'f'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Out());
        WriteZip(Zip(), {{"first.txt", "1"}, {c.name, "deep"}});
        CZipFile zip(ZipWide(Zip()));
        const std::wstring message = MessageOf([&] { zip.ExtractAll(ZipWide(Out())); });
        if (c.refused) {
            // rfind with position 0 matches at the start only, so this tests for a prefix.
            EXPECT_EQ(message.rfind(L"CZipFile::ExtractAll - refused entry name ", 0), 0u) << message.substr(0, 300);
            EXPECT_NE(message.find(L"(too deep or too long)"), std::wstring::npos);
            // The longest name has 63999 bytes, so the message must shorten it.
            EXPECT_LT(message.size(), 400u);
            EXPECT_TRUE(Listing(Out()).empty());
        } else {
            EXPECT_EQ(message, L"(no exception)");
            EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/" + c.name), "deep");
        }
    }
}

// One member named by many entries unpacks again and again from the same
// bytes: a small archive fills the disk.
TEST_F(ZipFileTest, RefusesEntriesSharingBytesBeforeWriting)
{
    const std::string member(1000, 'A');
    const std::string shared = LocalEntry("a.bin", member);
    // An entry whose local header sits inside another entry's data.
    const std::string inner = LocalEntry("inner", std::string(100, 'B'));
    // In the archive this data starts at 30 + 5 = 35, after the header and the name "outer", and
    // that is where the inner header sits. The inner entry takes 30 + 5 + 100 = 135 bytes and ends
    // at 170, well before the outer one ends at 220.
    const std::string outerData = inner + std::string(50, 'C');
    const struct {
        const char* what;
        std::string bytes;
        std::wstring message;
    } cases[] = {
        {"one local header",
         HandMadeZip(shared, {{"a.bin", member, 0}, {"b.bin", member, 0}, {"c.bin", member, 0}}),
         L"CZipFile::ExtractAll - entries a.bin and b.bin overlap in the archive"},
        {"header inside data",
         HandMadeZip(LocalEntry("outer", outerData),
                     {{"outer", outerData, 0}, {"inner", std::string(100, 'B'), 30 + 5}}),
         L"CZipFile::ExtractAll - entries outer and inner overlap in the archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Out());
        QvTest::WriteFileBytes(Zip(), c.bytes);
        CZipFile zip(ZipWide(Zip()));
        EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }), c.message);
        EXPECT_TRUE(Listing(Out()).empty());
    }
    // The same member named once unpacks.
    QvTest::WriteFileBytes(Zip(), HandMadeZip(shared, {{"a.bin", member, 0}}));
    CZipFile(ZipWide(Zip())).ExtractAll(ZipWide(Out()));
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/a.bin"), member);
}

TEST_F(ZipFileTest, LimitsTotalSizeAndCompressionRatio)
{
    // With these limits 600 + 600 bytes are too many while 500 + 500 just pass, so the cap itself
    // is allowed. The ratio counts only from ratioFromBytes on: 1000 zeros stay below 2000 and
    // unpack however well they compress.
    CZipFile::Limits small;
    small.maxTotalBytes = 1000;
    small.maxRatio = 10;
    small.ratioFromBytes = 2000;
    // 4194304 bytes exceed 1000:1 when they deflate to 4194 bytes or fewer, which a run of zeros
    // does. Stored, the same data has a ratio of 1 and passes.
    const std::string zeros4M(4 << 20, '\0');
    const struct {
        const char* what;
        Entries entries;
        int level;
        bool useSmall;
        std::wstring message; // empty: extracts
    } cases[] = {
        {"total over the cap", {{"a", std::string(600, 'x')}, {"b", std::string(600, 'y')}}, 0, true,
         L"CZipFile::ExtractAll - archive unpacks to more than 1000 bytes"},
        {"total at the cap", {{"a", std::string(500, 'x')}, {"b", std::string(500, 'y')}}, 0, true, L""},
        {"ratio under the size floor", {{"z", std::string(1000, '\0')}}, Z_BEST_COMPRESSION, true, L""},
        {"default limits, 4 MiB of zeros", {{"z", zeros4M}}, Z_DEFAULT_COMPRESSION, false,
         L"CZipFile::ExtractAll - entry z is compressed more than 1000:1"},
        {"default limits, 4 MiB stored", {{"z", zeros4M}}, 0, false, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Out());
        WriteZip(Zip(), c.entries, c.level);
        CZipFile zip(ZipWide(Zip()));
        if (c.useSmall)
            zip.SetLimits(small);
        if (c.message.empty()) {
            EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }), L"(no exception)");
            // The names are flat, so the listing holds one line per entry and no folders.
            EXPECT_EQ(Listing(Out()).size(), c.entries.size());
        } else {
            EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }), c.message);
            EXPECT_TRUE(Listing(Out()).empty());
        }
    }
    // Now the 1000 zeros are above the floor, and the entry that passed before is refused for its
    // ratio.
    small.ratioFromBytes = 100;
    WriteZip(Zip(), {{"z", std::string(1000, '\0')}}, Z_BEST_COMPRESSION);
    CZipFile zip(ZipWide(Zip()));
    zip.SetLimits(small);
    // Another folder, because Out() still holds the file of the last case.
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out() + "2")); }),
              L"CZipFile::ExtractAll - entry z is compressed more than 10:1");
}

// Sizes of 0xFFFFFFFF with the real ones in the zip64 field: the entries
// unpack whole, with nothing of the archive after a stored entry's data.
TEST_F(ZipFileTest, ReadsZip64Sizes)
{
    const std::string text(5000, 't');
    const std::vector<Zip64Entry> entries = {
        {"a.txt", "hello zip64\n"}, {"d/b.txt", "second"}, {"d/c.bin", text, true}};
    QvTest::WriteFileBytes(Zip(), Zip64Archive(entries));
    {
        CZipFile zip(ZipWide(Zip()));
        EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }), L"(no exception)");
    }
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/a.txt"), "hello zip64\n");
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/d/b.txt"), "second");
    // Compared inside EXPECT_TRUE so that a failure does not print thousands of characters.
    EXPECT_TRUE(QvTest::ReadFileBytes(Out() + "/d/c.bin") == text);
    // A zip64 size beyond the entry's data is a broken entry, not a longer file.
    QvTest::WriteFileBytes(Zip(), Zip64Archive({{"good.txt", "fine"}, {"long.txt", "short", false, 9}}));
    fs::remove_all(Out());
    CZipFile zip(ZipWide(Zip()));
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }),
              L"CZipFile::ProcessZipError ziperrror=-105-Checksum mismatch in long.txt");
    EXPECT_FALSE(fs::exists(Out() + "/long.txt"));
}

// Both sizes of 0xFFFFFFFF, the real ones in the zip64 field: the reader
// of the archive knows no compressed size, so the data is read from its
// place in the archive.
TEST_F(ZipFileTest, ReadsEntriesWithBothSizesInZip64)
{
    const std::string text(70000, 'x');
    // "plain.txt" keeps its compressed size in the 32-bit field and stands among entries that do
    // not, so one run has to handle both kinds. For "empty" the zip64 field holds two zeros.
    QvTest::WriteFileBytes(Zip(), Zip64Archive({{"stored.txt", "kept as is\n", false, 0, true},
                                                {"d/deflated.bin", text, true, 0, true},
                                                {"plain.txt", "no zip64 compressed size", true},
                                                {"empty", "", false, 0, true}}));
    {
        CZipFile zip(ZipWide(Zip()));
        EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }), L"(no exception)");
    }
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/stored.txt"), "kept as is\n");
    EXPECT_TRUE(QvTest::ReadFileBytes(Out() + "/d/deflated.bin") == text);
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/plain.txt"), "no zip64 compressed size");
    EXPECT_TRUE(fs::is_regular_file(Out() + "/empty"));

    // A claimed size the data does not give is a broken entry, stored or deflated.
    for (const bool deflate : {false, true}) {
        QvTest::WriteFileBytes(Zip(), Zip64Archive({{"long.txt", "short", deflate, 9, true}}));
        fs::remove_all(Out());
        CZipFile zip(ZipWide(Zip()));
        EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }),
                  L"CZipFile::ProcessZipError ziperrror=-105-Checksum mismatch in long.txt")
            << deflate;
        EXPECT_FALSE(fs::exists(Out() + "/long.txt"));
    }
}

// Only the end-of-directory record: an archive with nothing in it.
TEST_F(ZipFileTest, AnArchiveWithoutEntriesUnpacksToAnEmptyFolder)
{
    // The record alone is 22 bytes; zero entries, a directory of size 0 at offset 0.
    std::string end;
    Put32(end, 0x06054b50);
    Put32(end, 0);
    Put16(end, 0);
    Put16(end, 0);
    Put32(end, 0);
    Put32(end, 0);
    Put16(end, 0);
    QvTest::WriteFileBytes(Zip(), end);
    EXPECT_EQ(MessageOf([&] { CZipFile(ZipWide(Zip())).ExtractAll(ZipWide(Out())); }), L"(no exception)");
    // The target is created even though no entry asks for it.
    EXPECT_TRUE(fs::is_directory(Out()));
    EXPECT_TRUE(Listing(Out()).empty());
}

TEST_F(ZipFileTest, ReportsOpenAndReaderErrors)
{
    EXPECT_EQ(MessageOf([&] { CZipFile zip(ZipWide(m_dir / "missing.zip")); }),
              L"CZipFile::Open - unable to open file " + ZipWide(m_dir / "missing.zip"));
    QvTest::WriteFileBytes(m_dir / "junk.zip", std::string(100, 'j'));
    EXPECT_EQ(MessageOf([&] { CZipFile zip(ZipWide(m_dir / "junk.zip")); }),
              L"CZipFile::Open - unable to open file " + ZipWide(m_dir / "junk.zip"));
    // A default-constructed object has no archive until Open is called.
    EXPECT_EQ(MessageOf([&] { CZipFile().ExtractAll(ZipWide(Out())); }),
              L"CZipFile::ExtractAll - zipfile not open!");
    // Neither a folder nor a FIFO is read (nor waited on for a writer).
    ASSERT_EQ(::mkfifo((m_dir / "fifo.zip").c_str(), 0600), 0);
    // "." is the temporary folder itself, the case of a folder given as an archive.
    for (const char* name : {"fifo.zip", "."})
        EXPECT_EQ(MessageOf([&] { CZipFile zip(ZipWide(m_dir / name)); }),
                  L"CZipFile::Open - unable to open file " + ZipWide(m_dir / name));
}

TEST_F(ZipFileTest, DoesNotWriteThroughALinkInPlaceOfAFile)
{
    WriteZip(Zip(), {{"target", "new"}});
    fs::create_directories(Out());
    QvTest::WriteFileBytes(m_dir / "precious", "keep");
    // A regular file of this name would be replaced; a link makes the extraction fail instead, and
    // the file it leads to stays untouched.
    fs::create_symlink(m_dir / "precious", Out() + "/target");
    CZipFile zip(ZipWide(Zip()));
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(ZipWide(Out())); }),
              L"CZipFile::ExtractAll - unable to open file " + ZipWide(Out() + "/target"));
    EXPECT_EQ(QvTest::ReadFileBytes(m_dir / "precious"), "keep");
}

} // namespace

// Given the open folder, the entries land in it even after its path has
// been taken over by a link elsewhere.
TEST_F(ZipFileTest, ExtractsIntoTheOpenFolderWhateverItsPathBecomes)
{
    WriteZip(Zip(), {{"d/a.txt", "aaa"}, {"b.txt", "bbb"}});
    fs::create_directories(Out());
    fs::create_directories(m_dir / "elsewhere");
    // The descriptor stays with the folder itself, not with its path, so the rename below does not
    // affect it.
    const Platform::CFd folder(::open(Out().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.Valid());
    fs::rename(Out(), m_dir / "moved");
    fs::create_symlink(m_dir / "elsewhere", Out());
    {
        CZipFile zip(ZipWide(Zip()));
        // The path passed along now leads to "elsewhere"; files turning up under "moved" show that
        // the descriptor decides.
        EXPECT_EQ(MessageOf([&] { zip.ExtractAll(folder.Get(), ZipWide(Out())); }), L"(no exception)");
    }
    EXPECT_EQ(QvTest::ReadFileBytes(m_dir / "moved/d/a.txt"), "aaa");
    EXPECT_EQ(QvTest::ReadFileBytes(m_dir / "moved/b.txt"), "bbb");
    EXPECT_TRUE(Listing(m_dir / "elsewhere").empty());

    CZipFile zip(ZipWide(Zip()));
    // The check for an invalid descriptor comes with a message that uses the path, which need not
    // exist.
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(-1, L"nowhere"); }),
              L"CZipFile::ExtractAll - no folder to extract into: nowhere");
}
