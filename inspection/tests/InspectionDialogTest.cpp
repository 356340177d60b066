// The inspection's window with its real Qt widgets on the offscreen
// platform: both layouts (texts, colours, sizes in dialog units), the
// commands it hands to a real session over a stand-in engine (Escape,
// close, view, save, link), the About box, the animation (own frames or the
// engine folder's movie), the end pictures, the status lines shown whole,
// the icon, and screenshots of both layouts and each end.
#include "engine/Repository2.h"
#include "inspection/session/InspectionSession.h"
#include "inspection/session/WindowEntry.h"
#include "inspection/views/Artwork.h"
#include "inspection/views/InspectionDialog.h"
#include "platform/ipc/NamedObjects.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Lookglass::CInspectionDialog;
using Lookglass::CInspectionSession;
using Lookglass::InspectionEnd;

// The program's application, on the offscreen platform.
QApplication& App() { return QvTest::QtTestApp("Lookglass_tests"); }

bool WaitFor(const std::function<bool()>& done) { return QvTest::PumpUntil(done); }

template <typename T>
T* Child(QWidget* window, const char* name)
{
    T* widget = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// The engine behind the session: it starts (or not) and records its stop;
// the run's end is the stop event, set by the test as the engine's
// scheduler sets it.
class CStandInEngine : public Lookglass::IEngineHost {
public:
    bool Start() override
    {
        ++starts;
        if (endAtOnce)
            SetStopEvent();
        return startResult;
    }
    void Stop() override
    {
        ++stops;
        // Held: the session's wait for the engine handles events meanwhile.
        while (holdStop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static void SetStopEvent()
    {
        Platform::CNamedObject stop;
        ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::OpenNamedEvent(Lookglass::kStopEventName, stop));
        Platform::SetNamedEvent(stop);
    }

    bool startResult = true;
    bool endAtOnce = false;
    std::atomic<bool> holdStop{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

// No action has run: the progress stays at its start.
class CNoActions : public Lookglass::IActionSource {
public:
    std::vector<Lookglass::ActionProgress> GetActions() override { return {}; }
};

// Records the addresses QDesktopServices is asked to open, per scheme, in
// place of the user's browser.
class CUrlRecorder : public QObject {
    Q_OBJECT
public:
    CUrlRecorder()
    {
        for (const char* scheme : {"file", "http", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
    }
    ~CUrlRecorder() override
    {
        for (const char* scheme : {"file", "http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    std::vector<QUrl> opened;
public slots:
    void Open(const QUrl& url) { opened.push_back(url); }
};

// Answers the modal boxes the window opens (file dialog, replace box) as
// they come, in order; each answer runs once.
class CModalAnswers {
public:
    using Answer = std::function<bool(QWidget* modal)>; // true: handled
    CModalAnswers()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || m_answers.empty())
                return;
            if (m_answers.front()(modal))
                m_answers.pop_front();
        });
        m_timer.start(20);
    }
    void Add(Answer answer) { m_answers.push_back(std::move(answer)); }
    bool AllUsed() const { return m_answers.empty(); }

private:
    QTimer m_timer;
    std::deque<Answer> m_answers;
};

// The report's save dialog when it is the modal widget; else null.
QFileDialog* SaveReportDialog(QWidget* modal)
{
    auto* files = qobject_cast<QFileDialog*>(modal);
    return files && files->objectName() == "saveReportDialog" ? files : nullptr;
}

// Types `path` into the dialog's name box, as a user would (selecting needs
// the folder to exist; selectFile leaves a focused box alone), and accepts it.
bool TypeAndAccept(QFileDialog* files, const std::string& path)
{
    auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    EXPECT_NE(name, nullptr);
    if (!name)
        return false;
    name->setText(QString::fromStdString(path));
    QMetaObject::invokeMethod(files, "accept", Qt::DirectConnection);
    return true;
}

// A GIF89a of two frames (`first`, then `second` colour index), each `w` x
// `h` in four colours: every pixel is sent as its own code after a clear
// code, so no compression table is needed.
std::string MakeGif(int w, int h, const std::function<int(int frame, int x, int y)>& pixel)
{
    std::string gif = "GIF89a";
    auto u16 = [&gif](int v) {
        gif += static_cast<char>(v & 0xFF);
        gif += static_cast<char>((v >> 8) & 0xFF);
    };
    u16(w);
    u16(h);
    gif += '\x81'; // global colour table of 4 entries
    gif += '\0';
    gif += '\0';
    const unsigned char colours[] = {200, 30, 30, 30, 60, 200, 240, 240, 240, 20, 20, 20};
    gif.append(reinterpret_cast<const char*>(colours), sizeof colours);
    gif += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int frame = 0; frame < 2; ++frame) {
        gif += std::string("\x21\xF9\x04\x00", 4);
        u16(10); // 100 ms
        gif += std::string("\x00\x00", 2);
        gif += '\x2C';
        u16(0);
        u16(0);
        u16(w);
        u16(h);
        gif += '\0';
        gif += '\x02'; // LZW minimum code size
        std::string data;
        uint32_t bits = 0;
        int count = 0;
        auto put = [&](int code) {
            bits |= static_cast<uint32_t>(code) << count;
            count += 3;
            while (count >= 8) {
                data += static_cast<char>(bits & 0xFF);
                bits >>= 8;
                count -= 8;
            }
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                put(4);
                put(pixel(frame, x, y));
            }
        put(5);
        if (count > 0)
            data += static_cast<char>(bits & 0xFF);
        for (std::size_t at = 0; at < data.size(); at += 255) {
            const std::string block = data.substr(at, 255);
            gif += static_cast<char>(block.size());
            gif += block;
        }
        gif += '\0';
    }
    gif += '\x3B';
    return gif;
}

// Where the screenshots go: beside the test program in the build folder.
std::string ShotsFolder()
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path folder = self.parent_path().parent_path() / "lookglass-screenshots";
    std::filesystem::create_directories(folder, ec);
    return folder.string();
}

class InspectionDialog : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        App();
        m_engineFolder = Root() + "/engine/";
        m_baseFolder = Root() + "/base/";
        for (const std::string& folder : {m_engineFolder, m_baseFolder, m_baseFolder + "Policies/"})
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        auto& repository = CBedrockSingleton<CRepository2>::Instance();
        repository.SetPersistAll(false);
        const std::wstring repositoryFile = Platform::Utf8ToWide(m_baseFolder + "Policies/Repository.xml");
        repository.SetSerializePath(repositoryFile.c_str());
        m_reportPath = m_baseFolder + "Inspection_Report.xml";
        // Something to run: without it no engine would start.
        QvTest::WriteFileBytes(m_engineFolder + "probe.lua", "return 'done'\n");
    }
    void TearDown() override
    {
        m_session.reset();
        m_dialog.reset();
        CTempRootTest::TearDown();
    }

    // A dialog over a session of these options, started and shown; back
    // once the engine runs (when there is something to run).
    void StartInspection(std::vector<std::wstring> args, bool engineRuns = true)
    {
        m_dialog = std::make_unique<CInspectionDialog>();
        Lookglass::SessionOptions options;
        options.args = std::move(args);
        options.folders.engine = Platform::Utf8ToWide(m_engineFolder);
        options.folders.base = Platform::Utf8ToWide(m_baseFolder);
        options.zipFolder = options.folders.base;
        options.pollMs = 50;
        options.shutdownSteps = 20;
        m_session = std::make_unique<CInspectionSession>(*m_dialog, m_engine, m_actions, std::move(options));
        m_dialog->SetSession(m_session.get());
        ASSERT_TRUE(m_session->Start());
        m_dialog->ShowUnlessSilent();
        if (engineRuns) {
            ASSERT_TRUE(WaitFor([this] { return m_engine.starts == 1 && m_session->IsStarted(); }));
        }
    }

    // The engine ends the run with its report written.
    void EndRun(const std::string& report = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><report/>")
    {
        QvTest::WriteFileBytes(m_reportPath, report);
        CStandInEngine::SetStopEvent();
    }

    std::vector<std::string> StatusLines() const
    {
        std::vector<std::string> lines;
        auto* list = m_dialog->findChild<QListWidget*>(QStringLiteral("statusList"));
        for (int i = 0; list && i < list->count(); ++i)
            lines.push_back(list->item(i)->text().toStdString());
        return lines;
    }
    bool HasStatus(const std::string& line) const
    {
        const auto lines = StatusLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The last status line shows whole with nothing to scroll: its row in
    // the list's view, the list in the window above the band's button, and
    // its text, painted on a larger canvas, inked only within the row.
    static void ExpectLastLineWhole(CInspectionDialog& dialog, QPushButton* bandButton)
    {
        auto* list = Child<QListWidget>(&dialog, "statusList");
        ASSERT_GT(list->count(), 0);
        const QRect row = list->visualItemRect(list->item(list->count() - 1));
        EXPECT_TRUE(list->viewport()->rect().contains(row));
        EXPECT_TRUE(dialog.rect().contains(list->geometry()));
        EXPECT_TRUE(dialog.rect().contains(bandButton->geometry()));
        EXPECT_GE(bandButton->y(), list->geometry().bottom());
        QImage canvas(row.width() * 2, row.height() * 3, QImage::Format_RGB32);
        canvas.fill(Qt::white);
        {
            QPainter painter(&canvas);
            QStyleOptionViewItem option;
            option.initFrom(list);
            option.rect = canvas.rect();
            option.palette.setColor(QPalette::Text, Qt::black);
            list->itemDelegate()->paint(&painter, option, list->model()->index(list->count() - 1, 0));
        }
        bool inside = false, outside = false;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                if (canvas.pixel(x, y) != QColor(Qt::white).rgb())
                    (QRect(QPoint(0, 0), row.size()).contains(x, y) ? inside : outside) = true;
        EXPECT_TRUE(inside) << "no text painted";
        EXPECT_FALSE(outside) << "text painted beyond its row: cut off in the list";
    }

    std::string m_engineFolder;
    std::string m_baseFolder;
    std::string m_reportPath;
    CStandInEngine m_engine;
    CNoActions m_actions;
    std::unique_ptr<CInspectionDialog> m_dialog;
    std::unique_ptr<CInspectionSession> m_session;
};

struct LayoutCase {
    bool reportMode;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
    const char* viewText;
};

TEST_F(InspectionDialog, EachLayoutShowsItsBandInItsColours)
{
    const LayoutCase cases[] = {
        {false, {"animation", "progress", "statusList", "saveInspection"},
         {"viewReport", "stopInspection", "slogan", "productLink"}, "View Report"},
        {true, {"animation", "progress", "slogan", "productLink", "viewReport"},
         {"saveInspection", "statusList", "stopInspection"}, "Scanning ..."},
    };
    const QRect dialogPixels = Lookglass::DialogUnitsToPixels(QRect(0, 0, 255, 183), QApplication::font());
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.reportMode ? "report mode" : "normal mode");
        CInspectionDialog dialog;
        dialog.ShowLayout(c.reportMode, false);
        dialog.show();
        ASSERT_TRUE(WaitFor([&] { return dialog.isVisible(); }));

        EXPECT_EQ("Veltrix\xC2\xAE Peekwell", dialog.windowTitle().toStdString());
        EXPECT_EQ(dialogPixels.size(), dialog.size());
        EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()); // fixed, as a dialog resource
        for (const char* name : c.shown) {
            auto* widget = Child<QWidget>(&dialog, name);
            ASSERT_NE(widget, nullptr);
            EXPECT_TRUE(widget->isVisible()) << name;
            EXPECT_TRUE(dialog.rect().contains(widget->geometry())) << name;
        }
        for (const char* name : c.hidden)
            EXPECT_FALSE(Child<QWidget>(&dialog, name)->isVisible()) << name;

        auto* view = Child<QPushButton>(&dialog, "viewReport");
        auto* save = Child<QPushButton>(&dialog, "saveInspection");
        EXPECT_EQ(c.viewText, view->text().toStdString());
        EXPECT_EQ("Save Inspection", save->text().toStdString());
        EXPECT_FALSE(view->isEnabled());
        EXPECT_FALSE(save->isEnabled());
        EXPECT_EQ("See IT all with Veltrix.", Child<QLabel>(&dialog, "slogan")->text().toStdString());

        // The link: RGB(0,174,239) in the default font at 11 points; the
        // slogan white.
        auto* link = Child<QLabel>(&dialog, "productLink");
        EXPECT_EQ("Get Veltrix", link->text().toStdString());
        EXPECT_EQ(QColor(0, 174, 239), link->palette().color(QPalette::WindowText));
        EXPECT_EQ(QApplication::font().family(), link->font().family());
        EXPECT_EQ(11, link->font().pointSize());
        EXPECT_EQ(QColor(Qt::white), Child<QLabel>(&dialog, "slogan")->palette().color(QPalette::WindowText));

        // The controls where their dialog units put them.
        EXPECT_EQ(Lookglass::DialogUnitsToPixels(QRect(186, 161, 60, 17), QApplication::font()), view->geometry());
        EXPECT_EQ(Lookglass::DialogUnitsToPixels(QRect(0, 167, 255, 16), QApplication::font()), save->geometry());
        EXPECT_EQ(Lookglass::DialogUnitsToPixels(QRect(0, 143, 255, 13), QApplication::font()),
                  Child<QWidget>(&dialog, "progress")->geometry());

        // The background: grey in report mode (rendered below the link,
        // right of the view button); the platform's window colour
        // otherwise, where the controls cover the whole band.
        EXPECT_EQ(c.reportMode, dialog.autoFillBackground());
        if (c.reportMode) {
            const QImage shot = dialog.grab().toImage();
            EXPECT_EQ(QColor(94, 94, 94), shot.pixelColor(shot.width() - 3, shot.height() - 2));
        } else {
            EXPECT_EQ(QApplication::palette().color(QPalette::Window), dialog.palette().color(QPalette::Window));
            EXPECT_NE(QColor(94, 94, 94), dialog.palette().color(QPalette::Window));
        }
        if (c.reportMode) {
            // The text of the link is drawn in its blue.
            const QImage linkShot = link->grab().toImage();
            bool blue = false;
            for (int y = 0; y < linkShot.height() && !blue; ++y)
                for (int x = 0; x < linkShot.width() && !blue; ++x)
                    blue = linkShot.pixelColor(x, y) == QColor(0, 174, 239);
            EXPECT_TRUE(blue);
        }

        // The end: the chosen button is enabled, default and focused.
        dialog.activateWindow();
        dialog.ShowComplete(c.reportMode);
        QPushButton* chosen = c.reportMode ? view : save;
        EXPECT_TRUE(chosen->isEnabled());
        EXPECT_TRUE(chosen->isDefault());
        EXPECT_EQ(chosen, dialog.focusWidget());
        if (c.reportMode) {
            EXPECT_EQ("View Report", view->text().toStdString());
        }
        EXPECT_EQ("Close", Child<QPushButton>(&dialog, "stopInspection")->text().toStdString());
    }
}

