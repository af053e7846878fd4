// A start-up failure of the host: the one line it prints and the exit code it ends with.
#pragma once

#include <stdexcept>
#include <string>

namespace host {

// Exit codes, also listed in --help.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,  // an unexpected failure while running
    kExitUsage = 2,    // the command line
    kExitConfig = 3,   // the config file
    kExitPlugin = 4,   // the plug-in
    kExitFiles = 5,    // the database, the trace file, the cache directory, the status file or the plug-in log
};

class HostError : public std::runtime_error {
public:
    HostError(int exitCode, const std::string& message) : std::runtime_error(message), exitCode_(exitCode) {}
    int ExitCode() const { return exitCode_; }

private:
    int exitCode_;
};

}  // namespace host
