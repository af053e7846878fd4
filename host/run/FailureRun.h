// A run of refused writes told in two lines: one when it starts, naming the cause, and one with
// its count when it ends or its cause changes. Thousands of refusals a minute stay two lines.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "host/process/HostMessage.h"

namespace host {

class FailureRun {
public:
    // `what` begins each line: "history database h.db", "cache directory cache".
    explicit FailureRun(std::string what) : what_(std::move(what)) {}
    FailureRun(const FailureRun&) = delete;
    FailureRun& operator=(const FailureRun&) = delete;

    void Failed(const std::string& cause, uint64_t writes = 1) {
        total_ += writes;
        if (count_ > 0 && cause == cause_) {
            count_ += writes;
            return;
        }
        End();
        cause_ = cause;
        count_ = writes;
        Say(what_ + " refuses writes: " + cause_ + "; they are counted until one succeeds");
    }
    // The run, if any, is over: a write succeeded, or there are no more.
    void End() {
        if (count_ == 0) return;
        Say(what_ + " refused " + std::to_string(count_) + " write(s): " + cause_);
        count_ = 0;
    }
    uint64_t Total() const { return total_; }

private:
    void Say(const std::string& line) {
        try {
            PrintMessage(line);
        } catch (const std::exception&) {
        }
    }

    std::string what_;
    std::string cause_;
    uint64_t count_ = 0;
    uint64_t total_ = 0;
};

}  // namespace host