// A run that ended without its report offers neither view nor save: the
// "Close" button stands in the band's button's place and closes the window.
TEST_F(InspectionDialog, WithoutAReportCloseTakesTheBandButtonsPlace)
{
    for (const bool reportMode : {false, true}) {
        SCOPED_TRACE(reportMode ? "report mode" : "normal mode");
        std::vector<std::wstring> args = {L"-z"};
        if (reportMode)
            args.push_back(L"-r");
        StartInspection(args);
        CStandInEngine::SetStopEvent(); // no report written
        auto* close = Child<QPushButton>(m_dialog.get(), "stopInspection");
        ASSERT_TRUE(WaitFor([&] { return close->isVisible(); }));
        auto* replaced = Child<QPushButton>(m_dialog.get(), reportMode ? "viewReport" : "saveInspection");
        EXPECT_FALSE(replaced->isVisible());
        EXPECT_FALSE(Child<QPushButton>(m_dialog.get(), "saveInspection")->isEnabled());
        EXPECT_FALSE(Child<QPushButton>(m_dialog.get(), "viewReport")->isEnabled());
        EXPECT_EQ("Close", close->text().toStdString());
        EXPECT_TRUE(close->isEnabled());
        EXPECT_TRUE(close->isDefault());
        EXPECT_EQ(replaced->geometry(), close->geometry());
        // No finished picture or full bar for a run without its report.
        auto* animation = dynamic_cast<Lookglass::CAnimationView*>(Child<QWidget>(m_dialog.get(), "animation"));
        ASSERT_NE(animation, nullptr);
        EXPECT_EQ(Lookglass::AnimationScene::NoReport, animation->Scene());
        EXPECT_FALSE(animation->IsPlaying());
        EXPECT_NE(100, Child<QProgressBar>(m_dialog.get(), "progress")->value());
        if (!reportMode) {
            const auto lines = StatusLines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(0u, lines.back().find("No inspection report was written to " + m_reportPath)) << lines.back();
            ExpectLastLineWhole(*m_dialog, close);
            const std::string path = ShotsFolder() + "/lookglass-no-report.png";
            ASSERT_TRUE(m_dialog->grab().toImage().save(QString::fromStdString(path), "PNG")) << path;
        }
        close->click();
        ASSERT_TRUE(WaitFor([this] { return m_dialog->IsFinished(); }));
        EXPECT_EQ(InspectionEnd::ReportMissing, m_dialog->End());
        EXPECT_FALSE(m_dialog->isVisible());
        m_session.reset();
        m_dialog.reset();
        m_engine.starts = 0;
    }
}

