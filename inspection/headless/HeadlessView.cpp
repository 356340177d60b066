#include "inspection/headless/HeadlessView.h"

#include "platform/text/Utf.h"

#include <QCoreApplication>
#include <QTimer>

namespace Lookglass {

void CHeadlessView::Line(const std::wstring& text)
{
    const std::string line = Platform::WideToUtf8(text) + "\n";
    std::fputs(line.c_str(), m_out);
    std::fflush(m_out);
}

void CHeadlessView::AddStatusLine(const std::wstring& text) { Line(text); }

void CHeadlessView::ShowZipResult(const std::wstring& zipPath, bool ok)
{
    if (!m_silent)
        Line((ok ? L"zip: " : L"zip failed: ") + zipPath);
}

void CHeadlessView::ShowComplete(bool)
{
    if (m_session)
        Line(L"report: " + m_session->ReportPath());
    // Nobody is there to press a button: the run ends here.
    const int code = m_session ? static_cast<int>(m_session->End()) : 0;
    QTimer::singleShot(0, [code] { QCoreApplication::exit(code); });
}

void CHeadlessView::Finish(InspectionEnd end)
{
    const int code = static_cast<int>(end);
    QTimer::singleShot(0, [code] { QCoreApplication::exit(code); });
}

int RunHeadless(const SessionOptions& options, std::FILE* out)
{
    CHeadlessView view(out);
    const std::unique_ptr<IEngineHost> engine = IEngineHost::Create();
    const std::unique_ptr<IActionSource> actions = IActionSource::Create();
    CInspectionSession session(view, *engine, *actions, options);
    view.SetSession(&session);
    if (!session.Start())
        return static_cast<int>(InspectionEnd::StartFailed);
    return QCoreApplication::exec();
}

} // namespace Lookglass
