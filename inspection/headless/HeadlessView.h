#pragma once
// `Lookglass --headless`: the session shown as lines on a stream (stdout),
// for admins who script the inspection. It ends the event loop with the
// session's end as the exit code once the run is complete. On a terminal
// the animation's place is taken by a spinner line with the progress,
// rewritten in place; a file or pipe gets the status lines only.
#include "inspection/session/InspectionSession.h"

#include <cstdio>
#include <memory>

class QTimer;

namespace Lookglass {

// How often the spinner turns.
inline constexpr int kSpinnerMs = 125;

class CHeadlessView : public IInspectionView {
public:
    explicit CHeadlessView(std::FILE* out);
    ~CHeadlessView() override;
    // The session whose end becomes the exit code.
    void SetSession(const CInspectionSession* session) { m_session = session; }

    void ShowLayout(bool, bool silent) override { m_silent = silent; }
    void PlayAnimation(AnimationScene scene, const std::wstring&) override;
    void StopAnimation() override;
    void AddStatusLine(const std::wstring& text) override;
    void SetProgress(int percent) override;
    void ShowWaiting() override {}
    void ShowComplete(bool reportMode) override;
    void ShowNoReport(bool reportMode) override;
    bool OpenUrl(const std::wstring&) override { return true; }
    std::wstring AskSaveReportPath(const std::wstring&) override { return std::wstring(); }
    bool AskReplaceFile(const std::wstring&) override { return false; }
    // Never asked: without a window nothing is saved (AskSaveReportPath).
    void ShowSaveFailed(const std::wstring&) override {}
    void ShowReportSaved(const std::wstring&) override {}
    void ShowZipResult(const std::wstring& zipPath, bool ok) override;
    void Finish(InspectionEnd end) override;

    // The spinner line is kept turning (a terminal only).
    bool IsSpinning() const;

private:
    void Line(const std::wstring& text);
    void ExitWithSessionEnd();
    void DrawSpinner();
    void ClearSpinner();

    std::FILE* m_out;
    const bool m_terminal;
    const CInspectionSession* m_session = nullptr;
    bool m_silent = false;
    std::unique_ptr<QTimer> m_spinner;
    bool m_spinnerShown = false; // the spinner line is on the screen
    int m_turn = 0;
    int m_percent = 0;
};

// Runs one headless inspection in a QCoreApplication already made: the
// session over the real engine, until it ends. Returns the exit code;
// with nothing to run, Usage at once, said on stderr with the usage.
int RunHeadless(const SessionOptions& options, std::FILE* out);

} // namespace Lookglass
