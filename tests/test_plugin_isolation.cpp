// Two builds of one plug-in in one host: each runs its own template code and reads its own inline
// data, loaded RTLD_GLOBAL or RTLD_LOCAL, and dlclose unmaps each; the provider copies stay weak
// and the host's dynamic_cast on them works; a host operation's exception reaches the host's
// handler by type through the plug-in. The plug-in's flags (cmake/OskvelFlags.cmake) are measured
// against narrower ones: each of those lets one build run the other's code or read its data.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "ElfImage.h"
#include "IsolationAnswer.h"
#include "IsolationRows.h"
#include "PluginLibrary.h"
#include "QVXSocketDevice.h"
#include "StdoutCapture.h"
#include "framework/standin/NullController.h"

namespace {

// An exception type of the host's own, thrown by its controller under a host operation.
struct HostRefusal : std::runtime_error {
    explicit HostRefusal(int c) : std::runtime_error("refused by the host"), code(c) {}
    int code;
};

class RefusingController : public NullController {
public:
    int InitSetting(uint32_t dataId, const Json::Value&) override { throw HostRefusal(static_cast<int>(dataId)); }
};

// The host's own copy of the provider classes, as a host that defines providers of its own has.
class HostProvider final : public QVXSocketDeviceProvider {
public:
    QVXSocketDevice* create() const override { return nullptr; }
};
[[gnu::used]] const std::type_info& HostProviderType() {
    static const HostProvider keep;
    return typeid(keep);
}

bool Loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

bool Mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
    }
    return false;
}

// The file of the loaded object an address lies in.
std::string ObjectOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

// What one build showed the host, and whether it let go.
struct Seen {
    int code = 0;            // RefreshStatus: the template line's value
    int table = 0;           // the inline table's first entry, read through its address
    bool ownTable = false;   // the table lies in the build's own file
    bool ownMutex = false;   // so does the inline function's static
    bool providerCast = false;  // dynamic_cast to QVXSocketDeviceProvider and typeid(Provider) agree with the host's
    bool hostException = false;  // the host's HostRefusal came back through InitSetting, by type
    bool unmapped = false;   // gone after dlclose, from the loader and from the address space
};
struct Scenario {
    Seen a, b;
    char error[200] = {};
};

isolation::Answer Ask(QVXSocketDevice& d, int code) {
    isolation::Answer a;
    int returned = 0;
    if (d.DeviceIoControl(code, nullptr, 0, &a, static_cast<int>(sizeof a), returned) != 1 ||
        returned != static_cast<int>(sizeof a))
        throw std::runtime_error("DeviceIoControl " + std::to_string(code) + " gave no answer");
    return a;
}

// Both builds loaded in `mode`, a device of each asked what it runs, then A closed while B
// stays, then B.
Scenario Run(int mode, const std::string& pathA, const std::string& pathB) {
    Scenario s;
    void* handles[2] = {dlopen(pathA.c_str(), RTLD_NOW | mode), nullptr};
    if (handles[0] == nullptr) throw std::runtime_error(dlerror());
    handles[1] = dlopen(pathB.c_str(), RTLD_NOW | mode);
    if (handles[1] == nullptr) throw std::runtime_error(dlerror());
    const std::string paths[2] = {pathA, pathB};
    Seen* seen[2] = {&s.a, &s.b};
    auto controller = std::make_shared<RefusingController>();
    for (int i = 0; i < 2; ++i) {
        auto get = reinterpret_cast<GetProvidersFn>(dlsym(handles[i], "get_providers"));
        if (get == nullptr) throw std::runtime_error(paths[i] + " has no get_providers");
        std::vector<std::shared_ptr<Provider>> providers = get();
        if (providers.size() != 1) throw std::runtime_error(paths[i] + " gave other than one provider");
        auto* factory = dynamic_cast<QVXSocketDeviceProvider*>(providers[0].get());
        std::unique_ptr<QVXSocketDevice> device(factory != nullptr ? factory->create() : nullptr);
        if (!device) throw std::runtime_error(paths[i] + "'s provider is no QVXSocketDeviceProvider or made nothing");
        device->Init(controller, static_cast<unsigned>(40 + i), Json::Value(Json::objectValue));
        Seen& out = *seen[i];
        out.code = device->RefreshStatus();
        const isolation::Answer table = Ask(*device, isolation::kTableAnswer);
        out.table = table.value;
        out.ownTable = ObjectOf(table.address) == paths[i];
        out.ownMutex = ObjectOf(Ask(*device, isolation::kMutexAnswer).address) == paths[i];
        const auto* type = static_cast<const std::type_info*>(Ask(*device, isolation::kProviderTypeAnswer).address);
        const Provider& provider = *providers[0];
        out.providerCast = *type == typeid(Provider) && typeid(provider) != typeid(HostProvider) &&
                           dynamic_cast<Provider*>(factory) == providers[0].get();
        try {
            device->InitSetting(Json::Value(Json::objectValue));
        } catch (const HostRefusal& e) {
            out.hostException = e.code == 40 + i;
        } catch (...) {
        }
    }
    for (int i = 0; i < 2; ++i) {
        dlclose(handles[i]);
        seen[i]->unmapped = !Loaded(paths[i]) && !Mapped(paths[i]);
    }
    return s;
}

