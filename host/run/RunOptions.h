// The options of `oskvel-host run`, the command a bare command line runs.
#pragma once

#include <string>

#include "OptionTable.h"

namespace host {

struct RunOptions {
    std::string configPath;
    std::string pluginPath;  // resolved: the default when not given
    std::string dbPath = "oskvel-history.db";
    std::string cacheDir;              // empty: no cache
    std::string tracePath;             // empty: no trace
    unsigned long rounds = 0;          // 0: no limit
    double seconds = 0.0;              // 0: no limit
    unsigned long threadStackKib = 0;  // 0: glibc's default, from the stack limit
    bool noNames = false;              // true: the devices are not asked for their names at start
    double statusSeconds = 0.0;        // 0: no status block on standard error
    std::string statusFile;            // empty: none
    std::string pluginLog;             // empty: the plug-in's lines on standard output
};

// Its options, storing into `r`; `defaultPlugin` is named in the help of --plugin when not empty.
cmdline::Command RunTable(RunOptions& r, const std::string& defaultPlugin);

}  // namespace host
