#pragma once
// How the service host reaches the tray program of a signed-in user: a
// peer-to-peer D-Bus server that the tray runs on a socket in its user's
// runtime folder (0700, the user's own; the session bus refuses root), and
// that admits only its owner and root.
//
// Every method of the interface answers its result code first (int32: 0
// done, 1 done with a "no", 0x80070057 an invalid argument), then its
// outputs, e.g. ShowDialogBox(s request) -> (i result, s pressedButton).
// The box methods answer once the box has ended, however long that takes.
#include <string>
#include <sys/types.h>

namespace SysTray {

// The interface and the object that serves it.
extern const char kTrayCommInterface[]; // "Wardline.SysTrayAppComm"
extern const char kTrayCommObject[];    // "/SysTrayAppComm"
// The folder below the runtime folder, and the socket in it.
extern const char kTrayCommFolder[]; // "traylamp"
extern const char kTrayCommSocket[]; // "comm"

// Result codes on the wire.
enum : int { kCommOk = 0, kCommFalse = 1 };
constexpr int kCommInvalidArg = static_cast<int>(0x80070057u);

// <runtimeFolder>/traylamp/comm
std::string TrayCommSocketPath(const std::string& runtimeFolder);
// The socket of one user's tray in the runtime folder logind gives that
// user: <root>/run/user/<uid>/traylamp/comm.
std::string UserTrayCommSocket(uid_t uid);

} // namespace SysTray
