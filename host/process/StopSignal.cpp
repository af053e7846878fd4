// The stop latch, the signal thread and the stop deadline.
#include "host/process/StopSignal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "host/process/HostMessage.h"
#include "host/process/ThreadStart.h"

namespace host {

namespace {

// What wakes the waiter for the host's own reasons (a stop deadline to watch, the end); never a
// stop. A real-time signal, as no other part of the process uses one.
int WakeSignal() { return SIGRTMIN + 2; }

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, WakeSignal());
    return set;
}

// Shorter than any person's second press of Ctrl-C.
constexpr std::chrono::milliseconds kRepeatWindow{100};

// exit_group(2) itself: a sanitizer's _exit first does bookkeeping of its own, which can wait
// for good on a thread stuck in a write.
[[noreturn]] void ExitNow(int status) {
    ::syscall(SYS_exit_group, status);
    ::_exit(status);
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const char* SignalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "SIGTERM";
    }
}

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

std::string StopLatch::Reason() {
    const std::lock_guard<std::mutex> lock(mutex_);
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
    thread_ = StartThread("the signal thread", [this] {
        const sigset_t set = StopSignals();
        std::chrono::steady_clock::time_point firstAt;
        while (!done_) {
            // Without a stop under way the waiter sleeps until a signal: nothing else is due.
            const int64_t deadline = deadlineNs_.load();
            int sig = 0;
            if (deadline == 0) {
                sig = sigwaitinfo(&set, nullptr);
            } else {
                const int64_t left = std::max<int64_t>(deadline - NowNs(), 0);
                const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
                sig = sigtimedwait(&set, nullptr, &wait);
            }
            if (done_) return;
            if (sig < 0 || sig == WakeSignal()) {
                if (deadline != 0 && NowNs() >= deadline) {
                    const int first = firstSignal_.load();
                    TryMessage("the stop took longer than " + std::to_string(kStopDeadline.count()) +
                               " s (a device stuck, or a standard stream nobody reads): exiting now; the database "
                               "is left as last committed");
                    ExitNow(first != 0 ? 128 + first : 1);
                }
                continue;
            }
            const int first = firstSignal_.load();
            if (first == 0) {
                firstSignal_ = sig;
                firstAt = std::chrono::steady_clock::now();
                Arm(NowNs());
                latch_.Stop(SignalName(sig));
                continue;
            }
            // The same signal right after the first is one request delivered twice: `timeout`
            // signals the process and then its process group.
            if (sig == first && std::chrono::steady_clock::now() - firstAt < kRepeatWindow) continue;
            // Someone who asks twice does not want to wait for the orderly way out.
            TryMessage(std::string("second signal (") + SignalName(sig) +
                       "): exiting now; records of rounds in progress are not saved, the database is left as "
                       "last committed");
            ExitNow(128 + sig);
        }
    });
}

// From another thread: the waiter, asleep without a deadline, is woken to watch it.
void SignalWaiter::StartDeadline() {
    if (Arm(NowNs())) pthread_kill(thread_.native_handle(), WakeSignal());
}

bool SignalWaiter::Arm(int64_t nowNs) {
    int64_t none = 0;
    return deadlineNs_.compare_exchange_strong(
        none, nowNs + std::chrono::duration_cast<std::chrono::nanoseconds>(kStopDeadline).count());
}

SignalWaiter::~SignalWaiter() {
    done_ = true;
    // Directed at the waiting thread, which has the signal blocked: it takes it from its wait.
    pthread_kill(thread_.native_handle(), WakeSignal());
    thread_.join();
}

}  // namespace host
