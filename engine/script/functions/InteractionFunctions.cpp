// The script functions that reach the signed-in user or the machine: the
// host's notification, message-box, dialog and remediation callbacks, the
// tray program test and the restart request. The engine never talks to the
// tray itself; the host carries each request to the user.
#include "engine/script/functions/ScriptFunctions.h"

#include "engine/Repository2.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/messages/Messages.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctionLog.h"
#include "utilities/ProcessUtils.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ScriptFunctions {

namespace {

// The leading argument of the user-interface callbacks.
constexpr unsigned int kNoWindow = static_cast<unsigned int>(-1);
// In seconds. It is the fallback for the policy read, and it replaces any timeout below 1 in
// WaitForHost and in Dialog's own argument.
constexpr int kDefaultDialogTimeout = 300;

int PolicyDialogTimeout()
{
    int seconds = kDefaultDialogTimeout;
    // The default goes in twice, as the start value of seconds and as the policy's fallback. The
    // value is not range-checked here; WaitForHost turns anything below 1 into 300 for its own
    // wait.
    CBedrockSingleton<CRepository2>::Instance().GetPolicy(L"ACTION_PLC", L"DEFAULT_DIALOG_TIMEOUT",
                                                          kDefaultDialogTimeout, &seconds);
    return seconds;
}

// What a box's helper thread shares with the script that waits for it. The
// helper owns a reference, so a script that stopped waiting may return
// while the host still holds the texts and the answer's address.
struct BoxCall {
    // Guards done and pairs with finished. The texts are filled before the helper starts and are
    // not changed by the script afterwards, so they are read without it.
    std::mutex lock;
    std::condition_variable finished;
    // Means that the host call is over, whether it returned or threw. The script reads answer only
    // after seeing this under the lock, so it never reads while the host call may still be
    // writing.
    bool done = false;
    unsigned int answer = 0;
    // extra is never filled by the functions here; Dialog only hands its pointer on, after the two
    // button labels.
    std::wstring title, text, button1, button2, extra;
};

// Runs the host's call on a helper thread and waits for it at most
// `timeoutSeconds` plus the grace, or until the script is cancelled: a host
// that never answers must not hold the script until the watchdog stops the
// engine. The answer, or 0 when none came.
unsigned int WaitForHost(CScriptThread* thread, const std::shared_ptr<BoxCall>& call,
                         std::function<void(BoxCall&)> hostCall, int timeoutSeconds, const wchar_t* method,
                         const Site& site)
{
    // The std::thread constructor throws when the system can start no more threads. The detached
    // helper may outlive this call, so it captures the shared call and the moved function by
    // value; a reference to a local, the script thread or the stack would dangle after a timeout
    // or a cancel.
    try {
        std::thread([call, hostCall = std::move(hostCall)] {
            // An exception that leaves a thread's function ends the whole process, so nothing may
            // pass this point.
            try {
                hostCall(*call);
            } catch (...) {
                // The host's failure: the script keeps the answer 0.
            }
            {
                // Set under the lock: otherwise the change could fall between the waiter's test of
                // done and its wait, and the wake-up would be lost until the next slice. The
                // notify comes after the unlock, so the woken script can take the lock at once.
                std::lock_guard<std::mutex> guard(call->lock);
                call->done = true;
            }
            call->finished.notify_all();
        }).detach();
    } catch (const std::exception&) {
        Complain(thread, std::wstring(L" CScriptThread::") + method + L"] could not start the host call", site);
        return 0;
    }

    // A timeout of 45 waits 45 seconds plus the grace, one of 0 or less 300 plus the grace. The
    // grace gives a host that closes the box at its own timeout the time to deliver that answer
    // first.
    const int seconds = (timeoutSeconds < 1 ? kDefaultDialogTimeout : timeoutSeconds) + kBoxGraceSeconds;
    // Steady clock: setting the computer's time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(call->lock);
    // done is tested before cancel and deadline, so an answer that has already come is returned
    // even when the script was cancelled or the time ran out in the same moment.
    while (!call->done) {
        // The cancel has no wake-up of its own: looked at every tenth of a second.
        if (thread->IsCancelled()) {
            Complain(thread,
                     std::wstring(L" CScriptThread::") + method +
                         L"] the script was cancelled while the host showed the box; the answer is 0",
                     site);
            return 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            Complain(thread,
                     std::wstring(L" CScriptThread::") + method + L"] no answer from the host within " +
                         std::to_wstring(seconds) + L" seconds; the answer is 0",
                     site);
            return 0;
        }
        // Releases the lock while sleeping, so the helper can set done. With 30 ms left it sleeps
        // 30 ms, not 100. A wake-up without cause does no harm, as the loop tests everything
        // again. The template argument is spelled out because the two durations differ in type.
        call->finished.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                          deadline - now, std::chrono::milliseconds(100)));
    }
    return call->answer;
}

