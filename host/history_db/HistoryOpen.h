// Taking a history database: whether the file may be opened at all, whether what it holds is
// ours, then (HistoryMigrations.h) bringing it to this build's schema. Nothing in the file changes
// until it has been accepted; then the migrations run in one transaction, and WAL mode is switched
// on last. So a database that is refused, or whose migration fails (a full disk, a damaged page),
// is left byte for byte as it was.
#pragma once

#include <sqlite3.h>

#include <string>

#include "host/Result.h"
#include "host/history_db/Sqlite.h"

namespace host {

// Whether `path` cannot be opened as a database, and why in the words of the person who gave it:
// not a regular file (a FIFO, a device, a link for a run), a file of /proc, "no such folder
// nodir", "permission denied for user bob: cannot create files in folder ro (mode 0555)",
// "read-only for user bob (mode 0444)". `forRun`: the run, which writes and creates it;
// otherwise `history`, which reads one a run made: a missing file is "no such file".
Result<Done> RefusedDatabase(const std::string& path, bool forRun);

// The schema version of an open database, 0 for one to be made from nothing. Reads only. A
// database that is not ours is refused saying what it is: another application's, one of our
// schema versions with a table of one of our names that is not ours, one of a version this build
// does not know, one whose schema does not read (damaged).
Result<int> AcceptHistory(sqlite3* db);

// WAL mode and how the host commits to it (synchronous=NORMAL, the log bounded); for an accepted
// database at this build's version.
Result<Done> UseWal(sqlite3* db);

// The run's database at `path`, which RefusedDatabase has let through: opened or created,
// accepted, migrated and in WAL mode, its writes waiting `busyWait` for another's lock; or why
// not, in SQLite's words or AcceptHistory's.
Result<Database> TakeHistory(const std::string& path, int busyWaitMs);

}  // namespace host
