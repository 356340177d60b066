// The inspection session over a stand-in engine (the one stand-in: a real
// engine run is the program test's): its start, progress, end handling,
// stop commands, time-out, silent mode and zip.
#include "engine/RulewrightExports.h"
#include "inspection/session/InspectionSession.h"
#include "inspection/session/Startup.h"
#include "inspection/tests/LookglassTestSupport.h"
#include "platform/fs/FileIo.h"
#include "platform/ipc/NamedObjects.h"
#include "tests/support/SpecialFiles.h"
#include "tests/support/ZipReadBack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits.h>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Lookglass::InspectionEnd;

// What the engine does as far as the session sees it: it starts or not,
// asks to be stopped through the stop event at the end of its run (as its
// ShutDown does), and stops when told.
class CFakeEngine : public Lookglass::IEngineHost {
public:
    // Tests set this before they start the session, because Start reads it with no lock. It
    // outlives a single run, so a test that loops over cases sets it back to true itself.
    bool startOk = true;
    // Runs inside Stop, before the count goes up. A test that needs something to happen during the
    // engine's stop hangs it here; left empty, Stop only counts.
    std::function<void()> onStop;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

    bool Start() override
    {
        // Counts the attempt before its outcome is known, so a failed start counts too. Started()
        // relies on this count to know that the engine was reached.
        ++starts;
        // The stop event is set before false is returned, so the session sees a stop request and a
        // failed start together and has to treat them as one end.
        if (!startOk)
            Signal(); // the engine's failed start calls ShutDown
        return startOk;
    }
    void Stop() override
    {
        // The hook runs first and the count follows, so a test that reads one stop knows that the
        // hook has returned as well.
        if (onStop)
            onStop();
        ++stops;
    }
    // The end of the run: the report, where the options name it, then the
    // request to stop.
    static void End()
    {
        // The path is read from the option repository when the run ends, not handed in, so it is
        // whatever the session's start put there. Without -o the tests expect
        // Inspection_Report.xml in the base folder.
        CRepository2::Text path;
        CBedrockSingleton<CRepository2>::Instance().GetCmdlineOption(L"CMDLINE_OUTPUT_PATH", path);
        if (!path.empty())
            Platform::WriteFileAtomically(Platform::WideToUtf8(path.c_str()), "<report/>");
        // The request to stop comes after the report is in place. The other way round, the session
        // could look for the report before it was written and end as ReportMissing.
        Signal();
    }
    // The end without a report.
    static void Signal()
    {
        // The event is opened by name and not created: if no session has made it, the open fails
        // and the call does nothing. A signal sent too early is lost, which is why tests wait for
        // Started() before they end a run.
        Platform::CNamedObject stop;
        if (Platform::OpenNamedEvent(Lookglass::kStopEventName, stop) == Platform::ERROR_SUCCESS)
            Platform::SetNamedEvent(stop);
    }
};

// The action table as the session polls it. The lock lets a test replace the rows while a poll
// reads them; a poll gets the old table or the new one, not a mixture.
class CFakeActions : public Lookglass::IActionSource {
public:
    std::vector<Lookglass::ActionProgress> GetActions() override
    {
        std::lock_guard<std::mutex> hold(lock);
        // The copy is made while the lock is held, so the caller can go through its rows after a
        // later Set has replaced these.
        return rows;
    }
    void Set(std::vector<Lookglass::ActionProgress> r)
    {
        std::lock_guard<std::mutex> hold(lock);
        rows = std::move(r);
    }
    std::mutex lock;
    std::vector<Lookglass::ActionProgress> rows;
};

// Records what the session asks of its window and answers its questions from preset fields. Each
// list keeps its own order, but nothing records the order between two lists. Assigning a fresh
// object clears the records, the preset answers and the hook together; the session refers to this
// object, so loops drop the session first.
class CRecordingView : public Lookglass::IInspectionView {
public:
    void ShowLayout(bool reportMode, bool silent) override
    {
        layouts++;
        this->reportMode = reportMode;
        this->silent = silent;
    }
    // "<scene> <movie>" ("inspecting", "complete", "no report", "not
    // inspected") or "stop", in order.
    void PlayAnimation(Lookglass::AnimationScene scene, const std::wstring& movie) override
    {
        // The space is there even when the movie name is empty, so a scene shown without a movie
        // is recorded as "no report " with a trailing space. Expected values must carry it.
        animation.push_back(SceneName(scene) + L" " + movie);
    }
    static std::wstring SceneName(Lookglass::AnimationScene scene)
    {
        // There is no default branch, so a compiler that warns about unhandled enumerators points
        // here when a scene is added. Such a scene would be recorded as "?" and match no expected
        // string.
        switch (scene) {
        case Lookglass::AnimationScene::Inspecting: return L"inspecting";
        case Lookglass::AnimationScene::Complete: return L"complete";
        case Lookglass::AnimationScene::NoReport: return L"no report";
        case Lookglass::AnimationScene::NotInspected: return L"not inspected";
        }
        return L"?";
    }
    void StopAnimation() override
    {
        // The entry is recorded before the hook runs, so the hook already finds this stop in the
        // list.
        animation.push_back(L"stop");
        if (onAnimationStop)
            onAnimationStop();
    }
    void AddStatusLine(const std::wstring& text) override { lines.push_back(text); }
    void SetProgress(int percent) override { progress.push_back(percent); }
    void ShowWaiting() override { waiting++; }
    // The list holds the mode of each call, so its size says how often the window was completed
    // and its value in which mode: one {false} is a single end outside report mode.
    void ShowComplete(bool reportMode) override { complete.push_back(reportMode); }
    void ShowNoReport(bool reportMode) override { noReport.push_back(reportMode); }
    bool OpenUrl(const std::wstring& target) override
    {
        urls.push_back(target);
        return true;
    }
    // The user's answers in turn, then a cancel.
    std::wstring AskSaveReportPath(const std::wstring& suggested) override
    {
        // The suggestion is kept before the answer is chosen, so a cancelled question is recorded
        // too. The size of this list is the number of times the user was asked.
        suggestions.push_back(suggested);
        // An empty path stands for the cancel. It also bounds the session's asking again after a
        // failed copy: once the answers are used up, the next question ends the loop.
        if (savePaths.empty())
            return std::wstring();
        const std::wstring path = savePaths.front();
        // Each answer serves once, so a test that saves twice has to fill the list again before
        // the second save.
        savePaths.erase(savePaths.begin());
        return path;
    }
    bool AskReplaceFile(const std::wstring& path) override
    {
        replaceAsked.push_back(path);
        return replace;
    }
    void ShowSaveFailed(const std::wstring& why) override { saveFailures.push_back(why); }
    void ShowReportSaved(const std::wstring& path) override { saved.push_back(path); }
    void ShowZipResult(const std::wstring& zipPath, bool ok) override { zips.emplace_back(zipPath, ok); }
    // A list rather than a flag, so that a session finished twice shows up as two entries.
    void Finish(InspectionEnd end) override { ends.push_back(end); }

