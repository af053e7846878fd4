// The host's side of every device: each host operation a device calls is traced, stored and
// counted here. Devices call it from their own threads, and none of them waits on a disk: the
// trace lines and the history are queued, in call order, for the history writer's thread, and
// the record cache for a writer of its own. A call takes only the short locks of the queues and
// of what it counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVXController.h"
#include "framework/standin/LinkControl.h"
#include "host/run/HistoryWriter.h"

namespace host {

class CacheWriter;
class HistoryDb;
class RecordCache;
class SilenceWatch;
class StopLatch;
class TraceLog;

class HostController : public QVXController, public LinkReports {
public:
    // trace, cache and watch may be null. With rounds > 0 the latch is stopped once every device
    // in `devices` has published that many records. The watch is told of every publication.
    HostController(HistoryDb& db, TraceLog* trace, const RecordCache* cache, const std::vector<uint32_t>& devices,
                   unsigned long rounds, StopLatch& latch, SilenceWatch* watch = nullptr,
                   std::size_t historyBound = HistoryWriter::kQueueBound);
    // Finishes the history with what it can write at once.
    ~HostController() override;

    // While one lives, the records this thread saves are marked as replayed from the cache.
    class ReplayScope {
    public:
        ReplayScope();
        ~ReplayScope();
        ReplayScope(const ReplayScope&) = delete;
        ReplayScope& operator=(const ReplayScope&) = delete;
    };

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

    // Queues a link event for the history, stamped now unless it has a time; for the run's
    // start and stop and the silence watch's changes (failed rounds are the controller's own).
    void Event(LinkEvent event);

    // Once the devices are gone: the queued history written until `deadline` and the pending
    // cache records, both writers stopped. What the history came to; later calls return the same.
    HistoryWriter::Outcome FinishHistory(std::chrono::steady_clock::time_point deadline);

    // Records saved to the database so far.
    uint64_t HistoryRows() const;
    // Records published so far by each configured device.
    std::map<uint32_t, unsigned long> Published() const;
    // Records handed to SaveDeviceHistory that were not saved: refused by the database (disk
    // full, database error), past the queue's bound, or still queued at the finish.
    uint64_t LostRecords() const;

private:
    // Every operation's one way through: what `body` throws is reported in one line and answered
    // with `failed`.
    template <typename Result, typename Body>
    Result Guarded(const char* call, uint32_t dataId, Result failed, Body body);
    // The trace line of `call` as `fill` completes it; null, and nothing built, without a trace.
    template <typename Fill>
    Json::Value Line(const char* call, uint32_t dataId, Fill fill) const;
    // The line of a call that saves nothing, queued for the trace.
    template <typename Fill>
    void Traced(const char* call, uint32_t dataId, Fill fill);
    void Report(uint32_t dataId, const std::string& what);
    // `object` "analog-input 22229", `cause` the call's own words. The line to say once the
    // link lock is released, or "" for a cause said before.
    std::string LinkFailed(uint32_t dataId, bool send, const std::string& object, const std::string& cause,
                           unsigned retries);
    void LinkPublished(uint32_t dataId);

    // A device's link since its last published round. Every failed call ends its round, so
    // each one is a failed round.
    struct Link {
        std::string cause;             // the last failure, as its line says it
        unsigned long causeTimes = 0;  // how many failed calls said it since it became the cause
        unsigned long failedRounds = 0;
    };

    mutable std::mutex mutex_;
    TraceLog* trace_;
    std::unique_ptr<HistoryWriter> history_;
    std::unique_ptr<CacheWriter> cache_;
    unsigned long rounds_;
    StopLatch& latch_;
    SilenceWatch* watch_;
    std::map<uint32_t, unsigned long> published_;  // the configured devices only
    unsigned long behind_ = 0;                     // configured devices short of `rounds_` records
    std::mutex linkMutex_;
    std::map<uint32_t, Link> links_;  // devices with failed rounds since their last record
};

}  // namespace host
