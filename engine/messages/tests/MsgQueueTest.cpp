/*
 * Tests the queue's order, stop, sleep, concurrency and failure behaviour, then the messages'
 * parameter texts, urgency, origins and events. The queue tests push tagged messages and recognise
 * them again after Pop by tag, or by sender and sequence number. Tests that need a blocked or busy
 * owner run Pop on a thread of its own and read its plain results only after joining it.
 */
#include "engine/messages/MsgQueue.h"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A message that says who sent it and in which order.
class CTagged : public CMsgBase {
public:
    // The urgent flag only feeds IsUrgent. Push takes urgency as its own argument and doesn't ask
    // the message, so a test may push a message to the front while this flag is false.
    CTagged(std::wstring tag, bool urgent = false, int sender = 0, int sequence = 0)
        : m_tag(std::move(tag)), m_urgent(urgent), m_sender(sender), m_sequence(sequence) {}
    bool IsUrgent() override { return m_urgent; }
    const std::wstring m_tag;
    const bool m_urgent;
    const int m_sender;
    const int m_sequence;
};

std::wstring TagOf(const boost::shared_ptr<CMsgBase>& message)
{
    // The cast gives null for an empty pointer as well as for another class, so the result of a
    // stopped Pop reads as "<empty>".
    auto* tagged = dynamic_cast<CTagged*>(message.get());
    return tagged ? tagged->m_tag : L"<empty>";
}