    // Compares the whole line, so a line that merely contains the text does not count. Tests that
    // know only the beginning of a line use find and compare with 0 instead.
    bool Has(const std::wstring& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

    int layouts = 0, waiting = 0;
    bool reportMode = false, silent = false;
    std::vector<std::wstring> animation, lines, urls, suggestions, replaceAsked, saveFailures, saved, savePaths;
    std::vector<int> progress;
    std::vector<bool> complete, noReport;
    std::vector<std::pair<std::wstring, bool>> zips;
    std::vector<InspectionEnd> ends;
    bool replace = false;
    std::function<void()> onAnimationStop;
};

// Holds the session together with the engine, the action table and the view it works on. A test
// sets the fields first, then calls Make, starts the session, waits for Started(), ends the run
// through CFakeEngine and waits for the result. The waits pump events, since the session's ticks
// arrive through the event loop.
class InspectionSessionTest : public QvTest::CLookglassTest {
protected:
    void SetUp() override
    {
        CLookglassTest::SetUp();
        // The zip folder given in Make. It must exist for an archive to be made, and the zip
        // failure tests replace it with a file.
        std::filesystem::create_directories(Root() + "/desktop");
    }
    void TearDown() override
    {
        // The session goes before the base class clears up. Left to the member destructors, it
        // would still exist while the test's surroundings are taken down.
        m_session.reset();
        CLookglassTest::TearDown();
    }
    // The timing fields, the notes and the end flag are read here, so changing them afterwards
    // does not affect the session just built. The new session is constructed before the assignment
    // destroys the old one; a test that makes several resets m_session first, so that two never
    // share the view and the engine.
    Lookglass::CInspectionSession& Make(std::vector<std::wstring> args)
    {
        Lookglass::SessionOptions options;
        options.args = std::move(args);
        options.folders = {WEngine(), WBase()};
        options.zipFolder = Platform::Utf8ToWide(Root() + "/desktop/");
        options.firstTickMs = 1;
        options.pollMs = m_pollMs;
        // Step length and step count together give the patience of the shut-down: 50 steps of 100
        // ms are 5 s, and the 3 steps of the failed start test are 300 ms.
        options.shutdownStepMs = 100;
        options.shutdownSteps = m_shutdownSteps;
        options.endWhenNothingToRun = m_endWhenNothingToRun;
        options.startNotes = m_notes;
        m_session = std::make_unique<Lookglass::CInspectionSession>(m_view, m_engine, m_actions, options);
        return *m_session;
    }
    // Both conditions are needed: the count shows that the engine was called, and IsStarted that
    // the session has taken note of it. It cannot become true where no engine starts, so tests of
    // such runs wait on something else.
    bool Started() { return QvTest::PumpUntil([this] { return m_engine.starts > 0 && m_session->IsStarted(); }); }
    // True only after ShowComplete. A run without its report reaches ShowNoReport, and a silent
    // one goes straight to Finish, so for those this would wait until it gave up.
    bool Completed() { return QvTest::PumpUntil([this] { return !m_view.complete.empty(); }); }
    // The trailing semicolon belongs to the argument's form. The fake engine does not run the
    // script; the name is there so that the session finds something to inspect.
    std::wstring ScriptArgs() const { return Platform::Utf8ToWide(Root() + "/probe.lua;"); }

    int m_pollMs = 20;
    int m_shutdownSteps = 50;
    bool m_endWhenNothingToRun = false;
    std::vector<std::wstring> m_notes;
    CFakeEngine m_engine;
    CFakeActions m_actions;
    CRecordingView m_view;
    // Declared last, so it is also destroyed first, before the view, engine and action table that
    // it refers to.
    std::unique_ptr<Lookglass::CInspectionSession> m_session;
};

TEST_F(InspectionSessionTest, ANormalRunEndsWithItsStatusLinesAndTheSaveOffer)
{
    // Notes from before the session existed; they are expected in the status lines right after the
    // line about initializing the engine.
    m_notes = {L"A note of the start-up"};
    auto& session = Make({L"-s", ScriptArgs()});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    EXPECT_TRUE(m_view.complete.empty());
    // Starts at a value the option cannot have by default, so that the 1 below must come from the
    // repository.
    int value = -1;
    EXPECT_TRUE(Repo().GetCmdlineOption(L"CMDLINE_RUN_SCRIPTS", 0, &value));
    EXPECT_EQ(1, value);
    // The run's animation plays from the start (the engine folder's movie
    // offered first) ...
    EXPECT_EQ(std::vector<std::wstring>{L"inspecting " + WEngine() + L"Flash.gif"}, m_view.animation);

    CFakeEngine::End();
    ASSERT_TRUE(Completed());
    EXPECT_EQ(1, m_engine.stops.load());
    // ... halted as the engine stops, then gives way to the end's picture.
    EXPECT_EQ((std::vector<std::wstring>{L"inspecting " + WEngine() + L"Flash.gif", L"stop",
                                         L"complete " + WEngine() + L"Flash2.gif", L"stop"}),
              m_view.animation);
    EXPECT_EQ((std::vector<std::wstring>{L"Initializing inspection engine", L"A note of the start-up",
                                         L"Performing inspection", L"Inspection complete.",
                                         L"Please save the inspection report to a local file and upload it to "
                                         L"Veltrix."}),
              m_view.lines);
    EXPECT_EQ(std::vector<bool>{false}, m_view.complete);
    EXPECT_TRUE(m_view.noReport.empty());
    // Only the last value matters here; the test of the progress itself checks the steps on the
    // way.
    EXPECT_EQ(100, m_view.progress.back());
    EXPECT_TRUE(m_view.urls.empty());
    EXPECT_TRUE(m_view.zips.empty()) << "no -z, no zip";
    EXPECT_EQ(InspectionEnd::Done, session.End());
    EXPECT_TRUE(m_view.ends.empty()) << "the window stays for the save";
    EXPECT_NE(std::string::npos, Logged().find("INFO  [CLookglassDlg::ShutdownRulewright] Shutdown complete"));

    // Saving: a replace is asked first; no, and nothing changes.
    QvTest::WriteFileBytes(BaseFolder() + "Inspection_Report.xml", "<report/>");
    // The target exists, which is what makes the session ask about replacing it.
    QvTest::WriteFileBytes(Root() + "/kept.xml", "old");
    const std::wstring kept = Platform::Utf8ToWide(Root() + "/kept.xml");
    // A single answer: if the session asked for another path after the refused replace, it would
    // get the cancel. Either way SaveReport returns false.
    m_view.savePaths = {kept};
    EXPECT_FALSE(session.SaveReport());
    EXPECT_EQ(std::vector<std::wstring>{kept}, m_view.replaceAsked);
    EXPECT_EQ("old", QvTest::ReadFileBytes(Root() + "/kept.xml"));
    EXPECT_TRUE(m_view.ends.empty());
    EXPECT_TRUE(m_view.saved.empty());
    // Yes: copied, the user told where, and the session ends.
    m_view.replace = true;
    // The first save used up the answer, so it is given again.
    m_view.savePaths = {kept};
    EXPECT_TRUE(session.SaveReport());
    EXPECT_EQ("<report/>", QvTest::ReadFileBytes(Root() + "/kept.xml"));
    // One entry after two attempts: the refused one was not announced as saved.
    EXPECT_EQ(std::vector<std::wstring>{kept}, m_view.saved);
    EXPECT_EQ(L"The inspection report was saved to " + kept + L".", m_view.lines.back());
    // The list was empty until now, so it is the successful save that finishes the session, and
    // does so once.
    EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::Done}, m_view.ends);
}

