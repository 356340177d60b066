#pragma once
// One inspection of this computer by the policy engine, free of any
// display: the command line and config.xml turned into the engine's
// options, the engine run on a thread of its own, the progress, the end
// handling (zip, report) and the stop commands of the window. It runs on
// the thread of a Qt event loop (QCoreApplication or QApplication): its
// timer ticks 30 ms after Start, then every 2 s.
#include "inspection/session/EngineHost.h"
#include "inspection/session/InspectionView.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QTimer;

namespace Lookglass {

// The run's folders, each ending with "/".
struct InspectionFolders {
    std::wstring engine; // where the engine, config.xml, *.act, *.lua and the movies lie (read only)
    std::wstring base;   // everything the inspection writes: Logs/, Policies/, Data/, the report
};

struct SessionOptions {
    std::vector<std::wstring> args; // the words after the program's name
    InspectionFolders folders;
    // Where the zip goes; empty: the user's desktop when it may be written,
    // else the base folder. (The report's copy is suggested in ReportCopyFolder.)
    std::wstring zipFolder;
    int firstTickMs = 30;
    int pollMs = 2000;
    int shutdownStepMs = 1000; // the wait for the engine's stop: steps of this length,
    int shutdownSteps = 121;   // at most this many, the event loop running between them
    // No action or script to run ends the session with Usage before the
    // engine starts: without a window nobody could stop an engine that
    // waits for work that never comes.
    bool endWhenNothingToRun = false;
    // Status lines shown (and logged) right after the first one: what the
    // start-up found this run cannot do, and why.
    std::vector<std::wstring> startNotes;
};

// The named event the engine's ShutDown sets at the end of the run.
inline constexpr wchar_t kStopEventName[] = L"STOP_IA_SERVICE_EVENT";
// The address the link "Get Veltrix" opens.
inline constexpr wchar_t kProductLink[] = L"https://www.veltrix.com/";

class CInspectionSession {
public:
    CInspectionSession(IInspectionView& view, IEngineHost& engine, IActionSource& actions, SessionOptions options);
    // Waits for the engine thread (stopping the engine first when it runs).
    ~CInspectionSession();
    CInspectionSession(const CInspectionSession&) = delete;
    CInspectionSession& operator=(const CInspectionSession&) = delete;

    // Creates the stop event (an existing one is logged and reset) and arms
    // the first tick. False when the events cannot be made (then Finish(StartFailed)).
    bool Start();

    // The window's commands.
    void Stop();            // stop button / Escape: wait for the engine, then Finish
    void Close();           // window close during or after the run: the same
    void ViewReport();      // opens the report, stops the engine; the window stays
    // Asks for a path (again after a failed copy), copies the report, says
    // where it went, stops, then finishes with the run's end.
    bool SaveReport();
    bool SaveReportTo(const std::wstring& path); // one copy without asking for the path
    void OpenProductLink(); // "Get Veltrix"

    // What the command line chose (valid once the first tick has run).
    bool IsStarted() const { return m_started; }
    bool IsSilent() const { return m_silent; }
    bool IsReportMode() const { return m_reportMode; }
    bool IsStopping() const { return m_stopping; }
    bool IsFinished() const { return m_finished; }
    InspectionEnd End() const { return m_finished || m_ended ? m_end : RunEnd(); }
    int Progress() const { return m_progress; }
    std::wstring ReportPath() const { return m_reportPath; }
    std::wstring ZipPath() const { return m_zipPath; }
    const SessionOptions& Options() const { return m_options; }

private:
    void OnTimer();
    void StartTick();
    void PollTick();
    void EndTick();
    void RunEngine();
    void ShutdownRulewright(bool showWaiting);
    void ShutdownRulewrightForEnd();
    bool StopEventSignalled() const;
    void SetStopEvent();
    void UpdateProgress();
    bool ZipInspection();
    void ShowStatus(const std::wstring& text);
    void FinishWith(InspectionEnd end);
    InspectionEnd RunEnd() const;
    void ShowNothingToRun(const std::wstring& configPath);
    // The end's picture and bar: only a run that wrote its report shows the
    // finished ones.
    void ShowEnd(AnimationScene scene);
    enum class CopyOutcome { Saved, Declined, Failed };
    CopyOutcome CopyReport(const std::wstring& path);
    void FinishAfterSave(const std::wstring& path);
    // The engine replaced the report since the run began (it writes a new
    // file and renames it over the old one): no stale file counts.
    bool ReportWritten() const;
    void ShowReportMissing();
    void ArmTimer(int ms);

    IInspectionView& m_view;
    IEngineHost& m_engine;
    IActionSource& m_actions;
    SessionOptions m_options;
    std::unique_ptr<QTimer> m_timer;

    bool m_started = false;
    bool m_silent = false;
    bool m_reportMode = false;
    bool m_stopping = false;
    bool m_ended = false;    // the end handling ran
    bool m_finished = false; // Finish was called
    bool m_inEndHandling = false; // the end handling waits for the engine
    InspectionEnd m_end = InspectionEnd::Done;
    int m_progress = 0;
    int m_timeoutSeconds = 0;
    std::wstring m_reportPath;
    std::string m_reportBefore; // the report file's identity before the run ("" none)
    std::wstring m_zipPath;

    struct Events;
    std::unique_ptr<Events> m_events;
    std::thread m_engineThread;
    std::mutex m_lock;
    std::condition_variable m_stoppedCv;
    bool m_engineStopped = true;        // the shutdown-complete event (no engine thread yet)
    std::atomic<bool> m_timedOut{false}; // set by the engine thread
    std::atomic<bool> m_startFailed{false};
};

} // namespace Lookglass
