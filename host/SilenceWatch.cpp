// The silent / publishing-again messages.
#include "SilenceWatch.h"

namespace host {

// Counting start as the last record gives each device a full kSilentAfter to publish before it is
// called silent.
SilenceWatch::SilenceWatch(const std::vector<uint32_t>& devices, Clock::time_point start, Report report)
    : report_(std::move(report)) {
    for (uint32_t id : devices) devices_[id].lastRecord = start;
}

SilenceWatch::~SilenceWatch() { StopThread(); }

void SilenceWatch::StopThread() { worker_.reset(); }

// The callback uses this object, so the destructor drops the worker before any member goes.
void SilenceWatch::StartThread() {
    worker_ = std::make_unique<PeriodicWorker>(std::chrono::milliseconds(250), [this] { CheckAt(Clock::now()); });
}

// Cut to whole seconds, not rounded: 2999 ms reads "2 s".
std::string SilenceWatch::Seconds(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000) + " s";
}

// report_ is called with mutex_ held, here and in CheckAt, so it must not call back into this
// object.
void SilenceWatch::Published(uint32_t id, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return;
    State& d = it->second;
    if (d.silent) {
        // Must come before lastRecord is overwritten, as the gap is measured from the old value.
        report_("device " + std::to_string(id) + ": publishing again after " + Seconds(now - d.lastRecord) +
                " without a record");
    }
    d.silent = false;
    d.everPublished = true;
    d.lastRecord = now;
    d.failure.clear();
}

void SilenceWatch::Failed(uint32_t id, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = devices_.find(id);
    if (it != devices_.end()) it->second.failure = failure;
}

void SilenceWatch::CheckAt(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, d] : devices_) {
        // A gap of exactly kSilentAfter already counts. The silent flag keeps it to one message
        // until Published clears it.
        if (d.silent || now - d.lastRecord < kSilentAfter) continue;
        d.silent = true;
        std::string text = "device " + std::to_string(id) + ": silent for " + Seconds(kSilentAfter) + "; ";
        if (!d.failure.empty()) {
            text += "last failure: " + d.failure;
        } else {
            text += std::string("no failed call since ") + (d.everPublished ? "its last record" : "start");
        }
        report_(text);
    }
}

}  // namespace host