// The report's path comes from the command line: saving never waits on a
// FIFO there, nor opens a socket or device, and says why nothing was saved.
TEST_F(InspectionSessionTest, SavingAReportThatIsNoRegularFileFailsAtOnce)
{
    // Report mode with a named output gives a normal end first. The special files are put in place
    // of the report only afterwards, so the cases concern the saving alone.
    auto& session = Make({L"-s", ScriptArgs(), L"-r", L"-o", Platform::Utf8ToWide(Root() + "/r.xml")});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    CFakeEngine::End();
    ASSERT_TRUE(Completed());
    QvTest::CSpecialFiles special(Root());
    const std::string saved = Root() + "/saved.xml";
    const std::wstring savedW = Platform::Utf8ToWide(saved);
    for (const QvTest::CSpecialFiles::SRow& row : special.Rows()) {
        CRepository2::Text report(Platform::Utf8ToWide(row.path).c_str());
        // SaveReportTo takes the report's path from the repository at each call, so changing the
        // option is enough to aim the same session at the next kind of file.
        ASSERT_TRUE(Repo().SetCmdlineOption(L"CMDLINE_OUTPUT_PATH", report));
        // Starts as true, so that the false expected below has to come from SaveReportTo.
        bool ok = true;
        // The save runs under a guard that tells whether it came back. A copy that opened a FIFO
        // with no writer in the ordinary way would wait there, and this line fails instead of
        // hanging the test.
        ASSERT_TRUE(special.Returns([&] { ok = session.SaveReportTo(savedW); })) << row.what << ": the save blocked";
        EXPECT_FALSE(ok) << row.what;
        EXPECT_FALSE(std::filesystem::exists(saved)) << row.what;
        // A position of 0 means that the line begins with this text. The reason after it differs
        // from one kind of file to another and is left open.
        EXPECT_EQ(0u, m_view.lines.back().find(L"Cannot save the inspection report to " + savedW)) << row.what;
    }
    EXPECT_TRUE(m_view.ends.empty());
    // A regular report, also through a link, is saved.
    QvTest::WriteFileBytes(Root() + "/r.xml", "<report/>");
    // The link is what the option names from here on, while its target is the regular file just
    // written: the rule is about what the path leads to, not about the link itself.
    ASSERT_EQ(::symlink((Root() + "/r.xml").c_str(), (Root() + "/tor.xml").c_str()), 0);
    CRepository2::Text report(Platform::Utf8ToWide(Root() + "/tor.xml").c_str());
    ASSERT_TRUE(Repo().SetCmdlineOption(L"CMDLINE_OUTPUT_PATH", report));
    EXPECT_TRUE(session.SaveReportTo(savedW));
    EXPECT_EQ("<report/>", QvTest::ReadFileBytes(saved));
}

