// dlopen and dlsym for the plug-in, with the loader's own error text.
#include "PluginHandle.h"

#include <dlfcn.h>

#include "HostError.h"

namespace host {

PluginHandle::PluginHandle(const std::string& path) : path_(path) {
    dlerror();
    // RTLD_LOCAL: the plug-in's own symbols stay its own; its undefined host operations resolve
    // against this program and libqvxhost.so, which are global.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = dlerror();
        throw HostError(kExitPlugin, std::string("cannot load plug-in: ") + (e ? e : path.c_str()));
    }
}

PluginHandle::~PluginHandle() {
    if (handle_ != nullptr) dlclose(handle_);
}

GetProvidersFn PluginHandle::GetProviders() const {
    dlerror();
    void* sym = dlsym(handle_, "get_providers");
    const char* e = dlerror();
    if (e != nullptr || sym == nullptr) {
        throw HostError(kExitPlugin, "plug-in has no get_providers: " + std::string(e ? e : path_ + ": null symbol"));
    }
    return reinterpret_cast<GetProvidersFn>(sym);
}

}  // namespace host
