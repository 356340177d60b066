#pragma once
// The tray's primary icon: a tray starts with it hidden and shows it when
// its host asks (ShowTrayIcon). The host asks once for every tray process
// of the seat user's, told apart by the tray's socket (each tray binds a
// new one: a new inode and change time), so a tray that restarted between
// two probes is asked too. A tray still starting may not answer yet: it is
// asked again at each probe until it does, with one log line. HKLM\Software\Quorvane\Corrivon
// "HideTrayIcon" (a DWORD other than 0) keeps the icon hidden.
#include <sys/types.h>

namespace Wardkeep {

inline constexpr int kPrimaryTrayIcon = 1;
inline constexpr wchar_t kHideTrayIconValue[] = L"HideTrayIcon";
// How long one call waits for a tray's answer: a starting tray may take a
// connection and never serve it, and the host's loop waits meanwhile.
inline constexpr int kShowIconSeconds = 2;

class CTrayIconKeeper {
public:
    // One probe's finding: the tray of `uid` runs, or no tray runs.
    void Update(bool running, uid_t uid);
    // A tray runs whose icon is yet to be shown: worth probing again soon.
    bool Waiting() const { return m_waiting; }

private:
    struct CTray {
        uid_t uid = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        // A freed inode number comes back at once on some file systems;
        // the change time tells the new socket from the old.
        long long ctimeNs = 0;
        bool operator==(const CTray& o) const
        {
            return uid == o.uid && dev == o.dev && ino == o.ino && ctimeNs == o.ctimeNs;
        }
    };
    // Done: shown, or refused by the tray; Again: no answer yet; Hidden:
    // the repository keeps it hidden (read again at the next probe).
    enum class Outcome { Done, Again, Hidden };
    Outcome Show(const CTray& tray);
    void Forget();

    bool m_asked = false; // m_tray's icon was shown (or refused for good)
    CTray m_tray;
    bool m_waiting = false;
    bool m_waitLogged = false;
    bool m_hiddenLogged = false;
};

// Whether the repository keeps the tray's icon hidden.
bool TrayIconHidden();

} // namespace Wardkeep
