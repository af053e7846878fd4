// The history database: schema, WAL mode and the prepared inserts.
#include "HistoryDb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "HostError.h"
#include "HostMessage.h"
#include "Record.h"
#include "RegularFile.h"

namespace host {

namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS history ("
    " seq INTEGER PRIMARY KEY,"
    " device INTEGER NOT NULL,"
    " received_ms INTEGER NOT NULL,"  // host receive time, ms since the epoch (UTC)
    " stamp TEXT,"                    // the record's own stamp, device local time; NULL if no record
    " record BLOB NOT NULL,"
    " value0 REAL, value1 REAL, value2 REAL, value3 REAL, value4 REAL,"
    " value5 REAL, value6 REAL, value7 REAL, value8 REAL)",
    "CREATE INDEX IF NOT EXISTS history_device ON history (device, seq)",
    "CREATE TABLE IF NOT EXISTS alarms ("
    " seq INTEGER PRIMARY KEY,"
    " device INTEGER NOT NULL,"
    " received_ms INTEGER NOT NULL,"
    " level INTEGER, signal_key TEXT, alarm_id TEXT, value TEXT, message TEXT, active INTEGER)",
    "CREATE TABLE IF NOT EXISTS ao_reports ("
    " seq INTEGER PRIMARY KEY,"
    " device INTEGER NOT NULL,"
    " received_ms INTEGER NOT NULL,"
    " signal_id TEXT, value REAL)",
};

void UseWal(sqlite3* db) {
    Statement s(db, "PRAGMA journal_mode=WAL");
    if (sqlite3_step(s.get()) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    const unsigned char* mode = sqlite3_column_text(s.get(), 0);
    const std::string m = mode ? reinterpret_cast<const char*>(mode) : "";
    if (m != "wal") throw std::runtime_error("cannot use WAL mode (journal_mode is " + m + ")");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string NotADatabaseFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";  // absent, or SQLite names the fault
    if (S_ISREG(st.st_mode)) return "";
    return std::string("not a regular file (") + FileKind(st.st_mode) + ")";
}

HistoryDb::HistoryDb(const std::string& path, std::chrono::milliseconds checkpointEvery)
    : path_(path), checkpointEvery_(checkpointEvery) {
    // Refused before SQLite touches it: opening a FIFO blocks, and on /dev/null SQLite gets as
    // far as creating /dev/null-journal before it fails.
    const std::string odd = NotADatabaseFile(path);
    if (!odd.empty()) throw HostError(kExitFiles, "cannot open database " + path + ": " + odd);
    const std::string journal = path + "-journal";
    const bool journalBefore = Exists(journal);
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    try {
        if (rc != SQLITE_OK) throw std::runtime_error(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_busy_timeout(db_, 5000);
        UseWal(db_);
        // In WAL mode a commit then reaches the log with write() alone and survives the process
        // being killed; only the checkpoint syncs, so a power cut may take the commits since the
        // last one back. The database stays whole either way.
        RunOnce(db_, "PRAGMA synchronous=NORMAL");
        // Checkpoints are the thread's, not the committing device's. But a passive checkpoint
        // beside a writer that never pauses may never catch up, and only a fully copied log is
        // started over: past 10,000 pages (about 40 MiB) the writer checkpoints once itself, so
        // the log stays bounded under any load.
        RunOnce(db_, "PRAGMA wal_autocheckpoint=10000");
        for (const char* sql : kSchema) RunOnce(db_, sql);
        insertRecord_ = std::make_unique<Statement>(
            db_,
            "INSERT INTO history (device, received_ms, stamp, record, value0, value1, value2, value3, value4,"
            " value5, value6, value7, value8) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        insertAlarm_ = std::make_unique<Statement>(
            db_,
            "INSERT INTO alarms (device, received_ms, level, signal_key, alarm_id, value, message, active)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        insertReport_ = std::make_unique<Statement>(
            db_, "INSERT INTO ao_reports (device, received_ms, signal_id, value) VALUES (?1, ?2, ?3, ?4)");
        begin_ = std::make_unique<Statement>(db_, "BEGIN IMMEDIATE");
        commit_ = std::make_unique<Statement>(db_, "COMMIT");
        rollback_ = std::make_unique<Statement>(db_, "ROLLBACK");
        const int crc = sqlite3_open_v2(path.c_str(), &checkpointDb_, SQLITE_OPEN_READWRITE, nullptr);
        if (crc != SQLITE_OK) {
            throw std::runtime_error(checkpointDb_ ? sqlite3_errmsg(checkpointDb_) : sqlite3_errstr(crc));
        }
        RunOnce(checkpointDb_, "PRAGMA synchronous=NORMAL");
        checkpointThread_ = std::thread([this] { CheckpointLoop(); });
    } catch (const std::exception& e) {
        const std::string what = e.what();
        insertRecord_.reset();
        insertAlarm_.reset();
        insertReport_.reset();
        begin_.reset();
        commit_.reset();
        rollback_.reset();
        sqlite3_close(checkpointDb_);
        checkpointDb_ = nullptr;
        sqlite3_close(db_);
        db_ = nullptr;
        if (!journalBefore) ::unlink(journal.c_str());
        throw HostError(kExitFiles, "cannot open database " + path + ": " + what);
    }
}

HistoryDb::~HistoryDb() {
    std::string ignored;
    Close(ignored);
}

bool HistoryDb::Step(const Statement& s, std::string& error) {
    const int rc = sqlite3_step(s.get());
    const bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
    if (!ok) error = sqlite3_errmsg(db_);
    s.Clear();
    return ok;
}

bool HistoryDb::SaveRecord(uint32_t device, int64_t receivedMs, const unsigned char* data, std::size_t length,
                           std::string& error) {
    if (db_ == nullptr) {
        error = "database closed";
        return false;
    }
    if (length > kMaxRecordBytes) {
        error = "a record of " + std::to_string(length) + " bytes is too long to keep";
        return false;
    }
    sqlite3_stmt* s = insertRecord_->get();
    sqlite3_bind_int64(s, 1, device);
    sqlite3_bind_int64(s, 2, receivedMs);
    // A zero-length blob would bind as NULL; the column wants bytes, however few.
    sqlite3_bind_blob(s, 4, length ? static_cast<const void*>(data) : "", static_cast<int>(length), SQLITE_TRANSIENT);
    DecodedRecord r;
    if (DecodeRecord(data, length, r)) {
        const std::string stamp = r.stamp.Text();
        sqlite3_bind_text(s, 3, stamp.c_str(), -1, SQLITE_TRANSIENT);
        for (std::size_t i = 0; i < kValueCount; ++i) {
            sqlite3_bind_double(s, static_cast<int>(5 + i), static_cast<double>(r.values[i]));
        }
    }
    return Step(*insertRecord_, error);
}

bool HistoryDb::SaveAlarms(uint32_t device, int64_t receivedMs, const std::vector<rule_value>& rules,
                           std::string& error) {
    if (db_ == nullptr) {
        error = "database closed";
        return false;
    }
    if (rules.empty()) return true;
    if (!Step(*begin_, error)) return false;
    for (const rule_value& rv : rules) {
        sqlite3_stmt* s = insertAlarm_->get();
        sqlite3_bind_int64(s, 1, device);
        sqlite3_bind_int64(s, 2, receivedMs);
        sqlite3_bind_int(s, 3, rv.level);
        sqlite3_bind_text(s, 4, rv.key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, rv.alarmId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 6, rv.value.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 7, rv.message.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 8, rv.active ? 1 : 0);
        if (!Step(*insertAlarm_, error)) {
            std::string ignored;
            Step(*rollback_, ignored);
            return false;
        }
    }
    return Step(*commit_, error);
}

bool HistoryDb::SaveAoReport(uint32_t device, int64_t receivedMs, const std::string& signalId, float value,
                             std::string& error) {
    if (db_ == nullptr) {
        error = "database closed";
        return false;
    }
    sqlite3_stmt* s = insertReport_->get();
    sqlite3_bind_int64(s, 1, device);
    sqlite3_bind_int64(s, 2, receivedMs);
    sqlite3_bind_text(s, 3, signalId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 4, static_cast<double>(value));
    return Step(*insertReport_, error);
}

void HistoryDb::CheckpointLoop() {
    bool told = false;
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopCv_.wait_for(lock, checkpointEvery_, [this] { return stopping_; })) {
        lock.unlock();
        // PASSIVE copies what no reader still needs and never waits for the writer, nor it for us.
        const int rc = sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            ++checkpoints_;
        } else if (rc != SQLITE_BUSY && !told) {
            // BUSY is another checkpoint under way (another process on the file): the next one will do.
            told = true;
            try {
                PrintMessage("database " + path_ + ": checkpoint failed: " + OneLine(sqlite3_errmsg(checkpointDb_)) +
                             " (records are still saved; the write-ahead log grows until a checkpoint succeeds;"
                             " said once)");
            } catch (const std::exception&) {
            }
        }
        lock.lock();
    }
}

void HistoryDb::StopCheckpoints() {
    if (checkpointThread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(stopMutex_);
            stopping_ = true;
        }
        stopCv_.notify_all();
        checkpointThread_.join();
    }
    sqlite3_close(checkpointDb_);
    checkpointDb_ = nullptr;
}

bool HistoryDb::Close(std::string& error) {
    if (db_ == nullptr) return true;
    StopCheckpoints();
    insertRecord_.reset();
    insertAlarm_.reset();
    insertReport_.reset();
    begin_.reset();
    commit_.reset();
    rollback_.reset();
    // The last checkpoint, with the log emptied. A reader of the file (`history` in another
    // process) makes it BUSY at once rather than hold up the end of a run: the log then stays
    // for the next open to take in, and nothing is lost.
    sqlite3_busy_timeout(db_, 0);
    const int crc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (crc != SQLITE_OK && crc != SQLITE_BUSY) {
        error = std::string("checkpoint: ") + sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return false;
    }
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);  // frees it once whatever still holds it lets go
        db_ = nullptr;
        return false;
    }
    db_ = nullptr;
    return true;
}

}  // namespace host
