// When a run stops: the first stop reason of its latch, or --seconds passing.
#pragma once

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "host/process/StopSignal.h"

namespace host {

// Why the run is to stop now, or "" while it goes on. --seconds counts from the start of the run
// and a stop is seen between two devices, so a start-up of thousands of devices is cut short too.
class StopCheck {
public:
    using Clock = std::chrono::steady_clock;

    StopCheck(StopLatch& latch, double seconds) : latch_(latch), seconds_(seconds) {
        if (seconds > 0.0) {
            deadline_ =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        }
    }
    // Without waiting: a start-up asks before each of thousands of devices.
    std::string Now() { return Passed(latch_.Reason()); }
    // Waits for a stop until the deadline, or for good without one.
    std::string Wait() { return deadline_ ? Passed(latch_.WaitUntil(*deadline_)) : latch_.Wait(); }

private:
    std::string Passed(std::string why) {
        if (why.empty() && deadline_ && Clock::now() >= *deadline_) {
            std::ostringstream text;
            text << seconds_ << " s passed";
            why = text.str();
        }
        return why;
    }

    StopLatch& latch_;
    const double seconds_;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace host
