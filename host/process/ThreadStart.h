// Starting one of the host's own threads. The system may refuse a thread (its thread or memory
// limits, a stack size this build cannot start with): that is named as what it is, never taken
// for a failure of the database or file the thread serves.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host/process/HostError.h"
#include "host/process/ResourceLimits.h"

namespace host {

// A thread the host needs could not be started; exit code 1.
class ThreadStartError : public HostError {
public:
    explicit ThreadStartError(const std::string& message) : HostError(kExitFailure, message) {}
};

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
