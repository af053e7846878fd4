// The history writer's queue and batches.
#include "host/run/HistoryWriter.h"

#include <algorithm>
#include <utility>

#include "host/history_db/HistoryDb.h"
#include "host/process/HostMessage.h"
#include "host/run/TraceLog.h"

namespace host {

namespace {

// Rows per transaction: a commit per batch rather than per record, and a batch short enough
// that a stop waits for little.
constexpr std::size_t kBatch = 512;
// A write waits this long for another connection's lock before the batch goes back to the queue.
constexpr std::chrono::milliseconds kBusyWait(100);

// Drops an exception from PrintMessage, since these lines are said on the writer's thread and from
// the destructor by way of Finish: a message that can't be printed must not end the process or cut
// a batch short.
void Say(const std::string& line) {
    try {
        PrintMessage(line);
    } catch (const std::exception&) {
    }
}

}  // namespace

// The database and the trace are borrowed and must outlive the writer, whose thread uses both
// until Finish has stopped it.
HistoryWriter::HistoryWriter(HistoryDb& db, TraceLog* trace, std::size_t bound, std::chrono::milliseconds every)
    : db_(db), trace_(trace), bound_(bound), refusals_("history database " + db.Path()) {
    db_.SetBusyWait(kBusyWait);
    // Started last, once the members its callback reaches are built. worker_ is also the last
    // member declared, so it is destroyed before the queue and the mutex.
    worker_ = std::make_unique<PeriodicWorker>(
        every,
        [this, every] {
            // A locked database is tried again a period later; otherwise the next write waits for work.
            return WriteQueued() ? PeriodicWorker::kIdle : PeriodicWorker::Clock::now() + every;
        },
        "the history writer's thread");
}

// A deadline of now waits for no more than the batch under way; what is still queued is reported
// as unsaved. A caller that wants the queue written calls Finish first with a later deadline, and
// this call then just returns.
HistoryWriter::~HistoryWriter() { Finish(Clock::now()); }

bool HistoryWriter::Record(uint32_t device, int64_t receivedMs, const unsigned char* data, std::size_t length,
                           bool replayed, Json::Value trace) {
    Item item;
    item.trace = std::move(trace);
    item.device = device;
    item.receivedMs = receivedMs;
    // Copied, because the write happens later on the writer's thread, when the caller's buffer may
    // be gone.
    item.bytes.assign(reinterpret_cast<const char*>(data), length);
    item.replayed = replayed;
    return Push(std::move(item));
}

bool HistoryWriter::Alarms(uint32_t device, int64_t receivedMs, const std::vector<rule_value>& rules,
                           Json::Value trace) {
    // Without rules there is nothing for the database, but the call's trace line still goes
    // through the queue to keep its place. With neither, true means that nothing was lost.
    if (rules.empty()) return trace.isNull() || TraceOnly(device, std::move(trace));
    Item item;
    item.trace = std::move(trace);
    item.kind = Item::Kind::Alarms;
    item.device = device;
    item.receivedMs = receivedMs;
    item.rules = rules;
    return Push(std::move(item));
}

bool HistoryWriter::AoReport(uint32_t device, int64_t receivedMs, const std::string& signalId, float value,
                             Json::Value trace) {
    Item item;
    item.trace = std::move(trace);
    item.kind = Item::Kind::AoReport;
    item.device = device;
    item.receivedMs = receivedMs;
    // The signal id travels in `bytes`; Save reads that member by the item's kind.
    item.bytes = signalId;
    item.value = value;
    return Push(std::move(item));
}

bool HistoryWriter::Event(LinkEvent event) {
    Item item;
    item.kind = Item::Kind::Event;
    item.device = event.device;
    item.event = std::move(event);
    return Push(std::move(item));
}

bool HistoryWriter::TraceOnly(uint32_t device, Json::Value trace) {
    Item item;
    item.kind = Item::Kind::TraceOnly;
    item.device = device;
    item.trace = std::move(trace);
    return Push(std::move(item));
}

// The one way into the queue, called on the device threads. It decides under mutex_, then prints
// and wakes the writer after releasing it, so that a slow standard error does not hold up the
// other threads that need the lock.
bool HistoryWriter::Push(Item item) {
    std::string line;
    bool wake = false, queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The batch under way counts too, since a locked database sends it back to the queue. With
        // a bound of 1000, 512 in flight and 488 queued, the next write is refused, and the queue
        // stays within its bound even if all 512 return.
        if (finished_ || queue_.size() + inFlight_ >= bound_) {
            // counts_.lost is for records alone; overflowLost_ takes in every kind of item, for
            // the messages.
            if (item.kind == Item::Kind::Record) ++counts_.lost;
            ++overflowLost_;
            // Said once for each spell of a full queue. After Finish, a write is counted as lost
            // without a line.
            if (!overflowing_ && !finished_) {
                overflowing_ = true;
                line = "history queue full: " + std::to_string(queue_.size() + inFlight_) + " write(s) waiting for " +
                       db_.Path() + "; more are counted as lost until it has room";
            }
        } else {
            if (overflowing_) {
                overflowing_ = false;
                line = "history queue has room again; " + std::to_string(overflowLost_) +
                       " write(s) were lost while it was full";
                overflowLost_ = 0;
            }
            queue_.push_back(std::move(item));
            // A batch's worth is written at once; fewer wait for the period, which gathers them.
            wake = queue_.size() == kBatch;
            queued = true;
        }
    }
    if (!line.empty()) Say(line);
    if (wake) {
        worker_->Wake();
    } else if (queued) {
        worker_->Kick();
    }
    return queued;
}

