// create, Init and InitSetting, each failure caught and named.
#include "host/plugin/DeviceStart.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "SettingsRules.h"
#include "host/files/RegularFile.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"
#include "host/process/ResourceLimits.h"

namespace host {

Result<Done> RefuseSettingsFilesThatBlock(const DeviceProvider& provider, const std::vector<DeviceConfig>& devices) {
    // Every place a device looks is under ./ini: without it there is nothing to look at, for
    // thousands of devices as for one.
    struct stat dir {};
    if (::stat("./ini", &dir) != 0) return Done{};
    // The model is the provider's: one device made for it does for all.
    std::optional<std::string> model;
    for (const DeviceConfig& d : devices) {
        if (settings_rules::SettingsMode(d.settings).mode != 1) continue;
        if (!model) {
            const Result<DevicePtr> probe = provider.TryCreate();
            if (!probe) continue;
            model = (*probe)->DeviceType();
        }
        const std::string path = settings_rules::FindSettingsFile(std::to_string(d.id), *model);
        // A .yaml file is taken but never opened.
        if (path.empty() || settings_rules::IsYaml(path)) continue;
        // Followed through symbolic links: what InitSetting opens is the file they lead to. A
        // directory or socket fails to open at once, and that is InitSetting's to say.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;  // then it does not open either
        std::string why;
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            why = NotRegular(st.st_mode) + " and reading it would not end";
        } else if (S_ISREG(st.st_mode)) {
            const Result<Done> ordinary = KernelFileSystemOf(path);
            why = ordinary ? TooLarge(static_cast<std::uint64_t>(st.st_size)).Problem()
                           : ordinary.Problem() + ", and reading it may not end";
        }
        if (!why.empty()) {
            return Result<Done>::Failed("device " + std::to_string(d.id) + ": settings file " + path + " is " + why +
                                        "; refused before any device starts");
        }
    }
    return Done{};
}

std::vector<MissingSettings> DevicesWithoutSettingsFile(const DeviceProvider& provider,
                                                        const std::vector<DeviceConfig>& devices) {
    std::optional<std::string> model;
    MissingSettings m;
    struct stat dir {};
    m.noIniFolder = ::stat("./ini", &dir) != 0 || !S_ISDIR(dir.st_mode);
    for (const DeviceConfig& d : devices) {
        if (settings_rules::SettingsMode(d.settings).mode != 1) continue;
        if (!model) {
            const Result<DevicePtr> probe = provider.TryCreate();
            if (!probe) return {};  // the devices' starts say why
            model = (*probe)->DeviceType();
        }
        if (m.noIniFolder) {
            m.none.push_back(d.id);
            continue;
        }
        const std::string path = settings_rules::FindSettingsFile(std::to_string(d.id), *model);
        if (path.empty()) m.none.push_back(d.id);
        if (settings_rules::IsYaml(path)) m.yaml.push_back(d.id);
    }
    if (m.Count() == 0) return {};
    m.model = *model;
    return {m};
}

std::string IdList(const std::vector<uint32_t>& ids) {
    constexpr std::size_t kShown = 8;
    std::string list;
    for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) list += (i ? ", " : "") + std::to_string(ids[i]);
    if (ids.size() > kShown) list += " and " + std::to_string(ids.size() - kShown) + " more";
    return list;
}

std::string MissingSettingsLine(const MissingSettings& m) {
    std::error_code ec;
    const std::string here = std::filesystem::current_path(ec).string();
    const std::string of = " of model " + m.model + " in mode 1";
    std::string line;
    if (m.noIniFolder) {
        return "no ./ini/ in " + here + ": " + std::to_string(m.none.size()) + " device(s)" + of + " (" +
               IdList(m.none) +
               ") find no settings file and run without a signal map; run from the folder that "
               "holds ini/ (check --config shows what each device loads)";
    }
    if (!m.none.empty()) {
        line = "no settings file for " + std::to_string(m.none.size()) + " device(s)" + of + " (" + IdList(m.none) +
               "): none of ./ini/ or ./ini/karsin/ + ID or " + m.model + " + .yaml or .ini exists in " + here +
               "; they run without a signal map";
    }
    if (!m.yaml.empty()) {
        line += std::string(line.empty() ? "" : "; and ") + std::to_string(m.yaml.size()) + " device(s)" + of + " (" +
                IdList(m.yaml) + ") take a .yaml settings file, which is never read, and run without a signal map";
    }
    return line;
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
    Result<DevicePtr> created = provider.TryCreate();
    if (!created) {
        problem(StartStep::Create, created.Problem());
        return DevicePtr();
    }
    DevicePtr device = std::move(*created);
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
