// A device's last record from the record cache handed to it at start, as a controller does.
#pragma once

#include <cstdint>
#include <string>

#include "host/run/RecordCache.h"
#include "host/run/RunDevices.h"

namespace host {

// What the cache held for a device before it started; read before the device's first round can
// overwrite it.
struct CachedRecord {
    RecordCache::Lookup lookup = RecordCache::Lookup::Absent;
    std::string bytes, error;
};

CachedRecord ReadCache(const RecordCache& cache, uint32_t id);

// A cached record handed to the device, as a controller does at start.
void ReplayCache(const RecordCache& cache, const RunDevice& d, const CachedRecord& cached);

}  // namespace host