// Nothing to inspect: the notice picture over an empty bar, and the whole
// message, paths and all, wrapped at the window's width; the window grows
// for it, and the earlier lines stay in the list above it.
TEST_F(InspectionDialog, NothingToInspectShowsItsWholeMessageUnderANoticePicture)
{
    ASSERT_TRUE(std::filesystem::remove(m_engineFolder + "probe.lua"));
    StartInspection({}, false);
    auto* close = Child<QPushButton>(m_dialog.get(), "stopInspection");
    ASSERT_TRUE(WaitFor([&] { return close->isVisible(); }));
    EXPECT_EQ(0, m_engine.starts);

    auto* animation = dynamic_cast<Lookglass::CAnimationView*>(Child<QWidget>(m_dialog.get(), "animation"));
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(Lookglass::AnimationScene::NotInspected, animation->Scene());
    EXPECT_FALSE(animation->IsPlaying());
    EXPECT_EQ(Lookglass::DrawAnimationFrame(Lookglass::AnimationScene::NotInspected, 0, animation->size()),
              animation->grab().toImage().convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(0, Child<QProgressBar>(m_dialog.get(), "progress")->value());

    auto* list = Child<QListWidget>(m_dialog.get(), "statusList");
    ASSERT_EQ(2, list->count());
    EXPECT_EQ("Initializing inspection engine", list->item(0)->text().toStdString());
    const QString message = list->item(1)->text();
    EXPECT_TRUE(message.startsWith(QStringLiteral("Nothing to inspect: no action or script is named, ") +
                                   QString::fromStdString(m_engineFolder)))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral("Please close this window."))) << message.toStdString();
    // Wider than the window on one line: it must wrap to show whole.
    ASSERT_GT(QFontMetrics(list->font()).horizontalAdvance(message), list->viewport()->width());
    ExpectLastLineWhole(*m_dialog, close);
    EXPECT_GT(list->visualItemRect(list->item(1)).height(), list->visualItemRect(list->item(0)).height());
    EXPECT_GT(m_dialog->height(), Lookglass::DialogUnitsToPixels(QRect(0, 0, 255, 183), QApplication::font()).height());
    EXPECT_EQ(m_dialog->width(), list->width());
    // The earlier line is still there, above the last.
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
    close->click();
    ASSERT_TRUE(WaitFor([this] { return m_dialog->IsFinished(); }));
    EXPECT_EQ(InspectionEnd::Usage, m_dialog->End());
}