// In a child process of its own: a build that never unloads would stay in the next one's way.
Scenario RunApart(int mode, const std::string& pathA, const std::string& pathB) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        Scenario s;
        try {
            s = Run(mode, pathA, pathB);
        } catch (const std::exception& e) {
            std::snprintf(s.error, sizeof s.error, "%s", e.what());
        }
        const ssize_t n = write(fds[1], &s, sizeof s);
        _exit(n == static_cast<ssize_t>(sizeof s) ? 0 : 1);
    }
    close(fds[1]);
    Scenario s;
    std::size_t got = 0;
    while (got < sizeof s) {
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(&s) + got, sizeof s - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof s || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the scenario's process ended without its answer (status " + std::to_string(status) +
                                 ")");
    return s;
}

// One row of what a set of flags gives, in words, for the measurement's table.
struct Verdict {
    bool globalCode, globalData, localCode, localData, unmaps, provider, exception;
    std::string Failures() const {
        std::string f;
        auto add = [&f](bool ok, const char* what) {
            if (!ok) f += std::string(f.empty() ? "" : ", ") + what;
        };
        add(globalCode, "RTLD_GLOBAL: B runs A's code");
        add(globalData, "RTLD_GLOBAL: B reads A's data");
        add(localCode, "RTLD_LOCAL: B runs A's code");
        add(localData, "RTLD_LOCAL: B reads A's data");
        add(unmaps, "dlclose leaves a build mapped");
        add(provider, "the provider's type is not the host's");
        add(exception, "the host's exception is lost");
        return f;
    }
};

bool OwnCode(const Scenario& s) { return s.a.code == 1 && s.b.code == 2; }
bool OwnData(const Scenario& s) {
    return s.a.table == 1 && s.b.table == 2 && s.a.ownTable && s.b.ownTable && s.a.ownMutex && s.b.ownMutex;
}

Verdict Measure(const isolation_rows::Row& row) {
    const Scenario global = RunApart(RTLD_GLOBAL, row.a, row.b);
    const Scenario local = RunApart(RTLD_LOCAL, row.a, row.b);
    for (const Scenario* s : {&global, &local}) {
        if (s->error[0] != '\0') throw std::runtime_error(std::string(row.flags) + ": " + s->error);
    }
    auto all = [&](bool Seen::*field) {
        return global.a.*field && global.b.*field && local.a.*field && local.b.*field;
    };
    return Verdict{OwnCode(global), OwnData(global), OwnCode(local), OwnData(local),
                   all(&Seen::unmapped), all(&Seen::providerCast), all(&Seen::hostException)};
}

TEST(PluginIsolation, TheFlagsOfThePluginKeepTwoBuildsApartAndNarrowerOnesDoNot) {
    std::ostringstream table;
    table << "builds A and B, what a host sees with each set of flags:\n";
    int product = 0;
    for (const auto& row : isolation_rows::kRows) {
        const Verdict v = Measure(row);
        const std::string failures = v.Failures();
        table << "  " << row.flags << ": " << (failures.empty() ? "apart in both modes, unmapped by dlclose" : failures)
              << "\n";
        // Type identity and exceptions never depend on these flags.
        EXPECT_TRUE(v.provider) << row.flags;
        EXPECT_TRUE(v.exception) << row.flags;
        if (row.plugins) {
            ++product;
            EXPECT_EQ("", failures) << "with the plug-in's own flags, " << row.flags;
        } else {
            EXPECT_NE("", failures) << row.flags << " does as well as the plug-in's flags: the narrower set will do";
        }
    }
    EXPECT_EQ(1, product);
    std::printf("%s", table.str().c_str());
}

