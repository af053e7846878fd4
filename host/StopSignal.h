// What ends a run: a latch that the first stop reason closes (rounds reached, SIGINT, SIGTERM),
// and a thread that turns the two signals into a reason without a signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string reason_;
};

// Blocks SIGINT and SIGTERM in the calling thread. A run calls it before it starts any thread, so
// that every thread started afterwards, the plug-in's included, inherits the mask and is never
// interrupted.
void BlockStopSignals();

// Waits for SIGINT and SIGTERM with sigwait and stops the latch; ends with the object. A second
// signal ends the process at once (status 128 + the signal), saying what that leaves unsaved;
// the first one again within 100 ms is not a second.
class SignalWaiter {
public:
    explicit SignalWaiter(StopLatch& latch);
    ~SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

private:
    StopLatch& latch_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace host