double ThreadCpuMs()
{
    // Counts the CPU time of the calling thread alone, so both readings must be taken on the
    // thread being measured. One second and 5,000,000 ns give 1005 ms.
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Each urgent message goes to the front, so urgent ones come out newest first.
struct OrderCase {
    const char* name;
    std::vector<std::pair<const wchar_t*, bool>> pushes;
    std::vector<std::wstring> popped;
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// object's bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class MsgQueueOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MsgQueueOrder, UrgentGoesToTheFront)
{
    CMsgQueue queue;
    for (const auto& push : GetParam().pushes) {
        boost::shared_ptr<CMsgBase> message(new CTagged(push.first, push.second));
        ASSERT_EQ(queue.Push(message->IsUrgent(), message), 0);
    }
    std::vector<std::wstring> popped;
    // Size guards the loop, because Pop on an empty queue that isn't stopped would block the test
    // for good.
    while (queue.Size() > 0)
        popped.push_back(TagOf(queue.Pop()));
    EXPECT_EQ(popped, GetParam().popped);
}

// In ThreeThenUrgent, U is pushed last but overtakes A, B and C, which keep their own order. The
// lambda turns each case name into part of the test name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgQueueOrder,
    ::testing::Values(
        OrderCase{"ThreeThenUrgent", {{L"A", false}, {L"B", false}, {L"C", false}, {L"U", true}}, {L"U", L"A", L"B", L"C"}},
        OrderCase{"TwoUrgent", {{L"U1", true}, {L"U2", true}}, {L"U2", L"U1"}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST(MsgQueue, StoppedQueuePopsNothingButKeepsItsMessages)
{
    CMsgQueue queue;
    queue.Push(false, boost::shared_ptr<CMsgBase>(new CTagged(L"A")));
    queue.Push(false, boost::shared_ptr<CMsgBase>(new CTagged(L"B")));
    queue.Stop();
    EXPECT_TRUE(queue.GetWakeEvent()->isSignalled());
    EXPECT_EQ(queue.Size(), 2);
    // Returns at once although two messages wait, and the next check shows that it removed
    // neither.
    EXPECT_FALSE(queue.Pop());
    EXPECT_EQ(queue.Size(), 2);
}

// An empty queue's Pop sleeps until a push or a stop, burning no CPU meanwhile.
TEST(MsgQueue, PopOnAnEmptyQueueSleepsUntilPushOrStop)
{
    // Each way of waking gets a fresh queue, since a stopped one can't be used for the push case.
    for (const bool stop : {false, true}) {
        CMsgQueue queue;
        // Atomic because this thread reads it while the owner may still be running; popped and
        // cpuMs are read only after the join, which orders them.
        std::atomic<bool> returned{false};
        double cpuMs = 0;
        boost::shared_ptr<CMsgBase> popped;
        std::thread owner([&] {
            const double before = ThreadCpuMs();
            popped = queue.Pop();
            cpuMs = ThreadCpuMs() - before;
            returned = true;
        });
        // Gives the owner time to reach its wait. A Pop that spun instead would burn close to
        // these 300 ms of CPU and go past the 50 ms limit below.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_FALSE(returned) << stop;
        if (stop)
            queue.Stop();
        else
            queue.Push(false, boost::shared_ptr<CMsgBase>(new CTagged(L"A")));
        owner.join();
        EXPECT_EQ(TagOf(popped), stop ? L"<empty>" : L"A");
        EXPECT_LT(cpuMs, 50.0) << stop;
    }
}

TEST(MsgQueue, ConcurrentPushersLoseNothingAndKeepTheirOrder)
{
    const int pushers = 8;
    const int perPusher = 2000;
    CMsgQueue queue;
    // The next sequence number expected from each sender. Only the owner thread touches it until
    // the join.
    std::vector<int> next(pushers, 0);
    bool ordered = true;
    std::thread owner([&] {
        // Pops exactly the 8 * 2000 = 16000 messages pushed. If one were lost, the owner would
        // stay asleep in Pop and the join would hang rather than an expectation fail.
        for (int n = 0; n < pushers * perPusher; ++n) {
            const boost::shared_ptr<CMsgBase> popped = queue.Pop();
            auto* message = dynamic_cast<CTagged*>(popped.get());
            // Order is checked per sender, as the threads interleave freely. With next[3] at 5,
            // message 5 of sender 3 passes and moves it to 6. A mismatch still advances the count,
            // so the totals checked later stay meaningful.
            if (!message || message->m_sequence != next[message->m_sender]++)
                ordered = false;
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < pushers; ++p) {
        threads.emplace_back([&queue, p] {
            for (int i = 0; i < perPusher; ++i)
                queue.Push(false, boost::shared_ptr<CMsgBase>(new CTagged(L"m", false, p, i)));
        });
    }
    for (auto& t : threads)
        t.join();
    owner.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(next, std::vector<int>(pushers, perPusher));
    EXPECT_EQ(queue.Size(), 0);
}

TEST(MsgQueue, DataSignalFollowsItsScopedConnection)
{
    CMsgQueue queue;
    // A plain int is enough, since the handler runs on the pushing thread, which is this one.
    int heard = 0;
    {
        boost::signals2::scoped_connection connection(queue.Connect([&] { ++heard; }));
        queue.Push(false, boost::shared_ptr<CMsgBase>(new CTagged(L"A")));
        queue.Push(true, boost::shared_ptr<CMsgBase>(new CTagged(L"B")));
    }
    // The scoped connection ended with its block, so this push is queued but not heard and the
    // count stays at 2.
    queue.Push(false, boost::shared_ptr<CMsgBase>(new CTagged(L"C")));
    EXPECT_EQ(heard, 2);

    // The holder of a connection may outlive the queue.
    boost::signals2::scoped_connection outliving;
    {
        CMsgQueue shortLived;
        outliving = shortLived.Connect([] {});
    }
    // A Boost connection doesn't keep its signal alive; once the signal is gone, disconnecting
    // does nothing.
    outliving.disconnect();
}

// A handler that throws fails the push, and the message is not left queued.
TEST(MsgQueue, FailedPushLeavesNothingQueued)
{
    CMsgQueue queue;
    // Queued before the throwing handler is connected, so this push succeeds.
    queue.Push(false, boost::shared_ptr<CMsgBase>(new CTagged(L"kept")));
    boost::signals2::scoped_connection connection(queue.Connect([] { throw std::runtime_error("handler"); }));
    // Tries both ends of the queue. Taking back from the wrong end would remove "kept" instead of
    // "lost", which the last two checks would show.
    for (const bool urgent : {false, true})
        EXPECT_EQ(queue.Push(urgent, boost::shared_ptr<CMsgBase>(new CTagged(L"lost"))), CMsgQueue::PUSH_FAILED);
    connection.disconnect();
    EXPECT_EQ(queue.Size(), 1);
    EXPECT_EQ(TagOf(queue.Pop()), L"kept");
}

// The parameter texts as the XML class writes them.
struct ParamsCase {
    const char* name;
    // Held by pointer because messages can't be copied, while the test parameters are.
    boost::shared_ptr<CMsgBase> message;
    std::wstring params;
};

void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

class MsgParams : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(MsgParams, GoldenText)
{
    EXPECT_EQ(GetParam().message->GetParams(), GetParam().params);
    // Asked again, the document is rebuilt, not appended to.
    EXPECT_EQ(GetParam().message->GetParams(), GetParam().params);
}

// The expected texts fix the line ends, the attribute order and the escaping. 0xFFFFFFFF is
// written as -1 because WParam is cast to int first. The kind given to ProcessChange doesn't
// appear in its text, and the last five cases don't override GetParams, so their text is empty
// even when they carry data.
INSTANTIATE_TEST_SUITE_P(
    Messages, MsgParams,
    ::testing::Values(
        ParamsCase{"PowerEvent", boost::shared_ptr<CMsgBase>(new CMsgPowerEvent(4, 0)),
                   L"<Message>\r\n<Param Name=\"WParam\" Value=\"4\"/>\r\n<Param Name=\"LParam\" Value=\"0\"/>\r\n"
                   L"</Message>\r\n"},
        ParamsCase{"PowerEventNegative", boost::shared_ptr<CMsgBase>(new CMsgPowerEvent(0xFFFFFFFFu, -3)),
                   L"<Message>\r\n<Param Name=\"WParam\" Value=\"-1\"/>\r\n<Param Name=\"LParam\" Value=\"-3\"/>\r\n"
                   L"</Message>\r\n"},
        ParamsCase{"AgentStartup", boost::shared_ptr<CMsgBase>(new CMsgAgentStartup(2)),
                   L"<Message>\r\n<Param Name=\"ShutdownReason\" Value=\"2\"/>\r\n</Message>\r\n"},
        ParamsCase{"ProcessChange", boost::shared_ptr<CMsgBase>(new CMsgProcessChange(1, L"a&b \"c\".exe")),
                   L"<Message>\r\n<Param Name=\"ProcessName\" Value=\"a&amp;b &quot;c&quot;.exe\"/>\r\n</Message>\r\n"},
        ParamsCase{"RespChange", boost::shared_ptr<CMsgBase>(new CMsgRespChange(L"Cfg/Net", L"<x>")),
                   L"<Message>\r\n<Param Name=\"PathName\" Value=\"Cfg/Net\"/>\r\n<Param Name=\"VarName\" "
                   L"Value=\"&lt;x&gt;\"/>\r\n</Message>\r\n"},
        ParamsCase{"Base", boost::shared_ptr<CMsgBase>(new CMsgBase), L""},
        ParamsCase{"RunNow", boost::shared_ptr<CMsgBase>(new CMsgRunNow(4, L"%")), L""},
        ParamsCase{"Logon", boost::shared_ptr<CMsgBase>(new CMsgLogon(true)), L""},
        ParamsCase{"LoadActions", boost::shared_ptr<CMsgBase>(new CMsgLoadActions), L""},
        ParamsCase{"Reboot", boost::shared_ptr<CMsgBase>(new CMsgReboot(6)), L""}),
    [](const ::testing::TestParamInfo<ParamsCase>& info) { return std::string(info.param.name); });

// One published message is read by receivers on several threads.
TEST(MsgParams, ConcurrentReadersGetTheSameText)
{
    CMsgRespChange message(L"Cfg", L"Name");
    // Taken before the threads start, so it can't itself be the product of a race.
    const std::wstring expected = message.GetParams();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            // The four readers make 800 calls that each empty and refill the same document.
            // Without the lock in BuildParams, one could copy out a text that another had half
            // built.
            for (int i = 0; i < 200; ++i)
                if (message.GetParams() != expected)
                    ++mismatches;
        });
    }
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(mismatches, 0);
}

TEST(Messages, UrgencyOriginAndCompletionEvents)
{
    CMsgPowerEvent power(7, 0);
    EXPECT_FALSE(power.IsUrgent());
    power.SetUrgent(true);
    EXPECT_TRUE(power.IsUrgent());
    EXPECT_FALSE(CMsgBase().IsUrgent());

    // This class takes the origin first, unlike the others, where it comes last and defaults to 0.
    EXPECT_EQ(CMsgRunNow(4, L"%").GetOrigin(), 4);
    EXPECT_EQ(CMsgPolicyChg().GetOrigin(), 0);

    CMsgBinUpdateAvail update;
    ASSERT_TRUE(update.GetCompletionEvent());
    // Must start unsignalled, or a sender's wait would end before the router had done its work.
    EXPECT_FALSE(update.GetCompletionEvent()->isSignalled());
    // Each call must hand out the same event, so that the one waited on is the one set; separate
    // messages must not share theirs.
    EXPECT_EQ(update.GetCompletionEvent(), update.GetCompletionEvent());
    EXPECT_NE(update.GetCompletionEvent(), CMsgLoadActions().GetCompletionEvent());
}

} // namespace
