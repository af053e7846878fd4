// A host controller that records every call a device makes, in order, for tests to assert on.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "QVXController.h"
#include "framework/standin/BacnetClient.h"
#include "framework/standin/LinkControl.h"

// Stands in for the host in tests: each overridden host operation copies its arguments into a
// record, appends it under a mutex and returns a preset answer. Host operations build their record
// with Make and store it with Add, while link reports fill their own record type and go to a
// second list. Both lists share the one mutex, so devices may call from their own threads while a
// test reads. Readers get copies, which later calls and clears do not change.
struct RecordedCall {
    std::string call;  // the host operation's name, e.g. "SendSP"
    uint32_t dataId = 0;
    std::vector<unsigned char> bytes;  // SendSP / SaveDeviceHistory
    int spId = 0;
    // SendSP's flag only; the 16-bit flag of CheckThresholdBool goes to u16.
    bool flag = false;
    int level = 0;  // CheckThreshold kind, CheckThresholdBool level
    // CheckThresholdBool stores its alarmId in id, so one field serves it, CheckThreshold and
    // CheckAOReport.
    std::string key, id, name, valueText, message;
    float value = 0.0f;
    bool active = false;
    uint16_t u16 = 0;
    std::vector<rule_value> rules;  // DoBatchCheckThreshold
    Json::Value settings;           // InitSetting
};

// One LinkReport, with a copy of its exchange. Kept apart from the other calls, so the sequences
// tests assert on stay what the plug-in asked of its host.
struct RecordedLinkCall {
    uint32_t dataId = 0;
    LinkCall::Op op = LinkCall::Op::Send;
    uint32_t objectType = 0, instance = 0, property = 0;
    bool ok = false;
    // These and the fields below down to micros keep their defaults when the report came without
    // an exchange, so empty bytes or 0 micros can also mean that nothing was attached.
    std::vector<uint8_t> request, reply;
    std::string cause;
    unsigned strays = 0;
    uint64_t micros = 0;
    // When the device made the report, on its own thread: the end of that call.
    std::chrono::steady_clock::time_point at;
};

class RecordingController : public QVXController, public LinkReports {
public:
    // The mutex does not cover this answer or the next one; set them before another thread can
    // call in.
    bool batchResult = false;  // what DoBatchCheckThreshold answers
    int initSettingResult = 1;

    std::vector<RecordedCall> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::string> Names() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> names;
        for (const auto& c : calls_) names.push_back(c.call);
        return names;
    }
    // Exact, case-sensitive match on the operation name, in call order; an unknown name gives an
    // empty list. After Reset, SendSP, Reset, Of("Reset") holds two records.
    std::vector<RecordedCall> Of(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<RecordedCall> out;
        for (const auto& c : calls_)
            if (c.call == name) out.push_back(c);
        return out;
    }
    // Takes no lock itself: Of locks the mutex, which is not recursive, so locking here too would
    // deadlock.
    std::size_t Count(const std::string& name) const { return Of(name).size(); }
    // Leaves the link reports in place; ClearLinkReports empties those.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

    int SendSP(uint32_t dataId, int spId, const unsigned char* data, unsigned int length, bool flag) override {
        RecordedCall c = Make("SendSP", dataId);
        c.spId = spId;
        // Copies the bytes, so the record stays valid once the caller reuses its buffer; a length
        // of 0 records an empty vector.
        c.bytes.assign(data, data + length);
        c.flag = flag;
        return Add(std::move(c), 1);
    }
    int Reset(uint32_t dataId) override { return Add(Make("Reset", dataId), 1); }
    int CheckThreshold(uint32_t dataId, const std::string& id, const std::string& name, float value,
                       int kind) override {
        RecordedCall c = Make("CheckThreshold", dataId);
        c.id = id;
        c.name = name;
        c.value = value;
        c.level = kind;
        return Add(std::move(c), 1);
    }
    int CheckThresholdBool(uint32_t dataId, int level, const std::string& key, const std::string& alarmId,
                           const std::string& valueText, const std::string& message, bool active,
                           uint16_t flag) override {
        RecordedCall c = Make("CheckThresholdBool", dataId);
        c.level = level;
        c.key = key;
        c.id = alarmId;
        c.valueText = valueText;
        c.message = message;
        c.active = active;
        c.u16 = flag;
        return Add(std::move(c), 1);
    }
    int CheckAOReport(uint32_t dataId, const std::string& id, float value) override {
        RecordedCall c = Make("CheckAOReport", dataId);
        c.id = id;
        c.value = value;
        return Add(std::move(c), 1);
    }
    bool DoBatchCheckThreshold(uint32_t dataId, const std::vector<rule_value>& rules) override {
        RecordedCall c = Make("DoBatchCheckThreshold", dataId);
        c.rules = rules;
        // Add's 1 is dropped, because this operation answers with a bool of its own.
        Add(std::move(c), 1);
        return batchResult;
    }
    int SaveDeviceHistory(uint32_t dataId, const unsigned char* data, unsigned int length) override {
        RecordedCall c = Make("SaveDeviceHistory", dataId);
        c.bytes.assign(data, data + length);
        return Add(std::move(c), 1);
    }
    std::vector<RecordedLinkCall> LinkReports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return linkCalls_;
    }
    void ClearLinkReports() {
        std::lock_guard<std::mutex> lock(mutex_);
        linkCalls_.clear();
    }
    void LinkReport(uint32_t dataId, const LinkCall& call) override {
        RecordedLinkCall c;
        // Taken before the copying and before waiting for the mutex, so contention does not shift
        // the time. With several threads, list order is the order of getting the lock and may
        // differ from the order of these times.
        c.at = std::chrono::steady_clock::now();
        c.dataId = dataId;
        c.op = call.op;
        c.objectType = call.objectType;
        c.instance = call.instance;
        c.property = call.property;
        c.ok = call.ok;
        if (call.exchange) {
            c.request = call.exchange->request;
            c.reply = call.exchange->reply;
            c.cause = call.exchange->cause;
            c.strays = call.exchange->strays;
            c.micros = call.exchange->micros;
        }
        // Locked only now that the record is complete, which keeps other threads' waits short.
        std::lock_guard<std::mutex> lock(mutex_);
        linkCalls_.push_back(std::move(c));
    }
    int InitSetting(uint32_t dataId, const Json::Value& settings) override {
        RecordedCall c = Make("InitSetting", dataId);
        c.settings = settings;
        return Add(std::move(c), initSettingResult);
    }

private:
    static RecordedCall Make(const char* name, uint32_t dataId) {
        RecordedCall c;
        c.call = name;
        c.dataId = dataId;
        return c;
    }
    // Takes the record by value and moves it into the list; result passes through untouched, so an
    // override can record and answer in one statement.
    int Add(RecordedCall c, int result) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(c));
        return result;
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<RecordedCall> calls_;
    std::vector<RecordedLinkCall> linkCalls_;
};
