// The history database's writing side: the prepared inserts, transactions and checkpoints. Taking
// the file (whose it is, its schema) is HistoryOpen's.
#include "host/history_db/HistoryDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/history_db/HistoryOpen.h"
#include "host/process/HostMessage.h"
#include "host/process/ThreadStart.h"
#include "host/record/Record.h"
#include "os/UniqueFd.h"

namespace host {

namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::unique_ptr<HistoryDb>> HistoryDb::Open(const std::string& path, std::chrono::milliseconds checkpointEvery) {
    std::unique_ptr<HistoryDb> db(new HistoryDb(path, checkpointEvery));
    const Result<Done> taken = db->Take();
    if (!taken) {
        return Result<std::unique_ptr<HistoryDb>>::Failed("cannot open database " + path +
                                                          " (--db): " + taken.Problem());
    }
    return db;
}

Result<Done> HistoryDb::Take() {
    const std::string& path = path_;
    // Refused before SQLite touches it: opening a FIFO blocks, and on /dev/null SQLite gets as
    // far as creating /dev/null-journal before it fails.
    const Result<Done> ordinary = RefusedDatabase(path, true);
    if (!ordinary) return ordinary;
    const std::string journal = path + "-journal";
    const bool journalBefore = Exists(journal);
    const auto dropAll = [&] {
        DropStatements();
        checkpointDb_ = Database();
        db_ = Database();
        if (!journalBefore) ::unlink(journal.c_str());
    };
    Result<Database> taken = TakeHistory(path, static_cast<int>(kBusyWaitAtOpen.count()));
    if (!taken) {
        if (!journalBefore) ::unlink(journal.c_str());
        return Result<Done>::Failed(taken.Problem());
    }
    db_ = std::move(*taken);
    const Result<Done> prepared = PrepareWrites();
    if (!prepared) {
        dropAll();
        return prepared;
    }
    try {
        checkpointer_ = std::make_unique<PeriodicWorker>(
            checkpointEvery_, [this] { return Checkpoint(); }, "the checkpoint thread of database " + path);
    } catch (const ThreadStartError&) {
        // The database is fine; the system would not give a thread.
        dropAll();
        throw;
    } catch (const std::exception& e) {
        const std::string what = e.what();
        dropAll();
        return Result<Done>::Failed(what);
    }
    return Done{};
}

Result<Done> HistoryDb::PrepareWrites() {
    const std::pair<std::unique_ptr<Statement>*, const char*> statements[] = {
        {&insertRecord_,
         "INSERT INTO history (device, received_ms, stamp, record, value0, value1, value2, value3, value4,"
         " value5, value6, value7, value8, replayed)"
         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"},
        {&insertAlarm_,
         "INSERT INTO alarms (device, received_ms, level, signal_key, alarm_id, value, message, active)"
         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&insertReport_, "INSERT INTO ao_reports (device, received_ms, signal_id, value) VALUES (?1, ?2, ?3, ?4)"},
        {&insertEvent_,
         "INSERT INTO events (device, received_ms, kind, object, cause, retries, detail)"
         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
    };
    for (const auto& [into, sql] : statements) {
        const Result<Done> made = Prepare(*into, sql);
        if (!made) return made;
    }
    Result<Database> checkpointDb = Database::Open(path_, SQLITE_OPEN_READWRITE);
    if (!checkpointDb) return Result<Done>::Failed(checkpointDb.Problem());
    checkpointDb_ = std::move(*checkpointDb);
    return RunOnce(checkpointDb_.get(), "PRAGMA synchronous=NORMAL");
}

Result<Done> HistoryDb::Prepare(std::unique_ptr<Statement>& into, const char* sql) {
    Result<Statement> made = Statement::Prepare(db_.get(), sql);
    if (!made) return Result<Done>::Failed(made.Problem());
    into = std::make_unique<Statement>(std::move(*made));
    return Done{};
}

HistoryDb::~HistoryDb() { Close(); }

void HistoryDb::DropStatements() {
    for (auto& insert : insertRecords_) insert.reset();
    insertRecord_.reset();
    insertAlarm_.reset();
    insertReport_.reset();
    insertEvent_.reset();
    insertName_.reset();
    begin_.reset();
    commit_.reset();
    rollback_.reset();
}

Result<HistoryDb::Saved> HistoryDb::Step(const Statement& s) {
    const int rc = sqlite3_step(s.get());
    const bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
    const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    const std::string error = ok ? "" : sqlite3_errmsg(db_.get());
    s.Clear();
    // Outside a transaction the step committed: the log has something for the checkpoint.
    if (ok && checkpointer_ && sqlite3_get_autocommit(db_.get())) checkpointer_->Kick();
    if (ok) return Saved::Yes;
    if (busy) return Saved::Busy;
    return Result<Saved>::Failed(error);
}

void HistoryDb::SetBusyWait(std::chrono::milliseconds wait) {
    if (db_) sqlite3_busy_timeout(db_.get(), static_cast<int>(wait.count()));
}

Result<HistoryDb::Saved> HistoryDb::Begin() {
    if (!db_) return Result<Saved>::Failed("database closed");
    return Step(*begin_);
}

Result<HistoryDb::Saved> HistoryDb::Commit() {
    if (!db_) return Result<Saved>::Failed("database closed");
    return Step(*commit_);
}

void HistoryDb::Rollback() {
    if (!db_ || sqlite3_get_autocommit(db_.get())) return;
    Step(*rollback_);
}

namespace {

// Another process's POSIX lock covering byte `offset` of the file (dev, ino), from /proc/locks:
// its pid, or 0. Lines read "1: POSIX  ADVISORY  WRITE 4242 08:01:1234 120 120".
long PosixLockHolder(dev_t dev, ino_t ino, unsigned long long offset) {
    std::FILE* f = std::fopen("/proc/locks", "re");
    if (f == nullptr) return 0;
    long holder = 0;
    char line[256];
    const long self = static_cast<long>(::getpid());
    while (holder == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        char kind[16], mode[16], access[16], start[32], end[32];
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        const char* rest = std::strchr(line, ':');
        if (rest == nullptr || std::strstr(rest, "->") != nullptr) continue;  // a waiter, not a holder
        if (std::sscanf(rest + 1, "%15s %15s %15s %ld %x:%x:%llu %31s %31s", kind, mode, access, &pid, &major, &minor,
                        &inode, start, end) != 9) {
            continue;
        }
        if (std::strcmp(kind, "POSIX") != 0 || pid == self || inode != static_cast<unsigned long long>(ino) ||
            ::makedev(major, minor) != dev) {
            continue;
        }
        const unsigned long long first = std::strtoull(start, nullptr, 10);
        const bool toEnd = std::strcmp(end, "EOF") == 0;
        if (first <= offset && (toEnd || offset <= std::strtoull(end, nullptr, 10))) holder = pid;
    }
    std::fclose(f);
    return holder;
}

}  // namespace

long HistoryDb::LockHolder() const {
    // In WAL mode the write lock is a POSIX lock on byte 120 of the shared-memory file. It is
    // looked up in /proc/locks, not with F_GETLK: closing any descriptor of that file would drop
    // every POSIX lock this process holds on it, SQLite's own among them.
    struct stat shm {};
    if (::stat((path_ + "-shm").c_str(), &shm) != 0) return 0;
    return PosixLockHolder(shm.st_dev, shm.st_ino, 120);
}

Result<Done> HistoryDb::BindRecord(sqlite3_stmt* s, int first, const RecordRow& row, char* stamp) {
    if (row.length > kMaxRecordBytes) {
        return Result<Done>::Failed("a record of " + std::to_string(row.length) + " bytes is too long to keep");
    }
    sqlite3_bind_int64(s, first, row.device);
    sqlite3_bind_int64(s, first + 1, row.receivedMs);
    // Bound without a copy: Step runs and unbinds the statement while both still live.
    // A zero-length blob would bind as NULL; the column wants bytes, however few.
    sqlite3_bind_blob(s, first + 3, row.length ? static_cast<const void*>(row.data) : "", static_cast<int>(row.length),
                      SQLITE_STATIC);
    DecodedRecord r;
    if (DecodeRecord(row.data, row.length, r)) {
        sqlite3_bind_text(s, first + 2, stamp, static_cast<int>(r.stamp.Write(stamp)), SQLITE_STATIC);
        for (std::size_t i = 0; i < kValueCount; ++i) {
            // SQLite keeps no NaN (it would store NULL anyway): the record holds its bits.
            if (std::isnan(r.values[i])) continue;
            sqlite3_bind_double(s, first + 4 + static_cast<int>(i), static_cast<double>(r.values[i]));
        }
    }
    sqlite3_bind_int(s, first + 13, row.replayed ? 1 : 0);
    return Done{};
}

Result<HistoryDb::Saved> HistoryDb::SaveRecord(uint32_t device, int64_t receivedMs, const unsigned char* data,
                                               std::size_t length, bool replayed) {
    if (!db_) return Result<Saved>::Failed("database closed");
    char stamp[RecordStamp::kTextSize];
    const Result<Done> bound = BindRecord(insertRecord_->get(), 1, {device, receivedMs, data, length, replayed}, stamp);
    if (!bound) {
        insertRecord_->Clear();
        return Result<Saved>::Failed(bound.Problem());
    }
    return Step(*insertRecord_);
}

Result<const Statement*> HistoryDb::InsertRecords(std::size_t rows) {
    std::size_t k = 0;
    while ((std::size_t{1} << k) < rows) ++k;
    if (!insertRecords_[k]) {
        std::string sql =
            "INSERT INTO history (device, received_ms, stamp, record, value0, value1, value2, value3, value4,"
            " value5, value6, value7, value8, replayed) VALUES ";
        for (std::size_t r = 0; r < rows; ++r) {
            sql += r == 0 ? "(" : ", (";
            for (int c = 0; c < 14; ++c) sql += c == 0 ? "?" : ", ?";
            sql += ")";
        }
        const Result<Done> made = Prepare(insertRecords_[k], sql.c_str());
        if (!made) return Result<const Statement*>::Failed(made.Problem());
    }
    return static_cast<const Statement*>(insertRecords_[k].get());
}

Result<HistoryDb::Saved> HistoryDb::SaveRecords(const RecordRow* rows, std::size_t n) {
    if (!db_) return Result<Saved>::Failed("database closed");
    constexpr std::size_t kMost = 16;
    char stamps[kMost][RecordStamp::kTextSize];
    for (std::size_t done = 0; done < n;) {
        // The largest statement that fits what is left: 16, 8, 4, 2, or the one of SaveRecord.
        std::size_t take = kMost;
        while (take > n - done) take /= 2;
        if (take == 1) {
            const Result<Saved> one = SaveRecord(rows[done].device, rows[done].receivedMs, rows[done].data,
                                                 rows[done].length, rows[done].replayed);
            if (!IsSaved(one)) return one;
            ++done;
            continue;
        }
        const Result<const Statement*> prepared = InsertRecords(take);
        if (!prepared) return Result<Saved>::Failed(prepared.Problem());
        const Statement* insert = *prepared;
        for (std::size_t r = 0; r < take; ++r) {
            const Result<Done> bound =
                BindRecord(insert->get(), 1 + 14 * static_cast<int>(r), rows[done + r], stamps[r]);
            if (!bound) {
                insert->Clear();
                return Result<Saved>::Failed(bound.Problem());
            }
        }
        const Result<Saved> stepped = Step(*insert);
        if (!IsSaved(stepped)) return stepped;
        done += take;
    }
    return Saved::Yes;
}

Result<HistoryDb::Saved> HistoryDb::SaveNames(uint32_t device, int64_t readMs, const std::vector<StoredName>& names) {
    if (!db_) return Result<Saved>::Failed("database closed");
    if (names.empty()) return Saved::Yes;
    if (!insertName_) {
        const Result<Done> made =
            Prepare(insertName_,
                    "INSERT OR REPLACE INTO names (device, slot, instance, object_name, units, signal_name, read_ms)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!made) return Result<Saved>::Failed(made.Problem());
    }
    const bool own = sqlite3_get_autocommit(db_.get()) != 0;
    if (own) {
        const Result<Saved> begun = Step(*begin_);
        if (!IsSaved(begun)) return begun;
    }
    for (const StoredName& n : names) {
        sqlite3_stmt* s = insertName_->get();
        sqlite3_bind_int64(s, 1, device);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(n.slot));
        sqlite3_bind_int64(s, 3, n.instance);
        // With their lengths: a NUL inside is kept, not taken for the end.
        if (n.objectName) {
            sqlite3_bind_text(s, 4, n.objectName->data(), static_cast<int>(n.objectName->size()), SQLITE_TRANSIENT);
        }
        if (n.units) sqlite3_bind_int64(s, 5, *n.units);
        if (n.signalName) {
            sqlite3_bind_text(s, 6, n.signalName->data(), static_cast<int>(n.signalName->size()), SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(s, 7, readMs);
        const Result<Saved> saved = Step(*insertName_);
        if (!IsSaved(saved)) {
            if (own) Rollback();
            return saved;
        }
    }
    if (!own) return Saved::Yes;
    return Step(*commit_);
}

Result<HistoryDb::Saved> HistoryDb::SaveAlarms(uint32_t device, int64_t receivedMs,
                                               const std::vector<rule_value>& rules) {
    if (!db_) return Result<Saved>::Failed("database closed");
    if (rules.empty()) return Saved::Yes;
    const bool own = sqlite3_get_autocommit(db_.get()) != 0;
    if (own) {
        const Result<Saved> begun = Step(*begin_);
        if (!IsSaved(begun)) return begun;
    }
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
        const Result<Saved> saved = Step(*insertAlarm_);
        if (!IsSaved(saved)) {
            if (own) Rollback();
            return saved;
        }
    }
    if (!own) return Saved::Yes;
    return Step(*commit_);
}

Result<HistoryDb::Saved> HistoryDb::SaveAoReport(uint32_t device, int64_t receivedMs, const std::string& signalId,
                                                 float value) {
    if (!db_) return Result<Saved>::Failed("database closed");
    sqlite3_stmt* s = insertReport_->get();
    sqlite3_bind_int64(s, 1, device);
    sqlite3_bind_int64(s, 2, receivedMs);
    sqlite3_bind_text(s, 3, signalId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 4, static_cast<double>(value));
    return Step(*insertReport_);
}

Result<HistoryDb::Saved> HistoryDb::SaveEvent(const LinkEvent& event) {
    if (!db_) return Result<Saved>::Failed("database closed");
    sqlite3_stmt* s = insertEvent_->get();
    if (!IsRunEvent(event.kind)) sqlite3_bind_int64(s, 1, event.device);
    sqlite3_bind_int64(s, 2, event.atMs);
    sqlite3_bind_text(s, 3, event.kind.c_str(), -1, SQLITE_TRANSIENT);
    // Empty is no value: NULL, as in the rows of a kind that has none.
    if (!event.object.empty()) sqlite3_bind_text(s, 4, event.object.c_str(), -1, SQLITE_TRANSIENT);
    if (!event.cause.empty()) sqlite3_bind_text(s, 5, event.cause.c_str(), -1, SQLITE_TRANSIENT);
    if (event.kind == event_kind::kRoundFailed) sqlite3_bind_int64(s, 6, event.retries);
    if (!event.detail.empty()) sqlite3_bind_text(s, 7, event.detail.c_str(), -1, SQLITE_TRANSIENT);
    return Step(*insertEvent_);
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

Result<Done> HistoryDb::Close() {
    if (!db_) return Done{};
    checkpointer_.reset();
    checkpointDb_.Close();
    DropStatements();
    // The last checkpoint, with the log emptied. A reader of the file (`history` in another
    // process) or a writer holding its lock makes it BUSY at once rather than hold up the end
    // of a run: the log then stays for the next open to take in, and nothing is lost.
    sqlite3_busy_timeout(db_.get(), 0);
    const int crc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (crc != SQLITE_OK && crc != SQLITE_BUSY) {
        const std::string error = std::string("checkpoint: ") + sqlite3_errmsg(db_.get());
        db_ = Database();
        return Result<Done>::Failed(error);
    }
    return db_.Close();
}

}  // namespace host
