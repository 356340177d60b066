#pragma once
// What a tray plug-in library exports. The tray configuration names the
// library and its functions; the tray binds them by name with dlsym, so each
// is declared extern "C". Texts cross as std::wstring: plug-ins are built
// with the same compiler and libstdc++ as the tray (one library in the
// process, so either side may free what the other allocated).
//
// Calls come on the tray's user-interface thread only; a plug-in that blocks
// blocks the tray. Pointers passed to an init function are valid for that
// call only.
#include <string>

extern "C" {

// Assigns the product text (shown in captions and tool tips, "%p" in
// texts) and the install folder ("$INSTALL_DIR" in menu entries).
typedef void (*TraylampInitFunction)(std::wstring* productText, std::wstring* installFolder);
// Called before a re-initialisation and when the tray closes.
typedef void (*TraylampUninitFunction)();
// The fixed export "OnTimer" of the first library, every 5 seconds.
typedef void (*TraylampTimerFunction)();
// The language code ("1033" is taken when it is blank).
typedef std::wstring (*TraylampLangFunction)();
// A menu entry's state: 1 enabled, 2 greyed, 3 greyed (left out when the
// menu is built), 0 removed.
typedef int (*TraylampStatusFunction)();
// Runs a menu entry; the result is not used.
typedef int (*TraylampActionFunction)();

} // extern "C"

// The name of the timer export.
#define TRAYLAMP_TIMER_EXPORT "OnTimer"