// The list keeps every line; it is as high as its last line needs, one line
// at the least.
TEST_F(InspectionDialog, StatusListKeepsTheLastLineInSightAndProgressItsValue)
{
    CInspectionDialog dialog;
    dialog.ShowLayout(false, false);
    dialog.show();
    auto* list = Child<QListWidget>(&dialog, "statusList");
    for (const wchar_t* line : {L"Initializing inspection engine", L"Performing inspection", L"Inspection complete."})
        dialog.AddStatusLine(line);
    ASSERT_EQ(3, list->count());
    EXPECT_EQ(QAbstractItemView::NoSelection, list->selectionMode());
    // One line high, scrolled to the newest.
    const QRect last = list->visualItemRect(list->item(2));
    EXPECT_TRUE(list->viewport()->rect().contains(last));
    EXPECT_FALSE(list->viewport()->rect().intersects(list->visualItemRect(list->item(0))));
    const QSize oneLine = dialog.size();

    // A path wider than the window, with no blank to break at, is broken
    // inside and shown whole; the window grows for it and no more.
    const std::wstring path =
        L"/home/" + std::wstring(40, L'u') + L"/.local/state/" + std::wstring(150, L'p') + L"/Inspection_Report.xml";
    dialog.AddStatusLine(L"No inspection report was written to " + path + L": the inspection's log says why.");
    ASSERT_GT(QFontMetrics(list->font()).horizontalAdvance(QString::fromStdWString(path)), list->viewport()->width());
    ExpectLastLineWhole(dialog, Child<QPushButton>(&dialog, "saveInspection"));
    EXPECT_GT(dialog.height(), oneLine.height());
    EXPECT_EQ(oneLine.width(), dialog.width());
    EXPECT_LE(dialog.height(), dialog.screen()->availableGeometry().height());
    // A short line after it: back to one line.
    dialog.AddStatusLine(L"Inspection complete.");
    EXPECT_EQ(oneLine, dialog.size());
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(list->count() - 1))));

    dialog.SetProgress(66);
    EXPECT_EQ(66, Child<QProgressBar>(&dialog, "progress")->value());
    EXPECT_EQ(0, Child<QProgressBar>(&dialog, "progress")->minimum());
    EXPECT_EQ(100, Child<QProgressBar>(&dialog, "progress")->maximum());
}

TEST_F(InspectionDialog, SilentRunIsNeverShown)
{
    CInspectionDialog dialog;
    dialog.ShowLayout(false, true);
    dialog.ShowUnlessSilent();
    EXPECT_FALSE(dialog.isVisible());
    dialog.AddStatusLine(L"not shown");
    EXPECT_EQ(0, Child<QListWidget>(&dialog, "statusList")->count());
    // Shown by anything else, it hides again at once.
    dialog.show();
    EXPECT_TRUE(WaitFor([&] { return !dialog.isVisible(); }));
}

TEST_F(InspectionDialog, EscapeAndCloseStopTheRunningInspection)
{
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "close");
        m_engine.starts = 0;
        m_engine.stops = 0;
        StartInspection({});
        ASSERT_TRUE(m_dialog->isVisible());
        // While the engine stops, the user presses Escape and closes again:
        // the stop under way is not started twice.
        m_engine.holdStop = true;
        QTimer::singleShot(100, m_dialog.get(), [this] {
            QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(m_dialog.get(), &again);
            m_dialog->close();
            m_engine.holdStop = false;
        });
        if (escape) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(m_dialog.get(), &press);
        } else {
            m_dialog->close();
        }
        // The engine was asked to stop and has stopped; the window is done.
        ASSERT_TRUE(WaitFor([this] { return m_dialog->IsFinished(); }));
        EXPECT_EQ(1, m_engine.stops);
        EXPECT_TRUE(m_session->IsStopping());
        EXPECT_EQ(InspectionEnd::Done, m_dialog->End());
        const auto lines = StatusLines();
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Waiting for the inspection to end"));
        EXPECT_FALSE(m_engine.holdStop);
        EXPECT_FALSE(m_dialog->isVisible());
        m_session.reset();
        m_dialog.reset();
    }
}

TEST_F(InspectionDialog, ReportModeOpensTheReportAtTheEndAndAgainFromItsButton)
{
    CUrlRecorder urls;
    StartInspection({L"-r", L"-o", Platform::Utf8ToWide(m_reportPath)});
    auto* view = Child<QPushButton>(m_dialog.get(), "viewReport");
    EXPECT_EQ("Scanning ...", view->text().toStdString());
    EndRun();
    ASSERT_TRUE(WaitFor([&] { return view->isEnabled(); }));
    EXPECT_EQ("View Report", view->text().toStdString());
    ASSERT_EQ(1u, urls.opened.size());
    EXPECT_EQ(QUrl::fromLocalFile(QString::fromStdString(m_reportPath)), urls.opened[0]);

    view->click();
    ASSERT_EQ(2u, urls.opened.size());
    EXPECT_EQ(urls.opened[0], urls.opened[1]);
    EXPECT_FALSE(m_dialog->IsFinished()); // the window stays

    // "Get Veltrix" opens the product page on a left click only.
    auto* link = Child<QLabel>(m_dialog.get(), "productLink");
    for (const Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton}) {
        QMouseEvent otherPress(QEvent::MouseButtonPress, QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)), other,
                               other, Qt::NoModifier);
        QMouseEvent otherRelease(QEvent::MouseButtonRelease, QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)),
                                 other, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(link, &otherPress);
        QApplication::sendEvent(link, &otherRelease);
    }
    EXPECT_EQ(2u, urls.opened.size());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(link, &press);
    QApplication::sendEvent(link, &release);
    ASSERT_EQ(3u, urls.opened.size());
    EXPECT_EQ(QString::fromStdWString(Lookglass::kProductLink), urls.opened[2].toString());

    // Closing after the end stops nothing more and ends the window.
    m_dialog->close();
    EXPECT_TRUE(m_dialog->IsFinished());
    EXPECT_EQ(1, m_engine.stops);
}

