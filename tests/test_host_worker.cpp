// The host's worker threads (history writer, checkpoints, cache, silence watch, status view): a
// body runs when it is due and not otherwise, so an idle host's workers sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/process/PeriodicWorker.h"

namespace {

using namespace std::chrono_literals;
using host::PeriodicWorker;
using Clock = PeriodicWorker::Clock;

// Bounded: true once `done` holds, false after 10 s.
template <typename Done>
bool Within10s(Done done) {
    const auto until = Clock::now() + 10s;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return done();
}

// Nothing to do, nothing run: without a Kick or Wake the body never runs, and after a run that
// says it is idle it does not run again; a Kick makes it run once work has gathered.
TEST(HostWorker, RunsOnlyWhenKickedWokenOrDue) {
    std::atomic<int> runs{0};
    PeriodicWorker worker(20ms, [&] {
        ++runs;
        return PeriodicWorker::kIdle;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs.load(), 0) << "ran with nothing to do";
    worker.Kick();
    ASSERT_TRUE(Within10s([&] { return runs.load() >= 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs.load(), 1) << "ran again with nothing to do";
    worker.Wake();
    ASSERT_TRUE(Within10s([&] { return runs.load() >= 2; }));
    worker.Stop();
    worker.Kick();
    worker.Wake();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 2) << "ran after Stop";
}

// A Kick waits for the period so that work gathers (one run for many kicks); Wake does not wait.
TEST(HostWorker, AKickWaitsThePeriodAndAWakeDoesNot) {
    std::atomic<int> runs{0};
    PeriodicWorker worker(std::chrono::milliseconds(60000), [&] {
        ++runs;
        return PeriodicWorker::kIdle;
    });
    for (int i = 0; i < 100; ++i) worker.Kick();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs.load(), 0) << "a Kick did not wait for the period";
    worker.Wake();
    ASSERT_TRUE(Within10s([&] { return runs.load() >= 1; }));
    // The Wake's run took the kicks' work: none is due any more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs.load(), 1);
}

// A body that names a time runs then, again and again; a periodic one every period until stopped,
// and the stop does not wait for the period.
TEST(HostWorker, ABodyRunsAtTheTimeItNamesAndAPeriodicOneEveryPeriod) {
    std::atomic<int> timed{0};
    PeriodicWorker named(std::chrono::milliseconds(60000),
                         [&] { return ++timed < 3 ? Clock::now() + 10ms : PeriodicWorker::kIdle; });
    named.Wake();
    ASSERT_TRUE(Within10s([&] { return timed.load() >= 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(timed.load(), 3);

    std::atomic<int> ticks{0};
    auto periodic = PeriodicWorker::Every(10ms, [&] { ++ticks; });
    ASSERT_TRUE(Within10s([&] { return ticks.load() >= 3; }));
    auto slow = PeriodicWorker::Every(std::chrono::milliseconds(60000), [] {});
    const auto t0 = Clock::now();
    slow.reset();
    EXPECT_LT(Clock::now() - t0, 10s);
}

}  // namespace
