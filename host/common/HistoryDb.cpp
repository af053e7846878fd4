// The history database: whose it is, its schema, WAL mode and the prepared inserts.
#include "HistoryDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "HostError.h"
#include "HostMessage.h"
#include "Record.h"
#include "RegularFile.h"
#include "UniqueFd.h"

namespace host {

namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The tables as the first version made them, before application_id and user_version were set.
const char* const kFirstSchema[] = {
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

// The value columns without affinity: a REAL column stores a whole-number value as an integer,
// and -0.0 came back as 0. SQLite alters no column's type, so the table is made anew; the sign of
// a zero that was lost is read back from the record.
std::string UntypedValues() {
    std::string columns, copied;
    for (std::size_t i = 0; i < kValueCount; ++i) {
        const std::string v = "value" + std::to_string(i);
        columns += ", " + v;
        // Value i is bytes 5 + 4i to 8 + 4i of the record (counted from 1), little-endian: its sign
        // is the top bit of the last.
        copied += ", CASE WHEN " + v + " = 0 AND length(record) = " + std::to_string(kRecordSize) +
                  " AND hex(substr(record, " + std::to_string(8 + 4 * i) + ", 1)) >= '80' THEN -0.0 ELSE " + v + " END";
    }
    return "CREATE TABLE history_untyped (seq INTEGER PRIMARY KEY, device INTEGER NOT NULL,"
           " received_ms INTEGER NOT NULL, stamp TEXT, record BLOB NOT NULL" +
           columns +
           ", replayed INTEGER NOT NULL DEFAULT 0);"
           "INSERT INTO history_untyped SELECT seq, device, received_ms, stamp, record" +
           copied +
           ", replayed FROM history;"
           "DROP TABLE history;"
           "ALTER TABLE history_untyped RENAME TO history;"
           "CREATE INDEX history_device ON history (device, seq)";
}

// What takes schema version N - 1 to N, N from 1.
const std::string kMigrations[kHistorySchemaVersion] = {
    // 1 for a record the host replayed from its cache at start, not one sampled then.
    "ALTER TABLE history ADD COLUMN replayed INTEGER NOT NULL DEFAULT 0",
    // 2 for each value's float exactly.
    UntypedValues(),
    // 3 for what a run saw besides its records: failed rounds, silences, its starts and stops.
    "CREATE TABLE events ("
    " seq INTEGER PRIMARY KEY,"
    " device INTEGER,"                // NULL for the run's own
    " received_ms INTEGER NOT NULL,"  // host time, ms since the epoch (UTC)
    " kind TEXT NOT NULL,"
    " object TEXT, cause TEXT, retries INTEGER, detail TEXT)",
    // 4 for what each device calls its values, read at the start of a run: slot is the value's
    // place in the record (value0..value8), units the engineering-units number.
    "CREATE TABLE IF NOT EXISTS names ("
    " device INTEGER NOT NULL,"
    " slot INTEGER NOT NULL,"
    " instance INTEGER NOT NULL,"
    " object_name TEXT,"  // NULL: not read (no --names, or the device did not say)
    " units INTEGER,"
    " signal_name TEXT,"  // the AI entry of the device's settings file naming this value
    " read_ms INTEGER NOT NULL,"
    " PRIMARY KEY (device, slot))",
};

// One or more statements; throws with SQLite's message.
void Exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string e = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw std::runtime_error(e);
    }
}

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

