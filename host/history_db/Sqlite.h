// Thin RAII over the SQLite C API: a connection, a prepared statement, and running one statement
// to its end.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "host/Result.h"

namespace host {

// One connection, closed with its owner. Statements prepared on it must go first.
class Database {
public:
    Database() = default;
    // Throws std::runtime_error with SQLite's message.
    Database(const std::string& path, int flags) {
        const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string e = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            // "unable to open database file" alone does not say why; the system does.
            const int system = db_ ? sqlite3_system_errno(db_) : 0;
            if ((rc & 0xff) == SQLITE_CANTOPEN && system != 0) e += std::string(" (") + std::strerror(system) + ")";
            sqlite3_close(db_);
            db_ = nullptr;
            throw std::runtime_error(e);
        }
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
    // Throws std::runtime_error with SQLite's message.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            const std::string e = sqlite3_errmsg(db);
            sqlite3_finalize(stmt_);
            throw std::runtime_error(e);
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    // Ready for the next use: the last run's state and bindings dropped.
    void Clear() const {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs one statement that returns no rows we need; throws std::runtime_error on failure.
inline void RunOnce(sqlite3* db, const char* sql) {
    Statement s(db, sql);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The first column of the first row of a query as an integer, 0 when there is no row.
inline sqlite3_int64 QueryInt(sqlite3* db, const char* sql) {
    Statement s(db, sql);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return sqlite3_column_int64(s.get(), 0);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return 0;
}

}  // namespace host
