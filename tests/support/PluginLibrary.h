// A miniature host's loader: opens oskvel.so with dlopen as a controller does and keeps it
// loaded for as long as the object lives.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Provider.h"

using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();

class PluginLibrary {
public:
    explicit PluginLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
    }
    ~PluginLibrary() { dlclose(handle_); }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    void* Symbol(const char* name) const {
        dlerror();
        void* s = dlsym(handle_, name);
        if (s == nullptr) {
            const char* e = dlerror();
            throw std::runtime_error(e ? e : "symbol is null");
        }
        return s;
    }
    GetProvidersFn GetProviders() const { return reinterpret_cast<GetProvidersFn>(Symbol("get_providers")); }

    // The plug-in the build made, as the test environment names it.
    static std::string DefaultPath() {
        const char* p = std::getenv("OSKVEL_PLUGIN");
        return p ? p : "./oskvel.so";
    }

private:
    void* handle_;
};
