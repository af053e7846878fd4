// dlopen and dlsym for the plug-in, with the loader's own error text, and the pointers that keep
// the library loaded under what it made.
#include "host/plugin/PluginHandle.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <utility>

#include "host/files/RegularFile.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"
#include "os/UniqueFd.h"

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

struct Machine {
    uint16_t machine;
    unsigned char elfClass;
    const char* name;
    const char* build;  // how to get a dev host of that build
};

constexpr Machine kMachines[] = {
    {EM_X86_64, ELFCLASS64, "x86-64", "the default build, build/default/oskvel-host"},
    {EM_ARM, ELFCLASS32, "ARM (32-bit)", "`./run cross armhf`"},
    {EM_AARCH64, ELFCLASS64, "ARM (64-bit)", "`./run cross arm64`"},
    {EM_386, ELFCLASS32, "x86 (32-bit)", "a 32-bit x86 build"},
};

// What this program itself is built for.
#if defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr uint16_t kOwnMachine = EM_ARM;
#elif defined(__i386__)
constexpr uint16_t kOwnMachine = EM_386;
#else
constexpr uint16_t kOwnMachine = EM_NONE;
#endif
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

const Machine* MachineOf(uint16_t machine, unsigned char elfClass) {
    for (const Machine& m : kMachines) {
        if (m.machine == machine && m.elfClass == elfClass) return &m;
    }
    return nullptr;
}

// The loader says "wrong ELF class: ELFCLASS32", or even "No such file or directory" for an
// arm64 library whose interpreter is missing: the header says plainly what the file is built for.
// "" for a file this program can load, or one that is no ELF file (the loader's words then).
std::string ForeignArchitecture(const std::string& path) {
    const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return "";
    unsigned char header[EI_NIDENT + 4] = {};
    const ssize_t n = ::read(fd.get(), header, sizeof header);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) return "";
    const unsigned char elfClass = header[EI_CLASS];
    const bool little = header[EI_DATA] == ELFDATA2LSB;
    const uint16_t machine = little ? static_cast<uint16_t>(header[EI_NIDENT + 2] | header[EI_NIDENT + 3] << 8)
                                    : static_cast<uint16_t>(header[EI_NIDENT + 2] << 8 | header[EI_NIDENT + 3]);
    const Machine* own = MachineOf(kOwnMachine, kOwnClass);
    if (own == nullptr) return "";
    const bool ownOrder = (header[EI_DATA] == ELFDATA2LSB) == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    if (machine == own->machine && elfClass == own->elfClass && ownOrder) return "";
    const Machine* theirs = ownOrder ? MachineOf(machine, elfClass) : nullptr;
    const std::string what = theirs != nullptr ? std::string(theirs->name)
                                               : "ELF machine " + std::to_string(machine) +
                                                     (elfClass == ELFCLASS32 ? " (32-bit" : " (64-bit") +
                                                     (little ? ", little-endian)" : ", big-endian)");
    std::string line = "built for " + what + ", this host is " + own->name + ": use the dev host of that build";
    if (theirs != nullptr) line += std::string(" (") + theirs->build + ")";
    return line + " or qemu";
}

}  // namespace

Result<PluginHandle> PluginHandle::Load(const std::string& path) {
    using Loaded = Result<PluginHandle>;
    // dlopen of a FIFO waits for a writer for good. A name without '/' is the loader's to search.
    const Result<Done> taken = path.find('/') == std::string::npos ? Result<Done>(Done{}) : RefusedFile(path);
    if (!taken) return Loaded::Failed("cannot load plug-in: " + path + ": " + taken.Problem());
    const std::string foreign = path.find('/') == std::string::npos ? "" : ForeignArchitecture(path);
    if (!foreign.empty()) return Loaded::Failed("cannot load plug-in: " + path + ": " + foreign);
    dlerror();
    // RTLD_LOCAL: the plug-in's own symbols stay its own; its undefined host operations resolve
    // against this program and libqvxhost.so, which are global.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = dlerror();
        return Loaded::Failed(std::string("cannot load plug-in: ") + (e ? e : path.c_str()));
    }
    std::shared_ptr<const LoadedLibrary> library;
    try {
        library = std::make_shared<const LoadedLibrary>(handle);
    } catch (...) {
        dlclose(handle);
        throw;
    }
    return Loaded(PluginHandle(path, std::move(library)));
}

PluginNotes PluginHandle::Notes() const { return LoadedNotes(library_->Handle()); }

Result<DeviceProvider> PluginHandle::SocketDeviceProvider() const {
    using Offered = Result<DeviceProvider>;
    dlerror();
    void* sym = dlsym(library_->Handle(), "get_providers");
    const char* e = dlerror();
    if (e != nullptr || sym == nullptr) {
        return Offered::Failed("plug-in has no get_providers: " + std::string(e ? e : path_ + ": null symbol"));
    }
    const GetProvidersFn getProviders = reinterpret_cast<GetProvidersFn>(sym);
    std::vector<std::shared_ptr<Provider>> providers;
    try {
        providers = getProviders();
    } catch (const std::exception& ex) {
        return Offered::Failed("get_providers failed: " + OneLine(ex.what()));
    } catch (...) {
        return Offered::Failed("get_providers failed with an unknown exception");
    }
    // The providers not taken go with the vector, while this handle still holds the library.
    for (std::shared_ptr<Provider>& p : providers) {
        const auto* socketProvider = dynamic_cast<const QVXSocketDeviceProvider*>(p.get());
        if (socketProvider == nullptr) continue;
        std::shared_ptr<const QVXSocketDeviceProvider> held(socketProvider, ProviderHold{library_, std::move(p)});
        return Offered(DeviceProvider(std::move(held), library_));
    }
    return Offered::Failed("plug-in " + path_ + " offers no QVXSocketDeviceProvider (" +
                           std::to_string(providers.size()) + " provider(s))");
}

DeviceProvider::DeviceProvider(std::shared_ptr<const QVXSocketDeviceProvider> provider,
                               std::shared_ptr<const LoadedLibrary> library)
    : provider_(std::move(provider)), library_(std::move(library)) {}

Result<DevicePtr> DeviceProvider::TryCreate() const {
    QVXSocketDevice* raw = nullptr;
    try {
        raw = provider_->create();
    } catch (const std::exception& e) {
        return Result<DevicePtr>::Failed("the provider's create failed: " + OneLine(e.what()));
    } catch (...) {
        return Result<DevicePtr>::Failed("the provider's create failed with an unknown exception");
    }
    if (raw == nullptr) return Result<DevicePtr>::Failed("the provider's create gave no device");
    return Result<DevicePtr>(DevicePtr(raw, PluginDeleter(library_)));
}

}  // namespace host