// The copy of the report is suggested where its user may write: the desktop
// (xdg-user-dirs), else the home folder, else the temporary folder; never
// the program's folder, which its user cannot write.
TEST_F(InspectionSessionTest, TheCopyIsSuggestedInAFolderTheUserMayWrite)
{
    const std::string home = Home();
    const char* const tmpdir = std::getenv("TMPDIR");
    // The value is copied into a string, because the pointer from getenv need not stay valid once
    // setenv changes the variable.
    const std::string oldTmpdir = tmpdir ? tmpdir : "";
    ::setenv("TMPDIR", (Root() + "/tmp").c_str(), 1);
    // Each make starts from an empty home folder and builds just what its case needs; folder is
    // where the copy must then be suggested, with its closing slash.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string folder;
    } cases[] = {
        {"a desktop", [&] { std::filesystem::create_directories(home + "/Desktop"); }, home + "/Desktop/"},
        {"the desktop user-dirs.dirs names",
         [&] {
             // Desktop exists here too, so that Bureau can win only through user-dirs.dirs and not
             // because the usual folder is missing.
             std::filesystem::create_directories(home + "/Desktop");
             std::filesystem::create_directories(home + "/Bureau");
             std::filesystem::create_directories(home + "/.config");
             QvTest::WriteFileBytes(home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
         },
         home + "/Bureau/"},
        {"no desktop", [] {}, home + "/"},
        {"a desktop that is no folder", [&] { QvTest::WriteFileBytes(home + "/Desktop", "x"); }, home + "/"},
        {"no home folder", [&] { std::filesystem::remove_all(home); }, Root() + "/tmp/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wipes what the case before left, such as the file named Desktop, and makes up for the
        // last case's removed home folder.
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        c.make();
        m_session.reset();
        m_view = CRecordingView();
        // No run is needed to ask for a path, so the session is not started. The fresh view has no
        // answers, so the question is cancelled.
        EXPECT_FALSE(Make({}).SaveReport()) << "cancelled";
        ASSERT_EQ(1u, m_view.suggestions.size());
        EXPECT_EQ(Platform::Utf8ToWide(c.folder + "Inspection_Report.xml"), m_view.suggestions[0]);
        // The suggestion must not begin with the engine folder, whatever folder the case expects.
        EXPECT_NE(0u, m_view.suggestions[0].find(WEngine()));
    }
    if (tmpdir)
        ::setenv("TMPDIR", oldTmpdir.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// A copy that fails says why, then asks again where it was aimed: the user
// chooses elsewhere or cancels, and the window stays until a copy is made.
TEST_F(InspectionSessionTest, AFailedCopySaysWhyAndAsksAgain)
{
    auto& session = Make({L"-s", ScriptArgs()});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    CFakeEngine::End();
    ASSERT_TRUE(Completed());
    // The folder "none" does not exist, so the copy fails at its target while the report itself
    // can be read.
    const std::wstring missing = Platform::Utf8ToWide(Root() + "/none/r.xml");
    const std::wstring good = Platform::Utf8ToWide(Root() + "/copy.xml");
    m_view.savePaths = {missing}; // then a cancel
    EXPECT_FALSE(session.SaveReport());
    ASSERT_EQ(1u, m_view.saveFailures.size());
    EXPECT_EQ(0u, m_view.saveFailures[0].find(L"Cannot save the inspection report to " + missing + L": "))
        << Platform::WideToUtf8(m_view.saveFailures[0]);
    // The failure goes to two places with the same text: the message to the user and the status
    // lines.
    EXPECT_TRUE(m_view.Has(m_view.saveFailures[0]));
    ASSERT_EQ(2u, m_view.suggestions.size());
    // The second question starts from the path that failed, so the user can correct it instead of
    // typing it again.
    EXPECT_EQ(missing, m_view.suggestions[1]);
    EXPECT_TRUE(m_view.saved.empty());
    EXPECT_TRUE(m_view.ends.empty());

    m_view.savePaths = {missing, good};
    EXPECT_TRUE(session.SaveReport());
    // Counted over both calls: one failure from the first SaveReport, and one from the second
    // before it reached the good path.
    EXPECT_EQ(2u, m_view.saveFailures.size());
    EXPECT_EQ("<report/>", QvTest::ReadFileBytes(Root() + "/copy.xml"));
    EXPECT_EQ(std::vector<std::wstring>{good}, m_view.saved);
    EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::Done}, m_view.ends);
}

// Only a run that wrote its report shows the finished picture (the engine
// folder's end movie first) and a full bar. An end where nothing was
// inspected empties the bar; one without a report leaves it where the run
// left it. Each picture is a still.
TEST_F(InspectionSessionTest, OnlyARunWithItsReportShowsAFinishedInspection)
{
    const std::wstring finished = L"complete " + WEngine() + L"Flash2.gif";
    const std::string config = EngineFolder() + "config.xml";
    // No percentage is negative, so -1 can mark the cases where the bar stays where the run left
    // it.
    const int asLeft = -1;
    // One row per way a run can end. The scene and the bar are what the window shows last, and
    // runEnd is what the session reports; the failed zip shows that these can differ, with a
    // finished picture and full bar but an end of ZipFailed.
    struct Case {
        const char* what;
        std::function<void()> before;
        std::vector<std::wstring> args;
        std::function<void()> end; // the engine's end once it runs; none: it never ends by itself
        std::wstring scene;
        int bar;
        InspectionEnd runEnd;
    } cases[] = {
        {"nothing to inspect", [] {}, {}, nullptr, L"not inspected ", 0, InspectionEnd::Usage},
        {"the engine did not start",
         [this] { m_engine.startOk = false; },
         {L"-s", ScriptArgs()},
         nullptr,
         L"not inspected ",
         0,
         InspectionEnd::StartFailed},
        {"the run wrote no report",
         [] {},
         {L"-s", ScriptArgs()},
         [] { CFakeEngine::Signal(); },
         L"no report ",
         asLeft,
         InspectionEnd::ReportMissing},
        {"the TimeOut ended the run",
         [&] { QvTest::WriteFileBytes(config, "<config><params><param name=\"TimeOut\">1</param></params></config>"); },
         {L"-s", ScriptArgs()},
         nullptr,
         L"no report ",
         asLeft,
         InspectionEnd::TimedOut},
        {"the run wrote its report",
         [] {},
         {L"-s", ScriptArgs()},
         [] { CFakeEngine::End(); },
         finished,
         100,
         InspectionEnd::Done},
        {"the zip failed, the report is there",
         [this] {
             // A file takes the folder's place, so the archive has nowhere to go. The report lies
             // in the base folder and is not touched.
             std::filesystem::remove_all(Root() + "/desktop");
             QvTest::WriteFileBytes(Root() + "/desktop", "not a folder");
         },
         {L"-s", ScriptArgs(), L"-z"},
         [] { CFakeEngine::End(); },
         finished,
         100,
         InspectionEnd::ZipFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old session goes before the view it refers to is overwritten.
        m_session.reset();
        m_view = CRecordingView();
        m_engine.startOk = true;
        // The engine is shared by all cases. Without this, Started() would find the count of an
        // earlier case and no longer show that this one reached the engine.
        m_engine.starts = 0;
        // Runs after the resets, since one case sets startOk to false here, and before the session
        // is made, so that the config file is there when it starts.
        c.before();
        auto& session = Make(c.args);
        ASSERT_TRUE(session.Start());
        if (c.end) {
            ASSERT_TRUE(Started());
            c.end();
        }
        // Waits for either kind of end, as the cases differ in it. The long limit leaves room for
        // the case that ends through its TimeOut of 1 s.
        ASSERT_TRUE(QvTest::PumpUntil([this] { return !m_view.complete.empty() || !m_view.noReport.empty(); }, 60s));
        EXPECT_EQ(c.runEnd, session.End());
        ASSERT_GE(m_view.animation.size(), 2u);
        // The last two entries are the end's picture and the stop that makes it a still, so the
        // scene is the one before the last.
        EXPECT_EQ(c.scene, m_view.animation[m_view.animation.size() - 2]);
        EXPECT_EQ(L"stop", m_view.animation.back());
        const bool done = c.bar == 100;
        // Counted over the whole run, so the finished picture must not have flashed up earlier in
        // a run that ends otherwise.
        EXPECT_EQ(done ? 1 : 0, std::count(m_view.animation.begin(), m_view.animation.end(), finished));
        EXPECT_EQ(done, !m_view.complete.empty());
        EXPECT_EQ(done, m_view.Has(L"Inspection complete."));
        if (c.bar == asLeft) {
            // Where the bar was left depends on the run, so only this is checked: it was never
            // full.
            EXPECT_EQ(m_view.progress.end(), std::find(m_view.progress.begin(), m_view.progress.end(), 100));
        } else {
            ASSERT_FALSE(m_view.progress.empty());
            EXPECT_EQ(c.bar, m_view.progress.back());
        }
        // A config file left behind would give the next case the TimeOut too.
        std::filesystem::remove(config);
        // The desktop may be a file by now. remove_all takes away either kind, and the folder is
        // made anew for the next case.
        std::filesystem::remove_all(Root() + "/desktop");
        std::filesystem::create_directories(Root() + "/desktop");
    }
}

TEST_F(InspectionSessionTest, ReportModeOpensTheReportAtTheEndAndOnAsking)
{
    auto& session = Make({L"-s", ScriptArgs(), L"-r", L"-o", Platform::Utf8ToWide(Root() + "/r.xml")});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    EXPECT_TRUE(m_view.reportMode);
    CFakeEngine::End();
    ASSERT_TRUE(Completed());
    EXPECT_EQ(std::vector<bool>{true}, m_view.complete);
    // One entry, the path given with -o: the end itself opened the report, before anyone asked.
    EXPECT_EQ(std::vector<std::wstring>{Platform::Utf8ToWide(Root() + "/r.xml")}, m_view.urls);
    EXPECT_FALSE(m_view.Has(L"Please save the inspection report to a local file and upload it to Veltrix."));
    session.ViewReport();
    EXPECT_EQ(2u, m_view.urls.size());
    session.OpenProductLink();
    EXPECT_EQ(Lookglass::kProductLink, m_view.urls.back());
    // Still one: viewing the report and opening the link after the end do not stop the engine
    // again.
    EXPECT_EQ(1, m_engine.stops.load());
}

TEST_F(InspectionSessionTest, ClosingDuringTheRunWaitsForTheEngineThenFinishes)
{
    auto& session = Make({L"-s", ScriptArgs()});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    session.Close();
    EXPECT_TRUE(m_view.Has(L"Waiting for the inspection to end"));
    EXPECT_EQ(1, m_view.waiting);
    // There is no pumping between Close and this check, so Close itself must have waited for the
    // stop. If it returned earlier, the window could go while the engine was still running.
    EXPECT_EQ(1, m_engine.stops.load()) << "the engine stopped before the close returned";
    EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::Done}, m_view.ends);
    // A later tick does nothing more: no zip, no save offer.
    QvTest::PumpUntil([] { return false; }, 100ms);
    // The run was given up, so the end handling must not follow from a tick that was still due.
    EXPECT_TRUE(m_view.complete.empty());
    EXPECT_FALSE(m_view.Has(L"Inspection complete."));
    // The run's animation halted with the stop; no end scene follows.
    EXPECT_EQ((std::vector<std::wstring>{L"inspecting " + WEngine() + L"Flash.gif", L"stop"}), m_view.animation);
}

