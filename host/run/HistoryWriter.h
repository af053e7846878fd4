// The history database's one writer, and the trace's, on a thread of its own: device threads
// queue what they hand over and go on at once, whatever the database or the disk does. Without
// a trace the queue is written in batches, a transaction each; with one, each trace line is
// written before the save it goes with, and each save commits on its own, so that at most one
// traced save is not in the database. A database another process holds locked leaves the
// queue waiting, up to a bound past which writes are counted as lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/Result.h"
#include "host/history_db/HistoryDb.h"
#include "host/history_db/LinkEvent.h"
#include "host/process/PeriodicWorker.h"
#include "host/run/FailureRun.h"
#include "rule_value.h"

namespace host {

class TraceLog;

class HistoryWriter {
public:
    using Clock = std::chrono::steady_clock;
    // At 1,000 devices, over four minutes of records; about 200 bytes each.
    static constexpr std::size_t kQueueBound = 50000;

    // Records, one by one, when the database counts them.
    struct Outcome {
        uint64_t saved = 0;
        uint64_t lost = 0;     // refused by the database, or past the bound of the queue
        uint64_t unsaved = 0;  // still queued when the writer was finished
    };

    // What is queued is written `every` after the first of it came (a locked database tried again
    // as often), and at once when a batch's worth is waiting: only the first record of a batch
    // wakes the writer, which otherwise sleeps, and a SIGKILL takes at most about that long of
    // records. The trace may be null.
    explicit HistoryWriter(HistoryDb& db, TraceLog* trace = nullptr, std::size_t bound = kQueueBound,
                           std::chrono::milliseconds every = std::chrono::milliseconds(100));
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Each queues its write, after the trace line `trace` unless that is null, and returns at
    // once; false when the queue is full and it is lost.
    bool Record(uint32_t device, int64_t receivedMs, const unsigned char* data, std::size_t length, bool replayed,
                Json::Value trace = Json::Value());
    bool Alarms(uint32_t device, int64_t receivedMs, const std::vector<rule_value>& rules,
                Json::Value trace = Json::Value());
    bool AoReport(uint32_t device, int64_t receivedMs, const std::string& signalId, float value,
                  Json::Value trace = Json::Value());
    // A link event; it has no trace line of its own (the call it comes from has one).
    bool Event(LinkEvent event);
    // A trace line of a call that saves nothing.
    bool TraceOnly(uint32_t device, Json::Value trace);

    // Writes what is queued until the queue is empty or `deadline` has passed, then stops the
    // thread; a line says how many records it left unsaved, and why. Later calls return the same.
    Outcome Finish(Clock::time_point deadline);
    Outcome Counts() const;
    // The last write found the database locked by another connection.
    bool Locked() const;

private:
    struct Item {
        enum class Kind { TraceOnly, Record, Alarms, AoReport, Event };
        Kind kind = Kind::Record;
        uint32_t device = 0;
        int64_t receivedMs = 0;
        std::string bytes;  // the record, or the report's signal id
        bool replayed = false;
        float value = 0.0f;
        std::vector<rule_value> rules;
        LinkEvent event;
        Json::Value trace;    // null for none
        bool traced = false;  // its line is written
    };
    bool Push(Item item);
    // Writes until the queue is empty (true) or the database is locked (false).
    bool WriteQueued();
    // How many items from the front of `batch` are done with (saved or refused); fewer than all
    // only when the database was locked.
    std::size_t WriteBatch(std::vector<Item>& batch);
    // Each item after its trace line, in a transaction of its own.
    std::size_t WriteEach(std::vector<Item>& batch);
    void TraceLine(Item& item);
    Result<HistoryDb::Saved> Save(const Item& item);
    // A record saved or lost.
    void Count(const Item& item, bool saved);

    HistoryDb& db_;
    TraceLog* trace_;  // the writer thread's alone, and Finish's once it has ended
    const std::size_t bound_;
    FailureRun refusals_;  // the writer thread's alone

    mutable std::mutex mutex_;
    std::condition_variable drained_;
    std::deque<Item> queue_;
    std::size_t inFlight_ = 0;  // taken from the queue by the batch under way
    bool finished_ = false;
    bool locked_ = false;       // the last write found another process's lock
    bool overflowing_ = false;  // writes are being counted as lost at the bound
    uint64_t overflowLost_ = 0;
    Outcome counts_;

    std::unique_ptr<PeriodicWorker> worker_;
};

}  // namespace host
