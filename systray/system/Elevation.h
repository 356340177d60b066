#pragma once
// CVistaUtils here: the tray's rights. A program runs as its user or as
// root; an administrator (a member of the groups polkit asks for a
// password: "sudo", "wheel", "admin") who runs it as themself holds
// "limited" rights and may ask polkit for root's (pkexec).
#include "logging/Logger.h"

#include <string>
#include <sys/types.h>
#include <vector>

class ISpawner;

class CVistaUtils {
public:
    enum ElevationType : int { kElevationDefault = 1, kElevationFull = 2, kElevationLimited = 3 };

    // Every system here can be asked for more rights.
    static bool IsVistaOrLater() { return true; }
    // Full for root (effective uid 0), limited for an administrator,
    // default for anyone else; `type` always set.
    static void GetElevationType(int& type);
    // Whether the user of the process `pid` (-1: this one) is root or an
    // administrator. False (logged) when the process cannot be read.
    static bool IsAdminUser(pid_t pid = -1);

    // The rules over the facts: the effective uid and the names of the
    // groups the process holds.
    static int ElevationOf(uid_t euid, const std::vector<std::string>& groups);
    static bool IsAdministrator(uid_t euid, const std::vector<std::string>& groups);

    static CLogger logger;
};

namespace SysTray {

// Where polkit's launcher is installed.
extern const char kPkexec[];

// The elevated start's arguments after the program: "-c <file>" when -c
// was given, "-p <product>" when -p was, then "-TLV" ("-Inspect" in the
// inspection mode). A -c or -p without its value passes the flag alone.
// No "-restart": the new process does not relaunch again.
std::vector<std::string> ElevatedArguments(bool cSeen, const std::wstring& configFile, bool pSeen,
                                           const std::wstring& product, bool inspect);

// Starts `program` with `arguments` as root through `pkexec` (its own
// folder as working folder) and does not wait: polkit asks the user.
// 0; 120 with an ERROR line when `pkexec` is not installed; -1 when it
// could not be started (the spawner logs why).
int RelaunchElevated(ISpawner& spawner, const std::string& pkexec, const std::string& program,
                     const std::vector<std::string>& arguments);

} // namespace SysTray
