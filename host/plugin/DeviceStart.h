// One device of the plug-in made as a controller makes it, for `run` and `check` alike: the
// provider's create, Init with the host's controller, then InitSetting with its settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "QVXController.h"
#include "host/config/HostConfig.h"
#include "host/plugin/PluginHandle.h"

namespace host {

enum class StartStep { Create, Init, InitSetting };

// What create, Init or InitSetting refused or threw, as one line ("the provider's create failed:
// std::bad_alloc", "Init returned 0", "InitSetting failed: ...").
using StartProblem = std::function<void(StartStep step, const std::string& what)>;

// A create that fails goes to `problem` and gives no device: that device's failure, not the
// run's. What Init and InitSetting refuse or throw goes to `problem` and the device is kept: as
// on a controller, what InitSetting loaded before it threw stays, and the device runs on.
DevicePtr StartDevice(const DeviceProvider& provider, const std::shared_ptr<QVXController>& controller, uint32_t id,
                      const Json::Value& settings, const StartProblem& problem);

// The settings file each device's InitSetting would read (mode 1, the same search), looked at
// before any device starts. One that is a FIFO or a device would hold InitSetting for good (a
// FIFO waits for a writer, /dev/zero never ends), so the first such file is refused, the
// problem naming the device and the file. A directory or a socket fails to read
// at once and is the device's to report; so is one too large, or a file of /proc or /sys. One
// device is created for the provider's model, and gone again before this returns; when none can
// be created, that is left to the devices' starts to report.
Result<Done> RefuseSettingsFilesThatBlock(const DeviceProvider& provider, const std::vector<DeviceConfig>& devices);

// The devices of one model whose settings mode needs a settings file (mode 1) and that find
// none to load: none of the candidates exists, or the one taken is a .yaml file, never read.
struct MissingSettings {
    std::string model;
    bool noIniFolder = false;    // the working directory has no ./ini at all
    std::vector<uint32_t> none;  // no candidate exists
    std::vector<uint32_t> yaml;  // a .yaml file is taken
    std::size_t Count() const { return none.size() + yaml.size(); }
};

// By the same search the device makes, before any device starts; empty when every device in
// mode 1 finds a file it reads.
std::vector<MissingSettings> DevicesWithoutSettingsFile(const DeviceProvider& provider,
                                                        const std::vector<DeviceConfig>& devices);

// The line a run says at its start for one model's devices, naming the working directory.
std::string MissingSettingsLine(const MissingSettings& missing);

// "42, 43, 44", the first eight and "and N more".
std::string IdList(const std::vector<uint32_t>& ids);

}  // namespace host