TEST_F(InspectionSessionTest, ClosingWhileTheEndWaitsForTheEngineIsIgnored)
{
    // The end's shut-down handles events: an Escape or close arriving there
    // must not stop and finish the session under the end handling.
    // The end's movie stops as its shut-down begins: a close is queued
    // then, and the engine stops only once it ran.
    std::atomic<bool> closed{false};
    // Lets only the first stop of an animation queue a close. The end's picture is stopped as
    // well; a second close queued from there would come after the end and finish the session, and
    // the check for empty ends below would fail.
    bool queued = false;
    m_view.onAnimationStop = [&] {
        if (queued)
            return;
        queued = true;
        // Queued, so that Close runs from the event loop during the shut-down and not inside the
        // StopAnimation call that is still on the stack.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                // Set before Close is called. If Close did wait for the engine, the engine's stop
                // would otherwise wait for Close in turn, until its limit ran out.
                closed = true;
                // Goes through the member, as the local reference is declared only further down.
                m_session->Close();
            },
            Qt::QueuedConnection);
    };
    m_engine.onStop = [&] {
        // The limit keeps a close that never arrives from hanging the stop. For the wait to end
        // earlier, events must be handled while the engine stops.
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (!closed && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
    };
    auto& session = Make({L"-s", ScriptArgs(), L"-z"});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    CFakeEngine::End();
    ASSERT_TRUE(Completed());
    // Shows that the close did arrive; without it, the checks that it was ignored would prove
    // nothing.
    EXPECT_TRUE(closed);
    EXPECT_EQ(1, m_engine.stops.load());
    EXPECT_EQ(0, m_view.waiting);
    EXPECT_FALSE(m_view.Has(L"Waiting for the inspection to end"));
    EXPECT_TRUE(m_view.ends.empty()) << "finished under the end handling";
    // The end handling went on past the ignored close and made its zip.
    EXPECT_EQ(1u, m_view.zips.size());
    // A close after the end finishes it once.
    session.Close();
    EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::Done}, m_view.ends);
}

// The window stays to say so and closes at the user's word.
TEST_F(InspectionSessionTest, AFailedStartEndsAtOnceAndNeverHangsTheShutdown)
{
    m_pollMs = 60000;    // the end must not wait for a poll
    m_shutdownSteps = 3; // a shutdown-complete never set would time out here
    m_engine.startOk = false;
    // The zip, report mode and output file are all asked for, so that a failed start which still
    // took the normal end would leave its mark in zips or urls.
    auto& session = Make({L"-s", ScriptArgs(), L"-z", L"-r", L"-o", Platform::Utf8ToWide(Root() + "/r.xml")});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(QvTest::PumpUntil([this] { return !m_view.noReport.empty(); }, 60s));
    EXPECT_EQ(std::vector<bool>{true}, m_view.noReport);
    // The session knows how it ended while the view has not yet been told to finish; Finish comes
    // only with the close below.
    EXPECT_EQ(InspectionEnd::StartFailed, session.End());
    EXPECT_TRUE(m_view.ends.empty());
    EXPECT_TRUE(m_view.Has(L"Failed initializing inspection engine"));
    EXPECT_EQ(L"Nothing was inspected: the inspection's log in " + WBase() + L"Logs/ says why.", m_view.lines.back());
    session.Close();
    EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::StartFailed}, m_view.ends);
    // No normal end: no zip, no completion, no report opened.
    EXPECT_FALSE(m_view.Has(L"Inspection complete."));
    EXPECT_TRUE(m_view.complete.empty());
    EXPECT_TRUE(m_view.zips.empty());
    EXPECT_TRUE(m_view.urls.empty());
    // An engine that did not start is not stopped either: its own failed start has already asked
    // for the shut-down.
    EXPECT_EQ(0, m_engine.stops.load());
    const std::string log = Logged();
    EXPECT_NE(std::string::npos,
              log.find("ERROR [CLookglassDlg::RunEngine] Failed initializing the policy engine, shutting down"));
    EXPECT_NE(std::string::npos, log.find("[CLookglassDlg::ShutdownRulewright] Shutdown complete"));
    // Together with the line above, this shows that the shut-down was found complete and did not
    // merely run out of its 3 steps.
    EXPECT_EQ(std::string::npos, log.find("Timedout waiting for shutdown"));
}