// Alarms, reports, events and trace lines are left out, so Outcome is a tally of records only.
void HistoryWriter::Count(const Item& item, bool saved) {
    if (item.kind != Item::Kind::Record) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++(saved ? counts_.saved : counts_.lost);
}

// The result has three cases, which the callers tell apart: saved, not saved because the database
// is locked (a result that holds a value other than saved), and failed with a problem. Only the
// locked case is tried again.
Result<HistoryDb::Saved> HistoryWriter::Save(const Item& item) {
    switch (item.kind) {
        // Its line was written by TraceLine; there is nothing to save.
        case Item::Kind::TraceOnly:
            return HistoryDb::Saved::Yes;
        case Item::Kind::Record:
            return db_.SaveRecord(item.device, item.receivedMs,
                                  reinterpret_cast<const unsigned char*>(item.bytes.data()), item.bytes.size(),
                                  item.replayed);
        case Item::Kind::Alarms:
            return db_.SaveAlarms(item.device, item.receivedMs, item.rules);
        case Item::Kind::AoReport:
            return db_.SaveAoReport(item.device, item.receivedMs, item.bytes, item.value);
        case Item::Kind::Event:
            return db_.SaveEvent(item.event);
    }
    return Result<HistoryDb::Saved>::Failed("an item of no kind");
}

// One transaction for the whole batch. Saved, it is done with; locked, nothing of it is, and 0
// sends it all back to the queue; refused, it is undone and handed to WriteEach. A Begin that
// fails skips the loop and takes the refused path as well.
std::size_t HistoryWriter::WriteBatch(std::vector<Item>& batch) {
    Result<HistoryDb::Saved> whole = db_.Begin();
    if (whole && !IsSaved(whole)) return 0;
    // Records side by side go in together, a few to a statement; the rest one by one.
    std::vector<HistoryDb::RecordRow> rows;
    for (std::size_t i = 0; IsSaved(whole) && i < batch.size();) {
        if (batch[i].kind != Item::Kind::Record) {
            whole = Save(batch[i++]);
            continue;
        }
        rows.clear();
        // Gathers a run of records and stops at the first item of another kind, so the order of
        // the queue is kept: record, record, alarms, record becomes SaveRecords of two, Save,
        // SaveRecords of one.
        for (; i < batch.size() && batch[i].kind == Item::Kind::Record; ++i) {
            const Item& r = batch[i];
            // The row points into the batch item's own bytes, so the batch must not change before
            // SaveRecords returns.
            rows.push_back({r.device, r.receivedMs, reinterpret_cast<const unsigned char*>(r.bytes.data()),
                            r.bytes.size(), r.replayed});
        }
        whole = db_.SaveRecords(rows.data(), rows.size());
    }
    if (IsSaved(whole)) whole = db_.Commit();
    if (IsSaved(whole)) {
        // Counted only after the commit; until then a rollback could still take the records back.
        const auto records = static_cast<uint64_t>(std::count_if(
            batch.begin(), batch.end(), [](const Item& item) { return item.kind == Item::Kind::Record; }));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            counts_.saved += records;
        }
        refusals_.End();
        return batch.size();
    }
    const bool busy = static_cast<bool>(whole);  // not saved, yet not failed
    // Must come before either way on: the items are saved again, by WriteEach or by a later batch,
    // and rows left from this try would be there twice.
    db_.Rollback();
    if (busy) return 0;
    // Something in the batch was refused: each on its own, so that only what fails is lost.
    return WriteEach(batch);
}

// Marks the item before writing, so its line is tried once: an item put back because of a lock
// does not repeat it, and a failed write is reported rather than retried.
void HistoryWriter::TraceLine(Item& item) {
    if (item.trace.isNull() || item.traced) return;
    item.traced = true;
    const Result<Done> written = trace_->Write(item.trace);
    if (!written) Say("device " + std::to_string(item.device) + ": " + written.Problem());
}

