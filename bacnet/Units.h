// The BACnet engineering-units enumeration: number, name and symbol. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bacnet {

struct Units {
    uint32_t number;
    const char* name;    // as a protocol analyser shows it: "degrees-celsius", "cubic-feet-per-minute"
    const char* symbol;  // as a value is labelled: "°C", "CFM"; "" for no-units
};

// The standard's entry for a units number, or nullptr for one it does not define (0-255 and
// 47808-49999 are the standard's to give; 256-47807 and 50000-65535 are vendors' own).
const Units* FindUnits(uint32_t number);

// Every entry, in ascending number.
std::size_t UnitsCount();
const Units& UnitsAt(std::size_t index);

// The name, or "" for a number the standard does not define (shown as the number).
std::string UnitsName(uint32_t number);

}  // namespace bacnet
