// Fuzz target: the JSON device settings (modes 3 and 5, and whatever mode the input picks),
// then rounds whose values come from the same input, so the threshold checks run too.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "FuzzCheck.h"
#include "FuzzWorkDir.h"
#include "RecordingController.h"
#include "TestDevice.h"

namespace {

constexpr unsigned kDataId = 42;

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What a round can compare: keys of `table` with a numeric member in the round's values.
std::size_t Comparable(const std::map<std::string, ThresholdEntry>& table, const Json::Value& values) {
    std::size_t n = 0;
    if (!values.isObject()) return 0;
    for (const auto& entry : table) {
        const Json::Value* v = values.find(entry.first.data(), entry.first.data() + entry.first.size());
        if (v != nullptr && v->isNumeric()) ++n;
    }
    return n;
}

// Json::Value's == with NaN equal to itself: the settings the host base gets are the ones given.
bool Same(const Json::Value& a, const Json::Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::realValue:
            return a.asDouble() == b.asDouble() || (std::isnan(a.asDouble()) && std::isnan(b.asDouble()));
        case Json::arrayValue:
        case Json::objectValue: {
            if (a.size() != b.size()) return false;
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
                if (i.name() != j.name() || !Same(*i, *j)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

void CheckTable(const std::map<std::string, ThresholdEntry>& table, const char* suffix) {
    for (const auto& entry : table) {
        FUZZ_CHECK(!entry.first.empty());
        FUZZ_CHECK(!entry.second.active);
        FUZZ_CHECK(entry.second.alarmId.size() > 3 && EndsWith(entry.second.alarmId, suffix));
    }
}

void RunDevice(const Json::Value& settings, const Json::Value& values) {
    auto controller = std::make_shared<RecordingController>();
    TestDevice device;
    // Bound without the input: an "ip" there must not open a socket.
    device.Bind(controller, kDataId);
    device.genJson = [&values](Json::Value& json) {
        if (values.isObject()) json = values;
    };

    // Settings that are neither an object nor null fail in the JSON library's lookup, and only
    // those: nothing else may leave the loader, and this one leaves before any loading.
    int result = 0;
    try {
        result = device.InitSetting(settings);
    } catch (const Json::LogicError&) {
        FUZZ_CHECK(!settings.isObject() && !settings.isNull());
        FUZZ_CHECK(controller->Count("InitSetting") == 0 && device.data_.id == kDataId && device.b_mode_ == 1);
        return;
    }
    FUZZ_CHECK(settings.isObject() || settings.isNull());
    FUZZ_CHECK(result == controller->initSettingResult);
    const auto init = controller->Of("InitSetting");
    FUZZ_CHECK(init.size() == 1 && Same(init[0].settings, settings));
    FUZZ_CHECK(device.data_.id == kDataId);

    static const char kThresholds[] = "thresholdSetting";
    const Json::Value* thresholds =
        settings.isObject() ? settings.find(kThresholds, kThresholds + sizeof kThresholds - 1) : nullptr;
    const int mode = device.b_mode_;
    if (mode == 3 && thresholds != nullptr && thresholds->isObject()) {
        for (auto it = thresholds->begin(); it != thresholds->end(); ++it) {
            if (!it->isObject()) continue;
            const auto ids = device.signalIdMap_.find(it.name());
            FUZZ_CHECK(ids != device.signalIdMap_.end());
            FUZZ_CHECK(std::count(ids->second.begin(), ids->second.end(), ';') >= 3 && EndsWith(ids->second, ";"));
            FUZZ_CHECK(device.signalLevelMap_.count(it.name()) == 1 && device.signalValueMap_.count(it.name()) == 1);
        }
    }
    if (mode != 5) {
        FUZZ_CHECK(device.upThresholdMap_.empty() && device.up2ThresholdMap_.empty());
        FUZZ_CHECK(device.lowThresholdMap_.empty() && device.low2ThresholdMap_.empty());
    }
    CheckTable(device.upThresholdMap_, "001");
    CheckTable(device.up2ThresholdMap_, "002");
    CheckTable(device.lowThresholdMap_, "003");
    CheckTable(device.low2ThresholdMap_, "004");

    // Two rounds on the same values: the second sees the alarm states the first left.
    const std::size_t checks =
        Comparable(device.upThresholdMap_, values) + Comparable(device.up2ThresholdMap_, values) +
        Comparable(device.lowThresholdMap_, values) + Comparable(device.low2ThresholdMap_, values);
    device.RoundDone();
    device.RoundDone();
    FUZZ_CHECK(controller->Count("SendSP") == 2 && controller->Count("SaveDeviceHistory") == 2);
    const auto bools = controller->Of("CheckThresholdBool");
    FUZZ_CHECK(bools.size() == (mode == 5 ? 2 * checks : 0));
    for (const auto& c : bools) FUZZ_CHECK(c.message.empty() != c.active);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = (fuzz::SilenceStdout(), fuzz::PrivateWorkDir(), true);
    (void)ready;

    Json::Value input;
    {
        Json::CharReaderBuilder builder;
        builder["allowSpecialFloats"] = true;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const char* begin = reinterpret_cast<const char*>(data);
        std::string errors;
        try {
            if (!reader->parse(begin, begin + size, &input, &errors)) return 0;
        } catch (const Json::Exception&) {
            return 0;  // the reader's own limits, e.g. nesting depth
        }
    }

    RunDevice(input, input);
    for (int mode : {3, 5}) {
        Json::Value wrapped(Json::objectValue);
        wrapped["appSetting"]["b_mode"] = mode;
        wrapped["thresholdSetting"] = input;
        RunDevice(wrapped, input);
    }
    return 0;
}
