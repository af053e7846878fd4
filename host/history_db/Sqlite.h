// Thin RAII over the SQLite C API: a connection, a prepared statement, and running one statement
// to its end. What can fail gives a Result with SQLite's message; nothing here throws.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <utility>

#include "host/Result.h"

namespace host {

// One connection, closed with its owner. Statements prepared on it must go first.
class Database {
public:
    Database() = default;
    static Result<Database> Open(const std::string& path, int flags) {
        Database d;
        const int rc = sqlite3_open_v2(path.c_str(), &d.db_, flags, nullptr);
        if (rc == SQLITE_OK) return Result<Database>(std::move(d));
        std::string e = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
        // "unable to open database file" alone does not say why; the system does.
        const int system = d.db_ ? sqlite3_system_errno(d.db_) : 0;
        if ((rc & 0xff) == SQLITE_CANTOPEN && system != 0) e += std::string(" (") + std::strerror(system) + ")";
        return Result<Database>::Failed(e);
    }
    ~Database() { sqlite3_close_v2(db_); }
    Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Database& operator=(Database&& o) noexcept {
        if (this != &o) {
            sqlite3_close_v2(db_);
            db_ = o.db_;
            o.db_ = nullptr;
        }
        return *this;
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    // Closes now; SQLite's message when something still held it (it is then freed once that
    // lets go).
    Result<Done> Close() {
        if (db_ == nullptr) return Done{};
        sqlite3* db = db_;
        db_ = nullptr;
        if (sqlite3_close(db) == SQLITE_OK) return Done{};
        const std::string error = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return Result<Done>::Failed(error);
    }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    static Result<Statement> Prepare(sqlite3* db, const char* sql) {
        Statement s;
        if (sqlite3_prepare_v2(db, sql, -1, &s.stmt_, nullptr) == SQLITE_OK) return Result<Statement>(std::move(s));
        return Result<Statement>::Failed(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept {
        if (this != &o) {
            sqlite3_finalize(stmt_);
            stmt_ = o.stmt_;
            o.stmt_ = nullptr;
        }
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    // Ready for the next use: the last run's state and bindings dropped.
    void Clear() const {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    Statement() = default;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs one statement that returns no rows we need.
inline Result<Done> RunOnce(sqlite3* db, const char* sql) {
    const Result<Statement> s = Statement::Prepare(db, sql);
    if (!s) return Result<Done>::Failed(s.Problem());
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Result<Done>::Failed(sqlite3_errmsg(db));
    return Done{};
}

// The first column of the first row of a query as an integer, 0 when there is no row.
inline Result<sqlite3_int64> QueryInt(sqlite3* db, const char* sql) {
    const Result<Statement> s = Statement::Prepare(db, sql);
    if (!s) return Result<sqlite3_int64>::Failed(s.Problem());
    const int rc = sqlite3_step(s->get());
    if (rc == SQLITE_ROW) return sqlite3_column_int64(s->get(), 0);
    if (rc != SQLITE_DONE) return Result<sqlite3_int64>::Failed(sqlite3_errmsg(db));
    return sqlite3_int64{0};
}

}  // namespace host
