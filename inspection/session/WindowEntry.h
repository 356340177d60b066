#pragma once
// What the program's main asks of the window (inspection/views/): the
// dialog over a session, and the start-up's message boxes. Without a
// display both write to stderr instead.
#include "inspection/session/InspectionSession.h"

#include <functional>
#include <memory>
#include <string>

namespace Lookglass {

using SessionFactory = std::function<std::unique_ptr<CInspectionSession>(IInspectionView& view)>;

// Runs the dialog: a QApplication, the dialog as the view, the session the
// factory makes over it, Start, the event loop until the session finishes.
// Returns 0 (the window's program always ends with 0); with no display to
// open: a message on stderr and 1. Silent: the dialog is never shown.
int RunInspectionWindow(int& argc, char** argv, const SessionFactory& makeSession, bool silent);

// A start-up error (another copy running, a folder not made): a message box
// titled "Lookglass" with an OK button when a display opens, else stderr.
void ShowStartupError(int& argc, char** argv, const std::wstring& text);

} // namespace Lookglass
