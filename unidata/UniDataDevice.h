// UniDataDevice: the generic layer between the host's device bases and a concrete device.
// It owns the packed record and the settings maps, completes every acquisition round
// (RoundDone) and replays a cached record (LoadFromCache).
//
// Data must be a packed, trivially copyable record whose first field is a u32 `id` and whose
// last field is a `ttime stamp`. Rounds never overlap: roundMutex_ serialises rounds, every write
// of data_ that a round could observe, b_mode_ and baoSettings_; dataMutex_ guards the settings
// maps. Each public entry takes roundMutex_ once and calls a protected ...Locked operation that
// expects it held, which is all a round calls inside.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <json/value.h>

#include "LogLine.h"
#include "QVXVDevice.h"
#include "SettingsRules.h"
#include "ThresholdEntry.h"
#include "ttime.h"

template <class Data, class Base, int SpId>
class UniDataDevice : public Base {
    static_assert(std::is_trivially_copyable<Data>::value, "the record is moved byte for byte");
    static_assert(alignof(Data) == 1, "the record is packed");
    static_assert(std::is_same<decltype(Data::id), uint32_t>::value, "the record starts with a u32 id");
    static_assert(offsetof(Data, id) == 0, "id is the first field");
    static_assert(std::is_same<decltype(Data::stamp), ttime>::value, "the record ends with a ttime stamp");
    static_assert(offsetof(Data, stamp) + sizeof(ttime) == sizeof(Data), "stamp is the last field, no tail padding");
    static_assert(std::is_base_of<QVXVDevice, Base>::value, "Base is a host device base");

public:
    UniDataDevice() {
        std::memset(static_cast<void*>(&data_), 0, sizeof(Data));
        b_mode_ = 1;
    }
    ~UniDataDevice() override {}

    using Base::LoadFromCache;
    bool LoadFromCache(const unsigned char* data, int length) override;
    void RoundDone() override;
    int InitSetting(const Json::Value& settings) override;

    virtual void RunCheckThreshold() {}
    virtual void GenJsonData() {}

    void CheckSignalThresholdMap(std::map<std::string, ThresholdEntry>& map, bool upper);
    int CheckAOReport(const std::string& fallbackId, const std::string& signalId, float value);

protected:
    // A round on the record as it stands; roundMutex_ held.
    void RoundDoneLocked();
    // CheckAOReport with roundMutex_ held: a round's analog report, which updates baoSettings_.
    int CheckAOReportLocked(const std::string& fallbackId, const std::string& signalId, float value);

    // InitSetting's loaders of modes 1, 3 and 5; id is the data id in decimal.
    void LoadIniMaps(const std::string& id);
    void LoadIdLists(const Json::Value& settings, const std::string& id);
    void LoadThresholdTables(const Json::Value& settings);

    unsigned char* RecordBytes() { return reinterpret_cast<unsigned char*>(&data_); }
    const unsigned char* RecordBytes() const { return reinterpret_cast<const unsigned char*>(&data_); }

    Data data_;
    int b_mode_ = 1;
    std::map<std::string, std::string> signalIdMap_;
    std::map<std::string, std::string> signalNameMap_;
    std::map<std::string, std::string> alarmSignalIdMap_;
    std::map<std::string, ThresholdEntry> upThresholdMap_;
    std::map<std::string, ThresholdEntry> up2ThresholdMap_;
    std::map<std::string, ThresholdEntry> lowThresholdMap_;
    std::map<std::string, ThresholdEntry> low2ThresholdMap_;
    boost::posix_time::ptime timePoint_;
    std::mutex dataMutex_;
    Json::Value jsonData_;
    std::map<std::string, std::pair<std::string, std::string>> aiSignalMap_;
    // Taken once per entry, never again inside: see the ...Locked operations.
    std::mutex roundMutex_;
};

namespace unidata_detail {

// A float as alarm texts quote it: nine significant digits, as lexical_cast gives.
inline std::string AlarmTextFloat(float v) { return boost::lexical_cast<std::string>(v); }

}  // namespace unidata_detail

template <class Data, class Base, int SpId>
bool UniDataDevice<Data, Base, SpId>::LoadFromCache(const unsigned char* data, int length) {
    if (data == nullptr || length != static_cast<int>(sizeof(Data))) return false;
    std::lock_guard<std::mutex> round(roundMutex_);
    std::memcpy(static_cast<void*>(&data_), data, sizeof(Data));
    this->dataReady_ = true;
    RoundDoneLocked();
    return true;
}

template <class Data, class Base, int SpId>
void UniDataDevice<Data, Base, SpId>::RoundDone() {
    std::lock_guard<std::mutex> round(roundMutex_);
    RoundDoneLocked();
}