TEST_F(InspectionSessionTest, AnExpiredTimeOutStopsTheRunAsTimedOut)
{
    QvTest::WriteFileBytes(EngineFolder() + "config.xml",
                           "<config><params><param name=\"TimeOut\">1</param></params></config>");
    // Nothing signals the stop event in this test, so only the TimeOut can end the run. Silent
    // mode makes the session finish by itself, with no window waiting for a close.
    auto& session = Make({L"-s", ScriptArgs(), L"-silent"});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(QvTest::PumpUntil([this] { return !m_view.ends.empty(); }, 60s));
    EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::TimedOut}, m_view.ends);
    EXPECT_EQ(1, m_engine.stops.load());
    EXPECT_NE(std::string::npos, Logged().find("TimeOut of 1 s expired"));
}

TEST_F(InspectionSessionTest, SilentShowsNothingAndEndsByItself)
{
    auto& session = Make({L"-s", ScriptArgs(), L"-silent", L"-z", L"-r"});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    CFakeEngine::End();
    // Waits for Finish, as a silent run does not call ShowComplete.
    ASSERT_TRUE(QvTest::PumpUntil([this] { return !m_view.ends.empty(); }));
    EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::Done}, m_view.ends);
    EXPECT_TRUE(m_view.silent);
    EXPECT_TRUE(m_view.lines.empty());
    EXPECT_TRUE(m_view.complete.empty());
    EXPECT_TRUE(m_view.urls.empty());
    // The arguments ask for a zip and for report mode, yet silence wins over both: no result is
    // shown, and no file is made in the zip folder either.
    EXPECT_TRUE(m_view.zips.empty());
    EXPECT_FALSE(std::filesystem::exists(Root() + "/desktop/Inspect.zip"));
    // The lines still reach the log.
    EXPECT_NE(std::string::npos, Logged().find("INFO  Performing inspection"));
}

// The engine folder holds no *.act or *.lua file and no option names any:
// no engine starts (it would wait for ever). A run without a window, or a
// silent one, ends at once; the window says so and closes at the user's word.
TEST_F(InspectionSessionTest, NothingToRunStartsNoEngineAndEndsOrSaysSo)
{
    // The endWhenNothingToRun field goes into the session's options; window says whether the test
    // expects it to stay open. A silent run ends by itself even with the option off.
    struct Case {
        const char* what;
        bool endWhenNothingToRun;
        std::vector<std::wstring> args;
        bool window;
    } cases[] = {
        {"no window", true, {L"-z"}, false},
        {"silent window", false, {L"-silent"}, false},
        {"window", false, {L"-z"}, true},
        {"window, report mode", false, {L"-r"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_session.reset();
        m_view = CRecordingView();
        m_endWhenNothingToRun = c.endWhenNothingToRun;
        auto& session = Make(c.args);
        ASSERT_TRUE(session.Start());
        // IsStarted alone, because Started() also asks for an engine start, which must not happen
        // here.
        ASSERT_TRUE(QvTest::PumpUntil([&] { return session.IsStarted(); }));
        if (c.window) {
            QvTest::PumpUntil([] { return false; }, 100ms); // no tick changes it
            EXPECT_TRUE(m_view.ends.empty());
            // One call, with the mode of the case: true for the -r row and false for the -z row.
            EXPECT_EQ(std::vector<bool>{c.args[0] == L"-r"}, m_view.noReport);
            EXPECT_TRUE(m_view.complete.empty());
            ASSERT_FALSE(m_view.lines.empty());
            EXPECT_EQ(0u, m_view.lines.back().find(L"Nothing to inspect: no action or script is named, " + WEngine() +
                                                   L"config.xml names none and " + WEngine() +
                                                   L" holds no *.act or *.lua file."))
                << Platform::WideToUtf8(m_view.lines.back());
            session.Close();
            EXPECT_EQ(0, m_view.waiting) << "no engine to wait for";
        }
        // The window cases have just been closed by the test; the others must get here without any
        // close.
        ASSERT_TRUE(QvTest::PumpUntil([this] { return !m_view.ends.empty(); }));
        EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::Usage}, m_view.ends);
        // The count is not reset between the cases, so 0 holds for all the runs so far.
        EXPECT_EQ(0, m_engine.starts.load());
        EXPECT_TRUE(m_view.zips.empty());
        EXPECT_FALSE(m_view.Has(L"Waiting for the inspection to end"));
    }
    EXPECT_NE(std::string::npos, Logged().find("WARN  [CLookglassDlg::ConfigInit] Nothing to run")) << Logged();
}

// A run whose engine wrote no report in it: nothing is offered, the window
// says so and closes at the user's word; a silent run ends ReportMissing.
TEST_F(InspectionSessionTest, ARunThatWroteNoReportSaysSoAndOffersNone)
{
    // Where a report goes when no -o is given, and so the path that the message below has to name.
    const std::string report = BaseFolder() + "Inspection_Report.xml";
    // The file and the link are there before the run begins. Since the run writes nothing, each
    // case checks that an old report is not taken for this run's own.
    struct Case {
        const char* what;
        std::function<void()> before; // ahead of the run
        std::vector<std::wstring> args;
    } cases[] = {
        {"no file", [] {}, {}},
        {"the last run's file", [&] { QvTest::WriteFileBytes(report, "<report/>"); }, {}},
        {"a link to a file", [&] { std::filesystem::create_symlink(Root() + "/elsewhere", report); }, {}},
        {"report mode", [] {}, {L"-r"}},
    };
    QvTest::WriteFileBytes(Root() + "/elsewhere", "<report/>");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_session.reset();
        m_view = CRecordingView();
        // Clears what the case before left. For a symbolic link this removes the link and not its
        // target, so the file "elsewhere" stays for its case.
        std::filesystem::remove(report);
        c.before();
        std::vector<std::wstring> args = {L"-s", ScriptArgs(), L"-z"};
        // The case's own arguments come after the common ones, so each run has a script and asks
        // for a zip.
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto& session = Make(args);
        ASSERT_TRUE(session.Start());
        ASSERT_TRUE(Started());
        CFakeEngine::Signal();
        ASSERT_TRUE(QvTest::PumpUntil([this] { return !m_view.noReport.empty(); }));
        EXPECT_TRUE(m_view.complete.empty());
        EXPECT_TRUE(m_view.urls.empty()) << "no report opened";
        EXPECT_EQ(L"No inspection report was written to " + Platform::Utf8ToWide(report) +
                      L": the inspection's log in " + WBase() + L"Logs/ says why.",
                  m_view.lines.back());
        EXPECT_EQ(1u, m_view.zips.size()) << "the zip still carries the logs";
        EXPECT_EQ(InspectionEnd::ReportMissing, session.End());
        session.Close();
        EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::ReportMissing}, m_view.ends);
    }
    m_session.reset();
    m_view = CRecordingView();
    // In silent mode the same end reaches the view as Finish alone, without a close.
    auto& silent = Make({L"-s", ScriptArgs(), L"-silent"});
    ASSERT_TRUE(silent.Start());
    ASSERT_TRUE(Started());
    CFakeEngine::Signal();
    ASSERT_TRUE(QvTest::PumpUntil([this] { return !m_view.ends.empty(); }));
    EXPECT_EQ(std::vector<InspectionEnd>{InspectionEnd::ReportMissing}, m_view.ends);
}

