// What a person should think of first for a cause the system's words leave open.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace host {

// The cause with a hint after it where one helps: a datagram the local stack refused with EPERM
// was most likely dropped by a firewall rule of this machine, which the system's words do not say.
inline std::string WithCauseHint(const std::string& cause) {
    const std::string refused = std::strerror(EPERM);
    if (cause.find(refused) == std::string::npos) return cause;
    return cause + " (a local firewall rule may drop it)";
}

}  // namespace host
