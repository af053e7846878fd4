// Devices that have gone quiet: one message when a sampling device has published no record for
// three of its periods, naming the last failure line it printed, and one when it publishes again.
//
// The plug-in's failure lines ("send failed", "receive failed") carry no device id, so each is
// attributed by the thread that wrote it (see StdoutTap): a device's rounds all run on its one
// sampling thread. A thread is known to be device D's once that thread published D's record, or
// printed a value line "<ip> get 0 ..." with an address no other device has, or once D is the
// only sampling device whose thread is not known yet. A failure line from a thread that none of
// these tie to one device stays unattributed, and a silent device's message says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DevicePeriod.h"

namespace host {

class SilenceWatch {
public:
    using Clock = std::chrono::steady_clock;

    struct Watched {
        uint32_t id = 0;
        std::string address;  // the settings' "ip", as the plug-in prints it in value lines
    };
    // One message, without the "oskvel-host: " prefix.
    using Report = std::function<void(const std::string&)>;

    // Lines written by hostThread are the host's own calls into the plug-in (loading, cache
    // replays) and never attributed. Every device counts as published at `start`.
    SilenceWatch(std::vector<Watched> devices, std::thread::id hostThread, Clock::time_point start, Report report);
    ~SilenceWatch();
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

    // A record of device id published from thread `writer`.
    void Published(uint32_t id, std::thread::id writer, Clock::time_point now);
    // One line of the plug-in's standard output, without its '\n'.
    void Line(std::thread::id writer, const std::string& line, Clock::time_point now);
    // Reports each device that has just become silent.
    void CheckAt(Clock::time_point now);

    // Runs CheckAt a few times a second on a thread of its own, until StopThread or the
    // object's end.
    void StartThread();
    void StopThread();

private:
    struct State {
        uint32_t id = 0;
        std::string address;
        Clock::time_point lastRecord;
        bool everPublished = false;
        bool silent = false;
        std::string failure;  // the last failure line attributed to it since its last record
    };
    State* Find(uint32_t id);
    void Learn(std::thread::id writer, State& device);
    static std::string Seconds(Clock::duration d);

    std::mutex mutex_;
    std::vector<State> devices_;
    std::thread::id hostThread_;
    Report report_;
    std::map<std::thread::id, uint32_t> threadOf_;
    std::string unattributed_;  // the last failure line no device could be tied to, and when
    Clock::time_point unattributedAt_;
    bool hasUnattributed_ = false;

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace host
