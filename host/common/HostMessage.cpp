// The host's message lines, and the one way out that must not wait to write one.
#include "HostMessage.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace host {

namespace {

// The footer on the screen and its lines, guarded by the mutex every message line takes.
std::mutex gLinesMutex;
std::string gFooter;
std::size_t gFooterLines = 0;

void Put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Called with gLinesMutex held: cursor up over the footer, to column 0, clear to the end.
std::string TakeDown() {
    if (gFooterLines == 0) return "";
    return "\x1b[" + std::to_string(gFooterLines) + "A\r\x1b[J";
}

}  // namespace

void PrintMessage(const std::string& text) {
    const std::string line = "oskvel-host: " + text + "\n";
    std::lock_guard<std::mutex> lock(gLinesMutex);
    // The line goes where the footer was, and the footer below it again.
    Put(TakeDown() + line + gFooter);
}

std::string CutToColumns(const std::string& line, std::size_t columns) {
    const auto lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t width = 0;
    for (char c : line) width += lead(c) ? 1 : 0;
    if (width <= columns || columns == 0) return line;
    // The characters that fit before the mark, each whole.
    std::size_t kept = 0, at = 0;
    for (; at < line.size(); ++at) {
        if (lead(line[at]) && kept++ == columns - 1) break;
    }
    return line.substr(0, at) + "\u2026";
}

void ShowFooter(const std::string& block, std::size_t columns) {
    std::string drawn;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < block.size();) {
        std::size_t end = block.find('\n', at);
        if (end == std::string::npos) end = block.size();
        // The last column stays free: a line that fills it leaves some terminals a row lower.
        drawn += CutToColumns(block.substr(at, end - at), columns > 1 ? columns - 1 : 1);
        drawn += '\n';
        ++lines;
        at = end + 1;
    }
    std::lock_guard<std::mutex> lock(gLinesMutex);
    Put(TakeDown() + drawn);
    gFooter = std::move(drawn);
    gFooterLines = lines;
}

void KeepFooter() {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gFooter.clear();
    gFooterLines = 0;
}

bool StderrOwnTerminal() {
    if (::isatty(STDERR_FILENO) != 1) return false;
    if (::isatty(STDOUT_FILENO) != 1) return true;
    struct stat out {
    }, err{};
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
    return out.st_rdev != err.st_rdev;
}

std::size_t StderrColumns() {
    winsize w{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) != 0 || w.ws_col == 0) return 80;
    return w.ws_col;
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
