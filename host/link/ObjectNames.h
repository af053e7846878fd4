// The object-name and units of an analog input, read with the client a device uses: the
// readers for `read --names` and for the names a run stores at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/standin/BacnetClient.h"

namespace host {

// What one analog input says of itself. A property that did not come back keeps why, in words
// of its own: the client's cause ("no reply within 3000 ms", "Error property/unknown-property"),
// what came instead ("units is an Unsigned, not an Enumerated", "object-name is a Character
// String in character set 4 (UCS-2), which is not read: ..."), or for units left out, that the
// object-name got no reply.
struct ObjectNames {
    uint32_t instance = 0;
    std::optional<std::string> name;
    std::optional<uint32_t> units;  // the engineering-units number
    std::string nameCause, unitsCause;
    // False when a read got no reply at all: a reader of many objects stops there rather than
    // wait out one timeout per property. `silent` names the property it was ("object-name",
    // "units"), and its cause is that property's.
    bool answered = true;
    std::string silent;
};

// "object-name of analog-input 22220: no reply within 300 ms": why the reading stopped.
std::string SilentCause(const ObjectNames& n);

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
