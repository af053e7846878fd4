// A device's cached record, read before it starts, handed over once it exists.
#include "host/run/CacheReplay.h"

#include <exception>

#include "host/process/HostMessage.h"
#include "host/run/HostController.h"

namespace host {

// A cached record handed to the device, as a controller does at start.
void ReplayCache(const RecordCache& cache, const RunDevice& d, const CachedRecord& cached) {
    const std::string path = cache.PathOf(d.id);
    if (!cached) {
        PrintMessage(
            DeviceLine(d.id, "cannot read cached record " + path + ": " + cached.Problem() + "; left in place"));
        return;
    }
    if (!*cached) return;
    const std::string& bytes = **cached;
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
