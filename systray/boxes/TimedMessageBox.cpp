/*
 * Turns a request into a layout free of any display, hands it to a view inside a shared box
 * object, and passes one result back to the caller. TimedMessageBox drives this: MakeLayout
 * chooses between message box and dialog, the constructor fixes the deadline, and the view reports
 * the end through Finish. Failures also go through Finish, so the caller's callback hears of a box
 * that was not shown. The box's state has no lock, so calls that change it must not overlap on
 * different threads.
 */
#include "systray/boxes/TimedMessageBox.h"

#include "platform/text/TextUtil.h"
#include "systray/folders/AgentFolders.h"
#include "systray/skins/SkinPaths.h"

#include <chrono>

CLogger CTimedMessageBox::logger("CTimedMessageBox");

namespace {

using Box = CTimedMessageBox;

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each result that MessageBoxButtons can list has a case here; a new button needs one too, or it
// shows an empty label.
const wchar_t* Label(int result)
{
    switch (result) {
    case Box::kOk: return L"OK";
    case Box::kCancel: return L"Cancel";
    case Box::kAbort: return L"&Abort";
    case Box::kRetry: return L"&Retry";
    case Box::kIgnore: return L"&Ignore";
    case Box::kYes: return L"&Yes";
    case Box::kNo: return L"&No";
    case Box::kTryAgain: return L"&Try Again";
    case Box::kContinue: return L"&Continue";
    }
    return L"";
}

// The buttons of a message-box type and the result of its close button
// (Cancel where there is one, OK when it is alone, else none); false for a
// type the system does not know.
bool MessageBoxButtons(uint32_t type, std::vector<int>& results, int& closeResult)
{
    switch (type) {
    case Box::MB_OK: results = {Box::kOk}; closeResult = Box::kOk; return true;
    case Box::MB_OKCANCEL: results = {Box::kOk, Box::kCancel}; break;
    case Box::MB_ABORTRETRYIGNORE: results = {Box::kAbort, Box::kRetry, Box::kIgnore}; break;
    case Box::MB_YESNOCANCEL: results = {Box::kYes, Box::kNo, Box::kCancel}; break;
    case Box::MB_YESNO: results = {Box::kYes, Box::kNo}; break;
    case Box::MB_RETRYCANCEL: results = {Box::kRetry, Box::kCancel}; break;
    case Box::MB_CANCELTRYCONTINUE: results = {Box::kCancel, Box::kTryAgain, Box::kContinue}; break;
    default: return false;
    }
    // MB_OK has already returned, so this search serves the other types: MB_RETRYCANCEL gives 2,
    // while MB_YESNO keeps 0, which also turns Esc off in MessageBoxLayout.
    closeResult = 0;
    for (int result : results)
        if (result == Box::kCancel)
            closeResult = Box::kCancel;
    return true;
}

CBoxLayout::Icon MessageBoxIcon(uint32_t flags)
{
    // An icon value without a case, such as 0x50, just shows no icon, whereas an unknown button
    // type refuses the whole box.
    switch (flags & Box::MB_ICONMASK) {
    case Box::MB_ICONHAND: return CBoxLayout::kErrorIcon;
    case Box::MB_ICONQUESTION: return CBoxLayout::kQuestionIcon;
    case Box::MB_ICONEXCLAMATION: return CBoxLayout::kWarningIcon;
    case Box::MB_ICONASTERISK: return CBoxLayout::kInformationIcon;
    }
    return CBoxLayout::kNoIcon;
}

bool MessageBoxLayout(uint32_t flags, CBoxLayout& layout)
{
    std::vector<int> results;
    if (!MessageBoxButtons(flags & Box::MB_TYPEMASK, results, layout.closeResult))
        return false;
    for (int result : results)
        layout.buttons.push_back({result, Label(result)});
    // A default button beyond the last is the first, as the system has it.
    const std::size_t focus = (flags & Box::MB_DEFMASK) >> 8;
    // For example, flags 0x104 are MB_YESNO with MB_DEFBUTTON2: the shift gives 1, which is No.
    // With 0x304 it gives 3, past the two buttons, so Yes gets the focus.
    layout.focusResult = results[focus < results.size() ? focus : 0];
    layout.escapeCloses = layout.closeResult != 0;
    layout.icon = MessageBoxIcon(flags);
    layout.topmost = (flags & (Box::MB_TOPMOST | Box::MB_SYSTEMMODAL)) != 0;
    return true;
}

void DialogLayout(const Box::CRequest& request, SysTray::CSkinFolders* folders, CBoxLayout& layout)
{
    layout.kind = CBoxLayout::kDialog;
    // The second label alone decides the form, and the results do not depend on the wording: two
    // buttons answer 6 or 7, a single one answers 1.
    if (!request.button2.empty()) {
        layout.buttons = {{Box::kYes, request.button1}, {Box::kNo, request.button2}};
        layout.focusResult = request.defaultButton == 1 ? Box::kYes : Box::kNo;
    } else {
        layout.buttons = {{Box::kOk, request.button1}};
        layout.focusResult = Box::kOk;
    }
    // A value that no button uses, so the caller can tell a closed window from a pressed button.
    layout.closeResult = Box::kClose;
    layout.escapeCloses = false;
    layout.topmost = request.topmost == 1;
    SysTray::ResolveIconPath(folders ? *folders : SysTray::CSkinFolders::Process(), L"trayicon.ico",
                             layout.iconPath);
}

} // namespace

