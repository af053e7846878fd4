// How `history` reads its database: each reader returns a Result (host/Result.h), what it read
// or SQLite's words for why not, and the command says a problem as "cannot read history from DB:
// ..." (RunHistory).
#pragma once

#include <sqlite3.h>

#include <string>

#include "host/Result.h"

namespace host {

// A query's steps ended: Done when they ran to the end, else SQLite's message.
inline Result<Done> StepsEnded(sqlite3* db, int rc) {
    if (rc != SQLITE_DONE) return Result<Done>::Failed(sqlite3_errmsg(db));
    return Done{};
}

}  // namespace host
