// Reading a device's cached record before it starts, and handing it over once it exists.
#include "host/run/CacheReplay.h"

#include <exception>

#include "host/process/HostMessage.h"
#include "host/run/HostController.h"

namespace host {

CachedRecord ReadCache(const RecordCache& cache, uint32_t id) {
    CachedRecord r;
    r.lookup = cache.Load(id, r.bytes, r.error);
    return r;
}

// A cached record handed to the device, as a controller does at start.
void ReplayCache(const RecordCache& cache, const RunDevice& d, const CachedRecord& cached) {
    const std::string& bytes = cached.bytes;
    const std::string& error = cached.error;
    const std::string path = cache.PathOf(d.id);
    switch (cached.lookup) {
        case RecordCache::Lookup::Absent:
            return;
        case RecordCache::Lookup::Unreadable:
            PrintMessage(DeviceLine(d.id, "cannot read cached record " + path + ": " + error + "; left in place"));
            return;
        case RecordCache::Lookup::Found:
            break;
    }
    try {
        const HostController::ReplayScope replay;
        if (!d.device->LoadFromCache(bytes)) {
            PrintMessage(DeviceLine(d.id, "cached record " + path + " refused (" + std::to_string(bytes.size()) +
                                              " bytes); left in place"));
        }
    } catch (const std::exception& e) {
        PrintMessage(DeviceLine(d.id, "LoadFromCache failed: " + OneLine(e.what())));
    } catch (...) {
        PrintMessage(DeviceLine(d.id, "LoadFromCache failed with an unknown exception"));
    }
}

}  // namespace host
