// The host's history database: one row per saved record, the alarms handed over in a batch
// check, and the analog reports. Not thread-safe: its one user serialises the calls.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Sqlite.h"
#include "rule_value.h"

namespace host {

// Empty when `path` is absent or a regular file (or a link to one); else why it cannot be a
// database, for a line "cannot open database PATH: ...".
std::string NotADatabaseFile(const std::string& path);

class HistoryDb {
public:
    // Opens or creates the database in WAL mode with its tables; throws HostError(kExitFiles).
    explicit HistoryDb(const std::string& path);
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    // Each returns false with SQLite's message in error.
    bool SaveRecord(uint32_t device, int64_t receivedMs, const unsigned char* data, std::size_t length,
                    std::string& error);
    bool SaveAlarms(uint32_t device, int64_t receivedMs, const std::vector<rule_value>& rules, std::string& error);
    bool SaveAoReport(uint32_t device, int64_t receivedMs, const std::string& signalId, float value,
                      std::string& error);

    // Closing checkpoints the write-ahead log into the database file. False with the error.
    bool Close(std::string& error);
    const std::string& Path() const { return path_; }

private:
    bool Step(const Statement& s, std::string& error);

    std::string path_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<Statement> insertRecord_, insertAlarm_, insertReport_, begin_, commit_, rollback_;
};

}  // namespace host
