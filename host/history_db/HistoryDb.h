// The host's history database: one row per saved record, the alarms handed over in a batch
// check, the analog reports and the link events. Not thread-safe: its one user (the history writer) serialises
// the calls. Each write says what it came to in its Result: saved, Busy, or SQLite's message.
//
// The write-ahead log is checkpointed on a thread of its own, through a connection of its own:
// the checkpoint syncs the disk, and in the writer's commit it stalled every record behind it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/Result.h"
#include "host/history_db/LinkEvent.h"
#include "host/history_db/Sqlite.h"
#include "host/process/PeriodicWorker.h"
#include "rule_value.h"

namespace host {

// One value of a device as the device and its settings file name it; what was not read is
// nothing, stored as NULL.
struct StoredName {
    std::size_t slot = 0;  // value0..value8
    uint32_t instance = 0;
    std::optional<std::string> objectName;
    std::optional<uint32_t> units;  // engineering-units number
    std::optional<std::string> signalName;
};

// How long a write waits for another connection's lock until SetBusyWait says otherwise.
constexpr std::chrono::milliseconds kBusyWaitAtOpen{5000};

class HistoryDb {
public:
    // Opens or creates the database in WAL mode with its tables and starts checkpointing
    // `checkpointEvery` after a commit, at most that often; or "cannot open database PATH (--db):
    // why". Throws ThreadStartError when the checkpoint thread cannot start. A non-empty database
    // that is not ours is refused before anything in it changes (HistoryOpen.h); one of ours from
    // before application_id was set (0, with exactly the schema of then) is taken and stamped.
    static Result<std::unique_ptr<HistoryDb>> Open(
        const std::string& path, std::chrono::milliseconds checkpointEvery = std::chrono::milliseconds(1000));
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    // What a write came to when it did not fail: saved, or kept out by another connection's
    // write lock held past the busy wait (then nothing was refused or changed, and the same write
    // may be tried again). A failure is SQLite's message.
    enum class Saved { Yes, Busy };
    // How a Busy write is told to a person: SQLite's words for it.
    static constexpr const char* kBusyWords = "database is locked";

    Result<Saved> SaveRecord(uint32_t device, int64_t receivedMs, const unsigned char* data, std::size_t length,
                             bool replayed = false);
    // Several records as SaveRecord saves each, in their order, a few in one statement (the
    // statement's own work is then shared); for a transaction the caller has begun. Unless all
    // are saved, none of them may be kept.
    struct RecordRow {
        uint32_t device = 0;
        int64_t receivedMs = 0;
        const unsigned char* data = nullptr;
        std::size_t length = 0;
        bool replayed = false;
    };
    Result<Saved> SaveRecords(const RecordRow* rows, std::size_t n);
    // Replaces what the names table held for those slots of the device; in a transaction of its
    // own unless one is open.
    Result<Saved> SaveNames(uint32_t device, int64_t readMs, const std::vector<StoredName>& names);
    // In a transaction of its own unless one is open.
    Result<Saved> SaveAlarms(uint32_t device, int64_t receivedMs, const std::vector<rule_value>& rules);
    Result<Saved> SaveAoReport(uint32_t device, int64_t receivedMs, const std::string& signalId, float value);
    Result<Saved> SaveEvent(const LinkEvent& event);
    // One transaction around many saves; BEGIN IMMEDIATE takes the write lock at once.
    Result<Saved> Begin();
    Result<Saved> Commit();
    void Rollback();
    // How long a write waits for another connection's lock before it is Busy.
    void SetBusyWait(std::chrono::milliseconds wait);
    // The process holding the write lock, when the lock is another process's and the system
    // says whose; else 0.
    long LockHolder() const;

    // Closing stops the checkpoint thread and checkpoints the write-ahead log into the database
    // file; or why that failed.
    Result<Done> Close();
    const std::string& Path() const { return path_; }
    // Checkpoints the thread has completed so far.
    uint64_t Checkpoints() const { return checkpoints_.load(); }

private:
    HistoryDb(const std::string& path, std::chrono::milliseconds checkpointEvery)
        : path_(path), checkpointEvery_(checkpointEvery) {}
    // Open's steps on this object; the problem without the words that name the database.
    Result<Done> Take();
    Result<Saved> Step(const Statement& s);
    // Binds `row` to the record insert's parameters from `first` on; `stamp` holds its stamp text
    // until the statement has run. Refused for a record too long to keep.
    Result<Done> BindRecord(sqlite3_stmt* s, int first, const RecordRow& row, char* stamp);
    // The insert of `rows` records in one statement (2, 4, 8 or 16), prepared on first use.
    Result<const Statement*> InsertRecords(std::size_t rows);
    // The statements every write uses, and the checkpoint thread's connection.
    Result<Done> PrepareWrites();
    Result<Done> Prepare(std::unique_ptr<Statement>& into, const char* sql);
    // When the next is due: never, until a commit, once the log is copied.
    PeriodicWorker::Clock::time_point Checkpoint();
    void DropStatements();

    std::string path_;
    Database db_;
    std::unique_ptr<Statement> insertRecords_[5];  // [k]: of 2^k records (none for 1: insertRecord_)
    std::unique_ptr<Statement> insertRecord_, insertAlarm_, insertReport_, insertEvent_, insertName_, begin_, commit_,
        rollback_;

    std::chrono::milliseconds checkpointEvery_;
    Database checkpointDb_;  // used by the checkpoint thread alone
    bool checkpointTold_ = false;
    std::atomic<uint64_t> checkpoints_{0};
    std::unique_ptr<PeriodicWorker> checkpointer_;
};

// A write that went in whole, neither failed nor Busy.
inline bool IsSaved(const Result<HistoryDb::Saved>& r) { return r && *r == HistoryDb::Saved::Yes; }

}  // namespace host
