// The object-name and units of an analog input, read with the client a device uses: the
// readers for `read --names` and for the names a run stores at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BacnetClient.h"

namespace host {

// What one analog input says of itself. A property that did not come back keeps why: the
// client's cause, or empty when the reply held no value of the kind asked for.
struct ObjectNames {
    uint32_t instance = 0;
    std::optional<std::string> name;
    std::optional<uint32_t> units;  // the engineering-units number
    std::string nameCause, unitsCause;
    // False when a read got no reply at all: a reader of many objects stops there rather than
    // wait out one timeout per property.
    bool answered = true;
};

// Two exchanges on `client`, object-name then units; the second is left out when the first got
// no reply.
ObjectNames ReadObjectNames(bacnet::ReadPropertyClient& client, uint32_t instance, bool ipv6);

// The object-name and units of each analog input of `instances` on one device: one
// ReadPropertyMultiple for all of them, or, from a device that refuses it (an Error, Reject or
// Abort, or an ACK that does not decode), ReadObjectNames for each in turn, as discover reads a
// device. `how` says which: "ReadPropertyMultiple", or "ReadProperty: ReadPropertyMultiple got
// CAUSE". The last entry has answered false when a read got no reply at all (then nothing more
// is asked; without a reply to the ReadPropertyMultiple that is the only entry).
std::vector<ObjectNames> ReadInputNames(bacnet::ReadPropertyClient& client, const std::vector<uint32_t>& instances,
                                        bool ipv6, std::string& how);

// How a value's units read beside its name: "°C", "%RH", "kWh"; "" for no-units, and
// "units 123" for a number the table does not hold.
std::string UnitsSymbol(uint32_t units);

// The label of a value: its name, else "analog-input 22229", with the units symbol in brackets
// when there is one ("supply_temp (°C)").
std::string ValueLabel(uint32_t instance, const std::string& name, std::optional<uint32_t> units);

}  // namespace host
