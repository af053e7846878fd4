// What ends a run: a latch that the first stop reason closes (rounds reached, a stop signal,
// standard output failing), and a thread that turns the signals into a reason without a signal
// handler and ends the process when a stop overruns its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class StopLatch {
public:
    // The first reason given is kept; later ones are dropped.
    void Stop(const std::string& reason);
    // The reason once stopped, or an empty string when the deadline passed first.
    std::string WaitUntil(std::chrono::steady_clock::time_point deadline);
    std::string Wait();
    // The reason once stopped, or an empty string, at once: no wait, no system call.
    std::string Reason();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string reason_;
};

// How long an orderly stop may take, from the first signal or the start of the stop, before the
// process ends anyway: a device thread stuck in a write to a standard stream nobody reads would
// otherwise hold the run for good.
constexpr std::chrono::seconds kStopDeadline{5};

// "SIGINT", "SIGHUP", else "SIGTERM": one of the stop signals by name.
const char* SignalName(int sig);

// Blocks SIGINT, SIGTERM and SIGHUP, and the signal the waiter is woken with, in the calling
// thread. A run calls it before it starts any thread, so that every thread started afterwards,
// the plug-in's included, inherits the mask.
void BlockStopSignals();

// Waits for SIGINT, SIGTERM and SIGHUP and stops the latch; ends with the object. A second
// signal ends the process at once (status 128 + the signal), saying what that leaves unsaved
// where it can; the first one again within 100 ms is not a second. The first signal, or
// StartDeadline, starts the stop deadline: a process still running kStopDeadline later says so
// where it can and ends with status 128 + the signal (1 when no signal asked).
class SignalWaiter {
public:
    explicit SignalWaiter(StopLatch& latch);
    ~SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

    // A stop for another reason begins: the deadline starts now unless a signal started it.
    void StartDeadline();

private:
    // Starts the deadline unless it runs already; true when this call started it.
    bool Arm(int64_t nowNs);

    StopLatch& latch_;
    std::atomic<bool> done_{false};
    std::atomic<int64_t> deadlineNs_{0};  // steady clock; 0: no stop under way
    std::atomic<int> firstSignal_{0};
    std::thread thread_;
};

}  // namespace host