template <class Data, class Base, int SpId>
void UniDataDevice<Data, Base, SpId>::RoundDoneLocked() {
    if (!this->dataReady_) this->dataReady_ = true;
    this->roundTime_ = boost::posix_time::second_clock::local_time();
    data_.stamp = get_ttime(this->roundTime_);

    // Published before any check of this round runs.
    this->QVXVDevice::SendSP(SpId, RecordBytes(), sizeof(Data), false);
    this->Reset();
    this->status_ = 1;
    this->alarmFlag_ = false;
    this->RunCheckThreshold();

    if (b_mode_ == 1) {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(dataMutex_);
        for (const auto& entry : aiSignalMap_) {
            const std::string key = entry.first;
            const std::string id = entry.second.first;
            const std::string name = entry.second.second;
            // The inserting lookup: a missing key gains a null member.
            if (jsonData_[key] == Json::Value()) continue;
            if (!settings_rules::IdIsChecked(id)) continue;
            const std::string rewritten = settings_rules::CheckedId(id);
            const float v = jsonData_[key].asFloat();
            this->CheckThreshold(rewritten, name, v, 1);
            CheckAOReportLocked(rewritten, id, jsonData_[key].asFloat());
        }
    } else if (b_mode_ == 5) {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(dataMutex_);
        CheckSignalThresholdMap(upThresholdMap_, true);
        CheckSignalThresholdMap(up2ThresholdMap_, true);
        CheckSignalThresholdMap(lowThresholdMap_, false);
        CheckSignalThresholdMap(low2ThresholdMap_, false);
    }

    unidata_log::WriteLine("rvSize is " + std::to_string(static_cast<int>(this->ruleValues_.size())));
    const bool alarm = this->DoBatchCheckThreshold(this->ruleValues_);
    this->alarmFlag_ = this->alarmFlag_ || alarm;
    this->SaveDeviceHistory(RecordBytes(), sizeof(Data));
    this->ruleValues_.clear();
}

template <class Data, class Base, int SpId>
void UniDataDevice<Data, Base, SpId>::CheckSignalThresholdMap(std::map<std::string, ThresholdEntry>& map, bool upper) {
    for (auto& entry : map) {
        const std::string& key = entry.first;
        ThresholdEntry& rule = entry.second;
        // Read without inserting; only an object has members.
        const Json::Value* member =
            jsonData_.isObject() ? jsonData_.find(key.data(), key.data() + key.size()) : nullptr;
        if (member == nullptr || !member->isNumeric()) continue;
        const float v = member->asFloat();

        if (!rule.active) {
            if (upper ? v >= rule.threshold : v <= rule.threshold) rule.active = true;
        } else {
            if (upper ? v <= rule.recoverValue : v >= rule.recoverValue) rule.active = false;
        }

        std::string message;
        if (rule.active) {
            message = "当前值" + unidata_detail::AlarmTextFloat(v) + (upper ? "高于阈值:" : "低于阈值:") +
                      unidata_detail::AlarmTextFloat(rule.threshold);
        }
        this->CheckThresholdBool(rule.alarmLevel, key, rule.alarmId, unidata_detail::AlarmTextFloat(v), message, rule.active,
                                 static_cast<uint16_t>(1));
    }
}

template <class Data, class Base, int SpId>
int UniDataDevice<Data, Base, SpId>::CheckAOReport(const std::string& fallbackId, const std::string& signalId,
                                                   float value) {
    std::lock_guard<std::mutex> round(roundMutex_);
    return CheckAOReportLocked(fallbackId, signalId, value);
}

template <class Data, class Base, int SpId>
int UniDataDevice<Data, Base, SpId>::CheckAOReportLocked(const std::string& fallbackId, const std::string& signalId,
                                                         float value) {
    auto it = this->baoSettings_.find(signalId);
    if (it == this->baoSettings_.end()) {
        auto fallback = this->baoSettings_.find(fallbackId);
        if (fallback == this->baoSettings_.end()) return 0;
        const QVXVDevice::BAOSetting copy = fallback->second;
        it = this->baoSettings_.emplace(signalId, copy).first;
    }
    QVXVDevice::BAOSetting& s = it->second;

    bool due = false;
    if (s.absoluteEnabled && (value > s.lastValue + s.absoluteDelta || value < s.lastValue - s.absoluteDelta)) {
        due = true;
    }
    if (s.percentEnabled) {
        // The two limits lie |lastValue·percentDelta/100| either side of lastValue; which of
        // them is the upper one follows the sign of that product, so a negative lastValue or a
        // negative percentage still leaves a band rather than reporting every sample.
        const float plus = s.lastValue * (s.percentDelta + 100.0f) / 100.0f;
        const float minus = s.lastValue * (100.0f - s.percentDelta) / 100.0f;
        const float upperLimit = std::max(plus, minus);
        const float lowerLimit = std::min(plus, minus);
        if (value > upperLimit || value < lowerLimit) due = true;
    }
    if (s.periodEnabled) {
        // Whole seconds, exactly: a float resolves present-day epoch times only to 128 s.
        const double now = static_cast<double>(std::time(nullptr));
        if (now > static_cast<double>(s.lastTime) + static_cast<double>(s.periodMinutes) * 60.0) due = true;
    }
    if (!due) return 0;

    s.lastValue = value;
    s.lastTime = static_cast<uint32_t>(std::time(nullptr));
    this->QVXVDevice::CheckAOReport(signalId, value);
    return 1;
}

#include "UniDataSettings.h"
