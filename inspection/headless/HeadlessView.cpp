/*
 * Shows an inspection as plain lines on a stream and ends the Qt event loop when the session is
 * over. RunHeadless builds the view, the engine parts and the session, then waits in exec(); the
 * view's closing methods post the exit code that exec() returns. On a terminal a timer redraws one
 * spinner line below the text. Whatever prints must clear that line first, and m_spinnerShown
 * records whether it is there.
 */
#include "inspection/headless/HeadlessView.h"

#include "inspection/cmdline/InspectCommandLine.h"
#include "platform/text/Utf.h"

#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

namespace Lookglass {

namespace {

// Back to the line's start and erase it: the spinner line is rewritten in
// place and leaves nothing behind.
const char* const kEraseLine = "\r\x1b[K";
// An array of single characters, not a string, so that sizeof gives 4 turns without a closing
// zero.
const char kSpinnerTurns[] = {'|', '/', '-', '\\'};

} // namespace

// Whether the stream is a terminal is settled once, here. The timer's callback uses this, which
// holds because the view owns the timer.
CHeadlessView::CHeadlessView(std::FILE* out)
    : m_out(out), m_terminal(out && ::isatty(::fileno(out)) == 1), m_spinner(std::make_unique<QTimer>())
{
    m_spinner->setInterval(kSpinnerMs);
    QObject::connect(m_spinner.get(), &QTimer::timeout, [this] {
        m_turn = (m_turn + 1) % static_cast<int>(sizeof kSpinnerTurns);
        DrawSpinner();
    });
}

CHeadlessView::~CHeadlessView()
{
    m_spinner->stop();
    ClearSpinner();
}

void CHeadlessView::Line(const std::wstring& text)
{
    // The spinner line has no line end, so text written without erasing it would be appended to
    // it.
    ClearSpinner();
    const std::string line = Platform::WideToUtf8(text) + "\n";
    std::fputs(line.c_str(), m_out);
    std::fflush(m_out);
    // The spinner stays below the last line.
    if (IsSpinning())
        DrawSpinner();
}

void CHeadlessView::DrawSpinner()
{
    std::fprintf(m_out, "%s%c Inspecting %d%%", kEraseLine, kSpinnerTurns[m_turn], m_percent);
    std::fflush(m_out);
    m_spinnerShown = true;
}

void CHeadlessView::ClearSpinner()
{
    // Without this test the erase codes would also reach a file or pipe, where no spinner is ever
    // drawn.
    if (!m_spinnerShown)
        return;
    std::fputs(kEraseLine, m_out);
    std::fflush(m_out);
    m_spinnerShown = false;
}

bool CHeadlessView::IsSpinning() const { return m_spinner->isActive(); }

void CHeadlessView::PlayAnimation(AnimationScene scene, const std::wstring&)
{
    // A file or pipe stays machine-readable: status lines only. The end
    // has no spinner; its lines say what happened.
    if (!m_terminal || m_silent || scene != AnimationScene::Inspecting) {
        // Stopping matters as well as not starting: a change to another scene has to end a spinner
        // that is still turning.
        StopAnimation();
        return;
    }
    m_turn = 0;
    DrawSpinner();
    m_spinner->start();
}

void CHeadlessView::StopAnimation()
{
    m_spinner->stop();
    ClearSpinner();
}

void CHeadlessView::SetProgress(int percent)
{
    // Kept even while nothing spins, so the next spinner starts with the latest percentage.
    m_percent = percent;
    if (IsSpinning())
        DrawSpinner();
}

void CHeadlessView::AddStatusLine(const std::wstring& text) { Line(text); }

void CHeadlessView::ShowZipResult(const std::wstring& zipPath, bool ok)
{
    if (!m_silent)
        Line((ok ? L"zip: " : L"zip failed: ") + zipPath);
}

void CHeadlessView::ShowComplete(bool)
{
    // Only a report the engine wrote in this run is named.
    if (m_session)
        Line(L"report: " + m_session->ReportPath());
    ExitWithSessionEnd();
}

void CHeadlessView::ShowNoReport(bool) { ExitWithSessionEnd(); }

void CHeadlessView::ExitWithSessionEnd()
{
    // Nobody is there to press a button: the run ends here.
    const int code = m_session ? static_cast<int>(m_session->End()) : 0;
    QTimer::singleShot(0, [code] { QCoreApplication::exit(code); });
}

// Unlike ExitWithSessionEnd, this takes the end from its caller and works without a session. The
// exit is posted because QCoreApplication::exit has no effect before exec() is running.
void CHeadlessView::Finish(InspectionEnd end)
{
    StopAnimation();
    const int code = static_cast<int>(end);
    QTimer::singleShot(0, [code] { QCoreApplication::exit(code); });
}

int RunHeadless(const SessionOptions& options, std::FILE* out)
{
    // Order of declaration matters: the session holds on to the view, the engine and the actions,
    // and as the last one declared it is destroyed first.
    CHeadlessView view(out);
    const std::unique_ptr<IEngineHost> engine = IEngineHost::Create();
    const std::unique_ptr<IActionSource> actions = IActionSource::Create();
    SessionOptions headless = options;
    headless.endWhenNothingToRun = true;
    CInspectionSession session(view, *engine, *actions, headless);
    view.SetSession(&session);
    // A failed start returns without entering the event loop.
    if (!session.Start())
        return static_cast<int>(InspectionEnd::StartFailed);
    const int code = QCoreApplication::exec();
    // The Usage code from the loop means the session found nothing to run. The hint goes to
    // stderr, so the output stream keeps only the view's own lines.
    if (code == static_cast<int>(InspectionEnd::Usage))
        std::fprintf(stderr,
                     "Lookglass: nothing to run: no -a or -s option, no action in the configuration file and no *.act or "
                     "*.lua file in %s\n%s",
                     Platform::WideToUtf8(options.folders.engine).c_str(), InspectUsage().c_str());
    return code;
}

} // namespace Lookglass
