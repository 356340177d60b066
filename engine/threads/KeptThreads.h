#pragma once
// Threads that could not be ended, and the managers they point to. Killing
// a thread cannot be done here, and an object whose thread still runs must
// not be deleted, so such objects live on in this process-wide list (where
// LeakSanitizer sees them as reachable) until their threads end and a Reap
// deletes them.
#include <cstddef>

class CManagerThread;
class CSubThread;

class CKeptThreads {
public:
    // A child whose thread still runs after its manager gave up on it.
    static void KeepChild(CSubThread* child);
    // How an owner deletes a manager: at once when its thread has ended and
    // no kept child points to it (true); otherwise it is kept (false) and a
    // later Reap deletes it.
    static bool DeleteManager(CManagerThread* manager);
    // Deletes every kept child whose thread has ended, then every kept
    // manager whose thread has ended and that no kept child points to.
    // Returns how many objects are still kept. Never call it from a kept thread.
    static std::size_t Reap();
    static std::size_t Count();

private:
    struct List;
    static List& TheList();
    static void ReapLocked(List& list);
    static bool PointedTo(const List& list, const CManagerThread* manager);
};
