#pragma once
// The controller's start-up error boxes: a QMessageBox with an OK button
// and no owner, shown without a loop of its own; it deletes itself when
// closed. The program waits for its boxes before it ends, so a box nobody
// answers (a desktop nobody looks at) closes itself after a while: the
// program then ends as its log says.
#include "systray/dialog/TrayPorts.h"

class CQtBoxService : public IBoxService {
public:
    static constexpr int kCloseAfterMs = 30000;

    explicit CQtBoxService(int closeAfterMs = kCloseAfterMs) : m_closeAfterMs(closeAfterMs) {}
    void ShowBox(const std::wstring& text, const std::wstring& caption) override;

private:
    int m_closeAfterMs;
};
