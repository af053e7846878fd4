// create, Init and InitSetting, each failure caught and named.
#include "DeviceStart.h"

#include <exception>

#include "HostMessage.h"

namespace host {

// Returns the device even when Init or InitSetting fails, so the caller learns of that only
// through the problem callback, at most once per step. Create runs outside the try blocks: what it
// throws reaches the caller.
DevicePtr StartDevice(const DeviceProvider& provider, const std::shared_ptr<QVXController>& controller, uint32_t id,
                      const Json::Value& settings, const StartProblem& problem) {
    DevicePtr device = provider.Create(id);
    // Starts non-zero so that an Init that throws, leaving this unassigned, is not reported again
    // below as having returned 0.
    int initialised = 1;
    try {
        initialised = device->Init(controller, id, settings);
    } catch (const std::exception& e) {
        problem(StartStep::Init, "Init failed: " + OneLine(e.what()));
    } catch (...) {
        problem(StartStep::Init, "Init failed with an unknown exception");
    }
    if (initialised == 0) problem(StartStep::Init, "Init returned 0");
    // Reached whatever Init did, so one start can report both steps.
    try {
        device->InitSetting(settings);
    } catch (const std::exception& e) {
        problem(StartStep::InitSetting, "InitSetting failed: " + OneLine(e.what()));
    } catch (...) {
        problem(StartStep::InitSetting, "InitSetting failed with an unknown exception");
    }
    return device;
}

}  // namespace host
