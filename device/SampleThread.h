// A thread owned by an object: the body runs on it and pauses through Pause for the period the
// owner gave; the destructor stops, wakes and joins it, so the body never outlives its owner.
//
// The pause is one timed wait on a semaphore that only the stop posts: a period that ends on its
// own costs the one system call of the wait, with no lock taken again after it and no wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "WakeSemaphore.h"

class SampleThread {
public:
    SampleThread(std::chrono::milliseconds period, std::function<void(SampleThread&)> body)
        : period_(period), body_(std::move(body)), thread_([this] { body_(*this); }) {}
    ~SampleThread() {
        stopping_.store(true, std::memory_order_release);
        wake_.Post();
        thread_.join();
    }
    SampleThread(const SampleThread&) = delete;
    SampleThread& operator=(const SampleThread&) = delete;

    // Sleeps for one period; false, at once, when the owner is stopping.
    bool Pause() {
        if (!stopping_.load(std::memory_order_acquire)) wake_.WaitUntil(std::chrono::steady_clock::now() + period_);
        return !stopping_.load(std::memory_order_acquire);
    }

private:
    const std::chrono::milliseconds period_;
    std::function<void(SampleThread&)> body_;
    std::atomic<bool> stopping_{false};
    WakeSemaphore wake_;  // posted by the stop alone
    std::thread thread_;  // last: starts once everything above exists
};
