// Opening the history database: the file looked at, its schema checked against what each version
// of ours made, then the migrations and WAL mode.
#include "host/history_db/HistoryOpen.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <stdexcept>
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
    const auto& versions = SchemaOfVersions();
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

std::string RefusedDatabase(const std::string& path, bool forRun) {
    if (forRun) return RefusedOutput(path, OutputUse::Database);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const std::string folder = FolderOf(path);
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return "no such folder " + folder;
        return "no such file; history reads the database a run wrote (its --db)";
    }
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file (") + FileKind(st.st_mode) + ")";
    return KernelFileSystemOf(path);
}

int AcceptHistory(sqlite3* db) {
    sqlite3_int64 app = 0, version = 0;
    std::vector<std::string> tables;
    std::map<std::string, std::string> schema;
    try {
        app = QueryInt(db, "PRAGMA application_id");
        version = QueryInt(db, "PRAGMA user_version");
        // Read whole before anything is written: a damaged schema is found here, not halfway.
        schema = DescribeSchema(db, tables);
    } catch (const std::exception& e) {
        if ((sqlite3_errcode(db) & 0xff) == SQLITE_CORRUPT) {
            throw std::runtime_error(std::string("damaged (") + e.what() + "); left as it was");
        }
        throw;
    }
    if (app == kHistoryApplicationId) {
        if (version < 1 || version > kHistorySchemaVersion) {
            throw std::runtime_error("schema version " + std::to_string(version) + " (this build knows 1 to " +
                                     std::to_string(kHistorySchemaVersion) + "); left as it was");
        }
        const std::string problem = SchemaProblem(schema, static_cast<int>(version));
        if (!problem.empty()) {
            throw std::runtime_error("not a history database of oskvel-host (stamped as schema version " +
                                     std::to_string(version) + ", but " + problem + "); left as it was");
        }
        return static_cast<int>(version);
    }
    if (app == 0 && version == 0 && schema.empty()) return 0;
    // The first version's own: its tables exactly, stamped now.
    if (app == 0 && version == 0 && schema == SchemaOfVersions().front()) return 0;
    std::string what = "not a history database of oskvel-host (application_id " + Hex32(app);
    if (app == 0) what += tables.empty() ? ", no tables" : ", tables " + Listed(tables);
    throw std::runtime_error(what + "); left as it was");
}

void UseWal(sqlite3* db) {
    Statement s(db, "PRAGMA journal_mode=WAL");
    if (sqlite3_step(s.get()) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    const unsigned char* mode = sqlite3_column_text(s.get(), 0);
    const std::string m = mode ? reinterpret_cast<const char*>(mode) : "";
    if (m != "wal") throw std::runtime_error("cannot use WAL mode (journal_mode is " + m + ")");
    // In WAL mode a commit then reaches the log with write() alone and survives the process
    // being killed; only the checkpoint syncs, so a power cut may take the commits since the
    // last one back. The database stays whole either way.
    RunOnce(db, "PRAGMA synchronous=NORMAL");
    // Checkpoints are the checkpoint thread's, not the writer's. But a passive checkpoint beside a
    // writer that never pauses may never catch up, and only a fully copied log is started
    // over: past 10,000 pages (about 40 MiB) the writer checkpoints once itself, so the log
    // stays bounded under any load.
    RunOnce(db, "PRAGMA wal_autocheckpoint=10000");
}

Result<Database> TakeHistory(const std::string& path, int busyWaitMs) {
    try {
        // One thread at a time uses the connection (its one user serialises the calls), so
        // SQLite's own locking of it, taken on every call, is left out.
        Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
        sqlite3_busy_timeout(db.get(), busyWaitMs);
        // Accepted, then changed: a refused or failed open leaves the file as it was.
        MigrateHistory(db.get(), AcceptHistory(db.get()));
        UseWal(db.get());
        return db;
    } catch (const std::exception& e) {
        return Result<Database>::Failed(e.what());
    }
}

}  // namespace host
