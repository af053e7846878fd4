// How long the host holds a plug-in's library: while its handle, its provider or any device it
// made lives, whatever order they go in, and no longer.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HostHarness.h"
#include "HostResult.h"
#include "StdoutCapture.h"
#include "TempDir.h"
#include "framework/standin/NullController.h"
#include "host/plugin/DeviceStart.h"
#include "host/plugin/PluginHandle.h"

namespace {

using harness::PluginPath;

// Whether the library is loaded, without loading it.
bool Loaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

TEST(HostPlugin, TheLibraryStaysLoadedUntilTheLastOfHandleProviderAndDevicesGoes) {
    const std::string probe = OSKVEL_PROBE_PLUGIN;
    ASSERT_FALSE(Loaded(probe));
    enum Holder { kHandle, kProvider, kFirstDevice, kSecondDevice };
    static const char* const names[] = {"handle", "provider", "first device", "second device"};
    std::array<Holder, 4> order = {kHandle, kProvider, kFirstDevice, kSecondDevice};
    do {
        std::string orderText;
        for (Holder h : order) orderText += std::string(orderText.empty() ? "" : ", ") + names[h];
        SCOPED_TRACE("let go of " + orderText);
        std::optional<host::PluginHandle> handle(Must(host::PluginHandle::Load(probe)));
        std::optional<host::DeviceProvider> provider(Must(handle->SocketDeviceProvider()));
        host::DevicePtr first = Must(provider->TryCreate());
        host::DevicePtr second = Must(provider->TryCreate());
        for (Holder h : order) {
            ASSERT_TRUE(Loaded(probe)) << "before letting go of the " << names[h];
            // What is left still runs the library's code.
            for (const host::DevicePtr* d : {&first, &second}) {
                if (*d) {
                    EXPECT_EQ((*d)->DeviceType(), "probe");
                }
            }
            switch (h) {
                case kHandle:
                    handle.reset();
                    break;
                case kProvider:
                    // It still makes devices, with or without the handle.
                    EXPECT_EQ(Must(provider->TryCreate())->DeviceType(), "probe");
                    provider.reset();
                    break;
                case kFirstDevice:
                    first.reset();
                    break;
                case kSecondDevice:
                    second.reset();
                    break;
            }
        }
        EXPECT_FALSE(Loaded(probe)) << "the library outlived everything it made";
    } while (std::next_permutation(order.begin(), order.end()));
}

// The one way run and check make a device: what InitSetting throws is told as its step's
// problem and the device is kept, here from a provider whose handle has already gone.
TEST(HostPlugin, StartDeviceTellsEachStepsProblemAndKeepsTheDevice) {
    TempWorkDir work;
    work.Write("ini/oskvel.ini", "[AI]\nbroken line\n");
    std::optional<host::DeviceProvider> provider(
        Must(Must(host::PluginHandle::Load(PluginPath())).SocketDeviceProvider()));
    std::vector<std::pair<host::StartStep, std::string>> problems;
    StdoutCapture out;
    host::DevicePtr device =
        host::StartDevice(*provider, std::make_shared<NullController>(), 42, Json::Value(Json::objectValue),
                          [&](host::StartStep step, const std::string& what) { problems.emplace_back(step, what); });
    provider.reset();
    const std::vector<std::pair<host::StartStep, std::string>> expected = {
        {host::StartStep::InitSetting, "InitSetting failed: ./ini/oskvel.ini(2): '=' character not found in line"}};
    EXPECT_EQ(problems, expected);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->DeviceType(), "oskvel");
    EXPECT_EQ(device->DataId(), 42u);
    // Its sampling thread started with InitSetting; deleting the device joins it.
    device.reset();
    out.Lines();
}

// A create that throws (std::bad_alloc under an address-space limit) is that device's problem,
// with no device, not the run's end; the provider makes the next one as before.
TEST(HostPlugin, ACreateThatThrowsIsThatDevicesProblem) {
    const host::PluginHandle probe = Must(host::PluginHandle::Load(OSKVEL_PROBE_PLUGIN));
    const host::DeviceProvider provider = Must(probe.SocketDeviceProvider());
    std::vector<std::pair<host::StartStep, std::string>> problems;
    const auto start = [&](uint32_t id) {
        return host::StartDevice(
            provider, std::make_shared<NullController>(), id, Json::Value(Json::objectValue),
            [&](host::StartStep step, const std::string& what) { problems.emplace_back(step, what); });
    };
    ::setenv("OSKVEL_PROBE_CREATE_THROWS", "1", 1);
    host::DevicePtr failed = start(1);
    ::unsetenv("OSKVEL_PROBE_CREATE_THROWS");
    EXPECT_FALSE(failed);
    const std::vector<std::pair<host::StartStep, std::string>> expected = {
        {host::StartStep::Create, "the provider's create failed: std::bad_alloc"}};
    EXPECT_EQ(problems, expected);
    problems.clear();
    host::DevicePtr next = start(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->DataId(), 2u);
    EXPECT_TRUE(problems.empty());
}

}  // namespace
