// Devices that have gone quiet: one message when a sampling device has published no record for
// three of its periods, naming the last failed call on its link, and one when it publishes again.
// A device whose rounds complete without a failed call, only slowly, is slow, not silent: one
// message with its round time, and silent only after two such rounds without a record.
//
// Its facts come from the host calls, each of which carries the device's data id: a record
// published (SendSP), a failed Send or Receive and the first request of a round (LinkReport).
// Every call costs one lookup by id, so a thousand devices failing at once cost what one does; a
// request takes no lock, so a healthy round takes the watch's lock once, with its record. The
// thread wakes when a device is due to be silent, not before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/process/PeriodicWorker.h"
#include "host/record/DevicePeriod.h"

namespace host {

class SilenceWatch {
public:
    using Clock = std::chrono::steady_clock;

    // One message, without the "oskvel-host: " prefix.
    using Report = std::function<void(const std::string&)>;
    // The same change for the history: its event kind (event_kind in LinkEvent.h) and the
    // message's words after "device ID: ".
    using Change = std::function<void(uint32_t id, const char* kind, const std::string& words)>;

    // Watches the given devices (those that sample); calls for other ids are ignored. Every
    // device counts as published at `start`.
    SilenceWatch(const std::vector<uint32_t>& devices, Clock::time_point start, Report report);
    ~SilenceWatch();
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

    // Set before StartThread and the first call.
    void SetChangeHook(Change change) { change_ = std::move(change); }

    // A record of device id published.
    void Published(uint32_t id, Clock::time_point now);
    // A failed call on device id's link, in the words of its cause line
    // ("receive failed: analog-input 22220: no reply within 3000 ms").
    void Failed(uint32_t id, const std::string& failure);
    // A request sent on device id's link: the first after a record or a failure starts a round,
    // at `now`, or without it when the clock says (read for that first request alone).
    void Sent(uint32_t id, Clock::time_point now);
    void Sent(uint32_t id);
    // Reports each device that has just become silent; when the next may become so (the worker's
    // kIdle for none: every device is silent already).
    Clock::time_point CheckAt(Clock::time_point now);

    // Runs CheckAt on a thread of its own whenever a device is due, until StopThread or the
    // object's end.
    void StartThread();
    void StopThread();

    // Where a watched device stands, for the status view. Exactly one state each: a device
    // whose last call failed is failing, however long it has been without a record; silent is
    // one without a record that long and without a failed call.
    struct DeviceState {
        enum class Kind { Waiting, Publishing, Slow, Failing, Silent };  // Silent last: the view counts by it
        uint32_t id = 0;
        Kind kind = Kind::Waiting;
        bool silent = false;      // no record for as long as makes a device silent, failing or not
        std::string failure;      // the last failed call since its last record
        bool roundTimed = false;  // a round of it was published, timed from its first request
        Clock::duration round{};  // that round's time
    };
    std::vector<DeviceState> Snapshot(Clock::time_point now);

private:
    struct State {
        Clock::time_point lastRecord;
        bool everPublished = false;
        bool silent = false;
        std::string failure;  // the last failed call since its last record
        bool slow = false;
        Clock::duration round{};  // while slow: the last round's time, without the pause after it
        // A request went out since the last record or failure, and when the first did: set by
        // Sent without the lock, taken back under it.
        std::atomic<bool> inRound{false};
        std::atomic<Clock::rep> roundStart{0};
        bool roundTimed = false;
        Clock::duration lastRound{};  // the last published round, first request to record
    };
    // Device id's state when a request now starts its round; null for an unwatched device or
    // one whose round is under way.
    State* RoundStarts(uint32_t id);
    static void StartRound(State& d, Clock::time_point now);
    static std::string Seconds(Clock::duration d);
    // Called with mutex_ held: the change hook now, in the order of the changes; the line into
    // `lines`, for the report once the lock is released (a report may wait on standard error).
    void Tell(uint32_t id, const char* kind, const std::string& words, std::vector<std::string>& lines);
    void Say(const std::vector<std::string>& lines) const;
    void PublishedLocked(uint32_t id, Clock::time_point now, std::vector<std::string>& lines);
    // How long without a record makes this device silent.
    static Clock::duration SilentAfter(const State& d);

    std::mutex mutex_;
    // Its entries are made by the constructor and never added or removed, so a lookup needs no
    // lock; what they hold changes under mutex_, but for Sent's two atomics.
    std::map<uint32_t, State> devices_;
    Clock::time_point nextCheck_ = Clock::time_point::max();  // when the thread looks next
    Report report_;
    Change change_;

    std::unique_ptr<PeriodicWorker> worker_;  // set under mutex_, once
};

}  // namespace host
