#pragma once
// The host's browser windows as top-level web views (Qt WebEngine): one
// view per window, without bars, on the GUI thread. A closed window's view
// is hidden and deleted once none of its page's boxes is open; the ones
// still there go with the object.
#include "systray/dialog/BrowserPort.h"

#include <QPointer>
#include <QUrl>
#include <QWebEngineView>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class CBrowserWindows : public IBrowserPort {
public:
    // The web engine's process settings; the program's main calls it
    // before the application object and before any thread exists (it
    // changes the environment, which no other thread may read meanwhile).
    // The environment of ProcessEnvironment, then PrepareApplication.
    static void PrepareProcess();
    // NAME=VALUE settings a process of `euid` takes where its environment
    // has no value of its own: Qt's platforms load no OpenGL, and only
    // root turns the web engine's sandbox off (TurnsSandboxOff).
    static std::vector<std::string> ProcessEnvironment(uid_t euid);
    // Before the application object: the web views draw in software.
    static void PrepareApplication();
    // Whether a process of `euid` whose environment holds `current` for
    // QTWEBENGINE_DISABLE_SANDBOX (null: unset) turns the sandbox off:
    // only as root (Chromium refuses to run there with it), and never
    // against a setting already made.
    static bool TurnsSandboxOff(uid_t euid, const char* current);

    CBrowserWindows();
    ~CBrowserWindows() override;
    CBrowserWindows(const CBrowserWindows&) = delete;
    CBrowserWindows& operator=(const CBrowserWindows&) = delete;

    uint32_t Open(const std::wstring& url, int x, int y, int width, int height, unsigned window) override;
    bool Close(unsigned window) override;
    bool IsOpen(unsigned window) const override;
    bool ScreenArea(int& left, int& top, int& width, int& height) const override;

private:
    // The address to open: an absolute http or https address with a host;
    // an empty one and the reason otherwise.
    static QUrl Address(const std::wstring& url, std::wstring& why);
    // Hides the view, rejects its page's boxes and deletes it once they
    // have returned.
    static void Dispose(QWebEngineView* view);
    // Drops the entries of views already gone (closed by the user, or
    // deleted after a close).
    void Prune();

    std::map<unsigned, QPointer<QWebEngineView>> m_views;
    // Views closed by the host and not deleted yet.
    std::vector<QPointer<QWebEngineView>> m_closing;
};
