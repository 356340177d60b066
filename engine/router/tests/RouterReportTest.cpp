// The end of a command-line run: the inspection report file (UTF-8 and
// declared so, the optional style sheet, the repository's report) and the
// request to stop the engine, on real files and the real repository.
#include "engine/tests/RouterTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <regex>

namespace RouterTest {
namespace {

// Neither text ends in a line break: in the report file the declaration, the style sheet and the
// report stand directly one after the other.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kStyleSheet = "<?xml-stylesheet type=\"text/xsl\" href=\"xsl/Inspection_Report.xsl\"?>";

TEST(RouterReportTexts, DateAndTimeUseTheCLocalesMonthNamesAndTwoDigitFields)
{
    const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 1; m <= 12; ++m) {
        // Day, hour, minute and second have one digit each, so a missing leading zero would show.
        // For m = 3 the expected date is "05 Mar, 2026".
        const QVN::CQvnTime t(2026, m, 5, 3, 4, 9);
        EXPECT_EQ(U8(CRouter::CmdlineReportDate(t)), std::string("05 ") + months[m - 1] + ", 2026");
    }
    EXPECT_EQ(U8(CRouter::CmdlineReportDate(QVN::CQvnTime(2026, 12, 31, 23, 59, 58))), "31 Dec, 2026");
    // The fields come out as they were passed in, without a time zone conversion; "GMT" is only
    // appended.
    EXPECT_EQ(U8(CRouter::CmdlineReportTime(QVN::CQvnTime(2026, 12, 31, 23, 59, 58))), "23:59:58 GMT");
    EXPECT_EQ(U8(CRouter::CmdlineReportTime(QVN::CQvnTime(2026, 1, 2, 0, 0, 7))), "00:00:07 GMT");
}

// Gives each test an output folder of its own and a repository with one probe result. Its helpers
// set the command-line options and read back the folder, the log and the report.
class RouterReportTest : public CRouterTest {
protected:
    std::string Out() const { return Root() + "/probe-out"; }
    std::string ReportPath() const { return Out() + "/report.xml"; }
    void SetUp() override
    {
        CRouterTest::SetUp();
        std::filesystem::create_directories(Out());
        // A probe's result with text outside ASCII, in a level the report shows.
        Repo().SetValue(L"Probe", L"City", L"Z\u00fcrich \u2713");
        Repo().SetAttribute(L"Probe", L"type", L"SingleInstance");
    }
    // A failed ASSERT here returns from this helper and marks the test as failed, but the calling
    // test goes on.
    static void Option(const wchar_t* name, int value) { ASSERT_TRUE(Repo().SetCmdlineOption(name, value)); }
    static void OutputPath(const std::string& path)
    {
        CRepository2::Text text(W(path).c_str());
        ASSERT_TRUE(Repo().SetCmdlineOption(L"CMDLINE_OUTPUT_PATH", text));
    }
    static std::string RepositoryReport(const QVN::CQvnTime& t, bool lineBreaks = true)
    {
        // Formats the time with the same two functions that the tests check separately, so this
        // text can be compared byte for byte with a file saved for the same time.
        return U8(Repo()
                      .GetInspectionReportXml(CRouter::CmdlineReportDate(t).c_str(),
                                              CRouter::CmdlineReportTime(t).c_str(), nullptr, lineBreaks)
                      .c_str());
    }
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing.
    bool Exists(const std::string& path) const { return std::filesystem::exists(std::filesystem::symlink_status(path)); }
    int Count(const std::string& text) const
    {
        // Counts over the whole log of the test so far. A caller that repeats an action has to
        // compare with the count from before it.
        const std::string log = LogText();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    // The names in the output folder (no temporary file may stay behind).
    std::vector<std::string> OutNames() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Out()))
            names.push_back(e.path().filename().string());
        // The directory iterator gives no fixed order, so the names are sorted to make the
        // comparison stable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(RouterReportTest, TheFileIsTheDeclarationTheOptionalStyleSheetAndTheReportInUtf8)
{
    const QVN::CQvnTime t(2026, 12, 14, 15, 10, 0);
    const std::string withLines = RepositoryReport(t);
    // Checks that the expected text really has the date and the category, so that the later
    // comparisons cannot pass on an empty report.
    ASSERT_NE(withLines.find("date=\"14 Dec, 2026\" time=\"15:10:00 GMT\""), std::string::npos) << withLines;
    ASSERT_NE(withLines.find("<category"), std::string::npos) << withLines;

    // The file's elements follow one another without the line breaks the
    // repository's report (a script's) has; a value's own breaks stay.
    Repo().SetValue(L"Probe", L"Note", L"two\r\nlines");
    const std::string report = RepositoryReport(t, false);
    ASSERT_NE(RepositoryReport(t).find(">\r\n<"), std::string::npos);
    std::string joined = RepositoryReport(t);
    // Drops the two bytes of a break between ">" and "<", and searches on from the same place. The
    // break in "two\r\nlines" has no ">" before it and stays.
    for (std::size_t at = joined.find(">\r\n<"); at != std::string::npos; at = joined.find(">\r\n<", at))
        joined.erase(at + 1, 2);
    // The last break has no "<" after it, so the loop misses it and it is cut off here.
    if (joined.size() >= 2 && joined.compare(joined.size() - 2, 2, "\r\n") == 0)
        joined.resize(joined.size() - 2);
    EXPECT_EQ(report, joined);
    EXPECT_EQ(report.find(">\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find(">two\r\nlines</data>"), std::string::npos) << report;

    ASSERT_TRUE(CRouter::SaveCmdlineReport(W(ReportPath()), false, t));
    const std::string plain = QvTest::ReadFileBytes(ReportPath());
    EXPECT_EQ(plain, kDeclaration + report);
    EXPECT_NE(plain.back(), '\n');
    // UTF-8 bytes, no byte-order mark.
    EXPECT_NE(plain.find("Z\xc3\xbcrich \xe2\x9c\x93"), std::string::npos);

    // The same path is saved again, so this also shows that the second report takes the place of
    // the first and is not appended to it.
    ASSERT_TRUE(CRouter::SaveCmdlineReport(W(ReportPath()), true, t));
    EXPECT_EQ(QvTest::ReadFileBytes(ReportPath()), kDeclaration + kStyleSheet + report);
    EXPECT_EQ(OutNames(), std::vector<std::string>{"report.xml"});
}

TEST_F(RouterReportTest, TheReportReplacesAFileOrLinkWholeAndWritesNothingThroughALink)
{
    // A long old file: if the new text were written over it without truncation, a tail of x would
    // remain.
    QvTest::WriteFileBytes(ReportPath(), std::string(100000, 'x'));
    ASSERT_TRUE(CRouter::SaveCmdlineReport(W(ReportPath()), false, QVN::CQvnTime(2026, 1, 1, 0, 0, 0)));
    const std::string text = QvTest::ReadFileBytes(ReportPath());
    EXPECT_EQ(text.rfind(kDeclaration + "<report ", 0), 0u);
    // Looks for eleven x in a row, which only the old content has.
    EXPECT_EQ(text.find('x' + std::string(10, 'x')), std::string::npos) << "nothing of the old file stays";

    // A link at the path is replaced; the file it pointed to keeps its bytes.
    const std::string elsewhere = Root() + "/elsewhere.txt";
    QvTest::WriteFileBytes(elsewhere, "keep me");
    std::filesystem::remove(ReportPath());
    std::filesystem::create_symlink(elsewhere, ReportPath());
    ASSERT_TRUE(CRouter::SaveCmdlineReport(W(ReportPath()), false, QVN::CQvnTime(2026, 1, 1, 0, 0, 0)));
    EXPECT_EQ(QvTest::ReadFileBytes(elsewhere), "keep me");
    // The path itself is examined, not what it leads to, so this fails if the link is still there.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(ReportPath())));
    EXPECT_EQ(OutNames(), std::vector<std::string>{"report.xml"});
}

TEST_F(RouterReportTest, AReplacedReportKeepsTheModeAndOwnerOfTheFileBefore)
{
    // An admin kept the report private and gave it to someone else.
    QvTest::WriteFileBytes(ReportPath(), "old");
    ASSERT_EQ(::chmod(ReportPath().c_str(), 0600), 0);
    // Numeric ids need no existing account, but giving a file away needs root. Owner and group
    // differ from each other, so mixing them up would show.
    ASSERT_EQ(::chown(ReportPath().c_str(), 4321, 4322), 0);
    ASSERT_TRUE(CRouter::SaveCmdlineReport(W(ReportPath()), false, QVN::CQvnTime(2026, 1, 1, 0, 0, 0)));
    struct stat st {};
    ASSERT_EQ(::lstat(ReportPath().c_str(), &st), 0);
    // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and
    // drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(QvTest::ReadFileBytes(ReportPath()).rfind(kDeclaration, 0), 0u);
    EXPECT_EQ(OutNames(), std::vector<std::string>{"report.xml"});
}

TEST_F(RouterReportTest, AFailedWriteLogsTheExactErrorLineAndTheReasonApart)
{
    // The folder "none" is never created, so opening the file fails with ENOENT.
    const std::string path = Out() + "/none/report.xml";
    ASSERT_FALSE(CRouter::SaveCmdlineReport(W(path), false, QVN::CQvnTime(2026, 1, 1, 0, 0, 0)));
    // The line end is part of the searched text, so the path must end the error line; the system's
    // reason stands in a DEBUG line of its own.
    EXPECT_EQ(Count("ERROR [CScheduler::RunNextScript] Failed to open file " + path + "\r\n"), 1) << LogText();
    const std::string reason = std::strerror(ENOENT);
    EXPECT_EQ(Count("DEBUG [CScheduler::RunNextScript] Report file error: " + reason + "\r\n"), 1) << LogText();
}

TEST_F(RouterReportTest, WhatTheEndOfARunDoesForEachSetOfOptions)
{
    // kEmpty sets the path option to an empty text and kUnset does not set it at all; both must
    // lead to the same error line.
    enum class PathKind { kValid, kEmpty, kNoFolder, kUnset };
    // The first four numbers and the path are the options of a run; the rest is what must follow.
    // The stop depends on scripts or actions having run, the file on saving with a usable path,
    // and the style sheet on the show option of a saved report.
    struct Case {
        const char* name;
        int runScripts, runActions, save, show;
        PathKind path;
        bool shutDown, file, styleSheet;
        std::string logged;
    } cases[] = {
        {"scripts, saved", 1, 0, 1, 0, PathKind::kValid, true, true, false,
         "INFO  [CScheduler::RunNextScript] Saving probe results to " + ReportPath()},
        {"actions, saved with style sheet", 0, 1, 1, 1, PathKind::kValid, true, true, true,
         "INFO  [CScheduler::RunNextScript] Finished running scripts in CmdLine mode initiating shutdown"},
        {"empty path still stops", 0, 1, 1, 0, PathKind::kEmpty, true, false, false,
         "ERROR [CScheduler::RunNextScript] Not saving probe results due to empty output filename"},
        {"unset path still stops", 1, 0, 1, 0, PathKind::kUnset, true, false, false,
         "ERROR [CScheduler::RunNextScript] Not saving probe results due to empty output filename"},
        {"file that cannot open still stops", 1, 0, 1, 0, PathKind::kNoFolder, true, false, false,
         "ERROR [CScheduler::RunNextScript] Failed to open file " + Out() + "/none/report.xml"},
        {"saved without a run: no stop", 0, 0, 1, 0, PathKind::kValid, false, true, false, ""},
        {"run without saving", 1, 0, 0, 1, PathKind::kValid, true, false, false, ""},
        {"nothing set", 0, 0, 0, 0, PathKind::kValid, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ReportPath());
        // Clears the options of the case before. Without this, kUnset would still find the earlier
        // path.
        Repo().DeleteLevel(L"CmdLine", 0);
        Option(L"CMDLINE_RUN_SCRIPTS", c.runScripts);
        Option(L"CMDLINE_RUN_ACTIONS", c.runActions);
        Option(L"CMDLINE_SAVE_OUTPUT", c.save);
        Option(L"CMDLINE_SHOW_REPORT", c.show);
        // kUnset matches none of the branches, which leaves the option out.
        if (c.path == PathKind::kValid)
            OutputPath(ReportPath());
        else if (c.path == PathKind::kEmpty)
            OutputPath("");
        else if (c.path == PathKind::kNoFolder)
            OutputPath(Out() + "/none/report.xml");

        // The log holds the earlier cases too: each case must add its line.
        const int loggedBefore = c.logged.empty() ? 0 : Count(c.logged);
        int shutDowns = 0;
        // The result and the callback are checked separately: true has to go with exactly one
        // call, and false with none.
        EXPECT_EQ(CRouter::EndCmdlineRun([&] { ++shutDowns; }), c.shutDown);
        EXPECT_EQ(shutDowns, c.shutDown ? 1 : 0);
        ASSERT_EQ(Exists(ReportPath()), c.file);
        if (c.file) {
            const std::string text = QvTest::ReadFileBytes(ReportPath());
            const std::string head = kDeclaration + (c.styleSheet ? kStyleSheet : "") + "<report ";
            EXPECT_EQ(text.rfind(head, 0), 0u) << text;
            // The report carries the current time, so only its form can be checked. The pattern
            // for seconds lets 60 through, which a leap second may give.
            EXPECT_TRUE(std::regex_search(
                text, std::regex("<report date=\"[0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                                 "Nov|Dec), 20[0-9][0-9]\" time=\"[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\"")))
                << text;
        }
        if (!c.logged.empty()) {
            EXPECT_EQ(Count(c.logged), loggedBefore + 1) << c.logged;
        }
    }
    // A missing output folder is reported as an error and must not be created on the way.
    EXPECT_FALSE(Exists(Out() + "/none"));
}

} // namespace
} // namespace RouterTest
