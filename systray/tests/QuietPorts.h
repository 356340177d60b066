#pragma once
// A tray shell and a box service that accept everything and show nothing,
// for runs that drive the tray without a desktop (fuzzing, benchmarks).
#include "systray/dialog/TrayPorts.h"

#include <string>

class CQuietShell : public ITrayShell {
public:
    bool Notify(Action, const CNotifyIconRecord&) override { return true; }
    unsigned LastError() const override { return 0; }
    void SetForeground() override {}
    void PopupMenu() override {}
};

class CQuietBoxes : public IBoxService {
public:
    void ShowBox(const std::wstring&, const std::wstring&) override {}
};
