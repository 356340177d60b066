/*
 * Runs one inspection on two threads. A single-shot timer on the event loop's thread drives the
 * session: the first tick reads the options and launches the engine thread, later ticks update the
 * progress, and the tick that finds the named stop event set handles the end. The engine thread
 * starts the engine, waits for that event or the time-out, and stops the engine. Back to the
 * session it reports through two atomic flags and m_engineStopped, which m_lock guards. Start has
 * to come first, and waiting for the engine pumps events, so commands and ticks can arrive in the
 * middle of a method.
 */
#include "inspection/session/InspectionSession.h"

#include "engine/Repository2.h"
#include "inspection/cmdline/ConfigInit.h"
#include "inspection/session/InspectionZip.h"
#include "inspection/session/UserFolders.h"
#include "logging/Logger.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"
#include "platform/ipc/NamedObjects.h"
#include "platform/product/AgentFolders.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Lookglass {

namespace {

CLogger s_inspectionSessionLogger("CLookglassDlg");

// How long the UI thread blocks at a time while it waits for the engine:
// its events run between these slices.
constexpr int kPumpSliceMs = 20;

// stat follows links, so a link to nothing counts as absent; a folder at the path counts as
// existing.
bool FileExistsNarrow(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string ReadWholeFile(const std::string& path, bool& ok)
{
    // An empty file and a failed read both return an empty string; ok tells them apart.
    ok = false;
    // The report's path comes from the command line: a FIFO or device
    // named there is neither waited on nor opened.
    const int fd = Platform::OpenRegularFile(path, O_RDONLY).Release();
    if (fd < 0)
        return std::string();
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered anything: the same read is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            // close may change errno, and CopyReport builds its message from the error of the
            // read.
            errno = saved;
            return std::string();
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ok = true;
    return bytes;
}

// A regular file's identity and last change ("" when there is none); a
// link at the path is no report (the engine replaces it).
std::string FileStamp(const std::wstring& path)
{
    struct stat st {};
    if (::lstat(Platform::WideToUtf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    // Device, inode, modification time and size, for example "2049:131:1700000000.5:640". The
    // nanoseconds are not padded, which does no harm because stamps are only compared for
    // equality. A file renamed over the old one shows by its inode even when time and size agree.
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
}

CRepository2& Repository() { return CBedrockSingleton<CRepository2>::Instance(); }

int RepositoryInt(const wchar_t* name)
{
    // Starts at 0, so a switch that the call leaves untouched reads as off.
    int value = 0;
    Repository().GetCmdlineOption(name, 0, &value);
    return value;
}

std::wstring RepositoryText(const wchar_t* name)
{
    CRepository2::Text value;
    if (!Repository().GetCmdlineOption(name, value))
        return std::wstring();
    return std::wstring(value.c_str());
}

} // namespace

// Start creates the event into this handle. RunEngine, StopEventSignalled and SetStopEvent do not
// share it: each opens the event by its name for its own use.
struct CInspectionSession::Events {
    Platform::CNamedObject stop; // kept open for the session's life
};

// Rows with status 2 and last 4, and with status 1, next 3 and last 5, give total 9 and done 4 + 2
// = 6. A row with another status counts in neither sum.
void CountProgress(const std::vector<ActionProgress>& actions, int& total, int& done)
{
    total = 0;
    done = 0;
    for (const ActionProgress& a : actions) {
        if (a.status == 2) {
            total += a.lastSeq;
            done += a.lastSeq;
        } else if (a.status == 1) {
            total += a.lastSeq;
            // nextSeq is taken as the run still to come, so next 3 means 2 done. A value below 1
            // or beyond lastSeq adds nothing to done, while the row's runs stay in the total.
            if (a.nextSeq > 0 && a.nextSeq <= a.lastSeq)
                done += a.nextSeq - 1;
        }
    }
}

CInspectionSession::CInspectionSession(IInspectionView& view, IEngineHost& engine, IActionSource& actions,
                                       SessionOptions options)
    : m_view(view), m_engine(engine), m_actions(actions), m_options(std::move(options)),
      m_timer(new QTimer()), m_events(new Events())
{
    // Each tick has to arm the next one, so ticking ends simply by not calling ArmTimer, as
    // EndTick does.
    m_timer->setSingleShot(true);
    QObject::connect(m_timer.get(), &QTimer::timeout, [this] { OnTimer(); });
}

CInspectionSession::~CInspectionSession()
{
    m_timer->stop();
    // Unlike ShutdownRulewright this join has no time limit: the thread uses members of this
    // object, and destroying a joinable std::thread would terminate the program.
    if (m_engineThread.joinable()) {
        SetStopEvent();
        m_engineThread.join();
    }
    // Calls the engine thread posted and that never ran go with the timer.
    m_timer.reset();
}

bool CInspectionSession::Start()
{
    const uint32_t created = Platform::CreateNamedEvent(kStopEventName, true, false, m_events->stop);
    if (created == Platform::ERROR_ALREADY_EXISTS) {
        QVN_LOG(s_inspectionSessionLogger, ERROR, L"[CLookglassDlg::OnInitDialog] Event:" << kStopEventName << L" already exists");
        // The first tick does not look at the event, but the second does: one still set from
        // before would send it straight to the end handling.
        Platform::ResetNamedEvent(m_events->stop);
    } else if (created != Platform::ERROR_SUCCESS) {
        QVN_LOG(s_inspectionSessionLogger, ERROR, L"[CLookglassDlg::OnInitDialog] Cannot create " << kStopEventName << L": error "
                                                                                 << created);
        m_startFailed = true;
        FinishWith(InspectionEnd::StartFailed);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_engineStopped = true; // nothing to wait for until the engine thread runs
    }
    ArmTimer(m_options.firstTickMs);
    return true;
}

void CInspectionSession::ArmTimer(int ms)
{
    if (m_timer)
        m_timer->start(ms);
}

void CInspectionSession::OnTimer()
{
    // Both flags are needed: after an end shown in a window the session has ended but is not
    // finished until the window is closed, and a late tick must not handle the end again.
    if (m_finished || m_ended)
        return;
    if (!m_started)
        StartTick();
    else if (!StopEventSignalled())
        PollTick();
    else
        EndTick();
}

void CInspectionSession::StartTick()
{
    CInspectCommandLine commandLine;
    commandLine.Parse(m_options.args);
    // Silent is known before the first line, which it keeps off the view.
    m_silent = commandLine.HasOption(L"silent");
    ShowStatus(L"Initializing inspection engine");
    const InspectionConfig config =
        ReadInspectionConfig(commandLine, m_options.folders.engine, m_options.folders.base);
    m_reportMode = config.reportMode;
    m_timeoutSeconds = config.timeoutSeconds;
    m_reportPath = config.reportPath;
    if (config.actions.empty() && config.scripts.empty()) {
        QVN_LOG(s_inspectionSessionLogger, WARN,
                L"[CLookglassDlg::ConfigInit] Nothing to run: no action or script named, none in "
                    << config.configPath << L", no *.act or *.lua file in " << m_options.folders.engine);
        // The command line has been read, so the getters hold from here on. The timer is not armed
        // again, so no tick follows.
        m_started = true;
        // An engine without work would wait for ever: nobody sees a silent
        // window, and without one nobody could stop it.
        if (m_options.endWhenNothingToRun || m_silent)
            FinishWith(InspectionEnd::Usage);
        else
            ShowNothingToRun(config.configPath);
        return;
    }
    m_view.ShowLayout(m_reportMode, m_silent);
    for (const std::wstring& note : m_options.startNotes)
        ShowStatus(note);
    m_view.PlayAnimation(AnimationScene::Inspecting, m_options.folders.engine + L"Flash.gif");
    // Written before the engine thread exists, so the engine cannot start without its options or
    // while they are being written.
    WriteCmdlineOptions(Repository(), config);
    // Taken before the engine can write. A later stamp might already be that of the new report,
    // and ReportWritten would then find no change.
    m_reportBefore = FileStamp(m_reportPath);
    m_started = true;

    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Cleared before the thread starts. Cleared afterwards, it could overwrite the true set by
        // an engine that failed at once, and the shut-down would wait in vain.
        m_engineStopped = false;
    }
    m_engineThread = std::thread([this] { RunEngine(); });
    ShowStatus(L"Performing inspection");
    ArmTimer(m_options.pollMs);
    // The bar starts at 2, which is also the lowest value UpdateProgress shows.
    m_progress = 2;
    m_view.SetProgress(m_progress);
}

void CInspectionSession::PollTick()
{
    ArmTimer(m_options.pollMs);
    UpdateProgress();
}

void CInspectionSession::UpdateProgress()
{
    int total = 0;
    int done = 0;
    CountProgress(m_actions.GetActions(), total, done);
    if (total <= 0)
        return;
    // 6 of 9 runs give 66, the fraction being dropped. The product is formed in 64 bits because
    // done * 100 leaves the range of a 32-bit int from 21474837 runs on.
    int percent = static_cast<int>(static_cast<long long>(done) * 100 / total);
    if (percent < 2)
        percent = 2;
    // The bar only moves forward here. New rows can lower the share: at 6 of 9 it shows 66, and if
    // 11 more runs appear, 6 of 20 would be 30, so it stays at 66.
    if (m_progress < percent) {
        m_progress = percent;
        m_view.SetProgress(m_progress);
    }
}

// The causes set by the engine thread go before m_end, which holds Done until an end handling
// stores something else.
InspectionEnd CInspectionSession::RunEnd() const
{
    if (m_startFailed)
        return InspectionEnd::StartFailed;
    if (m_timedOut)
        return InspectionEnd::TimedOut;
    return m_end;
}

void CInspectionSession::EndTick()
{
    // Set before the shut-down pumps events: the call posted by a failed start then does not arm
    // the timer again, and OnTimer ignores a tick that still comes.
    m_ended = true;
    if (m_silent) {
        ShutdownRulewrightForEnd();
        const InspectionEnd end = RunEnd();
        // The report is checked after the shut-down, since the engine may write until then. Only
        // Done turns into ReportMissing; a time-out or failed start keeps its own end.
        FinishWith(end == InspectionEnd::Done && !ReportWritten() ? InspectionEnd::ReportMissing : end);
        return;
    }
    // This tick came in through the event pumping of a Stop that is still waiting for the engine.
    // Stop finishes the session itself once the wait is over.
    if (m_stopping)
        return;
    const bool showReport = RepositoryInt(L"CMDLINE_SHOW_REPORT") != 0;
    const bool createZip = RepositoryInt(L"CMDLINE_CREATE_ZIP") != 0;
    // The engine writes below the base folder until it has stopped: the
    // zip comes after the stop.
    ShutdownRulewrightForEnd();
    // Stop is refused during the end handling, but a report saved while the shut-down pumped
    // events has finished the session through FinishAfterSave.
    if (m_finished)
        return;
    // A run that never started has no report to zip, show or offer; the
    // window stays so that its user reads why.
    if (m_startFailed) {
        m_end = InspectionEnd::StartFailed;
        ShowEnd(AnimationScene::NotInspected);
        ShowStatus(L"Nothing was inspected: the inspection's log in " + m_options.folders.base +
                   Platform::WideFolderName(Platform::kAgentLogsFolderName) + L"/ says why.");
        m_view.ShowNoReport(m_reportMode);
        return;
    }
    m_end = RunEnd();
    const bool written = ReportWritten();
    // The first cause wins: TimedOut stays even without a report, and a failed zip below replaces
    // nothing but Done. The zip itself is attempted whatever m_end holds.
    if (!written && m_end == InspectionEnd::Done)
        m_end = InspectionEnd::ReportMissing;
    // The zip still carries the logs that tell why a report is missing.
    if (createZip && !ZipInspection() && m_end == InspectionEnd::Done)
        m_end = InspectionEnd::ZipFailed;
    if (!written) {
        ShowEnd(AnimationScene::NoReport);
        ShowReportMissing();
        return;
    }
    ShowStatus(L"Inspection complete.");
    ShowEnd(AnimationScene::Complete);
    m_view.ShowComplete(showReport);
    if (showReport)
        m_view.OpenUrl(RepositoryText(L"CMDLINE_OUTPUT_PATH"));
    else
        ShowStatus(L"Please save the inspection report to a local file and upload it to Veltrix.");
}

// The session ends here without being finished, so that the window stays readable. Closing it
// leads to Stop, which finds no engine thread to wait for and finishes with the Usage stored in
// m_end.
void CInspectionSession::ShowNothingToRun(const std::wstring& configPath)
{
    m_ended = true;
    m_end = InspectionEnd::Usage;
    m_view.ShowLayout(m_reportMode, m_silent);
    for (const std::wstring& note : m_options.startNotes)
        ShowStatus(note);
    ShowEnd(AnimationScene::NotInspected);
    ShowStatus(L"Nothing to inspect: no action or script is named, " + configPath + L" names none and " +
               m_options.folders.engine + L" holds no *.act or *.lua file. Please close this window.");
    m_view.ShowNoReport(m_reportMode);
}

void CInspectionSession::ShowEnd(AnimationScene scene)
{
    // The engine folder's end movie shows a finished run: the other ends get
    // the program's own pictures. The scene is a still.
    const bool finished = scene == AnimationScene::Complete;
    m_view.PlayAnimation(scene, finished ? m_options.folders.engine + L"Flash2.gif" : std::wstring());
    // Called right after PlayAnimation, so the picture just set is left standing.
    m_view.StopAnimation();
    // A run without its report leaves the bar where the run left it.
    if (scene == AnimationScene::NoReport)
        return;
    m_progress = finished ? 100 : 0;
    m_view.SetProgress(m_progress);
}

bool CInspectionSession::ReportWritten() const
{
    // No file now means no report, even if there was one before. When there was none before,
    // m_reportBefore is empty and whatever regular file is found counts as written.
    const std::string now = FileStamp(m_reportPath);
    return !now.empty() && now != m_reportBefore;
}

void CInspectionSession::ShowReportMissing()
{
    const std::wstring why =
        RunEnd() == InspectionEnd::TimedOut
            ? L"the inspection's TimeOut of " + std::to_wstring(m_timeoutSeconds) + L" s ended it first"
            : L"the inspection's log in " + m_options.folders.base +
                  Platform::WideFolderName(Platform::kAgentLogsFolderName) + L"/ says why";
    ShowStatus(L"No inspection report was written to " + m_reportPath + L": " + why + L".");
    m_view.ShowNoReport(m_reportMode);
}

// The body of the engine thread. It shares state with the event loop's thread through the atomics,
// m_lock and the stop event; m_timeoutSeconds is set before the thread starts and not changed
// afterwards. Both branches lead to the last lines, which release a waiting ShutdownRulewright.
void CInspectionSession::RunEngine()
{
    Platform::CNamedObject stop;
    const uint32_t opened = Platform::OpenNamedEvent(kStopEventName, stop);
    if (opened != Platform::ERROR_SUCCESS)
        QVN_LOG(s_inspectionSessionLogger, ERROR, L"[CLookglassDlg::RunEngine] Cannot open " << kStopEventName << L": error "
                                                                            << opened);
    bool running = false;
    try {
        // An exception leaving a thread's function would terminate the program, so a throw counts
        // as a failed start.
        running = m_engine.Start();
    } catch (...) {
        running = false;
    }
    if (!running) {
        QVN_LOG(s_inspectionSessionLogger, ERROR, L"[CLookglassDlg::RunEngine] Failed initializing the policy engine, shutting down");
        // Set before the event is signalled, so that the tick which sees the event already gets
        // StartFailed from RunEnd. The time-out below keeps the same order.
        m_startFailed = true;
        if (stop.Valid())
            Platform::SetNamedEvent(stop);
        // The end comes at once, not at the next poll.
        QMetaObject::invokeMethod(
            m_timer.get(),
            [this] {
                // Runs on the timer's thread, the one with the event loop: the view and the timer
                // must not be touched from the engine thread.
                ShowStatus(L"Failed initializing inspection engine");
                // After an end, or while Stop is waiting, no further tick is needed. Otherwise the
                // timer, armed for up to pollMs, is restarted to fire at once.
                if (!m_ended && !m_stopping)
                    ArmTimer(0);
            },
            Qt::QueuedConnection);
    } else {
        // A TimeOut of 90 waits 90000 ms; zero or a negative value waits without limit.
        const uint32_t timeoutMs =
            m_timeoutSeconds > 0 ? static_cast<uint32_t>(m_timeoutSeconds) * 1000u : Platform::INFINITE;
        // The wait ends when the engine's own end, a stop command or the destructor sets the
        // event. Without a valid handle there is nothing to wait on, and the engine is stopped
        // right away.
        const uint32_t waited = stop.Valid() ? Platform::WaitForOne(stop, timeoutMs) : Platform::WAIT_FAILED;
        if (waited == Platform::WAIT_TIMEOUT) {
            // The time-out ends the run like the engine's own end: the stop
            // event tells the UI thread so.
            QVN_LOG(s_inspectionSessionLogger, WARN, L"[CLookglassDlg::RunEngine] TimeOut of " << m_timeoutSeconds
                                                                               << L" s expired, stopping the inspection");
            m_timedOut = true;
            Platform::SetNamedEvent(stop);
        }
        QVN_LOG(s_inspectionSessionLogger, INFO, L"[CLookglassDlg::RunEngine] Starting policy engine shutdown process");
        try {
            // Called after the wait however it ended, also when the engine itself announced the
            // end of its run. A throw is caught so that m_engineStopped still gets set below.
            m_engine.Stop();
        } catch (...) {
            QVN_LOG(s_inspectionSessionLogger, ERROR, L"[CLookglassDlg::RunEngine] The engine's stop failed");
        }
        QVN_LOG(s_inspectionSessionLogger, INFO, L"[CLookglassDlg::RunEngine] Finishing policy engine shutdown process");
    }
    std::lock_guard<std::mutex> hold(m_lock);
    // Changed under the lock, so that a waiter cannot check the flag, miss this change and then
    // sleep through the notification.
    m_engineStopped = true;
    m_stoppedCv.notify_all();
}

bool CInspectionSession::StopEventSignalled() const
{
    Platform::CNamedObject stop;
    // An event that cannot be opened counts as not set, so the session goes on polling.
    if (Platform::OpenNamedEvent(kStopEventName, stop) != Platform::ERROR_SUCCESS)
        return false;
    // Manual reset: a wait that succeeds leaves it set.
    return Platform::WaitForOne(stop, 0) == Platform::WAIT_OBJECT_0;
}

void CInspectionSession::SetStopEvent()
{
    Platform::CNamedObject stop;
    if (Platform::OpenNamedEvent(kStopEventName, stop) != Platform::ERROR_SUCCESS)
        return;
    Platform::SetNamedEvent(stop);
    QVN_LOG(s_inspectionSessionLogger, INFO, L"[CLookglassDlg::ShutdownRulewright] Set STOP_IA_SERVICE_EVENT");
}

// Asks the engine to stop and waits for its thread while the event loop keeps running. It may be
// called again, as ViewReport does after the end: m_engineStopped is still true then and the call
// returns at the first check.
void CInspectionSession::ShutdownRulewright(bool showWaiting)
{
    if (showWaiting) {
        ShowStatus(L"Waiting for the inspection to end");
        m_view.ShowWaiting();
    }
    m_view.StopAnimation();
    SetStopEvent();
    // With the defaults, 121 steps of 1000 ms allow the engine about 121 s. Within a step the
    // thread sleeps at most 20 ms at a time, so the window reacts between the slices and the
    // engine's stop is noticed at once.
    for (int step = 1; step <= m_options.shutdownSteps; ++step) {
        const auto stepEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.shutdownStepMs);
        for (;;) {
            {
                // Held for the wait only and released before events are processed: one of them may
                // start a nested shut-down, which locks the same mutex on this thread.
                std::unique_lock<std::mutex> hold(m_lock);
                const auto slice = std::min(stepEnd, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(kPumpSliceMs));
                if (m_stoppedCv.wait_until(hold, slice, [this] { return m_engineStopped; })) {
                    hold.unlock();
                    // A nested shut-down may have joined the thread already, and a second join
                    // would throw.
                    if (m_engineThread.joinable())
                        m_engineThread.join();
                    QVN_LOG(s_inspectionSessionLogger, INFO, L"[CLookglassDlg::ShutdownRulewright] Shutdown complete");
                    return;
                }
            }
            if (std::chrono::steady_clock::now() >= stepEnd)
                break;
            // The window keeps painting and reacting meanwhile.
            QCoreApplication::processEvents();
        }
    }
    // The thread is still joinable after this, so the destructor goes on waiting for it.
    QVN_LOG(s_inspectionSessionLogger, ERROR, L"[CLookglassDlg::ShutdownRulewright] Timedout waiting for shutdown");
}

void CInspectionSession::ShutdownRulewrightForEnd()
{
    // The shut-down pumps events: a stop or close arriving meanwhile must
    // not run a second shut-down and finish the session under the end.
    m_inEndHandling = true;
    ShutdownRulewright(false);
    m_inEndHandling = false;
}

bool CInspectionSession::ZipInspection()
{
    const std::wstring folder = !m_options.zipFolder.empty() ? m_options.zipFolder : DesktopFolder();
    // The file name is appended as it stands, so a zipFolder given in the options has to end with
    // "/".
    m_zipPath = (folder.empty() ? m_options.folders.base : folder) + L"Inspect.zip";
    const bool ok = ZipInspectionFolder(m_options.folders.base, m_zipPath,
                                        [this](const std::wstring& line) { ShowStatus(line); });
    m_view.ShowZipResult(m_zipPath, ok);
    return ok;
}

void CInspectionSession::ShowStatus(const std::wstring& text)
{
    // Status lines are cut where the window's list cut them.
    const std::wstring line = text.size() > 15022 ? text.substr(0, 15022) : text;
    // The log gets the line in a silent run too; only the view is spared it.
    QVN_LOG(s_inspectionSessionLogger, INFO, line);
    if (!m_silent)
        m_view.AddStatusLine(line);
}

void CInspectionSession::FinishWith(InspectionEnd end)
{
    if (m_finished)
        return;
    // Set before the view is told, so that a command arriving from within Finish, or an outer
    // caller returning from its wait, cannot finish a second time. The first end given is the one
    // that counts.
    m_finished = true;
    m_end = end;
    if (m_timer)
        m_timer->stop();
    m_view.Finish(end);
}

void CInspectionSession::Stop()
{
    // A command given during the end handling is dropped, not kept for later: the window stays
    // after that end, and a new Stop then finishes the session.
    if (m_finished || m_stopping || m_inEndHandling)
        return;
    m_stopping = true;
    // No engine runs (never started, or stopped and joined): nothing to wait for.
    if (m_engineThread.joinable())
        ShutdownRulewright(true);
    // After an end handling m_end holds its result, ReportMissing for example, and that becomes
    // the final end.
    FinishWith(RunEnd());
}

void CInspectionSession::Close() { Stop(); }

void CInspectionSession::ViewReport()
{
    m_view.OpenUrl(RepositoryText(L"CMDLINE_OUTPUT_PATH"));
    ShutdownRulewright(false);
}

bool CInspectionSession::SaveReport()
{
    // Never the program's folder, which its user cannot write.
    std::wstring suggested = ReportCopyFolder() + L"Inspection_Report.xml";
    // Left on an empty path (the question was cancelled), a refused replacement or a saved copy; a
    // failed copy alone leads to another question.
    for (;;) {
        const std::wstring path = m_view.AskSaveReportPath(suggested);
        if (path.empty())
            return false;
        switch (CopyReport(path)) {
        case CopyOutcome::Saved: FinishAfterSave(path); return true;
        case CopyOutcome::Declined: return false;
        case CopyOutcome::Failed: break;
        }
        // Asked again where the failed copy was aimed, to choose elsewhere.
        suggested = path;
    }
}

bool CInspectionSession::SaveReportTo(const std::wstring& path)
{
    // The view is still asked before an existing file is replaced, and a refusal returns false
    // just like a failed copy.
    if (CopyReport(path) != CopyOutcome::Saved)
        return false;
    FinishAfterSave(path);
    return true;
}

CInspectionSession::CopyOutcome CInspectionSession::CopyReport(const std::wstring& path)
{
    const std::string target = Platform::WideToUtf8(path);
    if (FileExistsNarrow(target) && !m_view.AskReplaceFile(path))
        return CopyOutcome::Declined;
    const std::wstring report = RepositoryText(L"CMDLINE_OUTPUT_PATH");
    bool read = false;
    const std::string bytes = ReadWholeFile(Platform::WideToUtf8(report), read);
    // The report is read completely before the target is written, so an unreadable report leaves
    // an existing target as it was.
    if (!read || !Platform::WriteFileAtomically(target, bytes)) {
        // Taken first, because the text conversions and the logging that follow may change errno.
        const int error = errno;
        const std::wstring why =
            L"Cannot save the inspection report to " + path + L": " + Platform::Utf8ToWide(std::strerror(error));
        ShowStatus(why);
        m_view.ShowSaveFailed(why);
        return CopyOutcome::Failed;
    }
    return CopyOutcome::Saved;
}

void CInspectionSession::FinishAfterSave(const std::wstring& path)
{
    ShowStatus(L"The inspection report was saved to " + path + L".");
    // The engine may still be running when the report is saved, so its stop is awaited before the
    // session finishes. If the thread was joined earlier, this returns at once.
    ShutdownRulewright(false);
    m_view.ShowReportSaved(path);
    FinishWith(RunEnd());
}

void CInspectionSession::OpenProductLink() { m_view.OpenUrl(kProductLink); }

} // namespace Lookglass
