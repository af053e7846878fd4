// Starting one of the host's own threads. The system may refuse a thread (its thread or memory
// limits, a stack size this build cannot start with): that is named as what it is, never taken
// for a failure of the database or file the thread serves.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host/process/HostError.h"
#include "host/process/ResourceLimits.h"

namespace host {

// A thread the host needs could not be started: a problem below the command, not yet its exit.
class ThreadStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// At the run command's boundary: the exit it ends with, code 1 and the same words.
inline HostError ThreadStartExit(const ThreadStartError& e) { return HostError(kExitFailure, e.what()); }

// "cannot start the checkpoint thread of database h.db: Invalid argument (...)".
inline std::string ThreadStartFailure(const std::string& what, const std::system_error& e) {
    return "cannot start " + what + ": " + e.code().message() + ThreadStackNote();
}

// std::thread(body), with a refusal thrown as ThreadStartError naming `what` ("the history
// writer's thread").
template <class Body>
std::thread StartThread(const std::string& what, Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error& e) {
        throw ThreadStartError(ThreadStartFailure(what, e));
    }
}

}  // namespace host
