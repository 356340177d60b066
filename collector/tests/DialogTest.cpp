// The collector dialog with its real Qt widgets (offscreen platform), the
// real collector behind it, and the issue description file on disk.
#include "collector/app/Collector.h"
#include "collector/dialog/CollectorDialog.h"
#include "collector/tests/TestHelpers.h"
#include "collector/ui/CollectorWindow.h"
#include "collector/ui/DialogSession.h"
#include "platform/product/ProductFolders.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/RunSelf.h"
#include "tests/support/Xvfb.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QTimeEdit>
#include <QWindow>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using Trailsift::CCollector;
using Trailsift::CCollectorDialog;
using Trailsift::CDialogFolders;
using Trailsift::CDialogSession;

// The program's application, on the platform the test asks for when it
// makes it.
QApplication& App(const char* platform = "offscreen") { return QvTest::QtTestApp("Trailsift_tests", platform); }

// Handles Qt events while it waits. The workers' results reach the widgets as posted events, so a
// wait that merely slept would not see the button or the status box change.
bool WaitFor(const std::function<bool()>& done) { return QvTest::PumpUntil(done); }

// Finds a widget by its Qt object name, so renaming one in the window breaks the tests here. A
// miss is reported with the name but does not stop the test, and null is returned.
template <typename T>
T* Child(QDialog* window, const char* name)
{
    T* widget = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Answers false to both probes, whatever runs on the machine.
Trailsift::CAgentProbes NoAgents() { return {[] { return false; }, [] { return false; }}; }

// Sets up what a collection started from the dialog reads: a registry key whose DataPath is a
// folder of the test, and a task file with a single echo task. The issue description then lands in
// norvik/trailsiftinfo/info.txt below that folder.
class Dialog : public TrailsiftTest::CCollectorTest {
protected:
    void SetUp() override
    {
        TrailsiftTest::CCollectorTest::SetUp();
        // Qt needs its application object before the first widget is made.
        App();
        ASSERT_EQ(::mkdir(P("norvik").c_str(), 0755), 0);
        Platform::CRegKey key;
        ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kNorvikKey, key), 0u);
        ASSERT_EQ(key.SetString(L"DataPath", Platform::Utf8ToWide(P("norvik"))), 0u);
        QvTest::WriteFileBytes(P("tasks.xml"),
                               "<TaskExecutor><TaskList>"
                               "<TaskEcho ID=\"Hello\" DESC=\"Saying hello\"><Msg>hello from the worker</Msg></TaskEcho>"
                               "</TaskList></TaskExecutor>");
    }

    // Runs the collector with "-ui" and the task file; `interact` plays the
    // user on the opened dialog.
    void RunUi(const std::function<void(CDialogSession&, QDialog*)>& interact)
    {
        // Main parses the words, sees "-ui" and calls the runner, which makes the session, shows
        // it and lets `interact` act as the user. No event loop runs here, so `interact` has to
        // wait with WaitFor. The session ends inside the runner, before the collector it refers
        // to.
        CCollector collector(NoAgents());
        collector.Output().SetLogPath(P("TrailsiftTool.log"));
        collector.SetDialogRunner([&](CCollector& c) {
            // Two empty folder names: these tests need no icon.
            CDialogSession session(c, CDialogFolders{"", ""});
            session.Window()->show();
            interact(session, session.Window());
            return 0;
        });
        const char* argv[] = {"Trailsift", "-configfile", m_tasks.c_str(), "-ui"};
        EXPECT_EQ(collector.Main(4, argv), 0);
    }

    // Gives an empty string when the file does not exist, which some tests use to show that
    // nothing was collected.
    std::string InfoFile() const { return QvTest::ReadFileBytes(P("norvik/trailsiftinfo/info.txt")); }

    // Set while the fixture is constructed, before SetUp writes the file of the same name.
    std::string m_tasks = P("tasks.xml");
};

