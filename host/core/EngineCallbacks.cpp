/*
 * Gives the engine the functions it calls back and starts it with them in service mode. Each
 * callback logs what it is told; notifications, message boxes and dialogs also go to the tray
 * program of the user that FindTrayUser finds. Without such a user a notification is dropped and a
 * question is answered with 0. Changes in the repository can carry secret values, so their text
 * passes through one of the two LogText functions before it is logged.
 */
#include "host/core/EngineCallbacks.h"

#include "host/core/TrayForward.h"
#include "logging/Logger.h"
#include "platform/text/Redact.h"

#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace Wardkeep {

namespace {

CLogger s_engineCallbacksLogger("CWardkeepHost");

constexpr int kServiceMode = 2;
constexpr unsigned int kDataChangeNotification = 666;

// The engine's strings may be null; streaming or copying a null pointer would be undefined
// behaviour.
const wchar_t* Text(const wchar_t* text) { return text ? text : L""; }

} // namespace

// The engine escapes the attributes: no quotation mark hides inside one.
std::wstring DataChangeLogText(const wchar_t* change)
{
    const std::wstring text = Text(change);
    const std::size_t key = text.find(L" key=\"");
    const std::size_t value = text.find(L" value=\"");
    // Text without both attributes in this order is logged as it came.
    if (key == std::wstring::npos || value == std::wstring::npos || value < key)
        return text;
    // 6 is the length of the searched text, from its leading space to the opening quotation mark.
    const std::size_t keyStart = key + 6;
    // From key="abc" this takes abc. If the closing mark is missing, the count becomes larger than
    // the rest and substr stops at the end of the text.
    const std::wstring name = text.substr(keyStart, text.find(L'"', keyStart) - keyStart);
    if (!Platform::IsSecretName(name))
        return text;
    // Everything from the value on is replaced, so whatever followed it is lost from the log line
    // as well.
    return text.substr(0, value) + L" value=\"" + Platform::kRedactedMask + L"\" />";
}

std::wstring NotificationLogText(unsigned int code, const wchar_t* text)
{
    const std::wstring body = Text(text);
    const std::size_t eq = body.find(L'=');
    if (code != kDataChangeNotification || eq == std::wstring::npos)
        return body;
    // Splits at the first equals sign: "name=a=b" gives the name "name" and the value "a=b". The
    // name decides with the value what RedactValue returns.
    return body.substr(0, eq + 1) + Platform::RedactValue(body.substr(0, eq), body.substr(eq + 1));
}

long OnReserved1(unsigned int, const wchar_t*) { return 0; }
long OnReserved2(unsigned int, const wchar_t*) { return 0; }

long OnRemediateNotify(const wchar_t* name, const wchar_t* vendor, unsigned int type, unsigned int code)
{
    QVN_LOG(s_engineCallbacksLogger, INFO, L"[OnRemediateNotify] name: " << Text(name) << L" vendor: " << Text(vendor)
                                                           << L" type: " << type << L" code: " << code);
    return 0;
}

long OnNewActions(unsigned int) { return 0; }

long OnNotification(unsigned int code, const wchar_t* title, const wchar_t* text)
{
    QVN_LOG(s_engineCallbacksLogger, INFO, L"[OnNotification] code: " << static_cast<int>(code) << L" title: " << Text(title)
                                                       << L" text: " << NotificationLogText(code, text));
    // A repository change is news for this host, not for the user (and may
    // carry a secret value).
    if (code == kDataChangeNotification)
        return 0;
    uid_t uid = 0;
    if (!FindTrayUser(uid)) {
        QVN_LOG(s_engineCallbacksLogger, WARN, L"[OnNotification] no tray program: \"" << Text(title) << L"\" dropped");
        return 0;
    }
    ForwardNotification(uid, Text(title), Text(text));
    return 0;
}

long OnMessageBox(unsigned int, const wchar_t* title, const wchar_t* text, unsigned int type, unsigned int* answer)
{
    // Stays 0 when no tray user is found, so the engine gets a defined answer either way.
    unsigned int result = 0;
    uid_t uid = 0;
    if (FindTrayUser(uid)) {
        // The engine waits as long as this policy says (plus its grace).
        const int seconds = GetPolicy(L"ACTION_PLC", L"DEFAULT_DIALOG_TIMEOUT", static_cast<int>(kDefaultBoxSeconds));
        // A policy of 0 or less would turn into no wait or a huge unsigned number, so the default
        // is used instead.
        result = ForwardMessageBox(uid, Text(title), Text(text), type,
                                   seconds < 1 ? kDefaultBoxSeconds : static_cast<unsigned int>(seconds));
    } else {
        QVN_LOG(s_engineCallbacksLogger, WARN, L"[OnMessageBox] no tray program to show \"" << Text(title) << L"\" (type "
                                                                             << type << L"): answered 0");
    }
    // The engine may pass no place for the answer.
    if (answer)
        *answer = result;
    return 0;
}

long OnDataChange(unsigned int code, const wchar_t* change)
{
    QVN_LOG(s_engineCallbacksLogger, DEBUG, L"[OnDataChange] code: " << code << L" " << DataChangeLogText(change));
    return 0;
}

long OnStateChanges(const wchar_t* state)
{
    QVN_LOG(s_engineCallbacksLogger, INFO, L"[OnStateChanges] engine state: " << Text(state));
    return 0;
}

long OnDialog(unsigned int, const wchar_t* title, const wchar_t* text, unsigned int timeout, unsigned int defaultButton,
              int topmost, const wchar_t* button1, const wchar_t* button2, const wchar_t*, unsigned int* answer)
{
    unsigned int result = 0;
    uid_t uid = 0;
    if (FindTrayUser(uid)) {
        CTrayDialog dialog;
        dialog.title = Text(title);
        dialog.text = Text(text);
        dialog.button1 = Text(button1);
        dialog.button2 = Text(button2);
        dialog.defaultButton = defaultButton;
        dialog.topmost = topmost != 0;
        // The time-out comes with the call here, unlike the message box, which takes it from the
        // policy.
        dialog.timeoutSeconds = timeout;
        result = ForwardDialog(uid, dialog);
    } else {
        QVN_LOG(s_engineCallbacksLogger, WARN, L"[OnDialog] no tray program to show \"" << Text(title) << L"\": answered 0");
    }
    if (answer)
        *answer = result;
    return 0;
}

int StartEngine()
{
    // The kernel's id of the calling thread, which differs from a pthread_t. The engine's own
    // result is returned unchanged.
    const auto threadId = static_cast<unsigned long>(::syscall(SYS_gettid));
    return InitializeRulewright(threadId, &OnReserved1, &OnReserved2, &OnRemediateNotify, &OnNewActions,
                                &OnNotification, &OnMessageBox, &OnDataChange, &OnStateChanges, &OnDialog,
                                kServiceMode, false);
}

} // namespace Wardkeep