TEST_F(InspectionSessionTest, AStaleStopEventIsResetAndTheRunGoesOn)
{
    Platform::CNamedObject stale;
    // The event exists and is set before the session comes to create its own. Taken as it stood,
    // it would end the run at the first poll.
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::CreateNamedEvent(Lookglass::kStopEventName, true, true, stale));
    auto& session = Make({L"-s", ScriptArgs()});
    ASSERT_TRUE(session.Start());
    EXPECT_NE(std::string::npos,
              Logged().find("ERROR [CLookglassDlg::OnInitDialog] Event:STOP_IA_SERVICE_EVENT already exists"));
    // A wait of 0 ms only looks at the state: a time-out means that the event is no longer set.
    // The test's own handle shows it, so the session reset the existing event.
    EXPECT_EQ(Platform::WAIT_TIMEOUT, Platform::WaitForOne(stale, 0));
    ASSERT_TRUE(Started());
    QvTest::PumpUntil([] { return false; }, 150ms); // several polls
    EXPECT_TRUE(m_view.complete.empty());
    EXPECT_EQ(0, m_engine.stops.load());
    // The same event must still work after the reset: the engine's real request ends the run.
    CFakeEngine::End();
    ASSERT_TRUE(Completed());
    EXPECT_EQ(InspectionEnd::Done, session.End());
}

TEST(InspectionProgressTest, ScriptRunsOfTheActionTable)
{
    // Each row gives a status, next_seq and the number of script runs. In the second case {2, 0,
    // 3} is done and counts 3 of 3, while {1, 2, 3} is at its second run and so has 1 of 3 behind
    // it: 4 done of 6.
    struct Case {
        const char* what;
        std::vector<Lookglass::ActionProgress> rows;
        int total, done;
    } cases[] = {
        {"none", {}, 0, 0},
        {"one done, one at its second of three", {{2, 0, 3}, {1, 2, 3}}, 6, 4},
        {"next_seq 0 or past the last counts nothing done", {{1, 0, 3}, {1, 5, 3}}, 6, 0},
        {"not run or failed count nothing", {{0, 1, 3}, {3, 2, 3}, {4, 1, 1}}, 0, 0},
    };
    for (const Case& c : cases) {
        // Preset to -1, so that the case with no rows shows that CountProgress writes both zeros
        // itself.
        int total = -1, done = -1;
        Lookglass::CountProgress(c.rows, total, done);
        EXPECT_EQ(c.total, total) << c.what;
        EXPECT_EQ(c.done, done) << c.what;
    }
}

TEST_F(InspectionSessionTest, ProgressStartsAtTwoAndNeverMovesBack)
{
    auto& session = Make({L"-s", ScriptArgs()});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    // The table is still empty, so this 2 is the starting value and not something counted.
    EXPECT_EQ(std::vector<int>{2}, m_view.progress);
    // The rows give 4 of 6 runs done, which is 66.6 percent, and the session cuts it to 66.
    m_actions.Set({{2, 0, 3}, {1, 2, 3}});
    ASSERT_TRUE(QvTest::PumpUntil([&] { return session.Progress() == 66; }, 60s));
    // A third action enters the total: 4 of 16 would be 25.
    m_actions.Set({{2, 0, 3}, {1, 2, 3}, {1, 1, 10}});
    QvTest::PumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(66, session.Progress());
    // The polls go on during the pumping, yet the list holds each value once: neither an unchanged
    // nor a lower percentage is sent to the view.
    EXPECT_EQ((std::vector<int>{2, 66}), m_view.progress);
}

TEST_F(InspectionSessionTest, TheZipIsMadeAfterTheEngineStoppedWithoutMovingTheProcess)
{
    char before[PATH_MAX];
    ASSERT_NE(nullptr, ::getcwd(before, sizeof before));
    // Starts as true, so the check below fails if the hook never ran, as well as if the zip was
    // already there.
    bool zipAtStop = true;
    m_engine.onStop = [&] {
        // Looked at from within the engine's stop: an archive that exists by now would lack
        // whatever the engine still writes.
        zipAtStop = std::filesystem::exists(Root() + "/desktop/Inspect.zip");
        // The engine's last words, written while it stops.
        std::filesystem::create_directories(BaseFolder() + "Logs");
        QvTest::WriteFileBytes(BaseFolder() + "Logs/last.log", "stopped");
    };
    QvTest::WriteFileBytes(BaseFolder() + "Inspection_Report.xml", "<report/>");
    auto& session = Make({L"-s", ScriptArgs(), L"-z"});
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    CFakeEngine::End();
    ASSERT_TRUE(Completed());
    EXPECT_FALSE(zipAtStop);
    EXPECT_EQ(InspectionEnd::Done, session.End());
    const std::wstring zip = Platform::Utf8ToWide(Root() + "/desktop/Inspect.zip");
    // The session's own path for the archive is the zip folder given in Make plus the fixed file
    // name.
    EXPECT_EQ(zip, session.ZipPath());
    ASSERT_EQ(1u, m_view.zips.size());
    EXPECT_TRUE(m_view.zips[0].second);
    bool ok = false;
    std::set<std::string> names;
    for (const auto& e : QvTest::ReadZip(Platform::WideToUtf8(zip), ok))
        names.insert(e.name);
    ASSERT_TRUE(ok);
    // This log is written only while the engine stops, so its presence in the archive proves the
    // order from the other side.
    EXPECT_TRUE(names.count("Logs/last.log"));
    EXPECT_TRUE(names.count("Inspection_Report.xml"));
    char after[PATH_MAX];
    ASSERT_NE(nullptr, ::getcwd(after, sizeof after));
    // The working directory belongs to the whole process, so an archive made by changing into a
    // folder would show here if it did not change back.
    EXPECT_STREQ(before, after);
}

