/*
 * Checks that a registry name holds one subscriber on a boost signal at a time, and that
 * subscribers can come and go while another thread fires it. Callbacks only bump counters, so
 * firing the signal shows who is connected.
 */
#include "utilities/NotificationRegistry.h"

#include <gtest/gtest.h>

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <thread>
#include <vector>

using UTILS::NotifyRegistry;
using Signal = boost::signals2::signal<void()>;

TEST(NotifyRegistry, NamesAreUniqueCaseSensitiveAndReusable)
{
    Signal signal;
    NotifyRegistry<Signal> registry;
    int first = 0, second = 0, lower = 0;
    EXPECT_TRUE(registry.Register(L"ProcMgr", signal, [&] { ++first; }));
    // A refused registration must not connect its callback either, so second stays 0 when the
    // signal fires.
    EXPECT_FALSE(registry.Register(L"ProcMgr", signal, [&] { ++second; }));
    EXPECT_TRUE(registry.Register(L"procmgr", signal, [&] { ++lower; }));
    signal();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(lower, 1);

    registry.Unregister(L"nobody");
    EXPECT_EQ(registry.Count(), 2u);
    registry.Unregister(L"ProcMgr");
    signal();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(lower, 2);
    EXPECT_TRUE(registry.Register(L"ProcMgr", signal, [&] { ++second; }));
    signal();
    EXPECT_EQ(second, 1);
}

TEST(NotifyRegistry, SubscribersComeAndGoWhileTheSignalFires)
{
    Signal signal;
    NotifyRegistry<Signal> registry;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread firer([&] {
        while (!stop)
            signal();
    });
    for (int i = 0; i < 2000; ++i) {
        const std::wstring name = L"s" + std::to_wstring(i % 7);
        registry.Register(name, signal, [&] { ++calls; });
        registry.Unregister(name);
    }
    registry.Register(L"last", signal, [&] { ++calls; });
    // The firing thread is still running, so the count must rise past this snapshot. It may be
    // stopped only after that, or the loop would never end.
    const int seen = calls;
    while (calls == seen)
        std::this_thread::yield();
    stop = true;
    firer.join();
    EXPECT_EQ(registry.Count(), 1u);
}
