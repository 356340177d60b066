#pragma once
// What an inspection session tells the one who shows it: the dialog, or the
// headless view that writes status lines to stdout. Every call comes on
// the session's (UI) thread.
#include <string>

namespace Lookglass {

// How the run ended: also the headless program's exit code.
enum class InspectionEnd : int {
    Done = 0,          // the engine ended the run (or the user stopped it)
    StartFailed = 1,   // the engine did not start, or a folder was not made
    TimedOut = 2,      // config.xml's TimeOut expired before the run ended
    ZipFailed = 3,     // "Inspect.zip" could not be made or missed a file
    Usage = 4,         // a wrong command line, or nothing to run
    ReportMissing = 5, // the run ended but its report was not written
};

// What the animation shows: the run under way, or how it ended. Only a run
// that wrote its report shows the finished picture.
enum class AnimationScene : int {
    Inspecting,   // the engine runs
    Complete,     // the run ended with its report: the ticked page, the bar full
    NoReport,     // the run ended without its report (its TimeOut included)
    NotInspected, // nothing ran: nothing to run, or the engine did not start; the bar empty
};

class IInspectionView {
public:
    virtual ~IInspectionView() = default;

    // The layout chosen by the command line, before the engine starts:
    // report mode (grey band, slogan, link, "Scanning ..." view button) or
    // the normal one (status list, save button). Silent: never shown.
    virtual void ShowLayout(bool reportMode, bool silent) = 0;
    // Plays the scene's animation in place of what was shown: the engine
    // folder's movie `moviePath` when that file reads as one, else the
    // program's own pictures of the scene.
    virtual void PlayAnimation(AnimationScene scene, const std::wstring& moviePath) = 0;
    // Halts the animation where it is; its last picture stays.
    virtual void StopAnimation() = 0;
    // One status line, already logged; never called in silent mode.
    virtual void AddStatusLine(const std::wstring& text) = 0;
    // The progress bar's new position (0 to 100): it never moves back while
    // the engine runs; an end where nothing was inspected empties it.
    virtual void SetProgress(int percent) = 0;
    // Close/stop was asked during the run: the window says it waits
    // ("Waiting for the inspection to end" also comes as a status line).
    virtual void ShowWaiting() = 0;
    // The end handling is done: the stop button reads "Close"; report
    // mode: the view button "View Report" is enabled and default;
    // otherwise the save button is enabled and default.
    virtual void ShowComplete(bool reportMode) = 0;
    // The end without a report to view or save (nothing to run, the report
    // not written, the time-out): the last status line says why; the stop
    // button reads "Close" and takes the place of the view or save button.
    virtual void ShowNoReport(bool reportMode) = 0;
    // Opens a file or address in the user's default program
    // (QDesktopServices::openUrl for a window). False when that failed.
    virtual bool OpenUrl(const std::wstring& target) = 0;
    // "Save Inspection Report": the path the user chose, empty when
    // cancelled. `suggested` may be empty.
    virtual std::wstring AskSaveReportPath(const std::wstring& suggested) = 0;
    // The chosen file exists: true to replace it.
    virtual bool AskReplaceFile(const std::wstring& path) = 0;
    // The copy to the chosen path failed; `why` is the status line that says
    // so. The session then asks for a path again.
    virtual void ShowSaveFailed(const std::wstring& why) = 0;
    // The copy is at `path`: the user is told where before the session finishes.
    virtual void ShowReportSaved(const std::wstring& path) = 0;
    // The zip's outcome: its path, and whether every file made it in.
    virtual void ShowZipResult(const std::wstring& zipPath, bool ok) = 0;
    // The session is over: close the window / leave the event loop with
    // this code (the window's program keeps 0).
    virtual void Finish(InspectionEnd end) = 0;
};

} // namespace Lookglass
