// A thread that runs one body when it is due, until it is stopped. The body says when it is due
// next: a time, or never until Kick (work has come) or Wake (now). A worker with nothing to do
// sleeps without a timeout, so an idle host does not wake it. The body runs outside any lock,
// so a slow one never holds up Kick, Wake or Stop's request.
//
// The waits are on a semaphore that Kick, Wake and Stop post at most once per request: a wait
// that ends at its time costs one system call, and a Kick while one is due costs none.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "WakeSemaphore.h"
#include "host/process/ThreadStart.h"

namespace host {

class PeriodicWorker {
public:
    using Clock = std::chrono::steady_clock;
    // What a body returns for "not until Kick or Wake".
    static constexpr Clock::time_point kIdle = Clock::time_point::max();
    using Body = std::function<Clock::time_point()>;

    // The body first runs when it is kicked or woken; a Kick makes it due `every` later (work
    // gathers meanwhile), unless it is due sooner. `what` names the thread in the
    // ThreadStartError thrown when it cannot be started.
    PeriodicWorker(std::chrono::milliseconds every, Body body, const std::string& what = "a worker thread")
        : every_(every), body_(std::move(body)), thread_(StartThread(what, [this] { Loop(kIdle); })) {}
    // Runs `body` every `every`, the first time one period from now, and when woken.
    static std::unique_ptr<PeriodicWorker> Every(std::chrono::milliseconds every, std::function<void()> body,
                                                 const std::string& what = "a worker thread") {
        return std::unique_ptr<PeriodicWorker>(new PeriodicWorker(Periodic{}, every, std::move(body), what));
    }
    ~PeriodicWorker() { Stop(); }
    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    // Work has come: a run within `every` of now. Cheap when one is already asked for.
    void Kick() {
        if (kicked_.load(std::memory_order_seq_cst) || kicked_.exchange(true)) return;
        wake_.Post();
    }
    // The next run starts now rather than when it is due.
    void Wake() {
        if (!woken_.exchange(true)) wake_.Post();
    }
    // Waits for a run under way to end; no run starts after. Safe to call more than once.
    void Stop() {
        if (!stopping_.exchange(true)) wake_.Post();
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Periodic {};
    PeriodicWorker(Periodic, std::chrono::milliseconds every, std::function<void()> body, const std::string& what)
        : every_(every),
          body_([this, body = std::move(body)] {
              body();
              return Clock::now() + every_;
          }),
          thread_(StartThread(what, [this] { Loop(Clock::now() + every_); })) {}

    void WaitUntil(Clock::time_point due) {
        if (due == kIdle) {
            wake_.Wait();
        } else {
            wake_.WaitUntil(due);
        }
    }

    void Loop(Clock::time_point due) {
        bool kickSeen = false;
        for (;;) {
            WaitUntil(due);
            if (stopping_.load()) return;
            const Clock::time_point now = Clock::now();
            if (woken_.exchange(false)) due = now;
            if (!kickSeen && kicked_.load()) {
                kickSeen = true;
                if (now + every_ < due) due = now + every_;
            }
            if (now < due) continue;
            // A Kick from here on asks for the next run: the body reads what came before it.
            kicked_.store(false);
            kickSeen = false;
            due = body_();
        }
    }

    const std::chrono::milliseconds every_;
    const Body body_;
    WakeSemaphore wake_;
    std::atomic<bool> kicked_{false};
    std::atomic<bool> woken_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace host
