// The sampling thread on its own, at a short period: however its owner lets go of it, in the
// pause, in the middle of the body or after the body has returned, it is joined within one period
// and the body never runs past its owner.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SampleThread.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kPeriod{200};
constexpr std::chrono::milliseconds kRoundTime{60};  // how long one round of the body works

// What the body saw, shared with the test.
struct Trace {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> roundStarts;
    int roundsEnded = 0;
    bool returned = false;
    bool pauseRefused = false;  // a Pause answered false

    void Start() {
        std::lock_guard<std::mutex> lock(mutex);
        roundStarts.push_back(Clock::now());
        changed.notify_all();
    }
    void End() {
        std::lock_guard<std::mutex> lock(mutex);
        ++roundsEnded;
        changed.notify_all();
    }
    bool WaitFor(int rounds, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return static_cast<int>(roundStarts.size()) >= rounds; });
    }
};

}  // namespace

TEST(SampleThread, JoinedWithinOnePeriodWhateverItIsDoing) {
    struct Case {
        const char* what;
        int roundsBeforeReturning;               // the body returns by itself after this many rounds; 0: never
        int destroyAfterRounds;                  // the owner lets go once this many rounds have started
        std::chrono::milliseconds destroyDelay;  // ... and this long after the last one started
        int roundsStarted;                       // what the body has begun by the end
    } cases[] = {
        {"destroyed during the pause", 0, 1, kRoundTime + 40ms, 1},
        {"destroyed during the body", 0, 1, kRoundTime / 3, 1},
        {"destroyed during the body of a later round", 0, 2, kRoundTime / 3, 2},
        {"body returned by itself", 1, 1, kRoundTime + 40ms, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace trace;
        auto thread = std::make_unique<SampleThread>(kPeriod, [&trace, &c](SampleThread& self) {
            int rounds = 0;
            do {
                trace.Start();
                std::this_thread::sleep_for(kRoundTime);
                trace.End();
                if (++rounds == c.roundsBeforeReturning) break;
                if (!self.Pause()) {
                    std::lock_guard<std::mutex> lock(trace.mutex);
                    trace.pauseRefused = true;
                    break;
                }
            } while (true);
            std::lock_guard<std::mutex> lock(trace.mutex);
            trace.returned = true;
        });
        ASSERT_TRUE(trace.WaitFor(c.destroyAfterRounds, 5s));
        Clock::time_point lastStart;
        {
            std::lock_guard<std::mutex> lock(trace.mutex);
            lastStart = trace.roundStarts.back();
        }
        std::this_thread::sleep_until(lastStart + c.destroyDelay);

        const auto t0 = Clock::now();
        thread.reset();
        EXPECT_LT(Clock::now() - t0, kPeriod) << "the owner waited for more than one period";

        std::lock_guard<std::mutex> lock(trace.mutex);
        EXPECT_TRUE(trace.returned);
        EXPECT_EQ(c.roundsStarted, static_cast<int>(trace.roundStarts.size())) << "a round began after the end";
        EXPECT_EQ(trace.roundsEnded, static_cast<int>(trace.roundStarts.size())) << "a round was cut off";
        EXPECT_EQ(c.roundsBeforeReturning == 0, trace.pauseRefused);
        for (std::size_t i = 1; i < trace.roundStarts.size(); ++i) {
            EXPECT_GE(trace.roundStarts[i] - trace.roundStarts[i - 1], kRoundTime + kPeriod)
                << "the pause was cut short while the owner lived";
        }
    }
}

// A signal that lands in the pause interrupts its wait, not the pause: the next round still
// starts a whole period after the last ended.
TEST(SampleThread, ASignalDoesNotCutThePauseShort) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
    Trace trace;
    std::atomic<pthread_t> self{};
    {
        SampleThread thread(kPeriod, [&](SampleThread& t) {
            self = ::pthread_self();
            do {
                trace.Start();
                trace.End();
            } while (t.Pause());
        });
        ASSERT_TRUE(trace.WaitFor(1, 5s));
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(kPeriod / 10);
            ::pthread_kill(self.load(), SIGUSR1);
        }
        ASSERT_TRUE(trace.WaitFor(2, 5s));
    }
    ::sigaction(SIGUSR1, &old, nullptr);
    std::lock_guard<std::mutex> lock(trace.mutex);
    EXPECT_GE(trace.roundStarts[1] - trace.roundStarts[0], kPeriod);
}
