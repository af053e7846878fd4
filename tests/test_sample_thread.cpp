// The sampling thread on its own: however its owner lets go of it, in the pause, in the middle of
// the body or after the body has returned, it is joined within one period and the body never runs
// past its owner. The test says when each round of the body ends, so where the owner lets go is
// the test's choice, not the scheduler's.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SampleThread.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Long beside what a loaded machine takes to act on a round's start or end, so that a pause the
// test means to end runs out only if the thread fails to stop.
constexpr std::chrono::milliseconds kPeriod{2000};

// What the body saw, shared with the test; each round of the body works until the test lets it go.
struct Trace {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> roundStarts;
    int roundsEnded = 0;
    int roundsLetGo = 0;
    bool returned = false;
    bool pauseRefused = false;  // a Pause answered false

    // A round of the body: starts, works until LetGo, ends.
    void Round() {
        std::unique_lock<std::mutex> lock(mutex);
        roundStarts.push_back(Clock::now());
        const int round = static_cast<int>(roundStarts.size());
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return roundsLetGo >= round; });
        ++roundsEnded;
        changed.notify_all();
    }
    void LetGo(int round) {
        std::lock_guard<std::mutex> lock(mutex);
        roundsLetGo = round;
        changed.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
};

}  // namespace

TEST(SampleThread, JoinedWithinOnePeriodWhateverItIsDoing) {
    enum class At { Pause, Body, Returned };
    struct Case {
        const char* what;
        int roundsBeforeReturning;  // the body returns by itself after this many rounds; 0: never
        int destroyInRound;         // the owner lets go in this round
        At at;                      // ... at this point of it
    } cases[] = {
        {"destroyed during the pause", 0, 1, At::Pause},
        {"destroyed during the body", 0, 1, At::Body},
        {"destroyed during the body of a later round", 0, 2, At::Body},
        {"body returned by itself", 1, 1, At::Returned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace trace;
        auto thread = std::make_unique<SampleThread>(kPeriod, [&trace, &c](SampleThread& self) {
            int rounds = 0;
            do {
                trace.Round();
                if (++rounds == c.roundsBeforeReturning) break;
                if (!self.Pause()) {
                    std::lock_guard<std::mutex> lock(trace.mutex);
                    trace.pauseRefused = true;
                    break;
                }
            } while (true);
            std::lock_guard<std::mutex> lock(trace.mutex);
            trace.returned = true;
            trace.changed.notify_all();
        });
        for (int round = 1; round < c.destroyInRound; ++round) {
            ASSERT_TRUE(trace.WaitFor(10s, [&] { return static_cast<int>(trace.roundStarts.size()) >= round; }));
            trace.LetGo(round);
        }
        ASSERT_TRUE(
            trace.WaitFor(10s, [&] { return static_cast<int>(trace.roundStarts.size()) >= c.destroyInRound; }));

        std::chrono::steady_clock::duration took{};
        if (c.at == At::Body) {
            // The owner lets go while the body works; the body ends only after that.
            std::atomic<bool> destroying{false};
            std::thread owner([&] {
                destroying = true;
                const auto t0 = Clock::now();
                thread.reset();
                took = Clock::now() - t0;
            });
            const auto deadline = Clock::now() + 10s;
            while (!destroying && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
            // Room for the owner to reach the join; were it later, it would let go in the pause,
            // which the checks below hold for as well.
            std::this_thread::sleep_for(50ms);
            trace.LetGo(c.destroyInRound);
            owner.join();
        } else {
            trace.LetGo(c.destroyInRound);
            ASSERT_TRUE(trace.WaitFor(10s, [&] {
                return c.at == At::Returned ? trace.returned : trace.roundsEnded >= c.destroyInRound;
            }));
            const auto t0 = Clock::now();
            thread.reset();
            took = Clock::now() - t0;
        }
        EXPECT_LT(took, kPeriod) << "the owner waited for more than one period";

        std::lock_guard<std::mutex> lock(trace.mutex);
        EXPECT_TRUE(trace.returned);
        EXPECT_EQ(c.destroyInRound, static_cast<int>(trace.roundStarts.size())) << "a round began after the end";
        EXPECT_EQ(trace.roundsEnded, static_cast<int>(trace.roundStarts.size())) << "a round was cut off";
        EXPECT_EQ(c.roundsBeforeReturning == 0, trace.pauseRefused);
        for (std::size_t i = 1; i < trace.roundStarts.size(); ++i) {
            EXPECT_GE(trace.roundStarts[i] - trace.roundStarts[i - 1], kPeriod)
                << "the pause was cut short while the owner lived";
        }
    }
}