// The real plug-in, between a host controller that throws and the host's catch.
TEST(PluginIsolation, AHostExceptionPassesThroughTheRealPluginByType) {
    PluginLibrary lib(PluginLibrary::DefaultPath());
    auto providers = lib.GetProviders()();
    ASSERT_EQ(1u, providers.size());
    auto* factory = dynamic_cast<QVXSocketDeviceProvider*>(providers[0].get());
    ASSERT_NE(nullptr, factory);
    std::unique_ptr<QVXSocketDevice> device(factory->create());
    auto controller = std::make_shared<RefusingController>();
    device->Init(controller, 77, Json::Value(Json::objectValue));
    // Mode 3 loads from the settings alone, so no settings file is looked for.
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = 3;
    int code = 0;
    std::string other = "InitSetting returned although the host's share threw";
    std::vector<std::string> lines;
    {
        StdoutCapture out;
        try {
            device->InitSetting(settings);
        } catch (const HostRefusal& e) {
            code = e.code;
            other.clear();
        } catch (const std::exception& e) {
            other = std::string("the host's exception arrived as another type: ") + typeid(e).name() + ": " + e.what();
        }
        device.reset();
        lines = out.Lines();
    }
    EXPECT_EQ("", other);
    EXPECT_EQ(77, code);
    // The device got as far as its own share before the host's threw (its sampling thread,
    // started first, may have written its line before or after).
    EXPECT_NE(std::find(lines.begin(), lines.end(), "InitSetting 77 b_mode_:3"), lines.end());
}

// The weak, default-visibility definitions a plug-in exports, read from its .dynsym.
struct Exported {
    std::set<std::string> weak, strong, hidden;
};

Exported ExportedBy(const std::string& path) {
    const ElfImage elf(path);
    Exported e;
    for (std::size_t i = 0; i < elf.SectionCount(); ++i) {
        const auto dynsym = elf.Section(i);
        if (dynsym.sh_type != SHT_DYNSYM) continue;
        const auto strings = elf.Section(dynsym.sh_link);
        for (std::size_t at = dynsym.sh_offset; at + sizeof(ElfW(Sym)) <= dynsym.sh_offset + dynsym.sh_size;
             at += sizeof(ElfW(Sym))) {
            const auto sym = elf.At<ElfW(Sym)>(at);
            if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
            const std::string n = elf.Text(strings, sym.st_name);
            // The same bit fields in 32-bit and 64-bit symbols.
            if (ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT) e.hidden.insert(n);
            (ELF64_ST_BIND(sym.st_info) == STB_WEAK ? e.weak : e.strong).insert(n);
        }
    }
    return e;
}

TEST(PluginIsolation, ProviderCopiesStayWeakAndEverySymbolKeepsDefaultVisibility) {
    std::vector<std::string> plugins = {PluginLibrary::DefaultPath()};
    for (const auto& row : isolation_rows::kRows) {
        if (row.plugins) plugins.insert(plugins.end(), {row.a, row.b});
    }
    for (const std::string& path : plugins) {
        SCOPED_TRACE(path);
        const Exported e = ExportedBy(path);
        EXPECT_TRUE(e.hidden.empty()) << "not of default visibility: " << *e.hidden.begin();
        EXPECT_EQ(1u, e.strong.count("get_providers"));
    }
    // The real plug-in carries the copies (plugin/provider_copies.cpp).
    {
        const Exported e = ExportedBy(PluginLibrary::DefaultPath());
        for (const char* sym : {"_ZTV8Provider", "_ZTI8Provider", "_ZTS8Provider", "_ZTV23QVXSocketDeviceProvider",
                                "_ZTI23QVXSocketDeviceProvider", "_ZTS23QVXSocketDeviceProvider"}) {
            EXPECT_EQ(1u, e.weak.count(sym)) << sym << " is not exported weak";
        }
    }
    // The host's dynamic_cast on the real plug-in's provider.
    PluginLibrary lib(PluginLibrary::DefaultPath());
    auto providers = lib.GetProviders()();
    ASSERT_EQ(1u, providers.size());
    EXPECT_NE(nullptr, dynamic_cast<QVXSocketDeviceProvider*>(providers[0].get()));
    const Provider& provider = *providers[0];
    EXPECT_NE(typeid(provider), HostProviderType());
}

}  // namespace
