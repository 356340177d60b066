// Event wake-up latency and timer jitter, each beside the plain primitive
// it is built on, measured in the same run, the arms interleaved over 5
// repetitions (--benchmark_repetitions=N for more). Reported as median and
// 99th percentile in microseconds; the ratios of those, min and median over
// the repetitions, follow the table.
#include "bench/support/SideBySide.h"
#include "portability/BoostTimer.h"
#include "portability/EventUtils.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using QVN::EventMgr::CBoostTimer;
using QVN::EventMgr::CEvent;
using QVN::EventMgr::CEventUtils;

// Four benchmarks fill a vector with one sample per round, and Report sorts it in place and turns
// it into counters. In the wake-up pair a second thread takes the samples, so they are reported
// only after it is joined. In the timer pair the main thread takes them, from a promise that the
// callback fulfils. main then compares the arms by counter name.
void Report(benchmark::State& state, std::vector<double>& micros)
{
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    // Multiplying first keeps the integer division exact enough: 1000 samples give 1000 * 99 / 100
    // = index 990, while 99 / 100 alone would be 0.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One thread signals, the other wakes and answers; the latency is from the
// signal to the waiter running again.
void BM_EventWakeUp(benchmark::State& state)
{
    CEventUtils& events = CBedrockSingleton<CEventUtils>::Instance();
    boost::shared_ptr<CEvent> ping = events.createEvent();
    boost::shared_ptr<CEvent> pong = events.createEvent();
    std::atomic<Clock::rep> sent{0};
    std::atomic<bool> stop{false};
    std::vector<double> micros;
    std::thread waiter([&] {
        for (;;) {
            events.WaitForSingleEvent(ping, 0);
            if (stop)
                return;
            // `sent` is read before pong is signalled, because the main thread overwrites it once
            // released.
            micros.push_back(Micros(Clock::now().time_since_epoch() - Clock::duration(sent.load())));
            // ping must be cleared before pong is signalled. Otherwise the main thread could
            // signal the next round first, this reset would wipe that out, and both threads would
            // wait for each other.
            ping->resetEvent();
            pong->signalEvent();
        }
    });
    for (auto _ : state) {
        sent = Clock::now().time_since_epoch().count();
        ping->signalEvent();
        events.WaitForSingleEvent(pong, 0);
        pong->resetEvent();
    }
    // Set before the last signal, so that the waiter sees it on waking and returns without adding
    // a sample.
    stop = true;
    ping->signalEvent();
    waiter.join();
    Report(state, micros);
}

// m_set is guarded by m_mutex and remembers a signal that comes before the wait. The wait clears
// it under the same lock, so callers have no separate reset to put in order.
struct CPlainEvent {
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_set = false;
    void Signal()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        m_cond.notify_all();
    }
    void WaitAndReset()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_set; });
        m_set = false;
    }
};

void BM_ConditionVariableWakeUp(benchmark::State& state)
{
    CPlainEvent ping, pong;
    std::atomic<Clock::rep> sent{0};
    std::atomic<bool> stop{false};
    std::vector<double> micros;
    std::thread waiter([&] {
        for (;;) {
            ping.WaitAndReset();
            if (stop)
                return;
            micros.push_back(Micros(Clock::now().time_since_epoch() - Clock::duration(sent.load())));
            pong.Signal();
        }
    });
    for (auto _ : state) {
        sent = Clock::now().time_since_epoch().count();
        ping.Signal();
        pong.WaitAndReset();
    }
    stop = true;
    ping.Signal();
    waiter.join();
    Report(state, micros);
}

constexpr auto kTimerDelay = std::chrono::milliseconds(2);

// Jitter: how much later than asked the callback runs.
void BM_BoostTimerJitter(benchmark::State& state)
{
    // The callback is fixed when the timer is built, but a promise takes only one value, so this
    // pointer is moved to a new promise each round, before the timer is set.
    std::promise<Clock::time_point>* fired = nullptr;
    CBoostTimer timer(CBoostTimer::Callback([&](const boost::system::error_code& code) {
        if (!code)
            fired->set_value(Clock::now());
    }));
    std::vector<double> micros;
    for (auto _ : state) {
        std::promise<Clock::time_point> done;
        fired = &done;
        const Clock::time_point due = Clock::now() + kTimerDelay;
        // Set gets a bare number, so the unit of kTimerDelay matters: count() gives 2 here, but
        // would give 2000 if the same delay were held in microseconds.
        timer.Set(static_cast<long>(kTimerDelay.count()));
        micros.push_back(Micros(done.get_future().get() - due));
    }
    Report(state, micros);
}

void BM_AsioSteadyTimerJitter(benchmark::State& state)
{
    boost::asio::io_context io;
    // Keeps run() from returning while no handler is pending, as before the first post and between
    // rounds. It must be released before the join at the end, which would otherwise never finish.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    boost::asio::steady_timer timer(io);
    std::vector<double> micros;
    for (auto _ : state) {
        std::promise<Clock::time_point> done;
        const Clock::time_point due = Clock::now() + kTimerDelay;
        // The timer is touched on the io thread only.
        boost::asio::post(io, [&] {
            timer.expires_after(kTimerDelay);
            timer.async_wait([&](const boost::system::error_code&) { done.set_value(Clock::now()); });
        });
        micros.push_back(Micros(done.get_future().get() - due));
    }
    work.reset();
    runner.join();
    Report(state, micros);
}

BENCHMARK(BM_EventWakeUp)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_ConditionVariableWakeUp)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_BoostTimerJitter)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_AsioSteadyTimerJitter)->UseRealTime()->Iterations(1000);

} // namespace

int main(int argc, char** argv)
{
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    // These names must match the counters that Report sets.
    for (const char* metric : {"median_us", "p99_us"}) {
        const std::string wake = std::string("event wake-up / condition variable, ") + metric;
        const std::string timer = std::string("timer lateness: CBoostTimer / asio steady_timer, ") + metric;
        QvBench::PrintSideBySide(runs, wake.c_str(), "BM_EventWakeUp", "BM_ConditionVariableWakeUp", "", metric, 1,
                                 "us");
        QvBench::PrintSideBySide(runs, timer.c_str(), "BM_BoostTimerJitter", "BM_AsioSteadyTimerJitter", "", metric, 1,
                                 "us");
    }
    return 0;
}