std::wstring CTimedMessageBox::ProductNameForCaptions()
{
    std::wstring name = SysTray::ReadCorrivonValue(L"ProductName");
    if (name == L"Plexara")
        name += L"\u00AE";
    return name;
}

bool CTimedMessageBox::MakeLayout(const CRequest& request, SysTray::CSkinFolders* folders, CBoxLayout& layout)
{
    // MessageBoxLayout appends its buttons, so a layout used before must be emptied first.
    layout = CBoxLayout();
    const std::wstring product = ProductNameForCaptions();
    // Product "Plexara" and title "Update" give "Plexara® - Update"; without a product name the
    // title stands alone, with no dash.
    layout.title = product.empty() ? request.title : product + L" - " + request.title;
    layout.message = request.message;
    // Any other class, an empty one included, means a message box.
    if (Platform::AsciiLower(request.dialogClass) != L"dialog_box") {
        QVN_LOG(logger, DEBUG, L"[CTimedMessageBox::TimedMessageBox] Creating a Message box");
        if (!MessageBoxLayout(request.flags, layout)) {
            QVN_LOG(logger, ERROR,
                    L"[CTimedMessageBox::TimedMessageBox] Unknown message box buttons in the flags 0x"
                        << std::hex << request.flags << L"; no box is shown");
            return false;
        }
        return true;
    }
    QVN_LOG(logger, DEBUG, L"[CTimedMessageBox::TimedMessageBox] Creating a dialog box");
    DialogLayout(request, folders, layout);
    return true;
}

std::shared_ptr<CTimedMessageBox> CTimedMessageBox::TimedMessageBox(IBoxViews& views, const CRequest& request,
                                                                    Answer answer, SysTray::CSkinFolders* folders,
                                                                    Clock clock)
{
    QVN_TRACER(logger, "TimedMessageBox");
    CBoxLayout layout;
    const bool made = MakeLayout(request, folders, layout);
    // Made even when the layout failed, so the caller gets a box object in either case and Finish
    // has a callback to answer.
    auto box = std::make_shared<CTimedMessageBox>(std::move(layout), request.timeoutMs, std::move(answer),
                                                  std::move(clock));
    if (!made) {
        // The callback runs before this function returns, so it must not count on the caller
        // already holding the returned box.
        box->Finish(kFailed);
        return box;
    }
    // A view may end the box inside Show; the Finished test then keeps a box that has its answer
    // from being logged as a failure.
    if (!views.Show(box) && !box->Finished()) {
        QVN_LOG(logger, ERROR, L"[CTimedMessageBox::TimedMessageBox] The box could not be shown");
        box->Finish(kFailed);
    }
    return box;
}

CTimedMessageBox::CTimedMessageBox(CBoxLayout layout, uint32_t timeoutMs, Answer answer, Clock clock)
    : m_layout(std::move(layout)), m_answer(std::move(answer)), m_clock(clock ? std::move(clock) : Clock(SteadyMs))
{
    // The time runs from here, so making the window uses some of it. With the clock at 5000 and a
    // time-out of 3000 the deadline is 8000; a time-out of 0 leaves it at -1.
    if (timeoutMs != 0)
        m_deadline = m_clock() + timeoutMs;
}

int64_t CTimedMessageBox::RemainingMs() const
{
    if (m_deadline < 0)
        return -1;
    // The result is held at 0 because -1 means no time-out: a box looked at 1 ms late would
    // otherwise seem untimed, and Expired would be false.
    const int64_t left = m_deadline - m_clock();
    return left > 0 ? left : 0;
}

void CTimedMessageBox::Initialised() const
{
    if (m_layout.kind != CBoxLayout::kDialog)
        return;
    QVN_LOG(logger, DEBUG, L"DlgProcCallback : case WM_INITDIALOG, InitDialog Called");
    if (m_layout.topmost)
        QVN_LOG(logger, DEBUG,
                L"DlgProcCallback : m_bTopmost is set to true, setting window position on top");
}

void CTimedMessageBox::Finish(int result)
{
    // The first result wins: if a click and the timer both report, the later call changes nothing
    // and the caller is not answered twice.
    if (m_finished)
        return;
    // The state is complete before the callback runs, so a callback that reads Result or calls
    // Finish again meets a finished box.
    m_finished = true;
    m_result = result;
    if (m_layout.kind == CBoxLayout::kDialog) {
        if (result == kOk || result == kYes || result == kNo)
            QVN_LOG(logger, DEBUG, L"DlgProcCallback : case WM_COMMAND, EndDialog called with YES / No / OK");
        else if (result == kClose)
            QVN_LOG(logger, DEBUG, L"DlgProcCallback : case WM_SYSCOMMAND, EndDialog called with Close command");
    }
    // kTimedOut and kFailed are both -1, so the result cannot tell them apart. The view has to
    // call TimerExpired before Finish for this line to be logged; the caller gets -1 either way.
    if (result == kTimedOut && m_timerExpired)
        QVN_LOG(logger, DEBUG, L"[CTimedMessageBox::TimedMessageBox] The box timed out");
    // An empty callback is allowed, and calling an empty std::function would throw. The callback
    // is kept as long as the box, so one that captures a shared pointer to its own box keeps both
    // alive.
    if (m_answer)
        m_answer(result);
}
