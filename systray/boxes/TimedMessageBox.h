#pragma once
// The boxes that the service host asks for (ShowDialogBox): a message box
// built from message-box flags, or the tray's own dialog 129 with one or two
// buttons labelled by the caller, closed by itself after a time-out.
//
// Each box is an object of its own (texts, time-out, result): a box opened
// while another shows touches nothing of the other. Nothing blocks: the view
// shows the box without a nested loop and the answer goes to the caller's
// callback once the box ends.
#include "logging/Logger.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SysTray {
class CSkinFolders;
}

// What a view shows; made by CTimedMessageBox, free of any display.
struct CBoxLayout {
    enum Kind { kMessageBox, kDialog };
    enum Icon { kNoIcon, kErrorIcon, kQuestionIcon, kWarningIcon, kInformationIcon };
    struct CButton {
        int result = 0;
        std::wstring label;
    };

    Kind kind = kMessageBox;
    Icon icon = kNoIcon;
    std::wstring title;
    std::wstring message;
    // The buttons shown, in order.
    std::vector<CButton> buttons;
    // The result of the button with the focus.
    int focusResult = 0;
    // The result of the window's close button; 0 when it cannot be closed.
    int closeResult = 0;
    // Esc ends the box with closeResult (the message box does, dialog 129
    // does not).
    bool escapeCloses = false;
    bool topmost = false;
    // Dialog 129's window icon ("trayicon.ico"); "" for none.
    std::wstring iconPath;
};

class CTimedMessageBox;

// Shows boxes on the display; the tray program's are Qt widgets.
class IBoxViews {
public:
    // The tray program's (Qt widgets, in the TraylampViews library).
    static std::unique_ptr<IBoxViews> Create();
    virtual ~IBoxViews() = default;
    // Shows the box and returns at once; the view calls box->Finish once
    // when the box ends (-1 from its time-out). False when no window could
    // be made.
    virtual bool Show(const std::shared_ptr<CTimedMessageBox>& box) = 0;
};

class CTimedMessageBox {
public:
    // Results.
    enum : int {
        kTimedOut = -1,
        kFailed = -1,
        kOk = 1,
        kCancel = 2,
        kAbort = 3,
        kRetry = 4,
        kIgnore = 5,
        kYes = 6,
        kNo = 7,
        kTryAgain = 10,
        kContinue = 11,
        kClose = 61536,
    };
    // Message-box flags.
    enum : uint32_t {
        MB_OK = 0x0,
        MB_OKCANCEL = 0x1,
        MB_ABORTRETRYIGNORE = 0x2,
        MB_YESNOCANCEL = 0x3,
        MB_YESNO = 0x4,
        MB_RETRYCANCEL = 0x5,
        MB_CANCELTRYCONTINUE = 0x6,
        MB_TYPEMASK = 0xF,
        MB_ICONHAND = 0x10,
        MB_ICONQUESTION = 0x20,
        MB_ICONEXCLAMATION = 0x30,
        MB_ICONASTERISK = 0x40,
        MB_ICONMASK = 0xF0,
        MB_DEFBUTTON2 = 0x100,
        MB_DEFBUTTON3 = 0x200,
        MB_DEFBUTTON4 = 0x300,
        MB_DEFMASK = 0xF00,
        MB_SYSTEMMODAL = 0x1000,
        MB_TOPMOST = 0x40000,
    };
    using Answer = std::function<void(int)>;
    // Milliseconds on a steady clock.
    using Clock = std::function<int64_t()>;

    struct CRequest {
        std::wstring dialogClass; // "DIALOG_BOX" (any case): dialog 129
        std::wstring title;
        std::wstring message;
        uint32_t timeoutMs = 0; // 0: no time-out
        uint32_t flags = 0;     // the message box's
        int defaultButton = 1;  // dialog 129: 1 focuses button 1, else button 2
        int topmost = 0;        // dialog 129: 1 keeps it above other windows
        std::wstring button1;
        std::wstring button2;
    };

    // Shows the box through `views` and returns without waiting; `answer`
    // gets the result once (-1 after the time-out, or at once when no box
    // can be made). The icon is looked for in `folders` (the program's
    // skin folders when null); `clock` null is the steady clock.
    static std::shared_ptr<CTimedMessageBox> TimedMessageBox(IBoxViews& views, const CRequest& request,
                                                             Answer answer,
                                                             SysTray::CSkinFolders* folders = nullptr,
                                                             Clock clock = Clock());

    // The box's own layout from a request (no display, no clock).
    static bool MakeLayout(const CRequest& request, SysTray::CSkinFolders* folders, CBoxLayout& layout);
    // HKLM Corrivon ProductName, read at every call, "Plexara" shown with
    // "®"; "" when missing.
    static std::wstring ProductNameForCaptions();

    const CBoxLayout& Layout() const { return m_layout; }
    // Milliseconds until the time-out (0 once it has passed); -1 without one.
    int64_t RemainingMs() const;
    bool Expired() const { return RemainingMs() == 0; }
    // The view has made the box's window (the log line of its start).
    void Initialised() const;
    // The box's own timer ran out: the view's next Finish(-1) is the
    // time-out (-1 is also the answer of a window that is gone).
    void TimerExpired() { m_timerExpired = true; }
    // The view's end of the box: the first call answers the caller.
    void Finish(int result);
    bool Finished() const { return m_finished; }
    int Result() const { return m_result; }

    static CLogger logger;

    CTimedMessageBox(CBoxLayout layout, uint32_t timeoutMs, Answer answer, Clock clock);

private:
    const CBoxLayout m_layout;
    const Answer m_answer;
    const Clock m_clock;
    int64_t m_deadline = -1;
    bool m_finished = false;
    bool m_timerExpired = false;
    int m_result = 0;
};
