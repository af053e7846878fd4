// The plug-in as a host sees it: loaded with dlopen, devices made through its provider.
#include <dirent.h>
#include <elf.h>
#include <link.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ElfImage.h"
#include "PluginLibrary.h"
#include "QVXSocketDevice.h"
#include "RecordingController.h"
#include "StdoutCapture.h"

namespace {

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// DT_SONAME of a library built for this machine, read from its dynamic section; empty when it has none.
// Read from the file itself, so it needs no binutils for the target (cross builds run under qemu).
std::string SharedObjectName(const std::string& path) {
    const ElfImage elf(path);
    for (std::size_t i = 0; i < elf.SectionCount(); ++i) {
        const auto dynamic = elf.Section(i);
        if (dynamic.sh_type != SHT_DYNAMIC) continue;
        const auto strings = elf.Section(dynamic.sh_link);
        for (std::size_t at = dynamic.sh_offset; at + sizeof(ElfW(Dyn)) <= dynamic.sh_offset + dynamic.sh_size;
             at += sizeof(ElfW(Dyn))) {
            const auto d = elf.At<ElfW(Dyn)>(at);
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_SONAME) return elf.Text(strings, d.d_un.d_val);
        }
    }
    return "";
}

}  // namespace

TEST(Plugin, LoadFailuresCarryTheLoadersText) {
    try {
        PluginLibrary missing("/nonexistent/oskvel.so");
        FAIL() << "loaded a library that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("/nonexistent/oskvel.so"));
    }
    PluginLibrary lib(PluginLibrary::DefaultPath());
    try {
        lib.Symbol("get_providers_v2");
        FAIL() << "found a symbol that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("get_providers_v2"));
    }
}

TEST(Plugin, EachCallHandsOutOneFreshProvider) {
    PluginLibrary lib(PluginLibrary::DefaultPath());
    GetProvidersFn get = lib.GetProviders();
    std::set<Provider*> seen;
    std::vector<std::vector<std::shared_ptr<Provider>>> keep;
    for (int i = 0; i < 3; ++i) {
        auto providers = get();
        ASSERT_EQ(1u, providers.size());
        ASSERT_NE(nullptr, providers[0]);
        EXPECT_EQ(1, providers[0].use_count());
        EXPECT_NE(nullptr, dynamic_cast<QVXSocketDeviceProvider*>(providers[0].get()));
        EXPECT_TRUE(seen.insert(providers[0].get()).second);
        keep.push_back(std::move(providers));
    }
}

TEST(Plugin, DevicesOutliveTheirProvider) {
    PluginLibrary lib(PluginLibrary::DefaultPath());
    std::unique_ptr<QVXSocketDevice> a, b;
    {
        auto providers = lib.GetProviders()();
        auto* factory = dynamic_cast<QVXSocketDeviceProvider*>(providers[0].get());
        ASSERT_NE(nullptr, factory);
        const int threads = ThreadCount();
        a.reset(factory->create());
        b.reset(factory->create());
        EXPECT_EQ(threads, ThreadCount());  // nothing samples before InitSetting
    }
    ASSERT_NE(a.get(), b.get());
    EXPECT_EQ("oskvel", a->DeviceType());
    EXPECT_EQ("oskvel", b->DeviceType());

    auto c = std::make_shared<RecordingController>();
    a->Init(c, 77, Json::Value(Json::objectValue));
    StdoutCapture out;
    EXPECT_TRUE(a->LoadFromCache(std::string(47, '\x01')));
    EXPECT_FALSE(a->LoadFromCache(std::string(46, '\x01')));
    out.Lines();
    ASSERT_EQ(1u, c->Count("SendSP"));
    EXPECT_EQ(77u, c->Of("SendSP")[0].dataId);
}

TEST(Plugin, InitSettingStartsOneThreadAndDeleteJoinsIt) {
    PluginLibrary lib(PluginLibrary::DefaultPath());
    auto providers = lib.GetProviders()();
    auto* factory = dynamic_cast<QVXSocketDeviceProvider*>(providers[0].get());
    ASSERT_NE(nullptr, factory);
    const int threads = ThreadCount();
    auto c = std::make_shared<RecordingController>();
    std::unique_ptr<QVXSocketDevice> d(factory->create());
    d->Init(c, 5, Json::Value(Json::objectValue));  // no address: rounds are skipped
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = 0;
    StdoutCapture out;
    const int first = d->InitSetting(settings);
    d->InitSetting(settings);
    const int sampling = ThreadCount();
    d.reset();
    // A joined thread's task may linger a moment in /proc/self/task (for long under qemu-user).
    int after = ThreadCount();
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (after > sampling - 1 && std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        after = ThreadCount();
    }
    out.Lines();
    EXPECT_EQ(1, first);
    // A sanitizer may add a helper thread of its own with the first thread started.
    EXPECT_GE(sampling, threads + 1);
    EXPECT_EQ(sampling - 1, after);
    EXPECT_EQ(2u, c->Count("InitSetting"));
    EXPECT_EQ(0u, c->Count("SendSP"));
}

TEST(Plugin, ExportsAsAHostExpects) {
    const std::string syms = Shell("nm -D --defined-only '" + PluginLibrary::DefaultPath() + "'");
    ASSERT_FALSE(syms.empty()) << "nm failed";
    EXPECT_NE(std::string::npos, syms.find(" T get_providers\n"));
    // The plug-in's own copies of everything inline in the host's provider classes, in every build
    // type (an optimised one inlines them all away unless something keeps them).
    // Clang makes only the base-object variants of a constructor or destructor where no virtual
    // base tells them apart from the complete-object ones; GCC makes both.
#if defined(__clang__)
    const std::vector<const char*> members = {"C2Ev", "D0Ev", "D2Ev"};
#else
    const std::vector<const char*> members = {"C1Ev", "C2Ev", "D0Ev", "D1Ev", "D2Ev"};
#endif
    std::vector<std::string> weak = {"_ZTI14oskvelProvider"};
    for (const std::string cls : {"8Provider", "23QVXSocketDeviceProvider"}) {
        for (const char* member : members) weak.push_back("_ZN" + cls + member);
        weak.push_back("_ZTV" + cls);
        weak.push_back("_ZTI" + cls);
    }
    for (const std::string& sym : weak) {
        const auto at = syms.find(" " + sym + "\n");
        if (at == std::string::npos) {
            ADD_FAILURE() << sym << " is not exported";
            continue;
        }
        const char kind = syms[at - 1];
        EXPECT_TRUE(kind == 'V' || kind == 'W') << sym << " is exported as " << kind;
    }
    EXPECT_EQ("oskvel.so", SharedObjectName(PluginLibrary::DefaultPath()));
    // Host operations stay undefined, resolved from the host process at load time.
    const std::string undefined = Shell("nm -D --undefined-only '" + PluginLibrary::DefaultPath() + "'");
    EXPECT_NE(std::string::npos, undefined.find("_ZN10QVXVDevice6SendSPEiPKhjb"));
    EXPECT_NE(std::string::npos, undefined.find("_Z9get_ttimeN5boost10posix_time5ptimeE"));
}
