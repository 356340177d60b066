// Suspend and resume through logind: a stand-in on a private bus hands out
// delay inhibitors and sends PrepareForSleep; the engine's log shows the
// power events it got.
#include "host/core/SleepWatch.h"
#include "host/tests/WardkeepTestSupport.h"

#include <csignal>
#include <poll.h>
#include <unistd.h>

using namespace WardkeepTest;

// Inhibitors are numbered from zero in the order they are taken: 0 is the one from the start, 1
// the one taken after the resume. Each signal's effect is waited for before the next signal goes
// out.
TEST_F(CWardkeepTest, PrepareForSleepPausesAndResumesTheEngineUnderADelayInhibitor)
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "dbus-daemon is not installed";
    WriteLogConfig();
    CFakeLogind logind(Root());
    ASSERT_TRUE(logind.Ready());
    // Must come before Start, which copies the address into the program's environment.
    SetBusAddress(logind.Address());
    CNotifySocket notify(Root() + "/notify");
    CProgram program;
    ASSERT_TRUE(Start(program, {}, "run", &notify));
    ASSERT_TRUE(notify.WaitReady(kStartLimit)) << Out("run", "err");
    ASSERT_TRUE(WaitUntil([&] { return logind.InhibitCalls() == 1; }, 30s));
    EXPECT_EQ("sleep delay", logind.LastWhat());
    EXPECT_FALSE(logind.InhibitorReleased(0));

    logind.EmitPrepareForSleep(true);
    EXPECT_TRUE(WaitLogged("[ProcessPowerEvent] Receiving power event, wparam=4, lparam=0")) << Logged();
    // Given back once the engine has paused, so the machine may sleep (that
    // it is held while the engine pauses: CSleepWatch's own test).
    EXPECT_TRUE(WaitUntil([&] { return logind.InhibitorReleased(0); }, 30s));

    logind.EmitPrepareForSleep(false);
    EXPECT_TRUE(WaitLogged("[ProcessPowerEvent] Receiving power event, wparam=7, lparam=0")) << Logged();
    EXPECT_TRUE(WaitUntil([&] { return logind.InhibitCalls() == 2; }, 30s)) << "taken again for the next sleep";
    EXPECT_FALSE(logind.InhibitorReleased(1));

    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(kStopLimit)) << Out("run", "err");
    // No wait is needed: the program has been reaped, so the kernel has already closed the
    // descriptors it held.
    EXPECT_TRUE(logind.InhibitorReleased(1)) << "an ended host holds nothing";
}

// SetUp leaves the bus address at a socket path that does not exist, and this test keeps it.
TEST_F(CWardkeepTest, WithoutASystemBusTheHostRunsAndWarnsOnce)
{
    WriteLogConfig();
    CNotifySocket notify(Root() + "/notify");
    CProgram program;
    ASSERT_TRUE(Start(program, {}, "run", &notify));
    ASSERT_TRUE(notify.WaitReady(kStartLimit)) << Out("run", "err");
    ASSERT_TRUE(program.Signal(SIGINT));
    EXPECT_EQ(0, program.Wait(kStopLimit));
    // Read once the program has ended, so that a second warning written late would be in it too.
    const std::string log = Logged();
    const std::string warning = "the engine gets no suspend or resume events";
    const std::size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    // With no warning at all, first is npos and first + 1 wraps to 0: the whole log is searched
    // again, and only the check above fails.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "one warning";
}

namespace {

// Serves the watch's bus on this thread until `done` or the limit.
bool Serve(Wardkeep::CSleepWatch& watch, const std::function<bool()>& done)
{
    return WaitUntil(
        [&] {
            pollfd p{watch.Fd(), watch.Events(), 0};
            // Capped at 20 ms because what `done` looks at may change without waking this
            // descriptor. A timeout of -1 or 500 becomes 20, one of 5 stays 5.
            const int timeout = watch.TimeoutMs();
            ::poll(&p, 1, timeout < 0 || timeout > 20 ? 20 : timeout);
            // Called even when poll reported nothing, so that a timeout that ran out is handled
            // too.
            watch.Process();
            return done();
        },
        30s);
}

} // namespace

TEST_F(CWardkeepTest, TheInhibitorIsHeldWhileTheEnginePausesAndRepeatedSignalsAreNoChange)
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "dbus-daemon is not installed";
    CFakeLogind logind(Root());
    ASSERT_TRUE(logind.Ready());
    std::vector<unsigned int> events;
    std::vector<bool> heldWhilePausing;
    // Looks at the newest inhibitor from inside the suspend event: a watch that let go before
    // telling the engine would record false here.
    Wardkeep::CSleepWatch watch([&](unsigned int event) {
        events.push_back(event);
        if (event == Wardkeep::kPowerSuspend)
            heldWhilePausing.push_back(!logind.InhibitorReleased(logind.InhibitCalls() - 1));
    });
    std::string error;
    ASSERT_TRUE(watch.Open(error, logind.Address())) << error;
    // The callback's index, InhibitCalls() - 1, is valid only once a first call has arrived.
    ASSERT_TRUE(Serve(watch, [&] { return logind.InhibitCalls() == 1; }));

    // A repeat is no change, whenever it arrives.
    logind.EmitPrepareForSleep(true);
    logind.EmitPrepareForSleep(true);
    ASSERT_TRUE(Serve(watch, [&] { return !events.empty() && logind.InhibitorReleased(0); }));
    logind.EmitPrepareForSleep(false);
    logind.EmitPrepareForSleep(false);
    // The conditions say "at least", so surplus events do not stop the run here but show in the
    // exact comparison below.
    ASSERT_TRUE(Serve(watch, [&] { return events.size() >= 2 && logind.InhibitCalls() == 2; }));
    logind.EmitPrepareForSleep(true);
    ASSERT_TRUE(Serve(watch, [&] { return events.size() >= 3 && logind.InhibitorReleased(1); })) << events.size();
    // Five signals make three changes; a repeat passed on would give 4, 4, 7 and so on.
    EXPECT_EQ((std::vector<unsigned int>{4, 7, 4}), events);
    EXPECT_EQ((std::vector<bool>{true, true}), heldWhilePausing);
    EXPECT_EQ(2, logind.InhibitCalls()) << "taken again after the resume only";
}
