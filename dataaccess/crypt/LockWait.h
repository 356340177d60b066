#pragma once
// Waiting for another connection's database lock. SQLite's own busy
// time-out sleeps 1, 2, 5, 10, 15, 20, 25 ms... between tries, so a writer
// queued behind a commit of a few milliseconds slept tens of them. A
// connection of this process that lets a lock go (the page codec's unlock)
// wakes the waiters at once instead; a lock held by another process is
// looked at again every few milliseconds.
#include <cstdint>

struct sqlite3;

namespace Vaultrow {

class CLockWait {
public:
    // Called after a connection of this process released some lock.
    static void Released();
    // The handle waits up to `timeoutMs` for a lock another connection holds.
    static void Install(sqlite3* db, int timeoutMs);
    // SQLite's busy handler: `context` is the time-out in milliseconds.
    static int OnBusy(void* context, int count);
    // Connections waiting now (for tests).
    static int Waiting();
};

} // namespace Vaultrow
