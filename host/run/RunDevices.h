// The devices of a run and what they hand over to: each made from its config entry (its cached
// record replayed), thousands started side by side, and all stopped at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/config/HostConfig.h"
#include "host/history_db/HistoryDb.h"
#include "host/plugin/PluginHandle.h"
#include "host/run/HostController.h"
#include "host/run/RecordCache.h"
#include "host/run/SilenceWatch.h"
#include "host/run/StatusView.h"
#include "host/run/StopCheck.h"
#include "host/run/TraceLog.h"

namespace host {

struct RunDevice {
    uint32_t id = 0;
    DevicePtr device;
};

// What a run holds, in the order it is made. Members go in reverse, the devices first.
struct RunSession {
    std::unique_ptr<HistoryDb> db;
    std::unique_ptr<TraceLog> trace;
    std::unique_ptr<RecordCache> cache;
    std::unique_ptr<SilenceWatch> watch;
    std::shared_ptr<HostController> controller;
    std::unique_ptr<StatusView> status;
    std::vector<RunDevice> devices;

    ~RunSession() { StopDevices(); }
    // Every device's wait is interrupted before the first is destroyed, so that their waits
    // overlap instead of adding up; then all are destroyed at once. An interrupt is a shutdown(2)
    // that wakes the device's thread: thousands of them go from several threads.
    void StopDevices();
};

// A device reads its link when "ip" holds anything at all; what it holds is checked apart.
bool Samples(const DeviceConfig& config);

// Starts the devices of the configuration into s.devices, in its order, until a stop; the
// reason of that stop, or "" when every device was tried. `tried` hears how many have been, one
// call at a time.
std::string StartDevices(RunSession& s, const DeviceProvider& provider, const std::vector<DeviceConfig>& configs,
                         StopCheck& stop, const std::function<void(std::size_t)>& tried);

}  // namespace host
