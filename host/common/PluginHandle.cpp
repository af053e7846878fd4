// dlopen and dlsym for the plug-in, with the loader's own error text, and the pointers that keep
// the library loaded under what it made.
#include "PluginHandle.h"

#include <dlfcn.h>

#include <exception>

#include "HostError.h"
#include "HostMessage.h"
#include "RegularFile.h"

namespace host {

class LoadedLibrary {
public:
    explicit LoadedLibrary(void* handle) : handle_(handle) {}
    ~LoadedLibrary() { dlclose(handle_); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    void* Handle() const { return handle_; }

private:
    void* handle_;
};

namespace {

// A provider's deleter: the plug-in's own pointer goes first, as its control block and the
// provider's destructor are the library's code, then the library. Declared in the reverse
// order, so that destroying the deleter unused lets go in the same order.
struct ProviderHold {
    std::shared_ptr<const LoadedLibrary> library;
    std::shared_ptr<Provider> own;

    void operator()(const QVXSocketDeviceProvider*) {
        own.reset();
        library.reset();
    }
};

}  // namespace

PluginHandle::PluginHandle(const std::string& path) : path_(path) {
    // dlopen of a FIFO waits for a writer for good. A name without '/' is the loader's to search.
    const std::string refused = path.find('/') == std::string::npos ? "" : RefusedFile(path);
    if (!refused.empty()) throw HostError(kExitPlugin, "cannot load plug-in: " + path + ": " + refused);
    dlerror();
    // RTLD_LOCAL: the plug-in's own symbols stay its own; its undefined host operations resolve
    // against this program and libqvxhost.so, which are global.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = dlerror();
        throw HostError(kExitPlugin, std::string("cannot load plug-in: ") + (e ? e : path.c_str()));
    }
    try {
        library_ = std::make_shared<const LoadedLibrary>(handle);
    } catch (...) {
        dlclose(handle);
        throw;
    }
}

PluginNotes PluginHandle::Notes() const { return LoadedNotes(library_->Handle()); }

DeviceProvider PluginHandle::SocketDeviceProvider() const {
    dlerror();
    void* sym = dlsym(library_->Handle(), "get_providers");
    const char* e = dlerror();
    if (e != nullptr || sym == nullptr) {
        throw HostError(kExitPlugin, "plug-in has no get_providers: " + std::string(e ? e : path_ + ": null symbol"));
    }
    const GetProvidersFn getProviders = reinterpret_cast<GetProvidersFn>(sym);
    std::vector<std::shared_ptr<Provider>> providers;
    try {
        providers = getProviders();
    } catch (const std::exception& ex) {
        throw HostError(kExitPlugin, "get_providers failed: " + OneLine(ex.what()));
    } catch (...) {
        throw HostError(kExitPlugin, "get_providers failed with an unknown exception");
    }
    // The providers not taken go with the vector, while this handle still holds the library.
    for (std::shared_ptr<Provider>& p : providers) {
        const auto* socketProvider = dynamic_cast<const QVXSocketDeviceProvider*>(p.get());
        if (socketProvider == nullptr) continue;
        std::shared_ptr<const QVXSocketDeviceProvider> held(socketProvider, ProviderHold{library_, std::move(p)});
        return DeviceProvider(std::move(held), library_);
    }
    throw HostError(kExitPlugin, "plug-in " + path_ + " offers no QVXSocketDeviceProvider (" +
                                     std::to_string(providers.size()) + " provider(s))");
}

DeviceProvider::DeviceProvider(std::shared_ptr<const QVXSocketDeviceProvider> provider,
                               std::shared_ptr<const LoadedLibrary> library)
    : provider_(std::move(provider)), library_(std::move(library)) {}

DevicePtr DeviceProvider::Create(uint32_t id) const {
    std::string why;
    DevicePtr device = TryCreate(why);
    if (!device) throw HostError(kExitPlugin, "device " + std::to_string(id) + ": " + why);
    return device;
}

DevicePtr DeviceProvider::TryCreate(std::string& why) const {
    QVXSocketDevice* raw = nullptr;
    try {
        raw = provider_->create();
    } catch (const std::exception& e) {
        why = "the provider's create failed: " + OneLine(e.what());
        return nullptr;
    } catch (...) {
        why = "the provider's create failed with an unknown exception";
        return nullptr;
    }
    if (raw == nullptr) why = "the provider's create gave no device";
    return DevicePtr(raw, PluginDeleter(library_));
}

}  // namespace host
