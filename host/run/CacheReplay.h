// A device's last record from the record cache handed to it at start, as a controller does.
#pragma once

#include <optional>
#include <string>

#include "host/Result.h"
#include "host/run/RecordCache.h"
#include "host/run/RunDevices.h"

namespace host {

// What the cache held for a device before it started (nothing without a cache); read before the
// device's first round can overwrite it.
using CachedRecord = Result<std::optional<std::string>>;

// A cached record handed to the device, as a controller does at start.
void ReplayCache(const RecordCache& cache, const RunDevice& d, const CachedRecord& cached);

}  // namespace host
