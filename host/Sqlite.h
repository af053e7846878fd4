// Thin RAII over the SQLite C API: a prepared statement, and running one statement to its end.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace host {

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

}  // namespace host
