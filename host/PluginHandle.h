// The loaded plug-in library. It stays loaded until this object goes, so it must outlive every
// provider and device the plug-in made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Provider.h"

namespace host {

using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();

class PluginHandle {
public:
    // Throws HostError(kExitPlugin) with dlerror's text.
    explicit PluginHandle(const std::string& path);
    ~PluginHandle();
    PluginHandle(const PluginHandle&) = delete;
    PluginHandle& operator=(const PluginHandle&) = delete;

    // The plug-in's entry point; throws HostError(kExitPlugin) when it has none.
    GetProvidersFn GetProviders() const;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace host
