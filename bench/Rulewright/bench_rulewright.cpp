// The engine's message queue and thread framework, each beside the plain
// primitives it stands for, measured in the same run:
// - push to owner wake-up: a message goes to the owning thread and back
//   (two wake-ups per iteration), through CMsgQueue and through a
//   std::mutex/std::condition_variable/std::deque queue; and, for
//   reference, an owner woken through the data signal and its own event;
// - one life cycle of a manager with ten idle children (start, all run,
//   stop, all joined) beside ten boost::threads released by a boost::latch
//   and joined.
// Logging goes to a scratch folder at WARN, as a production configuration
// would have it, so the framework's DEBUG lines cost nothing.
#include "engine/messages/MsgQueue.h"
#include "engine/threads/KeptThreads.h"
#include "engine/threads/ThreadMgr.h"
#include "logging/LoggingSystem.h"
#include "portability/EventUtils.h"

#include <benchmark/benchmark.h>
#include <boost/thread/latch.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QVN::EventMgr::CEvent;
using QVN::EventMgr::CEventUtils;
using Message = boost::shared_ptr<CMsgBase>;

// With --benchmark_repetitions: the fastest repetition beside the median,
// the figure least disturbed by other load on the machine.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The plain queue: what CMsgQueue would be without its signal, its wake event and urgency.
class CStdQueue {
public:
    void Push(Message message)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_messages.push_back(std::move(message));
        }
        m_cond.notify_one();
    }
    Message Pop()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_cond.wait(lock, [this] { return m_stopped || !m_messages.empty(); });
        if (m_stopped)
            return Message();
        Message message = std::move(m_messages.front());
        m_messages.pop_front();
        return message;
    }
    void Stop()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::deque<Message> m_messages;
    bool m_stopped = false;
};

void BM_WakeUp_MsgQueue(benchmark::State& state)
{
    CMsgQueue ping, pong;
    std::thread owner([&] {
        while (Message message = ping.Pop())
            pong.Push(false, message);
    });
    Message message(new CMsgIPAddrChange);
    for (auto _ : state) {
        ping.Push(false, message);
        benchmark::DoNotOptimize(pong.Pop());
    }
    ping.Stop();
    owner.join();
}
BENCHMARK(BM_WakeUp_MsgQueue)->UseRealTime()->ComputeStatistics("min", Min);

// The engine's threads wait on their own wake event, set by a handler on
// the queue's data signal, and then drain the queue.
void BM_WakeUp_MsgQueueSignal(benchmark::State& state)
{
    CEventUtils& events = CBedrockSingleton<CEventUtils>::Instance();
    CMsgQueue ping, pong;
    boost::shared_ptr<CEvent> wake = events.createEvent();
    std::atomic<bool> stop{false};
    boost::signals2::scoped_connection connection(ping.Connect([&] { wake->signalEvent(); }));
    std::thread owner([&] {
        for (;;) {
            events.WaitForSingleEvent(wake, 0);
            wake->resetEvent();
            if (stop)
                return;
            while (ping.Size() > 0)
                pong.Push(false, ping.Pop());
        }
    });
    Message message(new CMsgIPAddrChange);
    for (auto _ : state) {
        ping.Push(false, message);
        benchmark::DoNotOptimize(pong.Pop());
    }
    stop = true;
    wake->signalEvent();
    owner.join();
}
BENCHMARK(BM_WakeUp_MsgQueueSignal)->UseRealTime()->ComputeStatistics("min", Min);

void BM_WakeUp_StdQueue(benchmark::State& state)
{
    CStdQueue ping, pong;
    std::thread owner([&] {
        while (Message message = ping.Pop())
            pong.Push(message);
    });
    Message message(new CMsgIPAddrChange);
    for (auto _ : state) {
        ping.Push(message);
        benchmark::DoNotOptimize(pong.Pop());
    }
    ping.Stop();
    owner.join();
}
BENCHMARK(BM_WakeUp_StdQueue)->UseRealTime()->ComputeStatistics("min", Min);

// An idle child: initialises, runs until the shutdown signal, ends.
class CIdleChild : public CSubThread {
public:
    CIdleChild() : CSubThread(L"idle"), m_stop(CBedrockSingleton<CEventUtils>::Instance().createEvent()) {}
    int Init() override
    {
        KeepConnection(m_pManager->ConnectShutdown([this] { m_stop->signalEvent(); }));
        return 0;
    }
    void Run() override { m_stop->waitForTheEvent(0); }

private:
    boost::shared_ptr<CEvent> m_stop;
};

class CTenChildren : public CManagerThread {
public:
    CTenChildren() : CManagerThread(60) {}
    unsigned short Init() override
    {
        for (int i = 0; i < 10; ++i)
            AddThread(new CIdleChild);
        return 0;
    }
};

void BM_Cycle_Manager(benchmark::State& state)
{
    CEventUtils& events = CBedrockSingleton<CEventUtils>::Instance();
    for (auto _ : state) {
        auto* manager = new CTenChildren;
        manager->Start();
        if (!manager->WaitToRun())
            state.SkipWithError("children did not start");
        manager->Stop();
        events.WaitForSingleEvent(manager->GetDoneEvent(), 0);
        CKeptThreads::DeleteManager(manager);
    }
}
BENCHMARK(BM_Cycle_Manager)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

void BM_Cycle_BoostThreads(benchmark::State& state)
{
    for (auto _ : state) {
        boost::latch release(1);
        std::vector<boost::thread> threads;
        threads.reserve(10);
        for (int i = 0; i < 10; ++i)
            threads.emplace_back([&release] { release.wait(); });
        release.count_down();
        for (auto& t : threads)
            t.join();
    }
}
BENCHMARK(BM_Cycle_BoostThreads)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

} // namespace

int main(int argc, char** argv)
{
    char folder[] = "/tmp/bench_rulewright.XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    const std::string config = std::string(folder) + "/logconfig.xml";
    if (FILE* f = std::fopen(config.c_str(), "w")) {
        std::fputs("<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/></appender>"
                   "<l><logger name=\"bench\" level=\"WARN\"><appender-ref value=\"out\"/></logger></l></c>",
                   f);
        std::fclose(f);
    }
    CLoggingSystem::Instance().SetApplicationName("bench", folder);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system((std::string("rm -rf ") + folder).c_str());
    return 0;
}
