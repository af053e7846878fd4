// A thread that runs one body every period until it is stopped, or at once when woken. The
// body runs outside the worker's lock, so a slow one never holds up Wake or Stop's request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ThreadStart.h"

namespace host {

class PeriodicWorker {
public:
    // `what` names the thread in the ThreadStartError thrown when it cannot be started.
    PeriodicWorker(std::chrono::milliseconds every, std::function<void()> body,
                   const std::string& what = "a worker thread")
        : every_(every), body_(std::move(body)), thread_(StartThread(what, [this] { Loop(); })) {}
    ~PeriodicWorker() { Stop(); }
    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    // The next run starts now rather than at the end of the period.
    void Wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        cv_.notify_one();
    }
    // Waits for a run under way to end; no run starts after. Safe to call more than once.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait_for(lock, every_, [this] { return stopping_ || woken_; });
            if (stopping_) return;
            woken_ = false;
            lock.unlock();
            body_();
            lock.lock();
        }
    }

    const std::chrono::milliseconds every_;
    const std::function<void()> body_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool woken_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace host