void PushAnswer(ScriptStack& stack, unsigned int answer) { stack.PushInt(static_cast<int>(answer)); }

} // namespace

// Script order is text, then the optional title: arguments are popped last first. The callback
// runs on the script's own thread with no time limit, and nothing is pushed for the script.
bool Notify(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 1 && count != 2) {
        Complain(thread, L" CScriptThread::Notify] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring title = L"Notification", text;
    if (count == 2)
        PopText(thread, *stack, title, L" CScriptThread::Notify] title is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, text, L" CScriptThread::Notify] text is not a string", QV_SCRIPT_SITE);
    // Copied once, so the pointer tested is the pointer called.
    const QvNotificationCB callback = GetHostCallbacks().notification;
    if (!callback) {
        Complain(thread, L" CScriptThread::Notify] no notification callback: nothing shown", QV_SCRIPT_SITE);
        return true;
    }
    callback(kNoWindow, title.c_str(), text.c_str());
    return true;
}

// Takes text and an optional title like Notify, but waits for the user's answer and pushes it. A
// wrong argument count pushes nothing, while a missing callback or an unanswered box pushes 0.
bool MsgBox(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 1 && count != 2) {
        Complain(thread, L" CScriptThread::MsgBox] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    // The texts are popped straight into the shared block, because the host gets pointers into
    // them and may hold those after this function has returned.
    auto call = std::make_shared<BoxCall>();
    call->title = L"Notification";
    if (count == 2)
        PopText(thread, *stack, call->title, L" CScriptThread::MsgBox] title is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, call->text, L" CScriptThread::MsgBox] text is not a string", QV_SCRIPT_SITE);

    const QvMessageBoxCB callback = GetHostCallbacks().messageBox;
    if (!callback) {
        Complain(thread, L" CScriptThread::MsgBox] no message-box callback: the answer is 0", QV_SCRIPT_SITE);
        PushAnswer(*stack, 0);
        return true;
    }
    // The script cannot give a timeout here, so the policy's value bounds the wait.
    const unsigned int answer = WaitForHost(
        thread, call,
        [callback](BoxCall& c) { callback(kNoWindow, c.title.c_str(), c.text.c_str(), 0, &c.answer); },
        PolicyDialogTimeout(), L"MsgBox", QV_SCRIPT_SITE);
    PushAnswer(*stack, answer);
    return true;
}

// Script order is title, text, noOfButtons, nTimeout, then optionally nDefButton, bTopmost,
// button1 and button2. Pops start at the last argument given: a call with five begins at
// nDefButton, and the later ones keep their defaults.
bool Dialog(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    auto call = std::make_shared<BoxCall>();
    call->button1 = L"OK";
    call->button2 = L"CANCEL";
    int defButton = 1, buttons = 1, topmost = 0;
    int timeout = PolicyDialogTimeout();

    const int count = stack->GetNumArgs();
    if (count < 4 || count > 8) {
        Complain(thread, L" CScriptThread::Dialog] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    // Labels pass through a temporary, so an empty one leaves the default OK or CANCEL in place.
    std::wstring label;
    if (count == 8) {
        PopText(thread, *stack, label, L" CScriptThread::Dialog] button2 is not a string", QV_SCRIPT_SITE);
        if (!label.empty())
            call->button2 = label;
    }
    if (count >= 7) {
        // Without this, button2's text could end up on button1 when the pop below stores nothing.
        label.clear();
        PopText(thread, *stack, label, L" CScriptThread::Dialog] button1 is not a string", QV_SCRIPT_SITE);
        if (!label.empty())
            call->button1 = label;
    }
    if (count >= 6) {
        int flag = 0;
        PopInt(thread, *stack, flag, L" CScriptThread::Dialog] bTopmost is not an int", QV_SCRIPT_SITE);
        topmost = flag != 0 ? 1 : 0;
    }
    if (count >= 5) {
        PopInt(thread, *stack, defButton, L" CScriptThread::Dialog] nDefButton is not an int", QV_SCRIPT_SITE);
        // Only buttons 1 and 2 exist; 0 or 3 becomes 1.
        if (defButton < 1 || defButton > 2)
            defButton = 1;
    }
    int given = 0;
    // Popped directly because the three outcomes differ: 45 is used as it is, 0 or less becomes
    // 300, and a value that is no int leaves the policy's timeout.
    if (stack->PopInt(given))
        timeout = given < 1 ? kDefaultDialogTimeout : given;
    else
        Complain(thread, L" CScriptThread::Dialog] nTimeout is not an int", QV_SCRIPT_SITE);
    PopInt(thread, *stack, buttons, L" CScriptThread::Dialog] noOfButtons is not an int", QV_SCRIPT_SITE);
    // The host knows a one-button dialog by its empty second label.
    if (buttons == 1) {
        // Must follow the label pops, since it wipes even a second label the script passed. Any
        // count other than 1 keeps both buttons.
        defButton = 1;
        call->button2.clear();
    }
    PopText(thread, *stack, call->text, L" CScriptThread::Dialog] text is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, call->title, L" CScriptThread::Dialog] title is not a string", QV_SCRIPT_SITE);

    const QvDialogCB callback = GetHostCallbacks().dialog;
    if (!callback) {
        Complain(thread, L" CScriptThread::Dialog] no dialog callback: the answer is 0", QV_SCRIPT_SITE);
        PushAnswer(*stack, 0);
        return true;
    }
    const unsigned int hostTimeout = static_cast<unsigned int>(timeout);
    const unsigned int hostDefault = static_cast<unsigned int>(defButton);
    // The host is told the plain timeout, while the script waits that long plus the grace. The
    // lambda holds copies only, as it may run on after this function returns.
    const unsigned int answer = WaitForHost(
        thread, call,
        [callback, hostTimeout, hostDefault, topmost](BoxCall& c) {
            callback(kNoWindow, c.title.c_str(), c.text.c_str(), hostTimeout, hostDefault, topmost,
                     c.button1.c_str(), c.button2.c_str(), c.extra.c_str(), &c.answer);
        },
        timeout, L"Dialog", QV_SCRIPT_SITE);
    PushAnswer(*stack, answer);
    return true;
}

// Script order is name, vendor, nType, nCode, the same as the callback's; the pops below run
// backwards through it. The callback is called directly and nothing is pushed.
bool RemediateNotify(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 4) {
        Complain(thread, L" CScriptThread::RemediateNotify] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    int code = 0, type = 0;
    std::wstring name, vendor;
    PopInt(thread, *stack, code, L" CScriptThread::RemediateNotify] nCode is not an int", QV_SCRIPT_SITE);
    PopInt(thread, *stack, type, L" CScriptThread::RemediateNotify] nType is not an int", QV_SCRIPT_SITE);
    PopText(thread, *stack, vendor, L" CScriptThread::RemediateNotify] vendor is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, name, L" CScriptThread::RemediateNotify] name is not a string", QV_SCRIPT_SITE);
    const QvRemediateNotifyCB callback = GetHostCallbacks().remediateNotify;
    if (!callback) {
        Complain(thread, L" CScriptThread::RemediateNotify] no remediation callback: nothing reported",
                 QV_SCRIPT_SITE);
        return true;
    }
    callback(name.c_str(), vendor.c_str(), static_cast<unsigned int>(type), static_cast<unsigned int>(code));
    return true;
}

bool IsSysTrayAppRunning(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    if (stack->GetNumArgs() != 0) {
        Complain(thread, L" CScriptThread::IsSysTrayAppRunning] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    // Stays 0 when the host reports no tray, the process is not found or the process list throws,
    // so the script cannot tell these apart.
    int running = 0;
    // Only a tray the host reported as up is looked for.
    if (GetSysTrayStatus() == 1) {
        try {
            const auto processes = UTILS::IProcessUtils::Create();
            if (processes && processes->AttachToProcess(L"Traylamp"))
                running = 1;
        } catch (const std::exception&) {
            Complain(thread, L" CScriptThread::IsSysTrayAppRunning] the process list could not be read",
                     QV_SCRIPT_SITE);
        }
    }
    stack->PushInt(running);
    return true;
}

// Only queues a message: the script runs on after this call, and no result is pushed. Without an
// argument the flags are 2; an int argument replaces them.
bool Reboot(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    // The restart flag of the shutdown request.
    int flags = 2;
    const int count = stack->GetNumArgs();
    if (count >= 2) {
        Complain(thread, L" CScriptThread::Reboot] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    if (count == 1)
        PopInt(thread, *stack, flags, L" CScriptThread::Reboot] uFlags is not an int", QV_SCRIPT_SITE);
    // Acted on by the thread's own loop once this script's results are stored.
    thread->InsertMsg(boost::make_shared<CMsgReboot>(flags));
    return true;
}

} // namespace ScriptFunctions
