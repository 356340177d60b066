#pragma once
// The controller's start-up error boxes: a QMessageBox with an OK button
// and no owner, shown without a loop of its own; it deletes itself when
// closed.
#include "systray/dialog/TrayPorts.h"

class CQtBoxService : public IBoxService {
public:
    void ShowBox(const std::wstring& text, const std::wstring& caption) override;
};
