/*
 * Runs the file appender and its log file helper against a real folder and checks what is left on
 * disk: names, bytes, rotation, archives and deletions. Most tests build settings with
 * FileSettings, write records with Put, then list the folder and read the files back, unpacking
 * the compressed ones. Closed files may be compressed in the background, so a test that depends on
 * finished archives has to wait for that work, or close and archive the appender, before it looks.
 */
#include "logging/impl/Appender.h"
#include "tests/support/Gunzip.h"
#include "tests/support/LogCapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using QvTest::CLoggingTest;
using QvTest::Gunzip;
using QvTest::ReadFileBytes;
using QvTest::WriteFileBytes;

// A null argument leaves that setting at its default. With compress left null closed files do get
// compressed, so tests that want plain files pass "false".
CAppenderSettings FileSettings(const wchar_t* pattern, const wchar_t* maxFiles, const wchar_t* maxSize,
                               const wchar_t* compress)
{
    CAppenderSettings s;
    s.name = L"A";
    s.type = L"File";
    s.format = {true, L"PatternFormat", pattern};
    s.file.fileName = L"t";
    if (maxFiles)
        s.file.maxFiles = maxFiles;
    if (maxSize)
        s.file.maxSize = maxSize;
    if (compress)
        s.file.compress = compress;
    return s;
}

// With the pattern "%m" a record is exactly its message, so the message's length is what counts
// towards maxSize.
void Put(CFileAppender& appender, const std::wstring& message)
{
    appender.Append(message, L"f.cpp", 1, L"App.CFoo", INFO);
}

std::string Text(const std::wstring& wide) { return Platform::WideToUtf8(wide); }

// Default and upper limit are both 20 here, so "50" and unreadable text end at the same value.
// Blanks around a number are accepted, but trailing letters are not, and a number too large to
// hold counts as no usable smaller limit.
TEST(LogFileSettingsTest, LimitsFallBackToDefaultsBelowOneOrUnreadable)
{
    struct Case {
        std::optional<std::wstring> text;
        int expected;
    } cases[] = {
        {std::nullopt, 20}, {L"3", 3}, {L"20", 20}, {L"50", 20}, {L"0", 20}, {L"-5", 20},
        {L"abc", 20},       {L"", 20}, {L"12abc", 20}, {L" 7 ", 7}, {L"99999999999999999999", 20},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CLogFile::ParseLimit(c.text, 20, 20), c.expected) << (c.text ? Text(*c.text) : "none");
    EXPECT_EQ(CLogFile::ParseLimit(std::wstring(L"20000000"), 10000000, 10000000), 10000000);
}

// A ".." is refused only as a whole path part, with either slash as separator: "..x" passes while
// "a/.." fails. Absolute paths and drive letters are refused as well.
TEST(LogFileSettingsTest, FileNameMustStayInsideTheLogFolder)
{
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"prlog", true},   {L"sub/x", true},     {L"..x", true},       {L"../x", false},
        {L"/etc/x", false}, {L"a\\..\\b", false}, {L"C:\\x", false},    {L"a/..", false},
        {L"\\x", false},    {L"..", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CLogFile::IsSafeRelativeName(c.first), c.second) << Text(c.first);
}

TEST_F(CLoggingTest, RotatesOnceTheCountExceedsMaxSize)
{
    // The limit is compared with what the file already holds, before the next record goes in, so a
    // file may pass maxSize by its last record: 120 units under a limit of 100.
    CFileAppender appender(FileSettings(L"%m", nullptr, L"100", L"false"));
    const std::wstring record(60, L'x');
    Put(appender, record);
    Put(appender, record); // 60 <= 100: same file
    Put(appender, record); // 120 > 100: new file
    const auto files = Files("t_");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(Read(files[0]), std::string(120, 'x'));
    EXPECT_EQ(Read(files[1]), std::string(60, 'x'));
}

TEST_F(CLoggingTest, CountsUtf16UnitsAndWritesUtf8WithoutBom)
{
    CFileAppender appender(FileSettings(L"%m", nullptr, L"4", L"false"));
    // These three characters take 9 bytes in UTF-8 but 4 units. Counting bytes would rotate before
    // "a"; counting 32-bit characters (3, then 4) would not rotate before "b".
    Put(appender, L"\U0001F600\u00e9\u20ac"); // 2 + 1 + 1 units: no rotation after it
    Put(appender, L"a");                       // 5 units now
    Put(appender, L"b");                       // rotates
    const auto files = Files("t_");
    ASSERT_EQ(files.size(), 2u);
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \xAC escape.
    EXPECT_EQ(Read(files[0]), "\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC" "a");
    EXPECT_EQ(Read(files[1]), "b");
}

