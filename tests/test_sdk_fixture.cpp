// oskvel.so built against the minimal framework headers of tests/sdk-fixture alone and loaded,
// every import resolved at once, on the stub host that defines only those headers' operations.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginLibrary.h"
#include "Provider.h"
#include "QVXBacNetDevice.h"
#include "StubHost.h"

namespace {

std::vector<std::string> CallsStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& call : stub_host::Calls())
        if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(call);
    return found;
}

}  // namespace

TEST(SdkFixture, DeviceLivesOnAHostOfTheMinimalHeaders) {
    const char* path = std::getenv("OSKVEL_SDK_PLUGIN");
    ASSERT_NE(nullptr, path) << "OSKVEL_SDK_PLUGIN names no plug-in (ctest sets it, after sdk_fixture_build)";
    std::unique_ptr<PluginLibrary> lib;
    try {
        lib = std::make_unique<PluginLibrary>(path);
    } catch (const std::exception& e) {
        FAIL() << "oskvel.so does not load on the stub host: " << e.what();
    }
    const std::vector<std::shared_ptr<Provider>> providers = lib->GetProviders()();
    ASSERT_EQ(1u, providers.size());
    auto* provider = dynamic_cast<QVXSocketDeviceProvider*>(providers[0].get());
    ASSERT_NE(nullptr, provider);

    stub_host::ClearCalls();
    {
        std::unique_ptr<VDeviceInterface> made(provider->create());
        auto* device = dynamic_cast<QVXBacNetDevice*>(made.get());
        ASSERT_NE(nullptr, device);
        EXPECT_EQ("oskvel", device->DeviceType());
        EXPECT_THROW(device->Get_Value(0, "value"), std::out_of_range);

        // No address in the settings: the device is set up but never samples.
        Json::Value settings(Json::objectValue);
        EXPECT_EQ(1, device->Init(std::weak_ptr<QVXController>(), 42, settings));
        EXPECT_EQ(1, device->InitSetting(settings));
        EXPECT_EQ(42u, device->DataId());
        EXPECT_EQ(1u, CallsStartingWith("QVXVDevice::InitSetting").size());

        // A cached record replays the round through the host's operations, in their order.
        stub_host::ClearCalls();
        EXPECT_FALSE(device->LoadFromCache(std::string(46, '\0')));
        EXPECT_TRUE(stub_host::Calls().empty());
        EXPECT_TRUE(device->LoadFromCache(std::string(47, '\x01')));
        const std::vector<std::string> round = {"get_ttime", "SendSP 5156 47", "Reset", "DoBatchCheckThreshold 0",
                                                "SaveDeviceHistory 47"};
        EXPECT_EQ(round, stub_host::Calls());
    }
    // Deleted: its thread is gone, and with no address it never sent a request.
    EXPECT_TRUE(CallsStartingWith("Send_Read_Property_Request_Address").empty());
}
