// A start-up failure of the host: the one line it prints and the exit code it ends with. Only a
// command raises one, from the problem of a Result (host/Result.h) below it.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "host/Result.h"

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

// At a command's boundary: the value, or the HostError that ends the command with `exitCode`
// and the problem as its line.
template <typename T>
T OrExit(Result<T> result, int exitCode) {
    if (!result) throw HostError(exitCode, result.Problem());
    return std::move(*result);
}

}  // namespace host
