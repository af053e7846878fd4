// The host's message lines, and the one way out that must not wait to write one.
#include "HostMessage.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace host {

void PrintMessage(const std::string& text) {
    const std::string line = "oskvel-host: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void TryMessage(const std::string& text) {
    const std::string line = "oskvel-host: " + text + "\n";
    // write(2), not stdio: a thread stuck in fwrite holds stderr's lock. A line this short goes
    // into a pipe in one piece once poll says there is room.
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    static_cast<void>(written);
}

std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string Plural(unsigned long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace host