// Goes through the batch in order and stops at the first item that meets a lock, whose index is
// the number done with. A refused item counts as done: it is lost, and the next one gets its turn.
std::size_t HistoryWriter::WriteEach(std::vector<Item>& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        TraceLine(batch[i]);
        const Result<HistoryDb::Saved> saved = Save(batch[i]);
        if (IsSaved(saved)) {
            Count(batch[i], true);
            // A trace line alone says nothing about whether the database takes writes again, so it
            // does not end a run of refusals.
            if (batch[i].kind != Item::Kind::TraceOnly) refusals_.End();
        } else if (saved) {
            return i;
        } else {
            Count(batch[i], false);
            refusals_.Failed(OneLine(saved.Problem()));
        }
    }
    return batch.size();
}

// The worker's callback. It takes up to kBatch items out under the lock, writes them with the lock
// free so that device threads can go on queuing, then settles the counts under the lock again.
bool HistoryWriter::WriteQueued() {
    for (;;) {
        std::vector<Item> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Once finished, what is left stays in the queue for Finish to count.
            if (queue_.empty() || finished_) {
                drained_.notify_all();
                return true;
            }
            const std::size_t n = std::min(kBatch, queue_.size());
            batch.reserve(n);
            std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(batch));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            // Set under the same lock that empties the queue, so that Finish cannot see an empty
            // queue while a batch is still being written.
            inFlight_ = n;
        }
        const std::size_t done = trace_ != nullptr ? WriteEach(batch) : WriteBatch(batch);
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // From the back, so the order is kept: with five items and two done, 4, 3 and 2 go to
            // the front in turn and 2 is next again, ahead of what was queued meanwhile.
            for (std::size_t i = batch.size(); i > done; --i) queue_.push_front(std::move(batch[i - 1]));
            inFlight_ = 0;
            if (done < batch.size()) {
                // Said once when the lock is first met, not at each retry; the other branch says
                // once that it has gone.
                if (!locked_) {
                    locked_ = true;
                    const long pid = db_.LockHolder();
                    line = "history database " + db_.Path() + " locked by another process" +
                           (pid > 0 ? " (pid " + std::to_string(pid) + ")" : "") + "; " +
                           std::to_string(queue_.size()) + " write(s) waiting";
                }
            } else if (locked_) {
                locked_ = false;
                line = "history database " + db_.Path() + " no longer locked; the " +
                       std::to_string(queue_.size() + done) + " write(s) waiting are being saved";
            }
        }
        if (!line.empty()) Say(line);
        if (done < batch.size()) {
            std::lock_guard<std::mutex> lock(mutex_);
            drained_.notify_all();  // a finish waiting for an empty queue looks at its deadline again
            return false;
        }
    }
}

// Wakes the writer, waits for an empty queue or the deadline, stops the thread, then accounts for
// what is left. The order matters: refusals_, and trace_ as used here, belong to the writer's
// thread until Stop has returned.
HistoryWriter::Outcome HistoryWriter::Finish(Clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (finished_) return counts_;
    }
    worker_->Wake();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty queue is not enough: the batch in flight may yet come back.
        drained_.wait_until(lock, deadline, [this] { return queue_.empty() && inFlight_ == 0; });
        finished_ = true;  // the batch under way is the last
    }
    worker_->Stop();
    refusals_.End();
    std::vector<std::string> lines;  // said once the lock is released
    Outcome outcome;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The calls were made: the trace says so, whatever the database took.
        if (trace_ != nullptr) {
            // Items put back after a lock have their line already, and TraceLine passes over them.
            for (Item& item : queue_) TraceLine(item);
        }
        for (const Item& item : queue_) counts_.unsaved += item.kind == Item::Kind::Record ? 1 : 0;
        // Trace lines are no loss to the database, so they are not in this number.
        const std::size_t writes = static_cast<std::size_t>(
            std::count_if(queue_.begin(), queue_.end(), [](const Item& i) { return i.kind != Item::Kind::TraceOnly; }));
        if (writes > 0) {
            lines.push_back("stopping with " + std::to_string(counts_.unsaved) + " record(s) (" +
                            std::to_string(writes) + " write(s) in all) not saved: history database " + db_.Path() +
                            (locked_ ? " still locked by another process" : " did not take them in time"));
        }
        if (overflowing_) {
            lines.push_back("history queue: " + std::to_string(overflowLost_) + " write(s) lost while it was full");
            overflowing_ = false;
        }
        queue_.clear();
        outcome = counts_;
    }
    for (const std::string& line : lines) Say(line);
    return outcome;
}

HistoryWriter::Outcome HistoryWriter::Counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

bool HistoryWriter::Locked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locked_;
}

}  // namespace host
