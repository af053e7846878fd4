// How `history` labels the nine values: by what the names table holds of each device, else
// as value0..value8.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/Result.h"
#include "host/record/Record.h"

namespace host {

using ValueLabels = std::array<std::string, kValueCount>;

// What the names table says of one value of a device: the AI signal name of its settings file
// first, then the object-name it gave (empty for neither), and its units.
struct ValueName {
    uint32_t instance = 0;
    std::string name;
    std::optional<uint32_t> units;
};
using ValueNameSet = std::array<ValueName, kValueCount>;

// Each device's names, by slot; a device the table does not hold is absent, and a database
// without the table gives none.
Result<std::map<uint32_t, ValueNameSet>> ReadValueNames(sqlite3* db);

// Each device's labels ("supply_temp (°C)", or "analog-input 22229" for a value without a
// name): the AI signal name of its settings file first, then the object-name the device gave.
// As stored, unescaped: each output escapes them its own way (DeviceText.h).
// Empty for a database without the names table (one an older build made); a device the table
// does not hold is absent.
Result<std::map<uint32_t, ValueLabels>> ReadValueLabels(sqlite3* db);

// The column headers of rows of `devices`: slot i by the label those devices agree on, else
// "value" + i. Nothing stored of any of them: empty.
std::vector<std::string> SharedLabels(const std::map<uint32_t, ValueLabels>& labels,
                                      const std::vector<uint32_t>& devices);

// The labels of one device for its chart: its own, or one by instance for each value.
ValueLabels LabelsOf(const std::map<uint32_t, ValueLabels>& labels, uint32_t device);

}  // namespace host