TEST_F(CLoggingTest, KeepsTheNewestFilesOfTheStemUpToMaxFiles)
{
    {
        // Each record is longer than the limit of 1, so each one after the first starts a new
        // file: twelve files are made and nine must go.
        CFileAppender appender(FileSettings(L"%m", L"3", L"1", nullptr));
        for (int i = 1; i <= 12; ++i)
            Put(appender, L"r" + std::to_wstring(i) + L";");
        CLogFile::WaitForCompression(); // closed files are compressed in the background
        // Two archives besides the open file, holding the newest records.
        const auto files = Files("t_");
        ASSERT_EQ(files.size(), 3u);
        std::string all;
        // The length test comes first so that the position of the last three characters cannot
        // wrap below zero.
        for (const auto& name : files)
            all += name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0 ? Gunzip(Logs(name)) : Read(name);
        // The total length together with one match for each record shows that nothing older is
        // left.
        EXPECT_EQ(all.size(), std::string("r10;r11;r12;").size()) << all;
        for (const char* record : {"r10;", "r11;", "r12;"})
            EXPECT_EQ(Count(all, record), 1u) << all;
    }
}

TEST_F(CLoggingTest, ArchiveGunzipsToTheOriginalBytes)
{
    CAppenderSettings settings = FileSettings(L"%m%n", nullptr, nullptr, nullptr);
    settings.format = {true, L"XMLFormat", L""};
    settings.file.formatValue = L"XMLFormat";
    CFileAppender appender(settings);
    for (int i = 0; i < 200; ++i)
        Put(appender, L"record \u00e9\u4e2d " + std::to_wstring(i));
    // The path is taken while the file is open, because the archive's name is checked against it
    // after closing.
    const std::string path = appender.CurrentPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.substr(path.size() - 4), ".xml");
    appender.CloseAndArchive();
    const std::string original = ReadFileBytes(path); // gone after archiving
    EXPECT_TRUE(original.empty());
    const auto archives = Files("t_");
    // A single match also proves that the plain file is gone, which the empty read alone would
    // not.
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(Logs(archives[0]), path + ".gz");
    const std::string bytes = Gunzip(path + ".gz");
    EXPECT_EQ(bytes.rfind("<processLog><processLogMessage>", 0), 0u);
    // The line break (2) and the closing tag (13) make the 15 characters compared.
    EXPECT_EQ(bytes.substr(bytes.size() - 15), "\r\n</processLog>");
    EXPECT_EQ(Count(bytes, "<processLogMessage>"), 200u);
    EXPECT_EQ(Count(bytes, "record \xC3\xA9\xE4\xB8\xAD 199<"), 1u);
}

TEST_F(CLoggingTest, RotationsWithinOneSecondNeverShareOrOverwriteAFile)
{
    for (const wchar_t* compress : {L"false", L"true"}) {
        CAppenderSettings settings = FileSettings(L"%m", nullptr, L"1", compress);
        // Each mode gets its own stem, "sfalse" or "strue", so the second round neither counts nor
        // deletes files of the first.
        settings.file.fileName = std::wstring(L"s") + compress;
        settings.format = {true, L"XMLFormat", L""};
        {
            CFileAppender appender(settings);
            // The XML header and record exceed the limit of 1 at once, so five records need five
            // files, usually with the same time stamp to the second. Their names must still
            // differ.
            for (int i = 0; i < 5; ++i)
                Put(appender, L"m" + std::to_wstring(i));
            appender.CloseAndArchive();
        }
        const std::string prefix = "s" + Text(compress) + "_";
        std::string all;
        for (const auto& name : Files(prefix)) {
            const std::string bytes = name.substr(name.size() - 3) == ".gz" ? Gunzip(Logs(name)) : Read(name);
            // The closing bracket keeps "<processLogMessage>" from matching. A second header would
            // mean that two rotations had used one file.
            EXPECT_EQ(Count(bytes, "<processLog>"), 1u) << name; // one header per file
            all += bytes;
        }
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(Count(all, "<message>m" + std::to_string(i) + "<"), 1u) << Text(compress);
    }
}

