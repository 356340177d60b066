#pragma once
// The nine callbacks through which the engine talks to this host. Balloons,
// message boxes and dialogs go to the tray program of the user at seat0
// (TrayForward.h); without one a box is answered 0 at once, so a script
// never waits for a user nobody asks.
#include "engine/RulewrightExports.h"

#include <string>

namespace Wardkeep {

long OnReserved1(unsigned int, const wchar_t*);
long OnReserved2(unsigned int, const wchar_t*);
long OnRemediateNotify(const wchar_t* name, const wchar_t* vendor, unsigned int type, unsigned int code);
long OnNewActions(unsigned int flag);
long OnNotification(unsigned int code, const wchar_t* title, const wchar_t* text);
// The answer is the pressed button (-1 when the box timed out), or 0.
long OnMessageBox(unsigned int, const wchar_t* title, const wchar_t* text, unsigned int type, unsigned int* answer);
long OnDataChange(unsigned int code, const wchar_t* change);
long OnStateChanges(const wchar_t* state);
// The answer is the pressed button (-1 when the box timed out), or 0.
long OnDialog(unsigned int, const wchar_t* title, const wchar_t* text, unsigned int timeout, unsigned int defaultButton,
              int topmost, const wchar_t* button1, const wchar_t* button2, const wchar_t* unused,
              unsigned int* answer);

// What the log shows of a change and of a notification: a value whose name
// says it is secret is masked (the DATA_CHANGE element of callback 7, and
// the "name=value" text of the data-change notification 666 of callback 5).
std::wstring DataChangeLogText(const wchar_t* change);
std::wstring NotificationLogText(unsigned int code, const wchar_t* text);

// InitializeRulewright in service mode (2) with the callbacks above.
int StartEngine();

} // namespace Wardkeep