// The file dialog opens on the user's desktop with the report's name; the
// copy replaces a file only when the user says so, and a box says where the
// copy went before the window closes.
TEST_F(InspectionDialog, SaveAsksForThePathAndBeforeReplacing)
{
    const std::string target = Root() + "/saved.xml";
    QvTest::WriteFileBytes(target, "older report");
    std::filesystem::create_directories(Home() + "/Desktop");
    StartInspection({L"-o", Platform::Utf8ToWide(m_reportPath)});
    EndRun("<report>fresh</report>");
    auto* save = Child<QPushButton>(m_dialog.get(), "saveInspection");
    ASSERT_TRUE(WaitFor([&] { return save->isEnabled(); }));
    EXPECT_TRUE(HasStatus("Please save the inspection report to a local file and upload it to Veltrix."));

    // First the file dialog, then "replace?" answered No: nothing written.
    std::string title;
    std::vector<std::string> openedIn;
    CModalAnswers answers;
    auto choosePath = [&](QWidget* modal) {
        QFileDialog* files = SaveReportDialog(modal);
        if (!files)
            return false;
        title = files->windowTitle().toStdString();
        openedIn.push_back(files->directory().absolutePath().toStdString());
        // A file selected in the folder's list wins over the typed name: the
        // suggested one is, once the folder has loaded.
        for (auto* view : files->findChildren<QAbstractItemView*>())
            if (view->selectionModel())
                view->selectionModel()->clearSelection();
        return TypeAndAccept(files, target);
    };
    auto answerReplace = [](QMessageBox::StandardButton answer) {
        return [answer](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box || box->objectName() != "replaceBox")
                return false;
            EXPECT_EQ(QMessageBox::No, box->standardButton(box->defaultButton()));
            box->button(answer)->click();
            return true;
        };
    };
    answers.Add(choosePath);
    answers.Add(answerReplace(QMessageBox::No));
    save->click();
    ASSERT_TRUE(answers.AllUsed());
    EXPECT_EQ("Save Inspection Report", title);
    EXPECT_EQ(std::vector<std::string>{Home() + "/Desktop"}, openedIn);
    EXPECT_EQ("older report", QvTest::ReadFileBytes(target));
    EXPECT_FALSE(m_dialog->IsFinished());

    // Yes: the report is copied, the user told where, and the program ends.
    std::string told;
    bool finishedWhileTold = true;
    answers.Add(choosePath);
    answers.Add(answerReplace(QMessageBox::Yes));
    answers.Add([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box || box->objectName() != "reportSavedBox")
            return false;
        told = box->text().toStdString();
        finishedWhileTold = m_dialog->IsFinished() || !m_dialog->isVisible();
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    save->click();
    ASSERT_TRUE(answers.AllUsed());
    EXPECT_EQ("<report>fresh</report>", QvTest::ReadFileBytes(target));
    EXPECT_EQ("The inspection report was saved to " + target + ".", told);
    EXPECT_FALSE(finishedWhileTold) << "the window closed before the user was told";
    EXPECT_TRUE(m_dialog->IsFinished());
    EXPECT_EQ(InspectionEnd::Done, m_dialog->End());
}

// A copy that fails (here the report was removed meanwhile) says why in a
// box and on the status line, then the file dialog comes back where the copy
// was aimed; cancelled, the window stays with the reason in sight.
TEST_F(InspectionDialog, AFailedCopySaysWhyAndTheFileDialogComesBack)
{
    StartInspection({L"-o", Platform::Utf8ToWide(m_reportPath)});
    EndRun();
    auto* save = Child<QPushButton>(m_dialog.get(), "saveInspection");
    ASSERT_TRUE(WaitFor([&] { return save->isEnabled(); }));
    ASSERT_TRUE(std::filesystem::remove(m_reportPath));
    std::filesystem::create_directories(Root() + "/copies");
    const std::string target = Root() + "/copies/report-copy.xml";
    std::string warning, againIn, againName;
    CModalAnswers answers;
    answers.Add([&](QWidget* modal) {
        QFileDialog* files = SaveReportDialog(modal);
        return files && TypeAndAccept(files, target);
    });
    answers.Add([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box || box->objectName() != "saveFailedBox")
            return false;
        warning = box->text().toStdString();
        EXPECT_EQ(QMessageBox::Warning, box->icon());
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    answers.Add([&](QWidget* modal) {
        QFileDialog* files = SaveReportDialog(modal);
        auto* name = files ? files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
        if (!name)
            return false;
        againIn = files->directory().absolutePath().toStdString();
        againName = name->text().toStdString();
        files->reject();
        return true;
    });
    save->click();
    ASSERT_TRUE(answers.AllUsed());
    EXPECT_EQ(0u, warning.find("Cannot save the inspection report to " + target + ": ")) << warning;
    EXPECT_EQ(Root() + "/copies", againIn);
    EXPECT_EQ("report-copy.xml", againName);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(m_dialog->IsFinished());
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(warning, StatusLines().back());
    ExpectLastLineWhole(*m_dialog, save);
}

// The zip's place is the progress bar's tooltip; the status list keeps
// only the session's logged lines.
TEST_F(InspectionDialog, ZipPathIsTheProgressTooltipNotAStatusLine)
{
    StartInspection({L"-z", L"-o", Platform::Utf8ToWide(m_reportPath)});
    EndRun();
    auto* save = Child<QPushButton>(m_dialog.get(), "saveInspection");
    ASSERT_TRUE(WaitFor([&] { return save->isEnabled(); }));
    EXPECT_EQ(QString::fromStdString(m_baseFolder + "Inspect.zip"),
              Child<QProgressBar>(m_dialog.get(), "progress")->toolTip());
    for (const std::string& line : StatusLines())
        EXPECT_EQ(std::string::npos, line.find("zip")) << line;
}

// A file in a folder that does not exist is not taken as a cancel: a
// warning, then the file dialog again.
TEST_F(InspectionDialog, SaveToAMissingFolderWarnsAndAsksAgain)
{
    CInspectionDialog dialog;
    dialog.ShowLayout(false, false);
    dialog.show();
    const std::string missing = Root() + "/missing/report.xml";
    const std::string good = Root() + "/report.xml";
    auto choose = [](const std::string& path) {
        return [path](QWidget* modal) {
            QFileDialog* files = SaveReportDialog(modal);
            return files && TypeAndAccept(files, path);
        };
    };
    std::string warning;
    CModalAnswers answers;
    answers.Add(choose(missing));
    answers.Add([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box || box->objectName() != "folderMissingBox")
            return false;
        warning = box->text().toStdString();
        EXPECT_EQ(QMessageBox::Warning, box->icon());
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    answers.Add(choose(good));
    EXPECT_EQ(Platform::Utf8ToWide(good), dialog.AskSaveReportPath(L""));
    EXPECT_TRUE(answers.AllUsed());
    EXPECT_NE(std::string::npos, warning.find(Root() + "/missing")) << warning;
}

TEST_F(InspectionDialog, ContextMenuOpensTheAboutBox)
{
    CInspectionDialog dialog;
    dialog.ShowLayout(false, false);
    dialog.show();
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10), dialog.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&dialog, &menuEvent);
    auto* menu = Child<QMenu>(&dialog, "contextMenu");
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(1, menu->actions().size());
    EXPECT_EQ("&About Peekwell...", menu->actions()[0]->text().toStdString());
    menu->actions()[0]->trigger();
    menu->close();

    auto* about = Child<QMessageBox>(&dialog, "aboutBox");
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ("About Veltrix Peekwell", about->windowTitle().toStdString());
    EXPECT_EQ("Veltrix Peekwell Version 1.0", about->text().toStdString());
    about->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(WaitFor([&] { return dialog.findChild<QMessageBox*>(QStringLiteral("aboutBox")) == nullptr; }));
}

