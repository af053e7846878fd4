// A history database's write or close as a test asserts it: saved whole, or its problem (or
// that another connection held the lock), in the failure's message; and SQLite's calls taken as
// given.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/history_db/HistoryDb.h"
#include "host/history_db/Sqlite.h"

inline ::testing::AssertionResult Stored(const host::Result<host::HistoryDb::Saved>& r) {
    if (host::IsSaved(r)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (r ? "busy: another connection holds the write lock" : r.Problem());
}

inline ::testing::AssertionResult Closed(const host::Result<host::Done>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.Problem();
}

// What SQLite gave, or the test ends with its message: for the setup of a database a test goes on
// to check.
template <typename T>
T Take(host::Result<T> r) {
    if (!r) throw std::runtime_error(r.Problem());
    return std::move(*r);
}

// The history database a test writes to, opened or the test ends with the problem.
inline std::unique_ptr<host::HistoryDb> OpenDb(const std::string& path,
                                               std::chrono::milliseconds every = std::chrono::milliseconds(1000)) {
    return Take(host::HistoryDb::Open(path, every));
}
