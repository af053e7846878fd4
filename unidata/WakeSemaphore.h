// A semaphore for a thread's sleep that only someone else's request ends: the sleep is one
// system call, which ends by itself at its time, and a request that finds nobody waiting costs
// none. Used by the device's pause and by the dev host's workers.
#pragma once

#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

class WakeSemaphore {
public:
    WakeSemaphore() {
        if (::sem_init(&s_, 0, 0) != 0) throw std::system_error(errno, std::generic_category(), "sem_init");
    }
    ~WakeSemaphore() { ::sem_destroy(&s_); }
    // Never copied: a semaphore is used only where it was made.
    WakeSemaphore(const WakeSemaphore&) = delete;
    WakeSemaphore& operator=(const WakeSemaphore&) = delete;

    void Post() { ::sem_post(&s_); }
    // Until a post; a signal's interruption is none.
    void Wait() {
        while (::sem_wait(&s_) != 0 && errno == EINTR) {
        }
    }
    // Until a post (true) or `until` (false); a signal's interruption is none.
    bool WaitUntil(std::chrono::steady_clock::time_point until) {
        // steady_clock is CLOCK_MONOTONIC.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
        const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        for (;;) {
            if (::sem_clockwait(&s_, CLOCK_MONOTONIC, &at) == 0) return true;
            if (errno != EINTR) return false;
        }
    }

private:
    sem_t s_;
};
