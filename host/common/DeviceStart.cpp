// create, Init and InitSetting, each failure caught and named.
#include "DeviceStart.h"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <system_error>

#include "HostError.h"
#include "HostMessage.h"
#include "RegularFile.h"
#include "ResourceLimits.h"
#include "SettingsRules.h"

namespace host {

void RefuseSettingsFilesThatBlock(const DeviceProvider& provider, const std::vector<DeviceConfig>& devices) {
    // Every place a device looks is under ./ini: without it there is nothing to look at, for
    // thousands of devices as for one.
    struct stat dir {};
    if (::stat("./ini", &dir) != 0) return;
    // The model is the provider's: one device made for it does for all.
    std::optional<std::string> model;
    for (const DeviceConfig& d : devices) {
        if (settings_rules::SettingsMode(d.settings).mode != 1) continue;
        std::string why;
        if (!model) {
            const DevicePtr probe = provider.TryCreate(why);
            if (!probe) continue;
            model = probe->DeviceType();
        }
        const std::string path = settings_rules::FindSettingsFile(std::to_string(d.id), *model);
        // A .yaml file is taken but never opened.
        if (path.empty() || settings_rules::IsYaml(path)) continue;
        // Followed through symbolic links: what InitSetting opens is the file they lead to. A
        // directory or socket fails to open at once, and that is InitSetting's to say.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;  // then it does not open either
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            why = NotRegular(st.st_mode) + " and reading it would not end";
        } else if (S_ISREG(st.st_mode)) {
            why = KernelFileSystemOf(path);
            why = why.empty() ? TooLarge(static_cast<std::uint64_t>(st.st_size)) : why + ", and reading it may not end";
        }
        if (!why.empty()) {
            throw HostError(kExitConfig, "device " + std::to_string(d.id) + ": settings file " + path + " is " + why +
                                             "; refused before any device starts");
        }
    }
}

namespace {

// A system error out of the plug-in is most often a thread it could not start (its sampling
// thread starts in InitSetting), which its words alone do not say.
std::string SystemError(const std::system_error& e) {
    return OneLine(e.what()) + " (a system error; a thread the system would not start gives one" + ThreadStackNote() +
           ")";
}

}  // namespace

DevicePtr StartDevice(const DeviceProvider& provider, const std::shared_ptr<QVXController>& controller, uint32_t id,
                      const Json::Value& settings, const StartProblem& problem) {
    std::string why;
    DevicePtr device = provider.TryCreate(why);
    if (!device) {
        problem(StartStep::Create, why);
        return device;
    }
    int initialised = 1;
    try {
        initialised = device->Init(controller, id, settings);
    } catch (const std::system_error& e) {
        problem(StartStep::Init, "Init failed: " + SystemError(e));
    } catch (const std::exception& e) {
        problem(StartStep::Init, "Init failed: " + OneLine(e.what()));
    } catch (...) {
        problem(StartStep::Init, "Init failed with an unknown exception");
    }
    if (initialised == 0) problem(StartStep::Init, "Init returned 0");
    try {
        device->InitSetting(settings);
    } catch (const std::system_error& e) {
        problem(StartStep::InitSetting, "InitSetting failed: " + SystemError(e));
    } catch (const std::exception& e) {
        problem(StartStep::InitSetting, "InitSetting failed: " + OneLine(e.what()));
    } catch (...) {
        problem(StartStep::InitSetting, "InitSetting failed with an unknown exception");
    }
    return device;
}

}  // namespace host