TEST_F(InspectionDialog, TheEngineFoldersMoviePlaysInTheAnimation)
{
    // Red first, blue second.
    QvTest::WriteFileBytes(m_engineFolder + "Flash.gif", MakeGif(16, 9, [](int frame, int, int) { return frame; }));
    QvTest::WriteFileBytes(m_engineFolder + "broken.gif", "GIF89a but no more");
    CInspectionDialog dialog;
    dialog.ShowLayout(false, false);
    dialog.show();
    auto* animation = dynamic_cast<Lookglass::CAnimationView*>(Child<QWidget>(&dialog, "animation"));
    ASSERT_NE(animation, nullptr);

    const auto inspecting = Lookglass::AnimationScene::Inspecting;
    dialog.PlayAnimation(inspecting, Platform::Utf8ToWide(m_engineFolder + "Flash.gif"));
    EXPECT_TRUE(animation->IsPlaying());
    EXPECT_EQ(m_engineFolder + "Flash.gif", animation->FileName().toStdString());
    auto centre = [&] {
        const QImage shot = animation->grab().toImage();
        return shot.pixelColor(shot.width() / 2, shot.height() / 2);
    };
    const QColor red(200, 30, 30), blue(30, 60, 200);
    std::set<QRgb> seen;
    EXPECT_TRUE(WaitFor([&] {
        seen.insert(centre().rgb());
        return seen.count(red.rgb()) && seen.count(blue.rgb());
    }));

    // Stopped: the movie halts on the frame it showed.
    dialog.StopAnimation();
    EXPECT_FALSE(animation->IsPlaying());
    const QColor halted = centre();
    EXPECT_TRUE(halted == red || halted == blue) << halted.name().toStdString();

    // A file that is no movie, or none: the program's own frames play.
    for (const std::string& movie : {m_engineFolder + "broken.gif", m_engineFolder + "missing.gif", std::string()}) {
        SCOPED_TRACE(movie);
        dialog.PlayAnimation(inspecting, Platform::Utf8ToWide(movie));
        EXPECT_TRUE(animation->IsPlaying());
        EXPECT_TRUE(animation->FileName().isEmpty());
        EXPECT_EQ(Lookglass::DrawAnimationFrame(inspecting, 0, animation->size()),
                  animation->grab().toImage().convertToFormat(QImage::Format_RGB32));
    }
}

// The own frames: each differs from the next (the loop moves), and each
// end's picture is none of them nor another end's. Only the finished one
// carries the tick's green (the ticked rows, the badge).
TEST(InspectionArtwork, TheInspectingFramesMoveAndEachEndDiffers)
{
    App();
    using Lookglass::AnimationScene;
    const QSize size(383, 232);
    const AnimationScene ends[] = {AnimationScene::Complete, AnimationScene::NoReport, AnimationScene::NotInspected};
    std::vector<QImage> endPictures;
    for (const AnimationScene end : ends)
        endPictures.push_back(Lookglass::DrawAnimationFrame(end, 0, size));
    for (int frame = 0; frame < Lookglass::kInspectingFrames; ++frame) {
        const QImage now = Lookglass::DrawAnimationFrame(AnimationScene::Inspecting, frame, size);
        const QImage next = Lookglass::DrawAnimationFrame(AnimationScene::Inspecting, frame + 1, size);
        ASSERT_EQ(size, now.size());
        EXPECT_NE(now, next) << frame;
        for (const QImage& end : endPictures)
            EXPECT_NE(now, end) << frame;
    }
    // The loop closes: the frame after the last is the first.
    EXPECT_EQ(Lookglass::DrawAnimationFrame(AnimationScene::Inspecting, 0, size),
              Lookglass::DrawAnimationFrame(AnimationScene::Inspecting, Lookglass::kInspectingFrames, size));
    const QRgb tickGreen = QColor(0x2e, 0xaa, 0x5c).rgb();
    for (std::size_t i = 0; i < endPictures.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(size, endPictures[i].size());
        for (std::size_t j = i + 1; j < endPictures.size(); ++j)
            EXPECT_NE(endPictures[i], endPictures[j]) << j;
        int green = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                green += endPictures[i].pixel(x, y) == tickGreen;
        EXPECT_EQ(ends[i] == AnimationScene::Complete, green > 0) << green;
    }
}

// The run's animation moves from the start until the run ends (the end's
// picture then, halted) or the user stops it (halted where it was).
TEST_F(InspectionDialog, TheOwnAnimationRunsWithTheInspectionAndStopsAtItsEnd)
{
    for (const bool userStops : {false, true}) {
        SCOPED_TRACE(userStops ? "stopped by the user" : "ended by the engine");
        StartInspection({});
        auto* animation = dynamic_cast<Lookglass::CAnimationView*>(Child<QWidget>(m_dialog.get(), "animation"));
        ASSERT_NE(animation, nullptr);
        EXPECT_TRUE(animation->IsPlaying());
        EXPECT_TRUE(animation->FileName().isEmpty()) << "no movie in the engine folder";
        EXPECT_EQ(Lookglass::AnimationScene::Inspecting, animation->Scene());
        auto shot = [&] { return animation->grab().toImage().convertToFormat(QImage::Format_RGB32); };
        const QImage first = shot();
        EXPECT_TRUE(WaitFor([&] { return shot() != first; })) << "the frames do not change";

        if (userStops) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(m_dialog.get(), &escape);
            ASSERT_TRUE(WaitFor([&] { return m_dialog->IsFinished(); }));
            EXPECT_FALSE(animation->IsPlaying());
            EXPECT_EQ(Lookglass::AnimationScene::Inspecting, animation->Scene());
        } else {
            EndRun();
            auto* stop = Child<QPushButton>(m_dialog.get(), "stopInspection");
            ASSERT_TRUE(WaitFor([&] { return stop->text() == QLatin1String("Close"); }));
            EXPECT_FALSE(animation->IsPlaying());
            EXPECT_EQ(Lookglass::AnimationScene::Complete, animation->Scene());
            EXPECT_EQ(Lookglass::DrawAnimationFrame(Lookglass::AnimationScene::Complete, 0, animation->size()), shot());
        }
        m_dialog->SetSession(nullptr);
        m_session.reset();
        m_dialog.reset();
        m_engine.starts = 0;
        m_engine.stops = 0;
    }
}

