// The host's config file: the devices to create, each with its data id and its settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/Result.h"

namespace host {

struct DeviceConfig {
    uint32_t id = 0;
    Json::Value settings{Json::objectValue};  // handed to Init and InitSetting as they are
    // What `discover` found of the device when it wrote the config (its name, the analog inputs
    // it lacks, that it was not read); null when not given. Only `check` reads it.
    Json::Value discovered;
};

struct HostConfig {
    std::vector<DeviceConfig> devices;
};

// Reads and checks the whole file; or its first fault, in one line that names the file.
Result<HostConfig> LoadConfig(const std::string& path);

// A JSON value on one line, for messages and traces.
std::string OneLineJson(const Json::Value& v);

}  // namespace host
