// Making, starting and stopping a run's devices.
#include "host/run/RunDevices.h"

#include <algorithm>
#include <mutex>

#include "QVXBacNetDevice.h"
#include "framework/standin/LinkControl.h"
#include "framework/standin/LinkSettings.h"
#include "host/config/SettingNames.h"
#include "host/plugin/DeviceStart.h"
#include "host/process/HostMessage.h"
#include "host/run/CacheReplay.h"
#include "host/run/SideBySide.h"

namespace host {

namespace {

// Destroying a device is the one way to end it: its destructor stops, wakes and joins its thread.
// One destroyer would wait for each thread to end before it could stop the next, so several
// destroy at once, and the threads of the devices end side by side.
void DestroyAll(std::vector<RunDevice>& devices) {
    SideBySide(devices.size(), 16, 64, [&devices](std::size_t i) {
        devices[i].device.reset();
        return true;
    });
    devices.clear();
}

// The device made of one entry of the configuration; none when it could not be created. Safe
// to call for several entries at once.
RunDevice AddDevice(const RunSession& s, const DeviceProvider& provider, const DeviceConfig& config) {
    const CachedRecord cached = s.cache ? s.cache->Load(config.id) : CachedRecord(std::nullopt);
    const bool samples = Samples(config);
    if (!samples) PrintMessage(DeviceLine(config.id, "no \"ip\" in its settings, so it reads nothing"));
    // The device is made all the same: it refuses its link, and each round says why.
    for (const std::string& problem : ParseLinkSettings(config.settings).problems) {
        PrintMessage(DeviceLine(config.id, problem + (samples ? "; the device fails every send" : "")));
    }
    for (const std::string& p : UnknownDeviceSettings(config.settings)) PrintMessage(DeviceLine(config.id, p));
    RunDevice d{
        config.id,
        StartDevice(
            provider, s.controller, config.id, config.settings, [&config](StartStep step, const std::string& what) {
                PrintMessage(DeviceLine(config.id, step == StartStep::InitSetting
                                                       ? what + "; the device keeps running with what was loaded"
                                                   : step == StartStep::Create ? what + "; the run goes on without it"
                                                                               : what));
            })};
    // Without a device its line is out; the run goes on with the devices it holds.
    if (d.device && s.cache) ReplayCache(*s.cache, d, cached);
    return d;
}

// Thousands of devices start from several threads: a start is mostly the kernel making the
// device's thread, and a lone starter waited for a CPU behind the threads it had already made.
// Up to a few hundred devices start one after another, in the order of the configuration.
constexpr std::size_t kDevicesPerStarter = 256, kMostStarters = 8;

}  // namespace

void RunSession::StopDevices() {
    SideBySide(devices.size(), 256, 16, [this](std::size_t i) {
        if (auto* bacnetDevice = dynamic_cast<QVXBacNetDevice*>(devices[i].device.get())) {
            InterruptLink(*bacnetDevice);
        }
        return true;
    });
    DestroyAll(devices);
}

// A device reads its link when "ip" holds anything at all; what it holds is checked apart.
bool Samples(const DeviceConfig& config) {
    const Json::Value& ip = config.settings["ip"];
    return !ip.isNull() && !(ip.isString() && ip.asString().empty());
}

// Starts the devices of the configuration into s.devices, in its order, until a stop; the
// reason of that stop, or "" when every device was tried. `tried` hears how many have been, one
// call at a time.
std::string StartDevices(RunSession& s, const DeviceProvider& provider, const std::vector<DeviceConfig>& configs,
                         StopCheck& stop, const std::function<void(std::size_t)>& tried) {
    s.devices.resize(configs.size());
    std::mutex reasonMutex;
    std::string reason;
    std::size_t done = 0;
    SideBySide(configs.size(), kDevicesPerStarter, kMostStarters, [&](std::size_t i) {
        std::string why = stop.Now();
        if (!why.empty()) {
            const std::lock_guard<std::mutex> lock(reasonMutex);
            if (reason.empty()) reason = why;
            return false;
        }
        s.devices[i] = AddDevice(s, provider, configs[i]);
        const std::lock_guard<std::mutex> lock(reasonMutex);
        tried(++done);
        return true;
    });
    s.devices.erase(std::remove_if(s.devices.begin(), s.devices.end(), [](const RunDevice& d) { return !d.device; }),
                    s.devices.end());
    return reason;
}

}  // namespace host