// The icon is the program's own, drawn at every size a desktop asks for,
// and set on the dialog and its About box.
TEST_F(InspectionDialog, TheDialogCarriesTheProgramsIcon)
{
    CInspectionDialog dialog;
    const QIcon icon = dialog.windowIcon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (const int size : Lookglass::kIconSizes) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(sizes.contains(QSize(size, size)));
        const QImage picture = icon.pixmap(size, size).toImage();
        EXPECT_EQ(Lookglass::DrawLookglassIcon(size).convertToFormat(QImage::Format_ARGB32),
                  picture.convertToFormat(QImage::Format_ARGB32));
        // Opaque in the middle, clear in the corners (a rounded square).
        EXPECT_EQ(255, picture.pixelColor(size / 2, size / 2).alpha());
        EXPECT_EQ(0, picture.pixelColor(0, 0).alpha());
    }
    dialog.ShowLayout(false, false);
    dialog.show();
    dialog.ShowAbout();
    auto* about = Child<QMessageBox>(&dialog, "aboutBox");
    ASSERT_NE(about, nullptr);
    EXPECT_FALSE(about->iconPixmap().isNull());
    about->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(WaitFor([&] { return dialog.findChild<QMessageBox*>(QStringLiteral("aboutBox")) == nullptr; }));
    const std::string path = ShotsFolder() + "/lookglass-icon.png";
    EXPECT_TRUE(icon.pixmap(256, 256).save(QString::fromStdString(path), "PNG")) << path;
}

TEST_F(InspectionDialog, ScreenshotsOfBothLayoutsAndEachEnd)
{
    // No movie in the engine folder: the window as it comes, own frames.
    const std::string folder = ShotsFolder();
    for (const bool reportMode : {false, true}) {
        CInspectionDialog dialog;
        dialog.ShowLayout(reportMode, false);
        dialog.PlayAnimation(Lookglass::AnimationScene::Inspecting, Platform::Utf8ToWide(m_engineFolder + "Flash.gif"));
        dialog.AddStatusLine(L"Initializing inspection engine");
        dialog.AddStatusLine(L"Performing inspection");
        dialog.SetProgress(66);
        dialog.show();
        ASSERT_TRUE(WaitFor([&] { return dialog.isVisible(); }));
        const QImage shot = dialog.grab().toImage();
        const std::string path = folder + (reportMode ? "/lookglass-report-mode.png" : "/lookglass-normal-mode.png");
        ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG")) << path;
        const QImage back(QString::fromStdString(path));
        EXPECT_EQ(dialog.size(), back.size());
        RecordProperty(reportMode ? "report_screenshot" : "normal_screenshot", path);
    }
    // Each end of a run in the normal layout, with its last line.
    const std::wstring base = Platform::Utf8ToWide(m_baseFolder);
    const std::wstring engine = Platform::Utf8ToWide(m_engineFolder);
    const struct {
        const char* file;
        Lookglass::AnimationScene scene;
        int progress;
        std::wstring line;
        bool report;
    } ends[] = {
        {"lookglass-complete.png", Lookglass::AnimationScene::Complete, 100,
         L"Please save the inspection report to a local file and upload it to Veltrix.", true},
        {"lookglass-end-no-report.png", Lookglass::AnimationScene::NoReport, 40,
         L"No inspection report was written to " + base + L"Inspection_Report.xml: the inspection's log in " + base +
             L"Logs/ says why.",
         false},
        {"lookglass-end-not-inspected.png", Lookglass::AnimationScene::NotInspected, 0,
         L"Nothing to inspect: no action or script is named, " + engine + L"config.xml names none and " + engine +
             L" holds no *.act or *.lua file. Please close this window.",
         false},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.file);
        CInspectionDialog dialog;
        dialog.ShowLayout(false, false);
        dialog.AddStatusLine(L"Initializing inspection engine");
        dialog.PlayAnimation(end.scene, L"");
        dialog.StopAnimation();
        dialog.SetProgress(end.progress);
        dialog.AddStatusLine(end.line);
        if (end.report)
            dialog.ShowComplete(false);
        else
            dialog.ShowNoReport(false);
        dialog.show();
        ASSERT_TRUE(WaitFor([&] { return dialog.isVisible(); }));
        const std::string path = folder + "/" + end.file;
        ASSERT_TRUE(dialog.grab().toImage().save(QString::fromStdString(path), "PNG")) << path;
    }
}

TEST_F(InspectionDialog, StartupErrorIsABoxTitledLookglass)
{
    std::string title, text;
    int buttons = 0;
    CModalAnswers answers;
    answers.Add([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box || box->objectName() != "startupError")
            return false;
        title = box->windowTitle().toStdString();
        text = box->text().toStdString();
        buttons = static_cast<int>(box->buttons().size());
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    int argc = 1;
    char name[] = "Lookglass";
    char* argv[] = {name, nullptr};
    Lookglass::ShowStartupError(argc, argv, L"Another copy of Lookglass is already running");
    EXPECT_TRUE(answers.AllUsed());
    EXPECT_EQ("Lookglass", title);
    EXPECT_EQ("Another copy of Lookglass is already running", text);
    EXPECT_EQ(1, buttons);
}

// Run by the tests below as a child of their own (no display, no Qt yet).
constexpr const char* kWindowChild = "QV_LOOKGLASS_WINDOW_CHILD";

class InspectionWindowChild : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        if (!std::getenv(kWindowChild))
            GTEST_SKIP() << "runs as the child of InspectionWindowStart";
        CTempRootTest::SetUp();
        m_setUp = true;
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
        ::unsetenv("XDG_RUNTIME_DIR");
        // A hang (a box no one answers) ends the child, not the suite; the
        // bound is generous for a loaded machine under ThreadSanitizer.
        ::alarm(120);
    }
    // A session over the stand-in engine, with its folders below the root.
    Lookglass::SessionFactory Factory(std::vector<std::wstring> args, bool* shown = nullptr)
    {
        m_base = Root() + "/base/";
        // Something to run: without it no engine would start.
        QvTest::WriteFileBytes(Root() + "/probe.lua", "return 'done'\n");
        EXPECT_EQ(0, ::mkdir(m_base.c_str(), 0700));
        EXPECT_EQ(0, ::mkdir((m_base + "Policies").c_str(), 0700));
        auto& repository = CBedrockSingleton<CRepository2>::Instance();
        repository.SetPersistAll(false);
        const std::wstring repositoryFile = Platform::Utf8ToWide(m_base + "Policies/Repository.xml");
        repository.SetSerializePath(repositoryFile.c_str());
        return [this, args, shown](Lookglass::IInspectionView& view) {
            m_window = dynamic_cast<QWidget*>(&view);
            m_platform = QGuiApplication::platformName().toStdString();
            if (m_window && shown) {
                m_spy.shown = shown;
                m_window->installEventFilter(&m_spy);
            }
            Lookglass::SessionOptions options;
            options.args = args;
            options.folders.engine = Platform::Utf8ToWide(Root() + "/");
            options.folders.base = Platform::Utf8ToWide(m_base);
            options.zipFolder = options.folders.base;
            return std::make_unique<CInspectionSession>(view, m_engine, m_actions, std::move(options));
        };
    }
    // Records any Show of the window.
    struct CShowSpy : QObject {
        bool* shown = nullptr;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Show)
                *shown = true;
            return false;
        }
    };
    std::string m_base;
    std::string m_platform;
    QWidget* m_window = nullptr;
    CStandInEngine m_engine;
    CNoActions m_actions;
    CShowSpy m_spy;
    void TearDown() override
    {
        if (m_setUp)
            CTempRootTest::TearDown();
    }
    bool m_setUp = false;
};

