// A thread owned by an object: the body runs on it and pauses through Pause for the period the
// owner gave; the destructor stops, wakes and joins it, so the body never outlives its owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

class SampleThread {
public:
    SampleThread(std::chrono::milliseconds period, std::function<void(SampleThread&)> body)
        : period_(period), body_(std::move(body)), thread_([this] { body_(*this); }) {}
    ~SampleThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    SampleThread(const SampleThread&) = delete;
    SampleThread& operator=(const SampleThread&) = delete;

    // Sleeps for one period; false, at once, when the owner is stopping.
    bool Pause() {
        std::unique_lock<std::mutex> lock(mutex_);
        return !cv_.wait_for(lock, period_, [this] { return stopping_; });
    }

private:
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::function<void(SampleThread&)> body_;
    std::thread thread_;  // last: starts once everything above exists
};