TEST_F(CLoggingTest, ArchivingTouchesOnlyThisAppendersClosedFiles)
{
    const std::string outside = Root() + "/outside.log";
    // Each name misses the appender's own form, stem, time stamp and extension, in one respect, so
    // none of them may be compressed, deleted or changed.
    const std::map<std::string, std::string> foreign = {
        {"logconfig.xml", "<loggingConfiguration/>"},
        {"Other.log_2020_01_01_00_00_00.log", "other process"},
        {"tx_2020_01_01_00_00_00.log", "longer stem"},
        {"t_notes.log", "no time stamp"},
        {"t_2020_01_01_00_00_00.xml", "other extension"},
        {"t_2020_01_01_00_00_00.log.bak", "other suffix"},
    };
    for (const auto& f : foreign)
        WriteFileBytes(Logs(f.first), f.second);
    WriteFileBytes(outside, "outside");
    // The link's name does fit the form, but it leads out of the log folder; the file it points to
    // must stay as it was.
    ASSERT_EQ(::symlink(outside.c_str(), Logs("t_2020_01_01_00_00_01.log").c_str()), 0);
    WriteFileBytes(Logs("t_2020_01_01_00_00_02.log"), "own closed log");

    // Another writer of the same stem holds its file open.
    CFileAppender other(FileSettings(L"%m", nullptr, nullptr, nullptr));
    Put(other, L"other writer");
    const std::string otherPath = other.CurrentPath();

    {
        // Four records of four units against a limit of 1 give four files, and maxFiles 2 then
        // forces deletions while the other writer's file, which has the same stem, is still open.
        CFileAppender appender(FileSettings(L"%m", L"2", L"1", nullptr));
        for (int i = 0; i < 4; ++i)
            Put(appender, L"mine");
        appender.CloseAndArchive();
    }

    for (const auto& f : foreign)
        EXPECT_EQ(Read(f.first), f.second) << f.first;
    EXPECT_EQ(ReadFileBytes(outside), "outside");
    EXPECT_EQ(ReadFileBytes(otherPath), "other writer");
    // Skipping the folder's length plus one drops the slash as well and leaves the bare file name.
    EXPECT_TRUE(Files(otherPath.substr(m_logs.size() + 1) + ".gz").empty());
    // Of the own closed files only the newest archive remains (maxFiles 2).
    EXPECT_TRUE(ReadFileBytes(Logs("t_2020_01_01_00_00_02.log")).empty());
}

TEST_F(CLoggingTest, FileNamedLikeTheStemIsArchivedWithoutOverwritingAnArchive)
{
    WriteFileBytes(Logs("t"), "legacy log");
    std::tm local{};
    // Years count from 1900 and months from zero, so 2 is March; the -1 below lets mktime work out
    // daylight saving time. The result is the local time 2009-03-03 14:05:09.
    local.tm_year = 2009 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 3;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const timeval times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ASSERT_EQ(::utimes(Logs("t").c_str(), times), 0);
    // The archive of "t" is named after its modification time, and this file already occupies that
    // name, so the new one has to take the suffix "_1".
    WriteFileBytes(Logs("t_2009_03_03_14_05_09.gz"), "earlier archive");

    CFileAppender appender(FileSettings(L"%m", nullptr, nullptr, nullptr));
    Put(appender, L"new");
    CLogFile::WaitForCompression();

    EXPECT_EQ(Read("t_2009_03_03_14_05_09.gz"), "earlier archive");
    EXPECT_EQ(Gunzip(Logs("t_2009_03_03_14_05_09_1.gz")), "legacy log");
    // The earlier archive, the new archive and the open log make three; "t" itself must be gone.
    EXPECT_TRUE(Files("t").size() == 3u) << Files("t").size();
    EXPECT_TRUE(Read("t").empty());
}

TEST_F(CLoggingTest, MaxFilesOneDeletesEarlierFilesWithoutCompressing)
{
    WriteFileBytes(Logs("t_2020_01_01_00_00_00.log"), "old");
    WriteFileBytes(Logs("t_2020_01_01_00_00_00.log.gz"), "old archive");
    // With maxFiles 1 only the open file may stay, so closed files are deleted and there is no
    // compression to wait for. "a" brings the count to 1, which is not over the limit, so "b"
    // joins it; at 2 the next record rotates, and "c" ends up alone.
    CFileAppender appender(FileSettings(L"%m", L"1", L"1", nullptr));
    Put(appender, L"a");
    Put(appender, L"b");
    Put(appender, L"c");
    const auto files = Files("t_");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Read(files[0]), "c");
}

TEST_F(CLoggingTest, FailedCompressionLeavesNoArchive)
{
    const std::string target = Logs("x.gz");
    // A folder can be opened for reading, but reading bytes from it fails, which gives an error
    // after the source was opened.
    const int dirFd = ::open(m_logs.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    EXPECT_FALSE(CLogFile::GzipFile(dirFd, target)); // reading a folder fails
    ::close(dirFd);
    EXPECT_TRUE(Files("x.gz").empty());

    WriteFileBytes(target, "existing");
    WriteFileBytes(Logs("src"), "data");
    // The source is readable this time, so the existing target is the reason for the failure. The
    // descriptor is still the caller's to close.
    const int fd = ::open(Logs("src").c_str(), O_RDONLY);
    EXPECT_FALSE(CLogFile::GzipFile(fd, target)); // never replaces an archive
    ::close(fd);
    EXPECT_EQ(Read("x.gz"), "existing");
}

} // namespace