std::string Text(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Every table and index with their columns, in one comparable text: two databases with the same
// text have the same schema, however their CREATE statements were spelt.
std::string DescribeSchema(sqlite3* db, std::vector<std::string>& tables) {
    std::string out;
    Statement objects(db,
                      "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                      " ORDER BY type, name");
    int rc;
    while ((rc = sqlite3_step(objects.get())) == SQLITE_ROW) {
        const std::string type = Text(objects.get(), 0), name = Text(objects.get(), 1);
        out += type + " " + name + " on " + Text(objects.get(), 2) + ":";
        if (type == "table") tables.push_back(name);
        const bool table = type == "table";
        if (!table && type != "index") continue;
        Statement columns(db, table ? "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)"
                                    : "SELECT name, '', 0, '', seqno FROM pragma_index_info(?1)");
        sqlite3_bind_text(columns.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(columns.get()) == SQLITE_ROW) {
            out += " " + Text(columns.get(), 0) + "|" + Text(columns.get(), 1) + "|" + Text(columns.get(), 2) + "|" +
                   Text(columns.get(), 3) + "|" + Text(columns.get(), 4);
        }
        out += "\n";
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return out;
}

// The schema the first version made, as DescribeSchema writes it.
std::string FirstSchemaText() {
    Database memory(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    for (const char* sql : kFirstSchema) RunOnce(memory.get(), sql);
    std::vector<std::string> ignored;
    return DescribeSchema(memory.get(), ignored);
}

std::string Hex32(sqlite3_int64 v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v) & 0xffffffffULL);
    return buf;
}

// The schema version the database is at, 0 for one to be made from nothing. Reads only: a
// database that is not ours is refused here, with what it is, before anything is written.
int VersionOf(sqlite3* db) {
    const sqlite3_int64 app = QueryInt(db, "PRAGMA application_id");
    const sqlite3_int64 version = QueryInt(db, "PRAGMA user_version");
    if (app == kHistoryApplicationId) {
        if (version < 1 || version > kHistorySchemaVersion) {
            throw std::runtime_error("schema version " + std::to_string(version) + " (this build knows 1 to " +
                                     std::to_string(kHistorySchemaVersion) + "); left as it was");
        }
        return static_cast<int>(version);
    }
    std::vector<std::string> tables;
    const std::string schema = DescribeSchema(db, tables);
    if (app == 0 && version == 0 && schema.empty()) return 0;
    // The first version's own: its tables exactly, stamped now.
    if (app == 0 && version == 0 && schema == FirstSchemaText()) return 0;
    std::string what = "not a history database of oskvel-host (application_id " + Hex32(app);
    if (app == 0) {
        std::string names;
        for (const std::string& t : tables) names += (names.empty() ? "" : ", ") + t;
        what += names.empty() ? ", no tables" : ", tables " + names;
    }
    throw std::runtime_error(what + "); left as it was");
}

void CreateOrUpgrade(sqlite3* db, int version) {
    RunOnce(db, "BEGIN IMMEDIATE");
    try {
        if (version == 0) {
            for (const char* sql : kFirstSchema) RunOnce(db, sql);
        }
        for (int v = version; v < kHistorySchemaVersion; ++v) Exec(db, kMigrations[v]);
        Exec(db, "PRAGMA application_id=" + std::to_string(kHistoryApplicationId) +
                     "; PRAGMA user_version=" + std::to_string(kHistorySchemaVersion));
        RunOnce(db, "COMMIT");
    } catch (const std::exception&) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace

std::string NotADatabaseFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";  // absent, or SQLite names the fault
    if (S_ISREG(st.st_mode)) return KernelFileSystemOf(path);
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
    try {
        // One thread at a time uses the connection (its one user serialises the calls), so
        // SQLite's own locking of it, taken on every call, is left out.
        db_ = Database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
        sqlite3_busy_timeout(db_.get(), static_cast<int>(kBusyWaitAtOpen.count()));
        const int version = VersionOf(db_.get());
        UseWal(db_.get());
        // In WAL mode a commit then reaches the log with write() alone and survives the process
        // being killed; only the checkpoint syncs, so a power cut may take the commits since the
        // last one back. The database stays whole either way.
        RunOnce(db_.get(), "PRAGMA synchronous=NORMAL");
        // Checkpoints are the thread's, not the writer's. But a passive checkpoint beside a
        // writer that never pauses may never catch up, and only a fully copied log is started
        // over: past 10,000 pages (about 40 MiB) the writer checkpoints once itself, so the log
        // stays bounded under any load.
        RunOnce(db_.get(), "PRAGMA wal_autocheckpoint=10000");
        if (version < kHistorySchemaVersion) CreateOrUpgrade(db_.get(), version);
        insertRecord_ = std::make_unique<Statement>(
            db_.get(),
            "INSERT INTO history (device, received_ms, stamp, record, value0, value1, value2, value3, value4,"
            " value5, value6, value7, value8, replayed)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
        insertAlarm_ = std::make_unique<Statement>(
            db_.get(),
            "INSERT INTO alarms (device, received_ms, level, signal_key, alarm_id, value, message, active)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        insertReport_ = std::make_unique<Statement>(
            db_.get(), "INSERT INTO ao_reports (device, received_ms, signal_id, value) VALUES (?1, ?2, ?3, ?4)");
        insertEvent_ =
            std::make_unique<Statement>(db_.get(),
                                        "INSERT INTO events (device, received_ms, kind, object, cause, retries, detail)"
                                        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        begin_ = std::make_unique<Statement>(db_.get(), "BEGIN IMMEDIATE");
        commit_ = std::make_unique<Statement>(db_.get(), "COMMIT");
        rollback_ = std::make_unique<Statement>(db_.get(), "ROLLBACK");
        checkpointDb_ = Database(path, SQLITE_OPEN_READWRITE);
        RunOnce(checkpointDb_.get(), "PRAGMA synchronous=NORMAL");
        checkpointer_ = std::make_unique<PeriodicWorker>(checkpointEvery_, [this] { return Checkpoint(); });
    } catch (const std::exception& e) {
        const std::string what = e.what();
        DropStatements();
        checkpointDb_ = Database();
        db_ = Database();
        if (!journalBefore) ::unlink(journal.c_str());
        throw HostError(kExitFiles, "cannot open database " + path + ": " + what);
    }
}

HistoryDb::~HistoryDb() {
    std::string ignored;
    Close(ignored);
}

void HistoryDb::DropStatements() {
    insertRecord_.reset();
    insertAlarm_.reset();
    insertReport_.reset();
    insertEvent_.reset();
    insertName_.reset();
    begin_.reset();
    commit_.reset();
    rollback_.reset();
}

bool HistoryDb::Step(const Statement& s, std::string& error) {
    const int rc = sqlite3_step(s.get());
    const bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
    busy_ = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    if (!ok) error = sqlite3_errmsg(db_.get());
    s.Clear();
    // Outside a transaction the step committed: the log has something for the checkpoint.
    if (ok && checkpointer_ && sqlite3_get_autocommit(db_.get())) checkpointer_->Kick();
    return ok;
}

void HistoryDb::SetBusyWait(std::chrono::milliseconds wait) {
    if (db_) sqlite3_busy_timeout(db_.get(), static_cast<int>(wait.count()));
}

bool HistoryDb::Begin(std::string& error) {
    if (!db_) {
        error = "database closed";
        return false;
    }
    return Step(*begin_, error);
}

bool HistoryDb::Commit(std::string& error) { return db_ && Step(*commit_, error); }

void HistoryDb::Rollback() {
    if (!db_ || sqlite3_get_autocommit(db_.get())) return;
    std::string ignored;
    Step(*rollback_, ignored);
}

long HistoryDb::LockHolder() const {
    // In WAL mode the write lock is a POSIX lock on byte 120 of the shared-memory file.
    const UniqueFd fd(::open((path_ + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 120;
    lock.l_len = 1;
    if (::fcntl(fd.get(), F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
    return static_cast<long>(lock.l_pid);
}

bool HistoryDb::SaveRecord(uint32_t device, int64_t receivedMs, const unsigned char* data, std::size_t length,
                           std::string& error, bool replayed) {
    busy_ = false;
    if (!db_) {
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
    // Bound without a copy: Step runs and unbinds the statement while both still live.
    // A zero-length blob would bind as NULL; the column wants bytes, however few.
    sqlite3_bind_blob(s, 4, length ? static_cast<const void*>(data) : "", static_cast<int>(length), SQLITE_STATIC);
    DecodedRecord r;
    char stamp[RecordStamp::kTextSize];
    if (DecodeRecord(data, length, r)) {
        sqlite3_bind_text(s, 3, stamp, static_cast<int>(r.stamp.Write(stamp)), SQLITE_STATIC);
        for (std::size_t i = 0; i < kValueCount; ++i) {
            // SQLite keeps no NaN (it would store NULL anyway): the record holds its bits.
            if (std::isnan(r.values[i])) continue;
            sqlite3_bind_double(s, static_cast<int>(5 + i), static_cast<double>(r.values[i]));
        }
    }
    sqlite3_bind_int(s, 14, replayed ? 1 : 0);
    return Step(*insertRecord_, error);
}

bool HistoryDb::SaveNames(uint32_t device, int64_t readMs, const std::vector<StoredName>& names, std::string& error) {
    busy_ = false;
    if (!db_) {
        error = "database closed";
        return false;
    }
    if (names.empty()) return true;
    if (!insertName_) {
        insertName_ = std::make_unique<Statement>(
            db_.get(),
            "INSERT OR REPLACE INTO names (device, slot, instance, object_name, units, signal_name, read_ms)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    }
    const bool own = sqlite3_get_autocommit(db_.get()) != 0;
    if (own && !Step(*begin_, error)) return false;
    for (const StoredName& n : names) {
        sqlite3_stmt* s = insertName_->get();
        sqlite3_bind_int64(s, 1, device);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(n.slot));
        sqlite3_bind_int64(s, 3, n.instance);
        if (n.objectName) sqlite3_bind_text(s, 4, n.objectName->c_str(), -1, SQLITE_TRANSIENT);
        if (n.units) sqlite3_bind_int64(s, 5, *n.units);
        if (n.signalName) sqlite3_bind_text(s, 6, n.signalName->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 7, readMs);
        if (!Step(*insertName_, error)) {
            if (own) Rollback();
            return false;
        }
    }
    return !own || Step(*commit_, error);
}

bool HistoryDb::SaveAlarms(uint32_t device, int64_t receivedMs, const std::vector<rule_value>& rules,
                           std::string& error) {
    busy_ = false;
    if (!db_) {
        error = "database closed";
        return false;
    }
    if (rules.empty()) return true;
    const bool own = sqlite3_get_autocommit(db_.get()) != 0;
    if (own && !Step(*begin_, error)) return false;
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
            if (own) Rollback();
            return false;
        }
    }
    return !own || Step(*commit_, error);
}

bool HistoryDb::SaveAoReport(uint32_t device, int64_t receivedMs, const std::string& signalId, float value,
                             std::string& error) {
    busy_ = false;
    if (!db_) {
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

bool HistoryDb::SaveEvent(const LinkEvent& event, std::string& error) {
    busy_ = false;
    if (!db_) {
        error = "database closed";
        return false;
    }
    sqlite3_stmt* s = insertEvent_->get();
    if (!IsRunEvent(event.kind)) sqlite3_bind_int64(s, 1, event.device);
    sqlite3_bind_int64(s, 2, event.atMs);
    sqlite3_bind_text(s, 3, event.kind.c_str(), -1, SQLITE_TRANSIENT);
    // Empty is no value: NULL, as in the rows of a kind that has none.
    if (!event.object.empty()) sqlite3_bind_text(s, 4, event.object.c_str(), -1, SQLITE_TRANSIENT);
    if (!event.cause.empty()) sqlite3_bind_text(s, 5, event.cause.c_str(), -1, SQLITE_TRANSIENT);
    if (event.kind == event_kind::kRoundFailed) sqlite3_bind_int64(s, 6, event.retries);
    if (!event.detail.empty()) sqlite3_bind_text(s, 7, event.detail.c_str(), -1, SQLITE_TRANSIENT);
    return Step(*insertEvent_, error);
}

PeriodicWorker::Clock::time_point HistoryDb::Checkpoint() {
    // PASSIVE copies what no reader still needs and never waits for the writer, nor it for us.
    int logFrames = 0, copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(checkpointDb_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    // Until the log is copied, or a commit asks again, there is nothing to do.
    const auto next = rc == SQLITE_OK && copied >= logFrames ? PeriodicWorker::kIdle
                                                             : PeriodicWorker::Clock::now() + checkpointEvery_;
    if (rc == SQLITE_OK) {
        ++checkpoints_;
    } else if (rc != SQLITE_BUSY && !checkpointTold_) {
        // BUSY is another checkpoint under way (another process on the file): the next one will do.
        checkpointTold_ = true;
        try {
            PrintMessage("database " + path_ + ": checkpoint failed: " + OneLine(sqlite3_errmsg(checkpointDb_.get())) +
                         " (records are still saved; the write-ahead log grows until a checkpoint succeeds;"
                         " said once)");
        } catch (const std::exception&) {
        }
    }
    return next;
}

bool HistoryDb::Close(std::string& error) {
    if (!db_) return true;
    checkpointer_.reset();
    std::string ignored;
    checkpointDb_.Close(ignored);
    DropStatements();
    // The last checkpoint, with the log emptied. A reader of the file (`history` in another
    // process) or a writer holding its lock makes it BUSY at once rather than hold up the end
    // of a run: the log then stays for the next open to take in, and nothing is lost.
    sqlite3_busy_timeout(db_.get(), 0);
    const int crc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (crc != SQLITE_OK && crc != SQLITE_BUSY) {
        error = std::string("checkpoint: ") + sqlite3_errmsg(db_.get());
        db_ = Database();
        return false;
    }
    return db_.Close(error);
}

}  // namespace host
