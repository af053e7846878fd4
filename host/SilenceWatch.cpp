// Telling failure lines apart by device, and the silent / publishing-again messages.
#include "SilenceWatch.h"

#include <cstdlib>

namespace host {

namespace {

const char kValueMark[] = " get 0 ";
const char kRoundFailed[] = " round failed: ";

// The id of "oskvel <id> round failed: ...", the line of a round that threw.
bool RoundFailedId(const std::string& line, uint32_t& id) {
    if (line.rfind("oskvel ", 0) != 0) return false;
    const auto end = line.find(kRoundFailed);
    if (end == std::string::npos || end <= 7) return false;
    const std::string digits = line.substr(7, end - 7);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 10) return false;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    if (v > UINT32_MAX) return false;
    id = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

SilenceWatch::SilenceWatch(std::vector<Watched> devices, std::thread::id hostThread, Clock::time_point start,
                           Report report)
    : hostThread_(hostThread), report_(std::move(report)) {
    for (Watched& w : devices) {
        State s;
        s.id = w.id;
        s.address = std::move(w.address);
        s.lastRecord = start;
        devices_.push_back(std::move(s));
    }
}

SilenceWatch::~SilenceWatch() { StopThread(); }

void SilenceWatch::StopThread() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    thread_.join();
}

void SilenceWatch::StartThread() {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(stopMutex_);
        while (!stopCv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) {
            CheckAt(Clock::now());
        }
    });
}

SilenceWatch::State* SilenceWatch::Find(uint32_t id) {
    for (State& s : devices_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

void SilenceWatch::Learn(std::thread::id writer, State& device) {
    if (writer != hostThread_) threadOf_[writer] = device.id;
}

std::string SilenceWatch::Seconds(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000) + " s";
}

void SilenceWatch::Published(uint32_t id, std::thread::id writer, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    State* d = Find(id);
    if (d == nullptr) return;
    Learn(writer, *d);
    if (d->silent) report_("device " + std::to_string(id) + ": publishing again after " +
                           Seconds(now - d->lastRecord) + " without a record");
    d->silent = false;
    d->everPublished = true;
    d->lastRecord = now;
    d->failure.clear();
}

void SilenceWatch::Line(std::thread::id writer, const std::string& line, Clock::time_point now) {
    if (writer == hostThread_) return;
    std::lock_guard<std::mutex> lock(mutex_);

    const auto mark = line.find(kValueMark);
    if (mark != std::string::npos && mark > 0) {
        const std::string address = line.substr(0, mark);
        State* only = nullptr;
        int matches = 0;
        for (State& s : devices_) {
            if (s.address == address) {
                only = &s;
                ++matches;
            }
        }
        if (matches == 1) Learn(writer, *only);
        return;
    }

    State* to = nullptr;
    uint32_t named = 0;
    if (RoundFailedId(line, named)) {
        to = Find(named);
        if (to == nullptr) return;
        Learn(writer, *to);
    } else if (line == "send failed" || line == "receive failed") {
        const auto known = threadOf_.find(writer);
        if (known != threadOf_.end()) {
            to = Find(known->second);
        } else {
            // The writer is some sampling device whose thread is not known yet.
            State* open = nullptr;
            int unknown = 0;
            for (State& s : devices_) {
                bool tied = false;
                for (const auto& t : threadOf_) tied = tied || t.second == s.id;
                if (!tied) {
                    open = &s;
                    ++unknown;
                }
            }
            if (unknown == 1) {
                to = open;
                Learn(writer, *to);
            }
        }
    } else {
        return;
    }
    if (to != nullptr) {
        to->failure = line;
    } else {
        unattributed_ = line;
        unattributedAt_ = now;
        hasUnattributed_ = true;
    }
}

void SilenceWatch::CheckAt(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (State& d : devices_) {
        if (d.silent || now - d.lastRecord < kSilentAfter) continue;
        d.silent = true;
        std::string text = "device " + std::to_string(d.id) + ": silent, no record for " + Seconds(kSilentAfter) +
                           " (" + std::to_string(kSilentPeriods) + " periods of " + Seconds(kDevicePeriod) + "); ";
        if (!d.failure.empty()) {
            text += "last failure line \"" + d.failure + "\"";
        } else if (hasUnattributed_ && unattributedAt_ >= d.lastRecord) {
            text += "last failure line unknown (several devices sample; \"" + unattributed_ +
                    "\" could not be attributed)";
        } else {
            text += std::string("no failure line since ") + (d.everPublished ? "its last record" : "start");
        }
        report_(text);
    }
}

}  // namespace host
