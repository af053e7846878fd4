// How far a long start-up has got, on standard error: nothing for its first 2 s, then
// "starting devices: 4000 of 10000", in place on a terminal, else a line every 2 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "host/process/HostMessage.h"

namespace host {

class StartProgress {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kQuietFor{2};

    // `footer`: drawn in place below the messages (a terminal of its own that nothing else draws on).
    StartProgress(std::size_t total, bool footer, Clock::time_point start)
        : total_(total), footer_(footer), start_(start), next_(start + kQuietFor) {}
    ~StartProgress() { TakeDown(); }
    StartProgress(const StartProgress&) = delete;
    StartProgress& operator=(const StartProgress&) = delete;

    // After each device.
    void Step(std::size_t done, Clock::time_point now) {
        if (now < next_) return;
        const std::string line = "starting devices: " + std::to_string(done) + " of " + std::to_string(total_);
        shown_ = true;
        if (footer_) {
            ShowFooter("oskvel-host: " + line + "\n", StderrColumns());
            next_ = now + std::chrono::milliseconds(100);
        } else {
            PrintMessage(line);
            next_ = now + kQuietFor;
        }
    }
    // Every device started: a start-up that showed its progress says how long it took.
    void Done(std::size_t done, Clock::time_point now) {
        TakeDown();
        if (!shown_) return;
        char took[32];
        std::snprintf(took, sizeof took, "%.1f", std::chrono::duration<double>(now - start_).count());
        PrintMessage("started " + std::to_string(done) + " of " + std::to_string(total_) + " device(s) in " + took +
                     " s");
    }

private:
    void TakeDown() {
        if (footer_ && shown_) ShowFooter("", StderrColumns());
        footer_ = false;
    }

    const std::size_t total_;
    bool footer_;
    const Clock::time_point start_;
    Clock::time_point next_;
    bool shown_ = false;
};

}  // namespace host