// Without a display a window cannot open: a message, status 1, no session.
TEST_F(InspectionWindowChild, NoDisplay)
{
    int argc = 1;
    char name[] = "Lookglass";
    char* argv[] = {name, nullptr};
    bool made = false;
    const int status = Lookglass::RunInspectionWindow(
        argc, argv,
        [&made](Lookglass::IInspectionView&) {
            made = true;
            return std::unique_ptr<CInspectionSession>();
        },
        false);
    EXPECT_EQ(1, status);
    EXPECT_FALSE(made);
    // A start-up error goes to stderr (checked by the parent).
    Lookglass::ShowStartupError(argc, argv, L"Another copy of Lookglass is already running");
}

// A silent run needs no display: it runs to its end unseen on the
// offscreen platform, chosen without changing the environment, status 0.
TEST_F(InspectionWindowChild, SilentWithoutDisplay)
{
    m_engine.endAtOnce = true;
    bool shown = false;
    int argc = 1;
    char name[] = "Lookglass";
    char* argv[] = {name, nullptr};
    const int status = Lookglass::RunInspectionWindow(argc, argv, Factory({L"-silent"}, &shown), true);
    EXPECT_EQ(0, status);
    ASSERT_NE(m_window, nullptr);
    EXPECT_FALSE(shown);
    EXPECT_EQ(1, m_engine.starts);
    EXPECT_EQ(1, m_engine.stops);
    EXPECT_EQ("offscreen", m_platform);
    EXPECT_EQ(nullptr, std::getenv("QT_QPA_PLATFORM"));
    EXPECT_EQ(1, argc);
}

// The window's own path: Start, the dialog shown, the event loop until the
// user closes the finished run, status 0.
TEST_F(InspectionWindowChild, WindowRunsUntilClosed)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    m_engine.endAtOnce = true;
    bool shown = false;
    int argc = 1;
    char name[] = "Lookglass";
    char* argv[] = {name, nullptr};
    const Lookglass::SessionFactory make = Factory({}, &shown);
    bool closed = false;
    const int status = Lookglass::RunInspectionWindow(
        argc, argv,
        [&](Lookglass::IInspectionView& view) {
            auto session = make(view);
            // The user closes the window once the run is complete.
            auto* timer = new QTimer(m_window);
            QObject::connect(timer, &QTimer::timeout, m_window, [&, this] {
                auto* stop = m_window->findChild<QPushButton*>(QStringLiteral("stopInspection"));
                if (!closed && stop && stop->text() == QLatin1String("Close")) {
                    closed = true;
                    m_window->close();
                }
            });
            timer->start(20);
            return session;
        },
        false);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(closed);
    EXPECT_EQ(1, m_engine.starts);
    EXPECT_EQ(1, m_engine.stops);
}

// The stop event cannot be made (its name is another kind of object's):
// offscreen, where no one answers a box, the reason goes to stderr.
TEST_F(InspectionWindowChild, StopEventNotMade)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Platform::CNamedObject squatter;
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::CreateNamedSemaphore(Lookglass::kStopEventName, 0, 1, squatter));
    int argc = 1;
    char name[] = "Lookglass";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(0, Lookglass::RunInspectionWindow(argc, argv, Factory({}), false));
    EXPECT_EQ(0, m_engine.starts);
}

TEST(InspectionWindowStart, EachWindowPathEndsAsItShould)
{
    if (std::getenv(kWindowChild))
        GTEST_SKIP() << "the parent's test";
    // The children run side by side: each has a machine root of its own
    // (named objects and the instance lock included) and its own output.
    const char* const children[] = {"InspectionWindowChild.NoDisplay", "InspectionWindowChild.SilentWithoutDisplay",
                                    "InspectionWindowChild.WindowRunsUntilClosed",
                                    "InspectionWindowChild.StopEventNotMade"};
    QvTest::CTempDir outputs;
    int statuses[std::size(children)] = {};
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(children); ++i)
        runs.emplace_back([&, i] {
            statuses[i] = QvTest::RunSelf(children[i], std::string(kWindowChild) + "=1",
                                          outputs / ("child" + std::to_string(i) + ".txt"));
        });
    for (std::thread& run : runs)
        run.join();
    for (std::size_t i = 0; i < std::size(children); ++i) {
        const char* child = children[i];
        const int status = statuses[i];
        const std::string text = QvTest::ReadFileBytes(outputs / ("child" + std::to_string(i) + ".txt"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child << "\n" << text;
        EXPECT_EQ(std::string::npos, text.find("[  SKIPPED ]")) << child << "\n" << text;
        if (std::string(child).find("NoDisplay") != std::string::npos) {
            EXPECT_NE(std::string::npos, text.find("Lookglass cannot show its window: no graphical display is named"))
                << text;
            EXPECT_NE(std::string::npos, text.find("Lookglass: Another copy of Lookglass is already running")) << text;
        }
        if (std::string(child).find("StopEventNotMade") != std::string::npos) {
            EXPECT_NE(std::string::npos,
                      text.find("Lookglass: Cannot create the inspection's stop event (STOP_IA_SERVICE_EVENT)"))
                << text;
        }
    }
}

} // namespace

#include "InspectionDialogTest.moc"
