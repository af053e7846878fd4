// A history database's write or close as a test asserts it: saved whole, or its problem (or
// that another connection held the lock), in the failure's message.
#pragma once

#include <gtest/gtest.h>

#include "host/history_db/HistoryDb.h"

inline ::testing::AssertionResult Stored(const host::Result<host::HistoryDb::Saved>& r) {
    if (host::IsSaved(r)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (r ? "busy: another connection holds the write lock" : r.Problem());
}

inline ::testing::AssertionResult Closed(const host::Result<host::Done>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.Problem();
}
