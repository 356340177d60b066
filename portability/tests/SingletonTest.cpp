#include "portability/BedrockSingleton.h"
#include "lib/SingletonProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

struct CCounted {
    static std::atomic<int> s_constructed;
    static std::atomic<int> s_destroyed;
    CCounted()
    {
        // Widens the window in which a second creator could slip in.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++s_constructed;
    }
    ~CCounted() { ++s_destroyed; }
    int m_value = 7;
};
std::atomic<int> CCounted::s_constructed{0};
std::atomic<int> CCounted::s_destroyed{0};

TEST(BedrockSingleton, ConcurrentFirstCallsCreateOneObject)
{
    // The counters outlive the test (gtest_repeat runs it again).
    CCounted::s_constructed = 0;
    CCounted::s_destroyed = 0;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<CCounted*>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [start] {
            start.wait();
            return &CBedrockSingleton<CCounted>::Instance();
        }));
    go.set_value();
    CCounted* first = callers[0].get();
    for (std::size_t i = 1; i < callers.size(); ++i)
        EXPECT_EQ(callers[i].get(), first);
    EXPECT_EQ(CCounted::s_constructed.load(), 1);
    CBedrockSingleton<CCounted>::DeleteInstance();
}

struct CLifecycle {
    static int s_constructed;
    static int s_destroyed;
    CLifecycle() { ++s_constructed; }
    ~CLifecycle() { ++s_destroyed; }
    int m_value = 5;
};
int CLifecycle::s_constructed = 0;
int CLifecycle::s_destroyed = 0;

TEST(BedrockSingleton, DeleteAndResetLifecycle)
{
    using S = CBedrockSingleton<CLifecycle>;
    CLifecycle::s_constructed = 0;
    CLifecycle::s_destroyed = 0;
    S::DeleteInstance(); // nothing there: no effect
    EXPECT_EQ(CLifecycle::s_destroyed, 0);

    S::Instance();
    S::DeleteInstance();
    EXPECT_EQ(CLifecycle::s_destroyed, 1);
    S::Instance();
    EXPECT_EQ(CLifecycle::s_constructed, 2);

    CLifecycle& old = S::Instance();
    S::ResetInstance();
    EXPECT_EQ(CLifecycle::s_destroyed, 1); // not destroyed
    old.m_value = 9;                       // still usable
    CLifecycle& fresh = S::Instance();
    EXPECT_NE(&fresh, &old);
    EXPECT_EQ(fresh.m_value, 5);
    EXPECT_EQ(CLifecycle::s_constructed, 3);

    S::DeleteInstance();
    delete &old;
}

// The creation of one type does not wait for that of another: CSlow's
// constructor holds its own creation lock until CQuick has been created on
// another thread, and itself reaches a third type.
struct CQuick {};
struct CInner {};
std::promise<void> g_quickCreated;

struct CSlow {
    bool m_quickSeen = false;
    CSlow()
    {
        CBedrockSingleton<CInner>::Instance();
        m_quickSeen = g_quickCreated.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
};

TEST(BedrockSingleton, DifferentTypesHaveIndependentLocks)
{
    // A fresh promise and fresh objects on every run of the test.
    g_quickCreated = std::promise<void>();
    CBedrockSingleton<CSlow>::DeleteInstance();
    CBedrockSingleton<CQuick>::DeleteInstance();
    CBedrockSingleton<CInner>::DeleteInstance();
    std::promise<void> slowStarted;
    auto slow = std::async(std::launch::async, [&] {
        slowStarted.set_value();
        return CBedrockSingleton<CSlow>::Instance().m_quickSeen;
    });
    slowStarted.get_future().wait();
    CBedrockSingleton<CQuick>::Instance();
    g_quickCreated.set_value();
    EXPECT_TRUE(slow.get());
    CBedrockSingleton<CSlow>::DeleteInstance();
    CBedrockSingleton<CQuick>::DeleteInstance();
    CBedrockSingleton<CInner>::DeleteInstance();
}

struct CLocalProbe {
    int m_side = 'M';
};

TEST(BedrockSingleton, SharedLibrariesGetOneObject)
{
    void* main = &CBedrockSingleton<CSharedProbe>::Instance();
    EXPECT_EQ(SideA_SharedProbe(), main);
    EXPECT_EQ(SideB_SharedProbe(), main);
    EXPECT_EQ(CBedrockSingleton<CSharedProbe>::Instance().m_value, 42);
}

TEST(BedrockSingleton, InternalTypesWithOneNameStayApart)
{
    // Both libraries have an internal CLocalProbe; their objects must differ.
    auto* sideA = static_cast<CLocalProbe*>(SideA_LocalProbe());
    CLocalProbe& here = CBedrockSingleton<CLocalProbe>::Instance();
    EXPECT_NE(static_cast<void*>(sideA), static_cast<void*>(&here));
    EXPECT_EQ(here.m_side, 'M');
}

} // namespace
