// The history database's schema over our versions: the first version's tables, the migration
// from each version to the next, the schema each version has, and bringing a database up.
#include "host/history_db/HistoryMigrations.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include "host/files/OutputFile.h"
#include "host/history_db/Sqlite.h"
#include "host/record/Record.h"

namespace host {

namespace {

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

// One or more statements.
Result<Done> Exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string e = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        return Result<Done>::Failed(e);
    }
    return Done{};
}

std::string Text(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// What may have made a write fail, as the system has it now: " (a file size limit of N bytes,
// ulimit -f)", " (N KiB free where it is)", or "" when neither is near.
std::string WriteLimits(const char* path) {
    std::string limits;
    rlimit fsize{};
    if (::getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY) {
        limits = "a file size limit of " + std::to_string(fsize.rlim_cur) + " bytes, ulimit -f";
    }
    struct statvfs fs {};
    constexpr unsigned long long kLittle = 16ull << 20;
    if (path != nullptr && ::statvfs(FolderOf(path).c_str(), &fs) == 0 &&
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kLittle) {
        limits += (limits.empty() ? "" : "; ") +
                  std::to_string(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize / 1024) + " KiB free there";
    }
    return limits.empty() ? "" : " (" + limits + ")";
}

}  // namespace

Result<Schema> DescribeSchema(sqlite3* db, std::vector<std::string>& tables) {
    Schema out;
    const Result<Statement> objects =
        Statement::Prepare(db,
                           "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                           " ORDER BY type, name");
    if (!objects) return Result<Schema>::Failed(objects.Problem());
    int rc;
    while ((rc = sqlite3_step(objects->get())) == SQLITE_ROW) {
        const std::string type = Text(objects->get(), 0), name = Text(objects->get(), 1);
        std::string line = "on " + Text(objects->get(), 2) + ":";
        if (type == "table") tables.push_back(name);
        const bool table = type == "table";
        if (table || type == "index") {
            const Result<Statement> columns = Statement::Prepare(
                db, table ? "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)"
                          : "SELECT name, '', 0, '', seqno FROM pragma_index_info(?1)");
            if (!columns) return Result<Schema>::Failed(columns.Problem());
            sqlite3_bind_text(columns->get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
            int crc;
            while ((crc = sqlite3_step(columns->get())) == SQLITE_ROW) {
                line += " " + Text(columns->get(), 0) + "|" + Text(columns->get(), 1) + "|" + Text(columns->get(), 2) +
                        "|" + Text(columns->get(), 3) + "|" + Text(columns->get(), 4);
            }
            if (crc != SQLITE_DONE) return Result<Schema>::Failed(sqlite3_errmsg(db));
        }
        out[type + " " + name] = line;
    }
    if (rc != SQLITE_DONE) return Result<Schema>::Failed(sqlite3_errmsg(db));
    return out;
}

const Result<std::vector<Schema>>& SchemaOfVersions() {
    static const Result<std::vector<Schema>> schemas = []() -> Result<std::vector<Schema>> {
        using Failed = Result<std::vector<Schema>>;
        std::vector<Schema> all;
        const Result<Database> memory = Database::Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (!memory) return Failed::Failed(memory.Problem());
        for (const char* sql : kFirstSchema) {
            const Result<Done> made = RunOnce(memory->get(), sql);
            if (!made) return Failed::Failed(made.Problem());
        }
        std::vector<std::string> ignored;
        for (int v = 0;; ++v) {
            const Result<Schema> schema = DescribeSchema(memory->get(), ignored);
            if (!schema) return Failed::Failed(schema.Problem());
            all.push_back(*schema);
            if (v == kHistorySchemaVersion) return all;
            const Result<Done> migrated = Exec(memory->get(), kMigrations[v]);
            if (!migrated) return Failed::Failed(migrated.Problem());
        }
    }();
    return schemas;
}

Result<Done> MigrateHistory(sqlite3* db, int version) {
    if (version >= kHistorySchemaVersion) return Done{};
    const Result<Done> begun = RunOnce(db, "BEGIN IMMEDIATE");
    if (!begun) return begun;
    const Result<Done> migrated = [db, version]() -> Result<Done> {
        if (version == 0) {
            for (const char* sql : kFirstSchema) {
                const Result<Done> made = RunOnce(db, sql);
                if (!made) return made;
            }
        }
        for (int v = version; v < kHistorySchemaVersion; ++v) {
            const Result<Done> step = Exec(db, kMigrations[v]);
            if (!step) return step;
        }
        const Result<Done> stamped = Exec(db, "PRAGMA application_id=" + std::to_string(kHistoryApplicationId) +
                                                  "; PRAGMA user_version=" + std::to_string(kHistorySchemaVersion));
        if (!stamped) return stamped;
        return RunOnce(db, "COMMIT");
    }();
    if (migrated) return migrated;
    std::string what = migrated.Problem();
    const int code = sqlite3_errcode(db) & 0xff;
    if (code == SQLITE_IOERR || code == SQLITE_FULL) what += WriteLimits(sqlite3_db_filename(db, "main"));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return Result<Done>::Failed(what);
}

}  // namespace host