TEST_F(InspectionSessionTest, AZipThatCannotBeMadeIsShownAndEndsAsZipFailed)
{
    // The session is made while the desktop is still a folder; what matters is its state when the
    // zip is written.
    auto& session = Make({L"-s", ScriptArgs(), L"-z"});
    // The desktop is a file: no archive can be made beside it.
    std::filesystem::remove_all(Root() + "/desktop");
    QvTest::WriteFileBytes(Root() + "/desktop", "not a folder");
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(Started());
    CFakeEngine::End();
    // The end counts as completed despite the zip, because the report was written; only the value
    // of End() tells of the failure.
    ASSERT_TRUE(Completed());
    EXPECT_EQ(InspectionEnd::ZipFailed, session.End());
    ASSERT_EQ(1u, m_view.zips.size());
    EXPECT_FALSE(m_view.zips[0].second);
    EXPECT_TRUE(m_view.Has(L"Failed to create zip file " + Platform::Utf8ToWide(Root() + "/desktop/Inspect.zip")));
    EXPECT_TRUE(m_view.Has(L"Inspection complete.")) << "the report is still offered";
}

// Puts the named-object namespace variable back as it was.
class CNamespaceRestore {
public:
    CNamespaceRestore()
    {
        // The value is copied for the same reason as with TMPDIR: later changes to the environment
        // may make this pointer stale.
        const char* ns = std::getenv(Platform::Ipc::kNamespaceVariable);
        m_had = ns != nullptr;
        if (ns)
            m_value = ns;
    }
    ~CNamespaceRestore()
    {
        // Having no variable and having an empty one are kept apart, so a variable that was not
        // set is removed again and not left behind empty.
        if (m_had)
            ::setenv(Platform::Ipc::kNamespaceVariable, m_value.c_str(), 1);
        else
            ::unsetenv(Platform::Ipc::kNamespaceVariable);
    }

private:
    bool m_had = false;
    std::string m_value;
};

// The engine's scripts stop on "STOP_007_SCRIPT_THREAD_EVENT": with the
// inspection's own namespace, its stop cannot reach the agent's waiters.
TEST_F(InspectionSessionTest, TheInspectionsStopDoesNotWakeADefaultNamespaceWaiter)
{
    const wchar_t* const name = L"STOP_007_SCRIPT_THREAD_EVENT";
    // As the engine's stop does: its scripts' stop event, set and reset by name.
    m_engine.onStop = [] { StopAllPolicyRuntimeThreads(); };
    // The first case proves that the test can see a wake at all; without it, the second would also
    // pass if the stop did nothing.
    struct Case {
        const char* what;
        bool ownNamespace;
        bool woken;
    } cases[] = {{"same namespace: woken (the check works)", false, true},
                 {"inspection's namespace: not woken", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The variable changes only while no thread of the test runs.
        const CNamespaceRestore restore;
        ::unsetenv(Platform::Ipc::kNamespaceVariable);
        Platform::CNamedObject agents;
        // Created while the variable is unset, so it lies in the default namespace. The change
        // below affects names looked up later and not this handle.
        ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::CreateNamedEvent(name, true, false, agents));
        if (c.ownNamespace)
            Lookglass::UseOwnIpcNamespace();
        // 0 means that the thread has not run yet; no thread has that id.
        std::atomic<pid_t> waiterId{0};
        std::atomic<bool> awake{false};
        // Needs no atomic, because it is read only after the join.
        uint32_t result = 0;
        std::thread waiter([&] {
            // The kernel's id of the thread, which is what the folders under /proc/self/task are
            // named by; the id from std::thread would not do.
            waiterId = static_cast<pid_t>(::syscall(SYS_gettid));
            result = Platform::WaitForOne(agents, 60000);
            awake = true;
        });
        // The stop sets the event and resets it at once: only a waiter that
        // already sleeps in its wait (futex_waitv) sees it.
        while (waiterId == 0)
            std::this_thread::yield();
        // For a blocked thread this file begins with the number of the system call it sleeps in,
        // which tells a thread inside its wait from one still on the way there.
        const std::string waiterCall = "/proc/self/task/" + std::to_string(waiterId.load()) + "/syscall";
        // The space closes the number, so that a longer one starting with the same digits does not
        // match.
        const std::string sleeping = std::to_string(SYS_futex_waitv) + " ";
        // Up to 6000 looks, 10 ms apart, make 60 s, the same time as the waiter's own limit. The
        // check after the loop tells whether it ended through a match or ran out.
        for (int i = 0; i < 6000 && QvTest::ReadFileBytes(waiterCall).rfind(sleeping, 0) != 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(0u, QvTest::ReadFileBytes(waiterCall).rfind(sleeping, 0)) << "the waiter never slept in its wait";
        auto& session = Make({L"-s", ScriptArgs()});
        // Kept in a variable and checked after the join. A fatal assertion here would leave the
        // test with the thread unjoined, and destroying such a thread ends the program.
        const bool started = session.Start() && Started();
        session.Close(); // the engine's stop has run when it returns
        if (!c.woken) {
            // Time for a wake to show, then the test's own set ends the wait.
            std::this_thread::sleep_for(100ms);
            // The engine's stop has set and reset its event by now, but under the inspection's
            // namespace, so this waiter must still be asleep.
            EXPECT_FALSE(awake);
            Platform::SetNamedEvent(agents);
        }
        waiter.join();
        // Done inside the loop, so that the session is gone before the namespace variable is put
        // back at the end of the pass.
        m_session.reset();
        EXPECT_TRUE(started);
        EXPECT_EQ(1, m_engine.stops.load());
        // The same result is expected in both cases, from the engine's stop in the first and from
        // the test's own set in the second. A waiter that ran into its 60 s limit would give
        // another.
        EXPECT_EQ(Platform::WAIT_OBJECT_0, result);
        // The engine lives on into the next case, whose check again expects exactly one stop.
        m_engine.stops = 0;
    }
}

} // namespace
