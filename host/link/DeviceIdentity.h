// Which device answers at a link's address: one ReadProperty of the Device object's
// object-identifier, by the wildcard instance every device answers to. For `read
// --device-instance` and the deviceInstance setting a run checks once at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/standin/BacnetClient.h"

namespace host {

struct DeviceIdentity {
    std::optional<uint32_t> instance;  // the device instance that answered
    std::string cause;                 // without one, why
    bool answered = false;             // a reply came (an Error too), not only a timeout
};

DeviceIdentity ReadDeviceIdentity(bacnet::ReadPropertyClient& client);

// Where a link reads: "10.0.0.5:47808", "[fe80::1%eth0]:47808", "10.0.0.1:47808 network 2 MAC 00:0f:a1".
std::string LinkPlace(const bacnet::ClientConfig& link);

// The problem when another device than `expected` answers at `link`, naming both: "the device
// at 10.0.0.5:47808 is device 1235, not device 1234 (deviceInstance)"; `setting` is what asked
// for it. Empty when the instance is the expected one.
std::string IdentityProblem(uint32_t expected, uint32_t answered, const bacnet::ClientConfig& link,
                            const std::string& setting);

}  // namespace host
