// Fuzz target: mode-1 settings loading. The input becomes ./ini/oskvel.ini, which a fresh
// device loads; one round then runs the per-signal checks over what was loaded.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <json/value.h>

#include "FuzzCheck.h"
#include "FuzzWorkDir.h"
#include "RecordingController.h"
#include "TestDevice.h"

namespace {

constexpr unsigned kDataId = 42;

void Setup() {
    fuzz::SilenceStdout();
    std::filesystem::create_directories(fuzz::PrivateWorkDir() / "ini");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = (Setup(), true);
    (void)ready;
    {
        std::ofstream out("./ini/oskvel.ini", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good());
    }

    auto controller = std::make_shared<RecordingController>();
    TestDevice device;
    device.Bind(controller, kDataId);

    bool loaded = false;
    try {
        device.InitSetting(Json::Value(Json::objectValue));
        loaded = true;
    } catch (const boost::property_tree::ini_parser_error&) {
        // The whole file is read before any map is touched.
        FUZZ_CHECK(device.aiSignalMap_.empty() && device.alarmSignalIdMap_.empty());
    } catch (const boost::property_tree::ptree_bad_path& e) {
        // Only the two sections are looked up; AI is loaded in full before ALARM is.
        const std::string what = e.what();
        FUZZ_CHECK(what == "No such node (AI)" || what == "No such node (ALARM)");
        if (what == "No such node (AI)") FUZZ_CHECK(device.aiSignalMap_.empty());
        FUZZ_CHECK(device.alarmSignalIdMap_.empty());
    }
    FUZZ_CHECK(device.b_mode_ == 1 && device.data_.id == kDataId);
    FUZZ_CHECK(controller->Count("InitSetting") == (loaded ? 1u : 0u));
    if (!loaded) return 0;

    // One round with a value for every signal: each id long enough for the host's rewrite is
    // checked, the others are passed over.
    std::size_t checkable = 0;
    float v = 0.5f;
    Json::Value values(Json::objectValue);
    for (const auto& entry : device.aiSignalMap_) {
        values[entry.first] = v;
        v *= -3.0f;
        if (entry.second.first.size() >= 9) ++checkable;
    }
    device.genJson = [&values](Json::Value& json) { json = values; };
    device.RoundDone();
    FUZZ_CHECK(controller->Count("SendSP") == 1 && controller->Count("SaveDeviceHistory") == 1);
    FUZZ_CHECK(controller->Count("CheckThreshold") == checkable);
    for (const auto& c : controller->Of("CheckThreshold")) {
        FUZZ_CHECK(c.id.size() >= 9 && c.id[3] == '6' && c.id[8] == '1');
    }
    return 0;
}
