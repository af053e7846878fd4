// One run writing a history database is the rule: a second oskvel-host on the same --db mixes
// both runs' records and events in one history, each run's start and stop among the other's.
// The mark is a BSD lock (flock) on the database file, which SQLite's own POSIX locks neither
// see nor clash with; it goes with the process.
#pragma once

#include <string>

#include "os/UniqueFd.h"

namespace host {

class DbWriterMark {
public:
    // Takes the mark on `path` (an existing database). Empty when this run is the only writer;
    // else the line that says another holds it, naming its process when the system says whose.
    std::string Take(const std::string& path);

    // Closing the descriptor drops every POSIX lock this process holds on the file, SQLite's
    // included: let go only once the database is closed.
    void Release() { fd_.Reset(); }

private:
    os::UniqueFd fd_;
};

}  // namespace host
