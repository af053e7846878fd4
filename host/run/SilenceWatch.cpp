// The silent / publishing-again messages.
#include "host/run/SilenceWatch.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "host/history_db/LinkEvent.h"
#include "oskvel_facts.h"

namespace host {

// Turns publications, failures and passing time into messages when a watched device changes state.
// Published, Failed and Sent record facts in the per-device state, and CheckAt, run by the worker
// thread, compares the time since the last record with the device's limit. Published clears what
// Failed and CheckAt set, so a silence is told once and then ended by the next record. One mutex
// guards the device states, and it stays held while messages go out.
SilenceWatch::SilenceWatch(const std::vector<uint32_t>& devices, Clock::time_point start, Report report)
    : report_(std::move(report)) {
    // Entries are made here and nowhere else; the other methods use find and return on a miss,
    // which is how calls for unwatched ids are ignored. An id given twice shares one entry.
    for (uint32_t id : devices) devices_[id].lastRecord = start;
}

SilenceWatch::~SilenceWatch() {
    StopThread();
    worker_.reset();
}

// The worker stays until the end: devices still publishing may wake it, which then does nothing.
void SilenceWatch::StopThread() {
    if (worker_) worker_->Stop();
}

void SilenceWatch::StartThread() {
    auto worker = std::make_unique<PeriodicWorker>(
        std::chrono::milliseconds(250), [this] { return CheckAt(Clock::now()); }, "the silence watch's thread");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_ = std::move(worker);
    }
    // The first look says when the next is due.
    worker_->Wake();
}

std::string SilenceWatch::Seconds(Clock::duration d) {
    // Integer division drops the fraction: a gap of 7999 ms reads "7 s".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000) + " s";
}

namespace {

// "22.5 s"
std::string Tenths(SilenceWatch::Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace

void SilenceWatch::Tell(uint32_t id, const char* kind, const std::string& words, std::vector<std::string>& lines) {
    lines.push_back("device " + std::to_string(id) + ": " + words);
    if (change_) change_(id, kind, words);
}

void SilenceWatch::Say(const std::vector<std::string>& lines) const {
    for (const std::string& line : lines) report_(line);
}

SilenceWatch::Clock::duration SilenceWatch::SilentAfter(const State& d) {
    // Say the period is 5 s and kSilentAfter 15 s: a slow device with 22.5 s rounds is silent
    // after 2 * (22.5 + 5) = 55 s.
    return d.slow ? std::max<Clock::duration>(kSilentAfter, 2 * (d.round + kDevicePeriod)) : kSilentAfter;
}

void SilenceWatch::Published(uint32_t id, Clock::time_point now) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PublishedLocked(id, now, lines);
    }
    Say(lines);
}

void SilenceWatch::PublishedLocked(uint32_t id, Clock::time_point now, std::vector<std::string>& lines) {
    const auto it = devices_.find(id);
    if (it == devices_.end()) return;
    State& d = it->second;
    const Clock::duration gap = now - d.lastRecord;
    // A round that completed without a failed call, only late: the device's replies are slow.
    if (gap >= kSilentAfter && d.failure.empty()) {
        // The first round starts at once; every later one after the pause.
        d.round = d.everPublished ? gap - kDevicePeriod : gap;
        if (!d.slow || d.silent) {
            const auto reads = static_cast<long>(oskvel_facts::kValueCount);
            Tell(id, event_kind::kSlow,
                 "slow: rounds take " + Tenths(d.round) + ": each reply about " + Tenths(d.round / reads), lines);
        }
        d.slow = true;
    } else {
        if (d.silent) {
            Tell(id, event_kind::kPublishing, "publishing again after " + Seconds(gap) + " without a record", lines);
        } else if (d.slow) {
            Tell(id, event_kind::kNotSlow, "no longer slow: a record " + Seconds(gap) + " after the last", lines);
        }
        d.slow = false;
    }
    if (d.inRound.exchange(false, std::memory_order_acquire)) {
        d.lastRound = now - Clock::time_point(Clock::duration(d.roundStart.load(std::memory_order_relaxed)));
        d.roundTimed = true;
    }
    d.silent = false;
    d.everPublished = true;
    d.lastRecord = now;
    d.failure.clear();
    // Due sooner than the thread looks next (it had nothing to watch, or a slow device is fast
    // again): it looks now, and from then on when due.
    if (now + SilentAfter(d) < nextCheck_ && worker_) {
        nextCheck_ = now + SilentAfter(d);
        worker_->Wake();
    }
}

void SilenceWatch::Failed(uint32_t id, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return;
    it->second.failure = failure;
    it->second.inRound.store(false, std::memory_order_relaxed);  // every failed call ends its round
}

// Every request of a round but the first costs a lookup and a load; the first two stores.
SilenceWatch::State* SilenceWatch::RoundStarts(uint32_t id) {
    const auto it = devices_.find(id);
    if (it == devices_.end() || it->second.inRound.load(std::memory_order_relaxed)) return nullptr;
    return &it->second;
}

void SilenceWatch::StartRound(State& d, Clock::time_point now) {
    d.roundStart.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    d.inRound.store(true, std::memory_order_release);
}

void SilenceWatch::Sent(uint32_t id, Clock::time_point now) {
    if (State* d = RoundStarts(id)) StartRound(*d, now);
}

void SilenceWatch::Sent(uint32_t id) {
    if (State* d = RoundStarts(id)) StartRound(*d, Clock::now());
}

std::vector<SilenceWatch::DeviceState> SilenceWatch::Snapshot(Clock::time_point now) {
    using Kind = DeviceState::Kind;
    std::vector<DeviceState> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.reserve(devices_.size());
    for (const auto& [id, d] : devices_) {
        DeviceState s;
        s.id = id;
        s.failure = d.failure;
        s.roundTimed = d.roundTimed;
        s.round = d.lastRound;
        // Silent as soon as it is due, not only once the watch's thread has said so; a failed call
        // says more of it than the silence.
        s.silent = d.silent || now - d.lastRecord >= SilentAfter(d);
        if (!d.failure.empty()) {
            s.kind = Kind::Failing;
        } else if (s.silent) {
            s.kind = Kind::Silent;
        } else if (d.slow) {
            s.kind = Kind::Slow;
        } else if (d.everPublished) {
            s.kind = Kind::Publishing;
        }
        out.push_back(std::move(s));
    }
    return out;
}

SilenceWatch::Clock::time_point SilenceWatch::CheckAt(Clock::time_point now) {
    std::vector<std::string> lines;
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point next = Clock::time_point::max();
    for (auto& [id, d] : devices_) {
        if (d.silent) continue;
        if (now - d.lastRecord < SilentAfter(d)) {
            next = std::min(next, d.lastRecord + SilentAfter(d));
            continue;
        }
        d.silent = true;
        std::string text = "silent for " + Seconds(SilentAfter(d)) + "; ";
        if (!d.failure.empty()) {
            text += "last failure: " + d.failure;
        } else {
            text += std::string("no failed call since ") + (d.everPublished ? "its last record" : "start");
        }
        Tell(id, event_kind::kSilent, text, lines);
    }
    nextCheck_ = next;
    lock.unlock();
    Say(lines);
    return next == Clock::time_point::max() ? PeriodicWorker::kIdle : next;
}

}  // namespace host