TEST_F(Dialog, WritesTheIssueDescriptionBeforeTheTasks)
{
    // The task copies the file as it finds it: written after the tasks, the
    // copy would be empty (or an earlier case's).
    QvTest::WriteFileBytes(m_tasks, "<TaskExecutor><TaskList>"
                                    "<TaskExecuteCmd ID=\"Peek\" DESC=\"Peek\" OutFile=\"" + P("seen.txt") +
                                        "\"><Cmd>/bin/cat \"" + P("norvik/trailsiftinfo/info.txt") +
                                        "\"</Cmd></TaskExecuteCmd>"
                                    "</TaskList></TaskExecutor>");
    // The expected texts show the conversions: 7 March becomes 03/07, 14:05:09 becomes 02:05:09
    // PM, and the single "\n" in the description becomes "\r\n". Without a description its heading
    // is followed by an empty line.
    struct Case {
        const char* description;
        bool withTime;
        const char* expected;
    } cases[] = {
        {"", false, "Time when the issue occurred :  03/07/2026\r\n\r\nDescription of Event :\r\n\r\n"},
        {"Disk full\nagain", true,
         "Time when the issue occurred :  03/07/2026 02:05:09 PM\r\n\r\nDescription of Event :\r\nDisk full\r\nagain\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        RunUi([&](CDialogSession&, QDialog* window) {
            Child<QPlainTextEdit>(window, "description")->setPlainText(QString::fromUtf8(c.description));
            Child<QDateEdit>(window, "date")->setDate(QDate(2026, 3, 7));
            if (c.withTime) {
                Child<QCheckBox>(window, "timeGiven")->setChecked(true);
                Child<QTimeEdit>(window, "time")->setTime(QTime(14, 5, 9));
            }
            QPushButton* button = Child<QPushButton>(window, "collect");
            button->click();
            // A failed ASSERT inside the lambda leaves the lambda, not the test; Main then returns
            // and the loop goes on with the next case.
            ASSERT_TRUE(WaitFor([&] { return button->text() == "Done"; }));
            EXPECT_EQ(QvTest::ReadFileBytes(P("seen.txt")), c.expected) << "the task saw the file";
            EXPECT_EQ(InfoFile(), c.expected);
        });
    }
    // The description may hold private details, so the file is readable and writable for its owner
    // alone.
    struct stat st;
    ASSERT_EQ(::stat(P("norvik/trailsiftinfo/info.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Dialog, ButtonStepsAndWorkerLinesReachTheStatusBoxOnItsThread)
{
    RunUi([&](CDialogSession&, QDialog* window) {
        EXPECT_EQ(window->windowTitle(), "Veltrix Lucenta Service Trailsift Tool");
        EXPECT_EQ(Child<QLabel>(window, "introduction")->text().toStdString(),
                  "The Veltrix Lucenta Service Trailsift Tool collects log data generated by this application, and "
                  "adds it to a file that can then be sent to your corporate Helpdesk. The status area below shows "
                  "the path and name of the generated file once the process has completed. To start the tool click "
                  "'Collect Logs' below.\nNote: Clicking 'Collect Logs' will temporarily disable the Veltrix Lucenta "
                  "Service and this application window until the tasks are completed and the file is generated.  This "
                  "process of gathering the log data may take a few minutes.");
        QPlainTextEdit* status = Child<QPlainTextEdit>(window, "status");
        EXPECT_TRUE(status->isReadOnly());
        // Atomic because, in the very case this looks for, the handler would run on the worker
        // thread.
        std::atomic<bool> offThread{false};
        // Connected without a receiver object, so the handler runs directly on whichever thread
        // changes the text. That is what lets it compare the threads.
        QObject::connect(status, &QPlainTextEdit::textChanged, [&] {
            if (QThread::currentThread() != window->thread())
                offThread = true;
        });
        QPushButton* button = Child<QPushButton>(window, "collect");
        std::vector<std::pair<QString, bool>> steps{{button->text(), button->isEnabled()}};
        button->click();
        // Taken before any event is handled: the click itself has to change the text and disable
        // the button, or a second click could come in between.
        steps.emplace_back(button->text(), button->isEnabled());
        ASSERT_TRUE(WaitFor([&] { return button->text() == "Done"; }));
        steps.emplace_back(button->text(), button->isEnabled());
        const std::vector<std::pair<QString, bool>> expected{
            {"Collect Logs", true}, {"Please Wait ...", false}, {"Done", true}};
        EXPECT_EQ(steps, expected);

        // The output uses "\r\n", the status box plain "\n", so the lines looked for here end in
        // "\n" and no "\r" may be left over.
        const std::string shown = status->toPlainText().toStdString();
        EXPECT_NE(shown.find("Using tasks list from file: " + m_tasks + "\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("hello from the worker"), std::string::npos) << shown;
        EXPECT_EQ(shown.find('\r'), std::string::npos);
        EXPECT_FALSE(offThread);
        // Main has not returned yet, so the log is still there; a finished run removes it.
        EXPECT_NE(QvTest::ReadFileBytes(P("TrailsiftTool.log")).find("hello from the worker"), std::string::npos)
            << "the temporary log keeps its copy";

        // The second click closes the dialog and collects nothing more.
        bool finished = false;
        QObject::connect(window, &QDialog::finished, [&] { finished = true; });
        const std::string before = shown;
        button->click();
        EXPECT_TRUE(finished);
        EXPECT_FALSE(window->isVisible());
        // Delivers whatever the second click might have posted. If it had started another
        // collection, its lines could show up in the status box.
        QCoreApplication::processEvents();
        EXPECT_EQ(status->toPlainText().toStdString(), before);
    });
}

TEST_F(Dialog, TheMinimumLogsBoxLeavesOutTheFullTasks)
{
    // Small does not mention MinimumLogMode and stays in both kinds of run; Big says FALSE and
    // drops out when the box is ticked.
    QvTest::WriteFileBytes(m_tasks, "<TaskExecutor><TaskList>"
                                    "<TaskEcho ID=\"Small\" DESC=\"s\"><Msg>always here</Msg></TaskEcho>"
                                    "<TaskEcho ID=\"Big\" DESC=\"b\" MinimumLogMode=\"FALSE\"><Msg>full only</Msg></TaskEcho>"
                                    "</TaskList></TaskExecutor>");
    RunUi([&](CDialogSession&, QDialog* window) {
        Child<QCheckBox>(window, "minimumLogs")->setChecked(true);
        QPushButton* button = Child<QPushButton>(window, "collect");
        button->click();
        ASSERT_TRUE(WaitFor([&] { return button->text() == "Done"; }));
        const QString shown = Child<QPlainTextEdit>(window, "status")->toPlainText();
        EXPECT_TRUE(shown.contains("always here"));
        EXPECT_FALSE(shown.contains("full only"));
    });
}

TEST_F(Dialog, AMissingTaskFileIsReportedInTheStatusBoxWithoutUsage)
{
    // RunUi is not used here because the task file has to vanish inside the runner, after Main has
    // checked it and before the session opens.
    CCollector collector(NoAgents());
    collector.Output().SetLogPath(std::string());
    const std::string missing = P("gone.xml");
    collector.SetDialogRunner([&](CCollector& c) {
        // The file goes after the command line accepted it.
        ::unlink(m_tasks.c_str());
        CDialogSession session(c, CDialogFolders{"", ""});
        session.Window()->show();
        QPushButton* button = Child<QPushButton>(session.Window(), "collect");
        button->click();
        EXPECT_TRUE(WaitFor([&] { return button->text() == "Done"; }));
        const QString shown = Child<QPlainTextEdit>(session.Window(), "status")->toPlainText();
        EXPECT_TRUE(shown.contains("Configuration file " + QString::fromStdString(m_tasks) + " was not found."));
        EXPECT_FALSE(shown.contains("Usage:"));
        return 0;
    });
    const char* argv[] = {"Trailsift", "-configfile", m_tasks.c_str(), "-ui"};
    // The exit code is what the runner returned, 0, although the collection found no task file.
    // The status box is where that failure shows.
    EXPECT_EQ(collector.Main(4, argv), 0);
    EXPECT_EQ(InfoFile(), "") << "no task file, no collection";
}

// A worker the test holds at a gate: the collection (which stops the agent
// and starts it again) or the restart.
class DialogWorkers : public TrailsiftTest::CCollectorTest {
protected:
    void SetUp() override
    {
        TrailsiftTest::CCollectorTest::SetUp();
        App();
        m_view = Trailsift::ICollectorView::Create();
        // The cast is not checked at run time. It holds as long as Create makes a
        // CCollectorWindow.
        m_window = static_cast<Trailsift::CCollectorWindow*>(m_view.get());
        CCollectorDialog::CJobs jobs;
        // Both jobs only write a line and wait in Hold, so a test decides how long the worker is
        // busy.
        jobs.collect = [this](bool) { Hold("agent stopped\r\n"); };
        jobs.restartAgent = [this] { Hold("agent restarting\r\n"); };
        m_dialog = std::make_unique<CCollectorDialog>(*m_view, m_out, jobs, CDialogFolders{"", ""});
        m_dialog->Open();
        QObject::connect(m_window, &QDialog::finished, [this] { m_finished = true; });
        m_window->show();
        m_button = m_window->findChild<QPushButton*>("collect");
    }
    void TearDown() override
    {
        // Opens the gate first, because a worker still waiting in Hold uses members of this
        // fixture. The dialog goes next, since it refers to the view, and the view after it.
        m_gate.set_value();
        m_dialog.reset();
        m_view.reset();
        TrailsiftTest::CCollectorTest::TearDown();
    }
    // Runs on the worker thread. The line is written before the wait, so a test that sees it in
    // the status box knows the worker has started and cannot finish until Release. The count goes
    // up last, after the agent is reported as started.
    void Hold(const char* line)
    {
        m_out.Write(line);
        m_released.wait();
        m_out.Write("agent started\r\n");
        ++m_agentStarts;
    }
    void Release()
    {
        // A promise can be fulfilled once, and a second set_value throws. Putting in a new promise
        // keeps TearDown from doing that. m_released stays tied to the first one, so a later Hold
        // passes without waiting.
        m_gate.set_value();
        m_gate = std::promise<void>(); // TearDown's release goes nowhere
    }

    std::promise<void> m_gate;
    // Takes its future from m_gate and so must be declared after it: members are initialised in
    // the order they are declared.
    std::shared_future<void> m_released = m_gate.get_future().share();
    // Raised on the worker thread and read by the test.
    std::atomic<int> m_agentStarts{0};
    std::unique_ptr<Trailsift::ICollectorView> m_view;
    Trailsift::CCollectorWindow* m_window = nullptr;
    std::unique_ptr<CCollectorDialog> m_dialog;
    QPushButton* m_button = nullptr;
    bool m_finished = false;
};

TEST_F(DialogWorkers, ClosingDuringACollectionHidesTheDialogUntilTheAgentIsBack)
{
    m_button->click();
    // Waits until the worker is inside Hold. Closing sooner might find no collection under way
    // yet.
    ASSERT_TRUE(WaitFor([&] { return m_window->findChild<QPlainTextEdit*>("status")->toPlainText().contains("agent stopped"); }));
    for (int attempt = 0; attempt < 2; ++attempt) { // the close box, then Esc
        if (attempt == 0)
            m_window->close();
        else
            m_window->reject();
        // Each way of closing hides the window at once but holds back `finished` while the worker
        // is busy. Ending here would leave the agent stopped.
        EXPECT_FALSE(m_window->isVisible());
        QCoreApplication::processEvents();
        EXPECT_FALSE(m_finished);
        EXPECT_TRUE(m_dialog->Busy());
    }
    Release();
    // `finished` comes after the release without another close: the dialog remembers that it was
    // asked to go.
    ASSERT_TRUE(WaitFor([&] { return m_finished; }));
    // Two attempts to close still lead to a single start of the agent.
    EXPECT_EQ(m_agentStarts, 1);
    EXPECT_FALSE(m_dialog->Busy());
}

TEST_F(DialogWorkers, ClosingWhenIdleEndsAtOnce)
{
    m_window->close();
    // Checked without handling events: with no worker running, `finished` is sent from within
    // close itself.
    EXPECT_TRUE(m_finished);
    EXPECT_EQ(m_agentStarts, 0);
}

TEST_F(Dialog, TheWorkersLastCallsDieWithTheDialog)
{
    auto view = Trailsift::ICollectorView::Create();
    auto* window = static_cast<Trailsift::CCollectorWindow*>(view.get());
    CCollectorDialog::CJobs jobs;
    jobs.collect = [](bool) {};
    // Dialog and view are held separately, so the dialog can be destroyed while its window and
    // button live on and can be looked at.
    auto dialog = std::make_unique<CCollectorDialog>(*view, m_out, jobs, CDialogFolders{"", ""});
    dialog->Open();
    QPushButton* button = Child<QPushButton>(window, "collect");
    button->click();
    dialog.reset(); // the worker has posted its end, which names the dialog
    QCoreApplication::processEvents();
    EXPECT_EQ(button->text(), "Please Wait ...") << "nothing of the gone dialog ran";
}

// A thread that cannot be made (the process limit of an unprivileged user)
// leaves the dialog usable: a child run, as it gives up root.
const char kNoThreadsChild[] = "QV_DIALOG_NO_THREADS";

TEST(DialogNoThreads, Child)
{
    // An ordinary run of all tests skips this one, because it gives up root and lowers a limit for
    // the whole process.
    if (!std::getenv(kNoThreadsChild))
        GTEST_SKIP() << "runs as the child of DialogNoThreads.AFailedStartLeavesTheDialogUsable";
    App();
    auto view = Trailsift::ICollectorView::Create();
    auto* window = static_cast<Trailsift::CCollectorWindow*>(view.get());
    Trailsift::COutput out;
    out.SetLogPath(std::string());
    CCollectorDialog::CJobs jobs;
    jobs.collect = [](bool) {};
    jobs.restartAgent = [] {};
    CCollectorDialog dialog(*view, out, jobs, CDialogFolders{"", ""});
    dialog.Open();
    // The limit counts the threads of a user, and this process is already the one allowed. Root is
    // exempt from it, so the user has to change too. The group goes first: once the user id has
    // changed, the right to change groups is gone.
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
        std::printf("cannot leave root\n");
        // _exit does not write out buffered text, so without the flush the parent would miss this
        // line and take the run for a failure.
        std::fflush(stdout);
        ::_exit(0);
    }
    QPushButton* button = Child<QPushButton>(window, "collect");
    button->click();
    // Checked straight after the click: the failed start is noticed on this thread, and the dialog
    // has to be idle again when click returns.
    EXPECT_FALSE(dialog.Busy());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), "Collect Logs");
    window->findChild<QAction*>("restartAgent")->trigger();
    EXPECT_FALSE(dialog.Busy());
    EXPECT_TRUE(button->isEnabled());
    QCoreApplication::processEvents();
    // Two messages, one for the collection and one for the restart. The events are handled first
    // so that lines still on their way are counted.
    EXPECT_EQ(window->findChild<QPlainTextEdit*>("status")->toPlainText().count("The task could not be started: "), 2);
    // The leak checker needs a thread of its own at exit: none can be made.
    std::printf("child done\n");
    // _exit also passes by the test framework's own result, so the exit code is worked out here
    // from the failures so far.
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(DialogNoThreads, AFailedStartLeavesTheDialogUsable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give it up";
    QvTest::CTempDir dir;
    // Runs this test program again for that single test, with the variable set and its output in
    // child.txt. Giving up root happens there and leaves this process as it was.
    const int status = QvTest::RunSelf("DialogNoThreads.Child", std::string(kNoThreadsChild) + "=1", dir / "child.txt");
    const std::string output = QvTest::ReadFileBytes(dir / "child.txt");
    // Looked at first, because that early end also has exit code 0 but prints no "child done".
    if (output.find("cannot leave root") != std::string::npos)
        GTEST_SKIP() << "this system does not let root become another user";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Exit code 0 alone would not do: a child that skipped its test would give the same.
    EXPECT_NE(output.find("child done"), std::string::npos) << output;
}

TEST_F(DialogWorkers, TheRestartDisablesTheButtonUntilItEnds)
{
    QAction* restart = m_window->findChild<QAction*>("restartAgent");
    ASSERT_NE(restart, nullptr);
    // A restart disables the button but keeps its text, whereas a collection changes it to "Please
    // Wait ...".
    restart->trigger();
    EXPECT_FALSE(m_button->isEnabled());
    EXPECT_EQ(m_button->text(), "Collect Logs");
    restart->trigger(); // a second restart while one runs is not started
    Release();
    ASSERT_TRUE(WaitFor([&] { return m_button->isEnabled(); }));
    // One start for two triggers: the second was dropped, not queued until the first had ended.
    EXPECT_EQ(m_agentStarts, 1);
    EXPECT_TRUE(m_window->findChild<QPlainTextEdit*>("status")->toPlainText().contains("agent restarting\nagent started\n"));
}

// Makes two empty folders, passed to the dialog as the first and second place to look for the
// icon, and reads back which icon the window ended up with.
class DialogIcon : public TrailsiftTest::CCollectorTest {
protected:
    void SetUp() override
    {
        TrailsiftTest::CCollectorTest::SetUp();
        App();
        ASSERT_EQ(::mkdir(P("tray").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(P("program").c_str(), 0755), 0);
    }
    // Fills the whole picture with one colour, so a single pixel is enough to tell which folder an
    // icon came from.
    void WriteIcon(const std::string& folder, Qt::GlobalColor colour)
    {
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(P(folder + "/systemTrailsift.ico")), "ICO"));
    }
    // The window's icon, as the colour of its middle pixel (0 for none).
    QRgb OpenedIcon()
    {
        auto view = Trailsift::ICollectorView::Create();
        // Declared after the view, so it is destroyed before it.
        CCollectorDialog dialog(*view, m_out, {}, CDialogFolders{P("tray"), P("program")});
        dialog.Open();
        auto* window = static_cast<Trailsift::CCollectorWindow*>(view.get());
        window->show();
        EXPECT_TRUE(window->isVisible());
        const QIcon icon = window->windowIcon();
        // Setting the alpha bits makes the value comparable with QColor::rgb(), which is opaque:
        // blue is 0xFF0000FF. It also keeps a real icon, even a black one, from being mistaken for
        // the 0 that means none.
        return icon.isNull() ? 0 : icon.pixmap(32, 32).toImage().pixel(16, 16) | 0xFF000000;
    }
};

TEST_F(DialogIcon, TrayFolderFirstThenProgramFolderElseNone)
{
    // The files pile up from step to step, so their order matters: nothing, a broken tray icon, a
    // good program icon beside it, and last a good tray icon that wins over the program's.
    EXPECT_EQ(OpenedIcon(), 0u) << "no icon anywhere: the dialog still opens";
    QvTest::WriteFileBytes(P("tray/systemTrailsift.ico"), "not an icon");
    EXPECT_EQ(OpenedIcon(), 0u);
    WriteIcon("program", Qt::blue);
    EXPECT_EQ(OpenedIcon(), QColor(Qt::blue).rgb()) << "an unreadable tray icon falls back to the program's";
    WriteIcon("tray", Qt::red);
    EXPECT_EQ(OpenedIcon(), QColor(Qt::red).rgb());
}

TEST(DialogText, IssueTimeAndDescriptionLimits)
{
    using Trailsift::FormatIssueTime;
    // Without the time flag the three numbers are ignored. With it, hour 0 is shown as 12 AM, hour
    // 12 stays 12 PM, and hour 23 becomes 11 PM.
    EXPECT_EQ(FormatIssueTime("03/07/2026", false, 14, 5, 9), "03/07/2026");
    EXPECT_EQ(FormatIssueTime("03/07/2026", true, 0, 0, 0), "03/07/2026 12:00:00 AM");
    EXPECT_EQ(FormatIssueTime("03/07/2026", true, 12, 30, 1), "03/07/2026 12:30:01 PM");
    EXPECT_EQ(FormatIssueTime("03/07/2026", true, 23, 59, 59), "03/07/2026 11:59:59 PM");

    using Trailsift::LimitCharacters;
    EXPECT_EQ(LimitCharacters("abc", 5), "abc");
    EXPECT_EQ(LimitCharacters("abc", 2), "ab");
    // The two characters take 2 and 3 bytes, so a limit of 2 keeps 5 bytes and drops the "x".
    EXPECT_EQ(LimitCharacters("\xC3\xA9\xE2\x82\xAC" "x", 2), "\xC3\xA9\xE2\x82\xAC") << "characters, not bytes";
    // U+1F600 takes two UTF-16 units, as in the Windows edit box, and is
    // never cut in half.
    const std::string grin = "\xF0\x9F\x98\x80";
    // Two faces use up all 4 units and the "x" is dropped. With a limit of 3 the second face has
    // one unit left and goes as a whole; in "a" plus a face with a limit of 2 it is the same.
    EXPECT_EQ(LimitCharacters(grin + grin + "x", 4), grin + grin);
    EXPECT_EQ(LimitCharacters(grin + grin, 3), grin);
    EXPECT_EQ(LimitCharacters("a" + grin, 2), "a");
    std::string grins;
    for (int i = 0; i < 3000; ++i)
        grins += grin;
    // The limit is 5119 units and the text has 3000 * 2 = 6000. 2559 faces fit, which is 5118
    // units; the odd unit is left unused rather than filled with half a face.
    EXPECT_EQ(QString::fromStdString(LimitCharacters(grins, Trailsift::kMaxDescription)).size(), 5118);
    const std::string longText(Trailsift::kMaxDescription + 10, 'd');
    EXPECT_EQ(LimitCharacters(longText, Trailsift::kMaxDescription).size(), 5119u);
}

TEST_F(Dialog, TheLongestDescriptionIsCut)
{
    auto view = Trailsift::ICollectorView::Create();
    CCollectorDialog dialog(*view, m_out, {}, CDialogFolders{"", ""});
    dialog.Open();
    auto* window = static_cast<Trailsift::CCollectorWindow*>(view.get());
    // Each of these characters takes 2 bytes in UTF-8, so a limit that counted bytes would leave
    // about half of the 5119 expected below.
    Child<QPlainTextEdit>(window, "description")->setPlainText(QString(6000, QChar(0x00E9)));
    Child<QPushButton>(window, "collect")->click();
    // Waits for the end of the work that the click started before looking at the stored
    // description.
    EXPECT_TRUE(WaitFor([&] { return !dialog.Busy(); }));
    EXPECT_EQ(QString::fromStdString(dialog.Issue().description), QString(5119, QChar(0x00E9)));
}

TEST_F(Dialog, IssueFileFailuresAreReportedAndNoLinkIsFollowed)
{
    const Trailsift::CIssueInfo info{"03/07/2026", "x"};
    // Each case makes its own folder state and returns the DataPath to use. The message is a piece
    // to look for, as the full text contains the path of the temporary folder.
    struct Case {
        const char* name;
        std::function<std::string()> prepare; // gives the DataPath
        const char* message;
    } cases[] = {
        {"no DataPath", [] { return std::string(); }, "The agent's DataPath is not set to an absolute folder."},
        {"missing DataPath", [this] { return P("absent"); }, "Unable to create "},
        {"folder is a link",
         [this] {
             ::mkdir(P("elsewhere").c_str(), 0755);
             ::mkdir(P("data1").c_str(), 0755);
             // The link stands where the trailsiftinfo folder belongs and leads to a folder that
             // could be written to, so following it would put info.txt into "elsewhere".
             EXPECT_EQ(::symlink(P("elsewhere").c_str(), P("data1/trailsiftinfo").c_str()), 0);
             return P("data1");
         },
         "/trailsiftinfo directory."},
        {"file is a link",
         [this] {
             ::mkdir(P("data2").c_str(), 0755);
             ::mkdir(P("data2/trailsiftinfo").c_str(), 0755);
             QvTest::WriteFileBytes(P("victim"), "keep");
             // Here the folder is real and the last name is the link. Writing through it would
             // overwrite "victim", whose content is checked after the loop.
             EXPECT_EQ(::symlink(P("victim").c_str(), P("data2/trailsiftinfo/info.txt").c_str()), 0);
             return P("data2");
         },
         "\r\nUnable to create file :"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_text.clear();
        const std::string dataPath = c.prepare();
        EXPECT_FALSE(Trailsift::WriteIssueInfo(m_out, dataPath, info));
        EXPECT_NE(m_text.find(c.message), std::string::npos) << m_text;
    }
    EXPECT_EQ(QvTest::ReadFileBytes(P("victim")), "keep");
    EXPECT_FALSE(Exists(P("elsewhere/info.txt")));

    // A hard link to someone's file, or a folder others may write to (and
    // so swap the file in), is refused with the file left whole.
    struct Planted {
        const char* name;
        std::function<void(const std::string& folder)> plant;
        const char* message;
    } planted[] = {
        {"hard link", [this](const std::string& folder) { EXPECT_EQ(::link(P("victim").c_str(), (folder + "/info.txt").c_str()), 0); },
         "\r\nUnable to create file :"},
        {"file of another user",
         [](const std::string& folder) {
             QvTest::WriteFileBytes(folder + "/info.txt", "keep");
             // Giving a file to another user takes root, here and for the folder further down.
             EXPECT_EQ(::chown((folder + "/info.txt").c_str(), 65534, 65534), 0);
         },
         "\r\nUnable to create file :"},
        {"folder others write to",
         [this](const std::string& folder) {
             // Uses chmod because the umask would take the write bits away from a mode given to
             // mkdir.
             EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
             EXPECT_EQ(::link(P("victim").c_str(), (folder + "/info.txt").c_str()), 0);
         },
         "others may write to it"},
        {"folder of another user",
         [this](const std::string& folder) {
             EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
             EXPECT_EQ(::link(P("victim").c_str(), (folder + "/info.txt").c_str()), 0);
         },
         "belongs to another user"},
    };
    int n = 0;
    for (const Planted& c : planted) {
        SCOPED_TRACE(c.name);
        m_text.clear();
        // A new DataPath for each case (planted0, planted1 and so on), so what one case planted
        // cannot be the reason for the next refusal.
        const std::string data = P("planted" + std::to_string(n++));
        ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
        // Starts with a real folder of this user that others cannot enter. What gets refused is
        // then what `plant` adds.
        ASSERT_EQ(::mkdir((data + "/trailsiftinfo").c_str(), 0700), 0);
        c.plant(data + "/trailsiftinfo");
        EXPECT_FALSE(Trailsift::WriteIssueInfo(m_out, data, info));
        EXPECT_NE(m_text.find(c.message), std::string::npos) << m_text;
        // Read through the planted name, so it covers both the linked file and the one that
        // belongs to another user.
        EXPECT_EQ(QvTest::ReadFileBytes(data + "/trailsiftinfo/info.txt"), "keep");
    }
    EXPECT_EQ(QvTest::ReadFileBytes(P("victim")), "keep");
    // Backslashes of a Windows-style value and a trailing separator are fine.
    ASSERT_TRUE(Trailsift::WriteIssueInfo(m_out, P("norvik") + "\\", info));
    // The same issue data is accepted in an ordinary folder, so the refusals above come from what
    // was planted.
    EXPECT_TRUE(Exists(P("norvik/trailsiftinfo/info.txt")));
}

// The program itself, with "-ui" and no display it could open on.
TEST_F(Dialog, UiWithoutADisplayExitsWithAMessage)
{
    // `env` is added to the base environment of the program. The second and third cases name a
    // display that no server is expected to serve, once with Qt's platform left open and once with
    // it fixed to xcb.
    struct Case {
        std::vector<std::string> env;
        const char* message;
    } cases[] = {
        {{}, "no graphical display is named (DISPLAY is not set)"},
        {{"DISPLAY=:97"}, "the X display :97 cannot be reached"},
        {{"QT_QPA_PLATFORM=xcb", "DISPLAY=:97"}, "the X display :97 cannot be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> vars = ProgramEnvironment();
        vars.insert(vars.end(), c.env.begin(), c.env.end());
        // posix_spawn takes pointers to writable characters, so the words are held in strings
        // here. These strings and `vars` must stay unchanged until the program is started, because
        // both arrays point into them.
        std::string program = QV_TRAILSIFT_PROGRAM, ui = "-ui", config = "-configfile";
        char* argv[] = {program.data(), config.data(), m_tasks.data(), ui.data(), nullptr};
        std::vector<char*> envp;
        for (auto& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        // The reason is an error: on stderr.
        const std::string out = P("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Normal output is thrown away, so the message found in stderr.txt must have come through
        // the error stream.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // Emptied on each open, so a case cannot pass on the message of the one before.
        posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        // Returns an error number instead of setting errno, so 0 is the one good result.
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A program ended by a signal has no exit code, so this comes before the code is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), Trailsift::kExitNoDisplay);
        EXPECT_NE(QvTest::ReadFileBytes(out).find(std::string("The Trailsift Tool UI cannot be shown: ") + c.message),
                  std::string::npos)
            << QvTest::ReadFileBytes(out);
        EXPECT_EQ(InfoFile(), "") << "nothing collected";
    }
}

// Polls (no events) until `done` holds; false after 60 s.
bool PollFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 6000; ++i) {
        if (done())
            return true;
        ::usleep(10000);
    }
    // Looks once more, as the condition may have come true during the last sleep.
    return done();
}

// One picture of the dialog on a real X server: Xvfb started here, the
// dialog shown by a child run of this program, the screen grabbed there.
const char kXvfbChild[] = "QV_DIALOG_XVFB_SHOT";

TEST(DialogXvfb, ChildShowsAndGrabs)
{
    const char* shot = std::getenv(kXvfbChild);
    if (!shot)
        GTEST_SKIP() << "runs as the child of DialogXvfb.Screenshot";
    // The platform is fixed when the application object is made. The other tests use the offscreen
    // one, hence a process of its own for this picture.
    App("xcb");
    auto view = Trailsift::ICollectorView::Create();
    Trailsift::COutput out;
    out.SetLogPath(std::string());
    CCollectorDialog dialog(*view, out, {}, CDialogFolders{"", ""});
    dialog.Open();
    auto* window = static_cast<Trailsift::CCollectorWindow*>(view.get());
    window->AppendStatus("Using tasks list from file: /opt/quorvane/bin/ZentroTrailsiftInfo.xml\r\n");
    window->show();
    // The window has no handle until its native window is made, so that is tested before asking
    // whether it is exposed.
    ASSERT_TRUE(WaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    QCoreApplication::processEvents();
    QImage image;
    // The first frames may still be on their way to the server.
    ASSERT_TRUE(WaitFor([&] {
        image = window->screen()->grabWindow(window->winId()).toImage();
        // A picture still in one colour has the same pixel near the corner and in the middle. It
        // is grabbed again until the two differ.
        return !image.isNull() && image.pixel(5, 5) != image.pixel(image.width() / 2, image.height() / 2);
    }));
    // Saved before the checks below, so the parent gets the picture even if one of them fails.
    ASSERT_TRUE(image.save(QString::fromUtf8(shot), "PNG"));
    // The status box as the server shows it: its own background, with the
    // line's text drawn on it.
    auto* status = window->findChild<QPlainTextEdit*>("status");
    // The position of the status box within the window, which is also its position in the picture,
    // as that shows the window alone.
    const QRect box(status->mapTo(window, QPoint(0, 0)), status->size());
    ASSERT_TRUE(image.rect().contains(box)) << box.x() << "," << box.y();
    // Just inside the left edge at half height, well below the single line of text, so this pixel
    // shows plain background.
    EXPECT_EQ(image.pixel(box.left() + 4, box.center().y()) | 0xFF000000, status->palette().color(QPalette::Base).rgb());
    // Counts the dark pixels of the letters, leaving out 3 pixels at either side so that the frame
    // does not count as text.
    int dark = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left() + 3; x < box.right() - 3; ++x)
            dark += qGray(image.pixel(x, y)) < 96;
    EXPECT_GT(dark, 50) << "the status line is drawn";
}

TEST(DialogXvfb, Screenshot)
{
    if (::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    QvTest::CTempDir dir;
    QvTest::CXvfb server;
    // Gives the number of the display the server took, or an empty string if it did not start; its
    // log then says why.
    const std::string number = server.Start(dir.Path(), "800x600x24");
    ASSERT_FALSE(number.empty()) << QvTest::ReadFileBytes(dir / "xvfb.log");

    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    const int status = QvTest::RunSelf("DialogXvfb.ChildShowsAndGrabs", std::string(kXvfbChild) + "=" + (dir / "shot.png"),
                                       dir / "child.txt");
    ::unsetenv("DISPLAY");
    // The child has ended by now. Stopping the server earlier would take the display from under
    // it.
    server.Stop();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << QvTest::ReadFileBytes(dir / "child.txt");
    const QImage image(QString::fromStdString(dir / "shot.png"));
    ASSERT_FALSE(image.isNull());
    // Loose lower bounds on an 800x600 screen: they rule out a tiny picture without tying the test
    // to fonts or style.
    EXPECT_GT(image.width(), 300);
    EXPECT_GT(image.height(), 200);
}

// The X server goes away during a collection: Qt ends the process from
// inside its event loop, and the collection still runs to its end (where
// the agent would be started again) before the process goes, with code 0.
const char kLostDisplayChild[] = "QV_DIALOG_LOST_DISPLAY";

TEST(DialogXvfb, ChildLosesTheDisplay)
{
    // The variable carries the folder shared with the parent, which holds the task file and the
    // files the two use to signal each other.
    const char* folder = std::getenv(kLostDisplayChild);
    if (!folder)
        GTEST_SKIP() << "runs as the child of DialogXvfb.LosingTheDisplayFinishesTheCollection";
    const std::string dir = folder;
    App("xcb");
    CCollector collector(NoAgents());
    collector.Output().SetLogPath(dir + "/child.log");
    // Unlike RunUi this runner has a real event loop, because the loss of the display has to
    // strike inside exec.
    collector.SetDialogRunner([](CCollector& c) {
        CDialogSession session(c, CDialogFolders{"", ""});
        QObject::connect(session.Window(), &QDialog::finished, qApp, &QCoreApplication::quit);
        session.Window()->show();
        // A timer of 0 ms clicks once the loop is running, so the collection does not start before
        // exec.
        QTimer::singleShot(0, session.Window(), [&session] { session.Window()->findChild<QPushButton*>("collect")->click(); });
        QCoreApplication::exec();
        session.Dialog().WaitForWorkers();
        return 0;
    });
    const std::string tasks = dir + "/tasks.xml";
    const char* argv[] = {"Trailsift", "-configfile", tasks.c_str(), "-ui"};
    collector.Main(4, argv);
    // The process is expected to end within Main. Coming back from it means that the display did
    // not go away in time.
    ADD_FAILURE() << "the display outlived the collection";
}

TEST(DialogXvfb, LosingTheDisplayFinishesTheCollection)
{
    if (::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    QvTest::CTempDir dir;
    const std::string d = dir.Path();
    // The first task creates "started" and then waits for "release", which keeps the collection
    // open while the display is taken away. The second writes later.txt and so shows that the
    // collection went on to its end.
    QvTest::WriteFileBytes(dir / "tasks.xml",
                           "<TaskExecutor><TaskList>"
                           "<TaskExecuteCmd ID=\"Slow\" DESC=\"Slow\" OutFile=\"" + d + "/slow.txt\"><Cmd>/bin/sh -c \"touch " +
                               d + "/started; while [ ! -e " + d + "/release ]; do sleep 0.01; done\"</Cmd></TaskExecuteCmd>"
                           "<TaskExecuteCmd ID=\"Later\" DESC=\"Later\" OutFile=\"" + d +
                               "/later.txt\"><Cmd>/bin/echo agent started</Cmd></TaskExecuteCmd>"
                           "</TaskList></TaskExecutor>");
    QvTest::CXvfb server;
    const std::string number = server.Start(d, "800x600x24");
    ASSERT_FALSE(number.empty()) << QvTest::ReadFileBytes(dir / "xvfb.log");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    // RunSelf returns when the child ends, so it runs on another thread while this one stops the
    // server and releases the task. DISPLAY is set before that thread starts.
    auto child = std::async(std::launch::async, [&] {
        return QvTest::RunSelf("DialogXvfb.ChildLosesTheDisplay", std::string(kLostDisplayChild) + "=" + d, dir / "child.txt");
    });
    // Also stops waiting when the child has ended, so an early failure is not held up for a
    // minute.
    const bool started = PollFor([&] { return ::access((dir / "started").c_str(), F_OK) == 0 || child.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    server.Stop();
    // Released once the child has seen its display go (or has ended).
    PollFor([&] {
        // The text is what the child's X library prints on losing its connection. Releasing the
        // task before that could let the collection finish with the display still there.
        return QvTest::ReadFileBytes(dir / "child.txt").find("X11 connection broke") != std::string::npos ||
               child.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // A process that goes at once has gone by now (its tasks unfinished).
    child.wait_for(std::chrono::milliseconds(300));
    // Lets the first task end. It must be written before the get below, which waits for the child.
    QvTest::WriteFileBytes(dir / "release", "");
    const int status = child.get();
    ::unsetenv("DISPLAY");
    const std::string output = QvTest::ReadFileBytes(dir / "child.txt");
    // Not checked until now: returning earlier would block in the destructor of `child`, which
    // waits for a process that still waits for "release".
    ASSERT_TRUE(started) << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(QvTest::ReadFileBytes(dir / "later.txt"), "agent started\n") << output;
    // Although the process ended from inside the event loop, the clean-up at the end of a
    // collection has been done.
    EXPECT_NE(::access((dir / "child.log").c_str(), F_OK), 0) << "the temporary log is removed";
}

} // namespace

