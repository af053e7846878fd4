// Opening the history database: the file looked at, its schema checked against what each version
// of ours made, then the migrations and WAL mode.
#include "host/history_db/HistoryOpen.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <vector>

#include "host/files/OutputFile.h"
#include "host/files/RegularFile.h"
#include "host/history_db/HistoryMigrations.h"

namespace host {

namespace {

std::string Hex32(sqlite3_int64 v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v) & 0xffffffffULL);
    return buf;
}

std::string Listed(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    return list;
}

// What is wrong with the schema of a database stamped as ours at `version`, or "": each table
// and index of that version as that version made it, and none of a later version's names (a
// migration would take a table that is there for its own, and fill it).
std::string SchemaProblem(const std::map<std::string, std::string>& schema, int version) {
    const std::vector<Schema>& versions = *SchemaOfVersions();
    const auto& expected = versions[static_cast<std::size_t>(version)];
    std::vector<std::string> missing, foreign;
    for (const auto& [object, line] : expected) {
        const auto it = schema.find(object);
        if (it == schema.end()) {
            missing.push_back(object);
        } else if (it->second != line) {
            foreign.push_back(object);
        }
    }
    for (const auto& [object, line] : versions.back()) {
        if (expected.count(object) == 0 && schema.count(object) != 0) foreign.push_back(object);
    }
    if (schema.count("table history_untyped") != 0) foreign.push_back("table history_untyped");
    if (!foreign.empty()) return Listed(foreign) + " not oskvel-host's";
    if (!missing.empty()) return Listed(missing) + " missing";
    return "";
}

}  // namespace

Result<Done> RefusedDatabase(const std::string& path, bool forRun) {
    using Refusal = Result<Done>;
    if (forRun) return RefusedOutput(path, OutputUse::Database);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const std::string folder = FolderOf(path);
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
            return Refusal::Failed("no such folder " + folder);
        }
        return Refusal::Failed("no such file; history reads the database a run wrote (its --db)");
    }
    if (!S_ISREG(st.st_mode)) return Refusal::Failed(std::string("not a regular file (") + FileKind(st.st_mode) + ")");
    return KernelFileSystemOf(path);
}

Result<int> AcceptHistory(sqlite3* db) {
    using Refused = Result<int>;
    // Read whole before anything is written: a damaged schema is found here, not halfway.
    std::vector<std::string> tables;
    const Result<sqlite3_int64> app = QueryInt(db, "PRAGMA application_id");
    const Result<sqlite3_int64> version = app ? QueryInt(db, "PRAGMA user_version") : app;
    const Result<Schema> schema = version ? DescribeSchema(db, tables) : Result<Schema>::Failed(version.Problem());
    if (!schema) {
        if ((sqlite3_errcode(db) & 0xff) == SQLITE_CORRUPT) {
            return Refused::Failed("damaged (" + schema.Problem() + "); left as it was");
        }
        return Refused::Failed(schema.Problem());
    }
    const Result<std::vector<Schema>>& versions = SchemaOfVersions();
    if (!versions) return Refused::Failed(versions.Problem());
    if (*app == kHistoryApplicationId) {
        if (*version < 1 || *version > kHistorySchemaVersion) {
            return Refused::Failed("schema version " + std::to_string(*version) + " (this build knows 1 to " +
                                   std::to_string(kHistorySchemaVersion) + "); left as it was");
        }
        const std::string problem = SchemaProblem(*schema, static_cast<int>(*version));
        if (!problem.empty()) {
            return Refused::Failed("not a history database of oskvel-host (stamped as schema version " +
                                   std::to_string(*version) + ", but " + problem + "); left as it was");
        }
        return static_cast<int>(*version);
    }
    if (*app == 0 && *version == 0 && schema->empty()) return 0;
    // The first version's own: its tables exactly, stamped now.
    if (*app == 0 && *version == 0 && *schema == versions->front()) return 0;
    std::string what = "not a history database of oskvel-host (application_id " + Hex32(*app);
    if (*app == 0) what += tables.empty() ? ", no tables" : ", tables " + Listed(tables);
    return Refused::Failed(what + "); left as it was");
}

Result<Done> UseWal(sqlite3* db) {
    const Result<Statement> s = Statement::Prepare(db, "PRAGMA journal_mode=WAL");
    if (!s) return Result<Done>::Failed(s.Problem());
    if (sqlite3_step(s->get()) != SQLITE_ROW) return Result<Done>::Failed(sqlite3_errmsg(db));
    const unsigned char* mode = sqlite3_column_text(s->get(), 0);
    const std::string m = mode ? reinterpret_cast<const char*>(mode) : "";
    if (m != "wal") return Result<Done>::Failed("cannot use WAL mode (journal_mode is " + m + ")");
    // In WAL mode a commit then reaches the log with write() alone and survives the process
    // being killed; only the checkpoint syncs, so a power cut may take the commits since the
    // last one back. The database stays whole either way.
    const Result<Done> normal = RunOnce(db, "PRAGMA synchronous=NORMAL");
    if (!normal) return normal;
    // Checkpoints are the checkpoint thread's, not the writer's. But a passive checkpoint beside a
    // writer that never pauses may never catch up, and only a fully copied log is started
    // over: past 10,000 pages (about 40 MiB) the writer checkpoints once itself, so the log
    // stays bounded under any load.
    return RunOnce(db, "PRAGMA wal_autocheckpoint=10000");
}

Result<Database> TakeHistory(const std::string& path, int busyWaitMs) {
    // One thread at a time uses the connection (its one user serialises the calls), so SQLite's
    // own locking of it, taken on every call, is left out.
    Result<Database> db = Database::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!db) return db;
    sqlite3_busy_timeout(db->get(), busyWaitMs);
    // Accepted, then changed: a refused or failed open leaves the file as it was.
    const Result<int> version = AcceptHistory(db->get());
    if (!version) return Result<Database>::Failed(version.Problem());
    const Result<Done> migrated = MigrateHistory(db->get(), *version);
    if (!migrated) return Result<Database>::Failed(migrated.Problem());
    const Result<Done> wal = UseWal(db->get());
    if (!wal) return Result<Database>::Failed(wal.Problem());
    return db;
}

}  // namespace host
