// Holds the tray's lock as a tray would, for the real-process tests:
//   traylamp_lockholder [<lock file>]
// (default: the tray's lock file in this user's runtime folder). Prints
// "locked", "busy" or "failed <errno>", then, when locked, keeps the lock
// until its standard input ends or it is killed.
#include "systray/utils/TrayLock.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? std::string(argv[1])
                                      : SysTray::OwnRuntimeFolder() + "/" + SysTray::TrayLockFileName("TalvoAgent");
    SysTray::CTrayInstanceLock lock;
    int error = 0;
    switch (lock.Acquire(path, error)) {
    case SysTray::CTrayInstanceLock::Acquired:
        std::printf("locked\n");
        break;
    case SysTray::CTrayInstanceLock::HeldElsewhere:
        std::printf("busy\n");
        return 1;
    case SysTray::CTrayInstanceLock::Failed:
        std::printf("failed %d\n", error);
        return 2;
    }
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
