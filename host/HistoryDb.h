// The host's history database: one row per saved record, the alarms handed over in a batch
// check, and the analog reports. Not thread-safe: its one user serialises the calls.
//
// The write-ahead log is checkpointed on a thread of its own, through a connection of its own:
// the checkpoint syncs the disk, and in the writer's commit it stalled the device that committed
// and, through the controller's one lock, every other.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sqlite.h"
#include "rule_value.h"

namespace host {

// Empty when `path` is absent or a regular file (or a link to one); else why it cannot be a
// database, for a line "cannot open database PATH: ...".
std::string NotADatabaseFile(const std::string& path);

class HistoryDb {
public:
    // Opens or creates the database in WAL mode with its tables and starts checkpointing every
    // `checkpointEvery`; throws HostError(kExitFiles).
    explicit HistoryDb(const std::string& path,
                       std::chrono::milliseconds checkpointEvery = std::chrono::milliseconds(1000));
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    // Each returns false with SQLite's message in error.
    bool SaveRecord(uint32_t device, int64_t receivedMs, const unsigned char* data, std::size_t length,
                    std::string& error);
    bool SaveAlarms(uint32_t device, int64_t receivedMs, const std::vector<rule_value>& rules, std::string& error);
    bool SaveAoReport(uint32_t device, int64_t receivedMs, const std::string& signalId, float value,
                      std::string& error);

    // Closing stops the checkpoint thread and checkpoints the write-ahead log into the database
    // file. False with the error.
    bool Close(std::string& error);
    const std::string& Path() const { return path_; }
    // Checkpoints the thread has completed so far.
    uint64_t Checkpoints() const { return checkpoints_.load(); }

private:
    bool Step(const Statement& s, std::string& error);
    void CheckpointLoop();
    void StopCheckpoints();

    std::string path_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<Statement> insertRecord_, insertAlarm_, insertReport_, begin_, commit_, rollback_;

    std::chrono::milliseconds checkpointEvery_;
    sqlite3* checkpointDb_ = nullptr;  // used by the checkpoint thread alone
    std::atomic<uint64_t> checkpoints_{0};
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::thread checkpointThread_;
};

}  // namespace host
