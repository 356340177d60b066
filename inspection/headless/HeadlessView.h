#pragma once
// `Lookglass --headless`: the session shown as lines on a stream (stdout),
// for admins who script the inspection. It ends the event loop with the
// session's end as the exit code once the run is complete.
#include "inspection/session/InspectionSession.h"

#include <cstdio>

namespace Lookglass {

class CHeadlessView : public IInspectionView {
public:
    explicit CHeadlessView(std::FILE* out) : m_out(out) {}
    // The session whose end becomes the exit code.
    void SetSession(const CInspectionSession* session) { m_session = session; }

    void ShowLayout(bool, bool silent) override { m_silent = silent; }
    void PlayAnimation(const std::wstring&) override {}
    void AddStatusLine(const std::wstring& text) override;
    void SetProgress(int) override {}
    void ShowWaiting() override {}
    void ShowComplete(bool reportMode) override;
    bool OpenUrl(const std::wstring&) override { return true; }
    std::wstring AskSaveReportPath(const std::wstring&) override { return std::wstring(); }
    bool AskReplaceFile(const std::wstring&) override { return false; }
    void ShowZipResult(const std::wstring& zipPath, bool ok) override;
    void Finish(InspectionEnd end) override;

private:
    void Line(const std::wstring& text);

    std::FILE* m_out;
    const CInspectionSession* m_session = nullptr;
    bool m_silent = false;
};

// Runs one headless inspection in a QCoreApplication already made: the
// session over the real engine, until it ends. Returns the exit code.
int RunHeadless(const SessionOptions& options, std::FILE* out);

} // namespace Lookglass
