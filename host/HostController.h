// The host's side of every device: each host operation a device calls is traced, stored and
// counted here. Devices call it from their own threads; one mutex keeps the calls whole and in
// order, so the trace reads in call order and the database has one writer at a time. The link
// calls (LinkReport) come while the device holds its link; without a trace they skip that mutex,
// so no device's reads wait on another's database write.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QVXController.h"

namespace host {

class HistoryDb;
class RecordCache;
class SilenceWatch;
class StopLatch;
class TraceLog;

class HostController : public QVXController {
public:
    // trace, cache and watch may be null. With rounds > 0 the latch is stopped once every device
    // in `devices` has published that many records. The watch is told of every publication.
    HostController(HistoryDb& db, TraceLog* trace, const RecordCache* cache, const std::vector<uint32_t>& devices,
                   unsigned long rounds, StopLatch& latch, SilenceWatch* watch = nullptr);

    int SendSP(uint32_t dataId, int spId, const unsigned char* data, unsigned int length, bool flag) override;
    int Reset(uint32_t dataId) override;
    int CheckThreshold(uint32_t dataId, const std::string& id, const std::string& name, float value, int kind) override;
    int CheckThresholdBool(uint32_t dataId, int level, const std::string& key, const std::string& alarmId,
                           const std::string& valueText, const std::string& message, bool active,
                           uint16_t flag) override;
    int CheckAOReport(uint32_t dataId, const std::string& id, float value) override;
    bool DoBatchCheckThreshold(uint32_t dataId, const std::vector<rule_value>& rules) override;
    int SaveDeviceHistory(uint32_t dataId, const unsigned char* data, unsigned int length) override;
    int InitSetting(uint32_t dataId, const Json::Value& settings) override;
    // Traces the call with its frame, and tells a person of the device's link: one line when
    // the cause of its failures changes (repeats are counted, not repeated), one when a round
    // is published again after failed ones.
    void LinkReport(uint32_t dataId, const LinkCall& call) override;

    uint64_t HistoryRows() const;
    // Records published so far by each configured device.
    std::map<uint32_t, unsigned long> Published() const;
    // Records handed to SaveDeviceHistory that the database refused (disk full, database error).
    uint64_t LostRecords() const;

private:
    // Every operation's one way through: the lock taken, its trace line begun as `call`, the body
    // run with it; what the body throws is reported in one line and answered with `failed`.
    template <typename Result, typename Body>
    Result Guarded(const char* call, uint32_t dataId, Result failed, Body body);
    void Trace(const Json::Value& line);
    void Report(uint32_t dataId, const std::string& what);
    void LinkFailed(uint32_t dataId, const std::string& failure);
    void LinkPublished(uint32_t dataId);

    // A device's link since its last published round. Every failed call ends its round, so
    // each one is a failed round.
    struct Link {
        std::string cause;             // the last failure, as its line says it
        unsigned long causeTimes = 0;  // how many failed calls said it since it became the cause
        unsigned long failedRounds = 0;
    };

    mutable std::mutex mutex_;
    HistoryDb& db_;
    TraceLog* trace_;
    const RecordCache* cache_;
    unsigned long rounds_;
    StopLatch& latch_;
    SilenceWatch* watch_;
    std::map<uint32_t, unsigned long> published_;  // the configured devices only
    unsigned long behind_ = 0;                     // configured devices short of `rounds_` records
    // Taken after mutex_ where both are: a failed call without a trace needs only this one.
    std::mutex linkMutex_;
    std::map<uint32_t, Link> links_;  // devices with failed rounds since their last record
    uint64_t historyRows_ = 0;
    uint64_t lostRecords_ = 0;
};

}  // namespace host
