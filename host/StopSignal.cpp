// The stop latch and the signal thread.
#include "StopSignal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "HostMessage.h"

namespace host {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Shorter than any person's second press of Ctrl-C.
constexpr std::chrono::milliseconds kRepeatWindow{100};

}  // namespace

void StopLatch::Stop(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reason_.empty()) return;
        reason_ = reason;
    }
    cv_.notify_all();
}

std::string StopLatch::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return !reason_.empty(); });
    return reason_;
}

std::string StopLatch::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !reason_.empty(); });
    return reason_;
}

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWaiter::SignalWaiter(StopLatch& latch) : latch_(latch) {
    thread_ = std::thread([this] {
        const sigset_t set = StopSignals();
        int first = 0;
        std::chrono::steady_clock::time_point firstAt;
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (done_) return;
            const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
            if (first == 0) {
                first = sig;
                firstAt = std::chrono::steady_clock::now();
                latch_.Stop(name);
                continue;
            }
            // The same signal right after the first is one request delivered twice: `timeout`
            // signals the process and then its process group.
            if (sig == first && std::chrono::steady_clock::now() - firstAt < kRepeatWindow) continue;
            // Someone who asks twice does not want to wait for the orderly way out.
            PrintMessage(std::string("second signal (") + name +
                         "): exiting now; records of rounds in progress are not saved, the database is left as "
                         "last committed");
            ::_exit(128 + sig);
        }
    });
}

SignalWaiter::~SignalWaiter() {
    done_ = true;
    // Directed at the waiting thread, which has the signal blocked: sigwait takes it.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

}  // namespace host
