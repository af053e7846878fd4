// The command line of oskvel-host: which command, with its options. Each command's options and
// their table are its own folder's (run/RunOptions.h, check/, read/, discover/, history/).
#pragma once

#include <string>

#include "OptionTable.h"
#include "host/check/CheckOptions.h"
#include "host/discover/DiscoverOptions.h"
#include "host/history/HistoryOptions.h"
#include "host/read/ReadOptions.h"
#include "host/run/RunOptions.h"

namespace host {

// Print: --help, --version and what the build asks for; `text` goes to standard output as it is.
enum class Command { Run, History, Check, Read, Discover, Print };

struct CommandLine {
    Command command = Command::Run;
    RunOptions run;
    HistoryOptions history;
    CheckOptions check;
    ReadOptions read;
    DiscoverOptions discover;
    std::string text;
    // What the build asks for (--completion SHELL, --man-page).
    std::string completionShell;
    bool manPage = false;
};

// Throws HostError(kExitUsage) with the line to print.
CommandLine ParseCommandLine(int argc, char** argv);

// Every command and option of oskvel-host, storing what it reads into `into`; `defaultPlugin`
// is named in the help of --plugin when not empty.
cmdline::Program CommandTable(CommandLine& into, const std::string& defaultPlugin);

// oskvel.so in the directory of the running executable.
std::string DefaultPluginPath();

}  // namespace host
