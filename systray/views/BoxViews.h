#pragma once
// The timed boxes on the display (Qt 6 Widgets): dialog 129 as a QDialog
// laid out in dialog units of the desktop's default font, and the message
// box as a QMessageBox. Each window is shown without a loop of its own,
// keeps its box alive, ends it once (a button, its close button, or -1 from
// its own timer) and then deletes itself. Used on the GUI thread only.
#include "systray/boxes/TimedMessageBox.h"

// Top-level windows' object names, for whoever needs to find them.
extern const char kTimedDialogName[];     // "timedDialog"
extern const char kTimedMessageBoxName[]; // "timedMessageBox"

class CQtBoxViews : public IBoxViews {
public:
    bool Show(const std::shared_ptr<CTimedMessageBox>& box) override;
};
