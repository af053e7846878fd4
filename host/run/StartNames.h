// What each device calls its nine values, gathered before the devices start: the object-name
// and units each analog input gives, and the signal names of the device's settings file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/config/HostConfig.h"
#include "host/history_db/HistoryDb.h"
#include "host/plugin/PluginHandle.h"
#include "host/process/StopSignal.h"

namespace host {

struct DeviceNames {
    uint32_t id = 0;
    std::vector<StoredName> names;  // empty: nothing known of this device
    bool answered = false;          // the device was asked and answered every request
    std::string note;               // what did not come, one line; empty when all came
    // With a deviceInstance: another device answers at the address (both named), or the check
    // got no answer (why); empty when the device is the one named, or nothing was to check.
    std::string identityProblem;
};

// The signal names a mode-1 settings file gives the values: an AI entry keyed "value3" or by
// the instance ("22229") names that slot; in a file with no such key, the AI entries name the
// slots in file order, the first value0. Nothing for a file that does not read (the device's
// InitSetting says why).
std::vector<std::pair<std::size_t, std::string>> IniSignalNames(const std::string& path);

// One result per device, in `devices` order. With `askDevices`, every device with a usable link
// is asked at once (a bounded number of threads), each on a client of its own with its link
// settings; a device stops at its first request without a reply, and the whole takes at most
// the longest one request can (APDU timeout x (retries + 1), 10 s at most), or ends sooner at
// a stop. A device with a "deviceInstance" is first asked which device it is (without
// `askDevices` too), and its names are not read when it is another one.
std::vector<DeviceNames> ReadStartNames(const std::vector<DeviceConfig>& devices, const std::string& model,
                                        bool askDevices, StopLatch& latch);

// The names of each device's values into the history, before any device starts: a device that
// does not give them is one line, never a refused run. Saved in one transaction that waits for
// another process's lock only briefly: the names are not worth holding up the start.
void StoreStartNames(HistoryDb& db, const DeviceProvider& provider, const std::vector<DeviceConfig>& devices,
                     bool askDevices, StopLatch& latch);

}  // namespace host
