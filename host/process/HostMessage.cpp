// The host's message lines, queued under a lock and written without it, and the one way out
// that must not wait to write one.
#include "host/process/HostMessage.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "host/process/ThreadStart.h"

namespace host {

namespace {

// Beyond this much text waiting for standard error, further lines are counted, not kept.
constexpr std::size_t kMostQueued = std::size_t{1} << 20;
// How long the end of a message thread waits for standard error to take what is queued.
constexpr std::chrono::seconds kDrainWait{2};

// Every message line passes through here: built and queued under the mutex, written with it
// released, one writer at a time, in the order queued. Never destroyed: a thread stuck in a
// write may still come back to it at exit.
struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::string footer;  // the footer on the screen and its lines
    std::size_t footerLines = 0;
    std::string queued;     // built, not yet written
    bool writing = false;   // a thread is writing what is queued
    bool threaded = false;  // the message thread writes; the others only queue
    uint64_t started = 0;   // message threads started, each numbered by it
    uint64_t stopped = 0;   // the number of the last one told to stop
    uint64_t dropped = 0;   // lines that found the queue full
};

Lines& TheLines() {
    static Lines* lines = new Lines;
    return *lines;
}

void WriteAll(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to say it
        done += static_cast<std::size_t>(n);
    }
}

// Called with the mutex held: cursor up over the footer, to column 0, clear to the end.
std::string TakeDown(const Lines& l) {
    if (l.footerLines == 0) return "";
    return "\x1b[" + std::to_string(l.footerLines) + "A\r\x1b[J";
}

// Called with the mutex held: `text` queued, or counted when the queue is full.
bool Queue(Lines& l, const std::string& text) {
    if (l.queued.size() + text.size() > kMostQueued) {
        ++l.dropped;
        return false;
    }
    l.queued += text;
    return true;
}

// Called with the mutex held: writes what is queued, the lock released around each write,
// until nothing is.
void Drain(Lines& l, std::unique_lock<std::mutex>& lock) {
    l.writing = true;
    while (!l.queued.empty()) {
        std::string text;
        text.swap(l.queued);
        if (l.dropped > 0) {
            text += "oskvel-host: " + std::to_string(l.dropped) +
                    " message line(s) left out: standard error took nothing for too long\n";
            l.dropped = 0;
        }
        lock.unlock();
        WriteAll(text);
        lock.lock();
    }
    l.writing = false;
    l.changed.notify_all();
}

// Called with the mutex held, after a Queue: the text goes out now, from this thread, unless
// the message thread or another thread's Drain takes it.
void Written(Lines& l, std::unique_lock<std::mutex>& lock) {
    if (l.threaded) {
        l.changed.notify_all();
    } else if (!l.writing) {
        Drain(l, lock);
    }
}

}  // namespace

void PrintMessage(const std::string& text) {
    Lines& l = TheLines();
    std::unique_lock<std::mutex> lock(l.mutex);
    // The line goes where the footer was, and the footer below it again.
    if (Queue(l, TakeDown(l) + "oskvel-host: " + text + "\n" + l.footer)) Written(l, lock);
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
    Lines& l = TheLines();
    std::unique_lock<std::mutex> lock(l.mutex);
    if (!Queue(l, TakeDown(l) + drawn)) return;
    l.footer = std::move(drawn);
    l.footerLines = lines;
    Written(l, lock);
}

void KeepFooter() {
    Lines& l = TheLines();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.footer.clear();
    l.footerLines = 0;
}

MessageThread::MessageThread() {
    Lines& l = TheLines();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        number_ = ++l.started;
    }
    try {
        thread_ = StartThread("the message thread", [&l, number = number_] {
            std::unique_lock<std::mutex> lock(l.mutex);
            for (;;) {
                const auto stop = [&] { return l.stopped >= number; };
                l.changed.wait(lock, [&] { return (!l.queued.empty() && !l.writing) || stop(); });
                if (!l.queued.empty() && !l.writing) {
                    Drain(l, lock);
                } else if (stop()) {
                    return;
                }
            }
        });
    } catch (const ThreadStartError& e) {
        PrintMessage(std::string(e.what()) + "; the host's lines are written by the threads that print them");
        return;
    }
    std::lock_guard<std::mutex> lock(l.mutex);
    l.threaded = true;
}

MessageThread::~MessageThread() {
    if (!thread_.joinable()) return;
    Lines& l = TheLines();
    std::unique_lock<std::mutex> lock(l.mutex);
    // What is queued goes first, for as long as standard error takes it.
    const bool drained = l.changed.wait_for(lock, kDrainWait, [&l] { return l.queued.empty() && !l.writing; });
    l.threaded = false;
    l.stopped = number_;
    l.changed.notify_all();
    lock.unlock();
    if (drained) {
        thread_.join();
    } else {
        // Stuck in a write nobody takes: it is left there, and ends with the process.
        thread_.detach();
    }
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

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string DeviceLine(uint32_t id, const std::string& what) { return "device " + std::to_string(id) + ": " + what; }

}  // namespace host
