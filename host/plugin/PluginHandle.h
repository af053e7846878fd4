// The loaded plug-in library and what it makes. The provider and every device come in pointers
// whose deleters hold the library, so it stays loaded for as long as any object it made lives,
// whatever order their holders let go in; the handle itself is one more holder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Provider.h"
#include "QVXSocketDevice.h"
#include "host/Result.h"
#include "host/plugin/PluginNotes.h"

namespace host {

using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();

class LoadedLibrary;  // the dlopen handle, closed when its last holder lets go

// Deletes a device the plug-in made, then lets go of the library its code is in.
class PluginDeleter {
public:
    PluginDeleter() = default;
    explicit PluginDeleter(std::shared_ptr<const LoadedLibrary> library) : library_(std::move(library)) {}
    void operator()(QVXSocketDevice* device) {
        delete device;
        library_.reset();
    }

private:
    std::shared_ptr<const LoadedLibrary> library_;
};

using DevicePtr = std::unique_ptr<QVXSocketDevice, PluginDeleter>;

// The plug-in's provider of socket devices, held with its library.
class DeviceProvider {
public:
    // A new device from the provider's create, or what create did when it threw (std::bad_alloc
    // under an address-space limit, say) or gave no device.
    Result<DevicePtr> TryCreate() const;

private:
    friend class PluginHandle;
    DeviceProvider(std::shared_ptr<const QVXSocketDeviceProvider> provider,
                   std::shared_ptr<const LoadedLibrary> library);

    std::shared_ptr<const QVXSocketDeviceProvider> provider_;  // its deleter holds the library too
    std::shared_ptr<const LoadedLibrary> library_;             // for the devices
};

class PluginHandle {
public:
    // The library loaded, or why not in dlerror's words (or ours for a file refused before).
    static Result<PluginHandle> Load(const std::string& path);

    // Calls get_providers once and takes its first QVXSocketDeviceProvider; or why not, when the
    // plug-in has no get_providers, it throws, or it offers no such provider.
    Result<DeviceProvider> SocketDeviceProvider() const;
    const std::string& Path() const { return path_; }
    // The loaded file's build id and version note.
    PluginNotes Notes() const;

private:
    PluginHandle(std::string path, std::shared_ptr<const LoadedLibrary> library)
        : path_(std::move(path)), library_(std::move(library)) {}

    std::string path_;
    std::shared_ptr<const LoadedLibrary> library_;
};

}  // namespace host
