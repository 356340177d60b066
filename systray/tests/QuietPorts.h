#pragma once
// A tray shell and a box service that accept everything and show nothing,
// for runs that drive the tray without a desktop (fuzzing, benchmarks).
#include "systray/dialog/TrayPorts.h"

#include <string>

class CQuietShell : public ITrayShell {
public:
    bool DrawTrayIcon(int, const std::wstring&, const std::wstring&) override { return true; }
    bool RestoreTrayIcon(int, const std::wstring&) override { return true; }
    bool HideTrayIcon(int) override { return true; }
    bool RemoveTrayIcon(int) override { return true; }
};

class CQuietBoxes : public IBoxService {
public:
    void ShowBox(const std::wstring&, const std::wstring&) override {}
};
