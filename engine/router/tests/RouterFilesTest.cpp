// The router's file operations: path splits, data checksums, local files,
// stored files, and the command-line load of local documents and scripts,
// on the agent's real encrypted database.
#include "engine/tests/RouterTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>

namespace RouterTest {
namespace {

// The stored file of a name at stage "test" for "unknown", as text; "<none>" when absent.
std::string StoredText(const std::string& name)
{
    const auto file = Factory().GetSecureFileDAO()->GetSecureFile(W(name), L"test", L"unknown");
    if (!file)
        return "<none>";
    const unsigned char* content = nullptr;
    int size = 0;
    QVN::_QvnTM time{};
    file->Read(&content, size, time);
    // A negative size converted to std::size_t would become a huge length, so it is raised to 0
    // first and gives an empty string.
    return std::string(reinterpret_cast<const char*>(content), static_cast<std::size_t>(std::max(size, 0)));
}

// A separator at index 0 does not count as a split point. In "\\x/a.xml" the last backslash is at
// index 0, so the slash at index 2 is used and the folder becomes "\\x/". In "dir\\sub/a.xml" the
// backslash at index 3 qualifies, and the slash after it stays in the name.
TEST(RouterPaths, SplitAtTheLastBackslashThenTheLastSlashBeyondTheFirstCharacter)
{
    struct Case {
        std::wstring path, folder, name;
    } cases[] = {
        {L"C:\\acts\\a.xml", L"C:\\acts\\", L"a.xml"},
        {L"/var/acts/a.xml", L"/var/acts/", L"a.xml"},
        // A backslash wins over a later slash.
        {L"dir\\sub/a.xml", L"dir\\", L"sub/a.xml"},
        // The only separator is the first character: it stays in the name.
        {L"\\a.xml", L"", L"\\a.xml"},
        {L"/a.xml", L"", L"/a.xml"},
        {L"\\x/a.xml", L"\\x/", L"a.xml"},
        {L"a.xml", L"", L"a.xml"},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        // Both outputs start as junk, so a split that left the folder or name untouched would fail
        // in the rows that expect an empty text.
        std::wstring folder = L"junk", name = L"junk";
        CRouter::SplitPath(c.path, folder, name);
        EXPECT_EQ(U8(folder), U8(c.folder)) << U8(c.path);
        EXPECT_EQ(U8(name), U8(c.name)) << U8(c.path);
    }
}

TEST(RouterDataCrc, Sha1OfTheUtf8BytesAsLowerCaseHex)
{
    EXPECT_EQ(U8(CRouter::ComputeDataCrc(std::string("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The wide overload must give the same digest as the narrow one for the same characters,
    // because wide text is turned into UTF-8 before hashing.
    EXPECT_EQ(U8(CRouter::ComputeDataCrc(std::wstring(L"abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // U+00E9 takes two bytes in UTF-8 and U+1F600 takes four, so the digest covers six bytes.
    // Hashing the wchar_t units themselves would give another value.
    EXPECT_EQ(U8(CRouter::ComputeDataCrc(std::wstring(L"\u00e9\U0001F600"))), Sha1Hex("\xc3\xa9\xf0\x9f\x98\x80"));
    // Empty data gives an empty text instead of the SHA-1 of zero bytes, so an empty checksum
    // means there was nothing to sum.
    EXPECT_EQ(CRouter::ComputeDataCrc(std::string()), L"");

    // The map overload reports whether it wrote. Empty data returns false and leaves the old
    // "DataCrc"; non-empty data returns true and replaces it. The "CRC" key must survive both
    // calls.
    std::map<std::wstring, std::wstring> vars{{L"DataCrc", L"old"}, {L"CRC", L"keep"}};
    EXPECT_FALSE(CRouter::ComputeDataCrc(std::wstring(), vars));
    EXPECT_EQ(U8(vars[L"DataCrc"]), "old");
    EXPECT_TRUE(CRouter::ComputeDataCrc(std::wstring(L"<Doc/>"), vars));
    EXPECT_EQ(U8(vars[L"DataCrc"]), Sha1Hex("<Doc/>"));
    EXPECT_EQ(U8(vars[L"CRC"]), "keep");
}

// Gives the file tests a folder of their own under Root(), so that a test can place documents and
// scripts there and check exactly which of them reach the files table.
class RouterFilesTest : public CRouterTest {
protected:
    std::string Dir() const { return Root() + "/acts"; }
    void SetUp() override
    {
        CRouterTest::SetUp();
        std::filesystem::create_directories(Dir());
    }
    // The name is joined to Dir() with a slash. Tests that put a file into a subfolder create that
    // folder first.
    void Put(const std::string& relative, const std::string& bytes) const
    {
        QvTest::WriteFileBytes(Dir() + "/" + relative, bytes);
    }
    // Passes the router's code through: 0 when the document was stored, -1001 when it could not be
    // read and -1003 when it could not be saved.
    int LoadAction(const std::string& path) { return Router().LoadActionFromFile(W(path)); }
};

TEST_F(RouterFilesTest, ReadDiskFileHandsOutTheBytesWithAZeroAfterThem)
{
    // The explicit length of 10 keeps the zero byte at index 8 and the x after it. Built from the
    // literal alone, the string would end at that zero and the test would not show that scripts
    // are read as raw bytes.
    Put("s.lua", std::string("print(1)\0x", 10));
    std::unique_ptr<unsigned char[]> bytes;
    unsigned length = 99;
    ASSERT_EQ(CRouter::ReadDiskFile(W(Dir() + "/s.lua"), bytes, length), 0);
    ASSERT_EQ(length, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), length), std::string("print(1)\0x", 10));
    // The extra zero lies at index 10, just past the ten counted bytes, and is not part of length.
    // Code that hashes or stores the data must use length and not search for the zero.
    EXPECT_EQ(bytes[length], 0);
}

TEST_F(RouterFilesTest, ReadDiskFileFailsOnMissingEmptyAndNonRegularFiles)
{
    Put("empty.lua", "");
    std::filesystem::create_directories(Dir() + "/folder");
    // A blocking open of a FIFO for reading waits until a writer appears, and none ever does here,
    // so a reader that opened it the plain way would stop the test run.
    ASSERT_EQ(::mkfifo((Dir() + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string name, logged;
    } cases[] = {
        {"missing.lua", "[CRouter::ReadDiskFile] Failed to open file " + Dir() + "/missing.lua"},
        {"empty.lua", "[CRouter::ReadDiskFile] Failed reading file or file is empty " + Dir() + "/empty.lua"},
        {"folder", "[CRouter::ReadDiskFile] Failed to open file " + Dir() + "/folder"},
        // A FIFO with no writer must neither hang nor read as empty data.
        {"fifo", "[CRouter::ReadDiskFile] Failed to open file " + Dir() + "/fifo"},
    };
    for (const Case& c : cases) {
        // The outputs start with a 4-byte buffer and length 7. A failed read must clear both, or a
        // caller that reuses its variables would go on with the data of an earlier file.
        auto bytes = std::make_unique<unsigned char[]>(4);
        unsigned length = 7;
        EXPECT_EQ(CRouter::ReadDiskFile(W(Dir() + "/" + c.name), bytes, length), -1001) << c.name;
        EXPECT_FALSE(bytes) << c.name;
        EXPECT_EQ(length, 0u) << c.name;
        // The four failures share the code -1001, so the log is what tells them apart: the empty
        // file gets as far as reading, while the missing file, the folder and the FIFO are turned
        // down at the open.
        EXPECT_NE(LogText().find(c.logged), std::string::npos) << c.name;
    }
}

TEST_F(RouterFilesTest, ReadSecureFileGivesTheStoredBytesOrNothingAndKeepsTheCallersTexts)
{
    ASSERT_TRUE(StoreScript("s.lua", "A1", "return 1", "staging", "7"));
    std::unique_ptr<unsigned char[]> code;
    unsigned length = 0;
    // The checksum and version start with the caller's own texts, which must still be there after
    // a lookup that finds nothing.
    std::wstring crc = L"caller", version = L"v0";

    // A file that is not stored is no error: the result is 0, the pointer is null and the length
    // 0. Callers must therefore test the pointer, not the result, to learn whether there is a
    // script.
    ASSERT_EQ(Router().ReadSecureFile(L"production", L"A1", L"s.lua", code, length, crc, version), 0);
    EXPECT_FALSE(code);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(U8(crc), "caller");
    EXPECT_EQ(U8(version), "v0");
    // The right stage with another action id is a miss too, so a script is found only when stage,
    // id and name all match.
    EXPECT_EQ(Router().ReadSecureFile(L"staging", L"A2", L"s.lua", code, length, crc, version), 0);
    EXPECT_FALSE(code);

    ASSERT_EQ(Router().ReadSecureFile(L"staging", L"A1", L"s.lua", code, length, crc, version), 0);
    ASSERT_TRUE(code);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(code.get()), length), "return 1");
    EXPECT_EQ(code[length], 0);
    // A hit replaces the caller's texts: the checksum becomes the SHA-1 of the stored bytes and
    // the version the "7" given when the script was stored.
    EXPECT_EQ(U8(crc), Sha1Hex("return 1"));
    EXPECT_EQ(U8(version), "7");
    EXPECT_NE(LogText().find("[CRouter::ReadSecureFile] Loading file 's.lua' at stage 'staging' from SQLite."),
              std::string::npos);
}

TEST_F(RouterFilesTest, ALocalDocumentAndItsScriptsAreStoredUnderTest)
{
    // The second script is named with a backslash, yet its file lies at sub/two.lua. The name is
    // turned into a disk path for reading but stored as the document writes it, so later lookups
    // must use the backslash form.
    const std::string doc = SimpleAction("A1", {"one.lua", "sub\\two.lua", "missing.lua"});
    Put("act.xml", doc);
    Put("one.lua", "return 1");
    std::filesystem::create_directories(Dir() + "/sub");
    Put("sub/two.lua", "return 2");
    ::utimensat(AT_FDCWD, (Dir() + "/act.xml").c_str(),
                std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1700000000, 0}}.data(), 0);

    // The script that is missing on disk costs only its own row and a log line; the document and
    // the other scripts are stored and the result stays 0.
    EXPECT_EQ(LoadAction(Dir() + "/act.xml"), 0);
    // The fields are name, type, stage, action id, version and checksum. Local files carry no
    // version, which leaves the fifth field empty.
    EXPECT_EQ(FileRows(), (std::vector<std::string>{
                              "act.xml|act|test|unknown||" + Sha1Hex(doc),
                              "one.lua|script|test|unknown||" + Sha1Hex("return 1"),
                              "sub\\two.lua|script|test|unknown||" + Sha1Hex("return 2"),
                          }));
    EXPECT_EQ(StoredText("act.xml"), doc);
    EXPECT_EQ(StoredText("sub\\two.lua"), "return 2");
    const auto stored = Factory().GetSecureFileDAO()->GetSecureFile(L"act.xml", L"test", L"unknown");
    ASSERT_TRUE(stored);
    // The modification time set above, 1700000000 seconds after the epoch, is this UTC time. The
    // stored time is thus taken from the file on disk and not from the moment of loading.
    EXPECT_EQ(TimeText(stored->GetUTCTimeStamp()), "2023-11-14 22:13:20");
    EXPECT_NE(LogText().find("[CRouter::LoadActionFromFile] Failed to read script " + Dir() + "/missing.lua"),
              std::string::npos);
}

TEST_F(RouterFilesTest, ADocumentLoadedTwiceIsReplacedButKeepsItsFirstStoredScripts)
{
    Put("act.xml", SimpleAction("A1", {"one.lua"}));
    Put("one.lua", "return 1");
    ASSERT_EQ(LoadAction(Dir() + "/act.xml"), 0);

    // The new schedule changes the document's bytes, so the stored copy can be told from the first
    // one.
    const std::string changed = SimpleAction("A1", {"one.lua"}, "*/5 * * * *");
    Put("act.xml", changed);
    Put("one.lua", "return 'changed'");
    ASSERT_EQ(LoadAction(Dir() + "/act.xml"), 0);

    EXPECT_EQ(StoredText("act.xml"), changed);
    // A script already stored under this name is left alone, so editing a local script and loading
    // its document again does not refresh the stored code.
    EXPECT_EQ(StoredText("one.lua"), "return 1");
    // Two rows, one for the document and one for the script, show that the second load replaced
    // the document instead of adding another copy.
    EXPECT_EQ(FileRows().size(), 2u);
}

TEST_F(RouterFilesTest, ABareNameIsStoredAsItIsAndItsScriptsAreReadByBareName)
{
    Put("act.xml", SimpleAction("A1", {"one.lua"}));
    Put("one.lua", "return 1");
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the results are checked. A failed check then cannot leave later tests in this test's folder.
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(Dir().c_str()), 0);
    // A bare name has no folder part, so the document and its script are both found relative to
    // the working directory.
    const int result = LoadAction("act.xml");
    ASSERT_EQ(::chdir(here), 0);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(StoredText("act.xml"), SimpleAction("A1", {"one.lua"}));
    EXPECT_EQ(StoredText("one.lua"), "return 1");
}

TEST_F(RouterFilesTest, DocumentsThatCannotBeReadOrParsed)
{
    Put("empty.xml", "");
    EXPECT_EQ(LoadAction(Dir() + "/empty.xml"), -1001);
    EXPECT_EQ(LoadAction(Dir() + "/missing.xml"), -1001);
    EXPECT_TRUE(FileRows().empty());
    // The empty document leaves two log lines: ReadDiskFile gives the reason, and
    // LoadActionFromFile says which action was lost.
    EXPECT_NE(LogText().find("[CRouter::LoadActionFromFile] Failed to read action " + Dir() + "/empty.xml"),
              std::string::npos);
    EXPECT_NE(LogText().find("[CRouter::ReadDiskFile] Failed reading file or file is empty " + Dir() + "/empty.xml"),
              std::string::npos);

    // Not XML: still stored (its load reports it later), and 0.
    Put("bad.xml", "<Action><scripts>");
    EXPECT_EQ(LoadAction(Dir() + "/bad.xml"), 0);
    EXPECT_EQ(StoredText("bad.xml"), "<Action><scripts>");
    EXPECT_NE(LogText().find("[CRouter::LoadActionFromFile] Attr XML doc'" + Dir() +
                             "/bad.xml' failed to load, invalid XML format."),
              std::string::npos);
}

TEST_F(RouterFilesTest, ScriptNamesLeavingTheDocumentsFolderAreRefused)
{
    // Each would be readable if joined to the folder unchecked.
    QvTest::WriteFileBytes(Root() + "/x", "outside");
    // "../x" and "a/../../x" climb out by dots, "/etc/x" is absolute, and "link.lua" and "up/x"
    // leave through links. Folders a and etc are created below so that these names resolve to real
    // files; a refusal then cannot be mistaken for a file that was not found.
    const std::vector<std::string> names{"../x", "/etc/x", "a/../../x", "link.lua", "up/x", "ok.lua", "inner.lua"};
    const std::string doc = SimpleAction("A1", names);
    Put("act.xml", doc);
    Put("ok.lua", "return 1");
    std::filesystem::create_directories(Dir() + "/etc");
    std::filesystem::create_directories(Dir() + "/a");
    Put("etc/x", "outside");
    // Links out of the folder, to a file and through a folder; a link
    // within it is read.
    std::filesystem::create_symlink(Root() + "/x", Dir() + "/link.lua");
    std::filesystem::create_directory_symlink(Root(), Dir() + "/up");
    std::filesystem::create_symlink("ok.lua", Dir() + "/inner.lua");

    EXPECT_EQ(LoadAction(Dir() + "/act.xml"), 0);
    // Refused names do not fail the load: the document is stored as it is, with the two scripts
    // that stay inside. "inner.lua" is stored under the link's name but with the bytes of
    // "ok.lua".
    EXPECT_EQ(FileRows(), (std::vector<std::string>{"act.xml|act|test|unknown||" + Sha1Hex(doc),
                                                    "inner.lua|script|test|unknown||" + Sha1Hex("return 1"),
                                                    "ok.lua|script|test|unknown||" + Sha1Hex("return 1")}));
    const std::string log = LogText();
    for (const std::string name : {"../x", "/etc/x", "a/../../x", "link.lua", "up/x"})
        EXPECT_NE(log.find("Refused script name '" + name + "' of " + Dir() + "/act.xml"), std::string::npos) << name;
}

// A stored copy stays until its replacement is in: a failed save keeps it.
TEST_F(RouterFilesTest, AFailedSaveKeepsTheStoredDocument)
{
    const std::string first = SimpleAction("A1", {});
    Put("act.xml", first);
    ASSERT_EQ(LoadAction(Dir() + "/act.xml"), 0);
    Put("act.xml", SimpleAction("A1", {}, "*/5 * * * *"));
    // The trigger aborts inserts into files but lets deletes through, so a save that removed the
    // old copy first and did not roll back would lose it here.
    Sql("CREATE TRIGGER no_insert BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const int result = LoadAction(Dir() + "/act.xml");
    Sql("DROP TRIGGER no_insert");

    // A failed save has a code of its own, apart from the -1001 of a document that cannot be read.
    EXPECT_EQ(result, -1003);
    EXPECT_EQ(StoredText("act.xml"), first);
}

TEST_F(RouterFilesTest, ALocalScriptWritesItsRowAndAReloadKeepsTheDurations)
{
    Put("run.lua", "return 1");
    const std::wstring path = W(Dir() + "/run.lua");
    // The given id also serves as the action name in the row. No document is involved, and the
    // checksum field holds "0" instead of a digest.
    ASSERT_EQ(Router().LoadScriptFromFile(path, L"CmdAction", 2), 0);
    ASSERT_TRUE(Script("CmdAction", 2));
    EXPECT_EQ(ScriptRow(*Script("CmdAction", 2)),
              "CmdAction|2|CmdAction|run.lua|" + Dir() + "/run.lua|return 1|0|0|0|0|1|0|");
    EXPECT_EQ(U8(Script("CmdAction", 2)->GetScriptAttr()), "");
    EXPECT_EQ(U8(Script("CmdAction", 2)->GetLocalData()), "");

    // These values imitate a script that has run, so that the reload below has something to keep
    // or to reset.
    auto row = Script("CmdAction", 2);
    row->SetTotalDuration(12.5);
    row->SetMaxDuration(9);
    row->SetRunCount(4);
    row->SetResult(L"done");
    ASSERT_TRUE(Factory().GetScriptDAO()->Save(row));
    Put("run.lua", "return 2");
    ASSERT_EQ(Router().LoadScriptFromFile(path, L"CmdAction", 2), 0);
    const auto again = Script("CmdAction", 2);
    // The row text equals that of the first load except for the code. It does not show the
    // durations, so they are checked on their own afterwards.
    EXPECT_EQ(ScriptRow(*again), "CmdAction|2|CmdAction|run.lua|" + Dir() + "/run.lua|return 2|0|0|0|0|1|0|");
    EXPECT_EQ(again->GetTotalDuration(), 12.5);
    EXPECT_EQ(again->GetMaxDuration(), 9);
    EXPECT_NE(LogText().find("[CRouter::LoadScriptFromFile] Adding Script 'CmdAction' Seq '2' status '0' for "
                             "ActionID 'CmdAction'."),
              std::string::npos);

    // The file is read before a row is written, so a missing script leaves nothing behind under
    // sequence 3.
    EXPECT_EQ(Router().LoadScriptFromFile(W(Dir() + "/none.lua"), L"CmdAction", 3), -1001);
    EXPECT_FALSE(Script("CmdAction", 3));
    EXPECT_NE(LogText().find("[CRouter::LoadScriptFromFile] Failed to read script " + Dir() + "/none.lua"),
              std::string::npos);
}

} // namespace
} // namespace RouterTest
