#include "dataaccess/crypt/LockWait.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Vaultrow {
namespace {

using Clock = std::chrono::steady_clock;

// Another process's release is not announced: the longest wait between looks.
constexpr int kLongestLookMs = 8;

std::atomic<std::uint64_t> g_releases{0};
std::atomic<int> g_waiters{0};
std::mutex g_lock;
std::condition_variable g_released;

// What the current wait of this thread has seen: its start and the release
// count at its last try.
thread_local Clock::time_point t_start;
thread_local std::uint64_t t_seen = 0;

} // namespace

void CLockWait::Released()
{
    g_releases.fetch_add(1);
    if (g_waiters.load() == 0)
        return;
    // Taken so that a waiter between its check and its wait is not missed.
    std::lock_guard<std::mutex> guard(g_lock);
    g_released.notify_all();
}

void CLockWait::Install(sqlite3* db, int timeoutMs)
{
    if (timeoutMs <= 0) {
        sqlite3_busy_timeout(db, 0);
        return;
    }
    sqlite3_busy_handler(db, &CLockWait::OnBusy, reinterpret_cast<void*>(static_cast<std::intptr_t>(timeoutMs)));
}

int CLockWait::OnBusy(void* context, int count)
{
    const auto timeout = std::chrono::milliseconds(static_cast<int>(reinterpret_cast<std::intptr_t>(context)));
    const Clock::time_point now = Clock::now();
    if (count == 0) {
        // The lock may have gone between SQLite's try and this call: one
        // more try at once, counting releases from before it.
        t_start = now;
        t_seen = g_releases.load();
        return 1;
    }
    const Clock::duration left = timeout - (now - t_start);
    if (left <= Clock::duration::zero())
        return 0;
    const std::uint64_t seen = t_seen;
    const auto look = std::min<Clock::duration>(left, std::chrono::milliseconds(std::min(count, kLongestLookMs)));
    g_waiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(g_lock);
        g_released.wait_for(lock, look, [seen] { return g_releases.load() != seen; });
    }
    g_waiters.fetch_sub(1);
    t_seen = g_releases.load();
    return 1;
}

int CLockWait::Waiting() { return g_waiters.load(); }

} // namespace Vaultrow
