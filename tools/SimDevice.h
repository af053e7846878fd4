// The objects bacnet-sim serves: one Device object and its analog inputs, with the properties
// other BACnet tools read when they discover and list a device, and the writes it accepts.
// No I/O; the simulator puts the answers on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/Services.h"

namespace bacnet_sim {

// The vendor-identifier it reports in I-Am and its Device object.
constexpr uint32_t kVendorId = 999;

struct AnalogInput {
    std::string name;
    uint32_t units = bacnet::kUnitsNoUnits;
    std::string description;
};

struct DeviceSettings {
    uint32_t instance = 1234;
    std::string name = "bacnet-sim";
    std::map<uint32_t, AnalogInput> inputs;  // by instance
};

// The objects file: one analog input a line, "INSTANCE UNITS NAME", where UNITS is the BACnet
// engineering-units number and NAME the rest of the line; blank lines and lines starting with
// '#' are skipped. Throws std::runtime_error naming the line that does not parse.
std::map<uint32_t, AnalogInput> ParseObjectsFile(const std::string& text);

class Device {
public:
    // `presentValue` gives the live value of an input that is in service.
    Device(DeviceSettings settings, std::function<float(uint32_t instance)> presentValue);

    uint32_t Instance() const { return settings_.instance; }
    bool Exists(uint32_t objectType, uint32_t instance) const;
    std::optional<float> PresentValue(uint32_t instance) const;

    // One property, or its error (object first, then property, then array index).
    bacnet::PropertyResult Read(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex) const;
    // A ReadPropertyMultiple's results; all, required and optional expand to the object's properties.
    std::vector<bacnet::ReadAccessResult> Read(const std::vector<bacnet::ReadAccess>& accesses) const;
    // Nothing when the write was taken, else error class and code. present-value of an analog
    // input takes a REAL while out-of-service is true; out-of-service takes a BOOLEAN.
    std::optional<std::pair<uint32_t, uint32_t>> Write(const bacnet::WritePropertyRequest& request);

private:
    std::vector<uint32_t> Properties(uint32_t objectType) const;
    std::vector<uint32_t> ObjectListValue() const;

    DeviceSettings settings_;
    std::function<float(uint32_t)> presentValue_;
    std::map<uint32_t, bool> outOfService_;
    std::map<uint32_t, float> written_;
};

}  // namespace bacnet_sim
