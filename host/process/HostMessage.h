// The host's own lines on standard error, and a failure's text made fit for one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace host {

// One message line of the host's own on standard error, written in one piece. Built and queued
// under the message lock, written without it: by the message thread while one runs, else by the
// calling thread, or by the thread already writing (whose write then ends after this line). No
// caller waits on another's write; a caller may wait on a standard error that takes nothing only
// when it writes itself. Past 1 MiB waiting to be written, lines are left out and counted.
void PrintMessage(const std::string& text);

// While one lives, the host's lines are written by a thread of its own, so that no thread that
// prints (a device's, the history writer's) waits on a standard error nobody reads. Its end
// gives what is queued 2 s to be written; a thread stuck longer is left to end with the
// process. Not copied; one at a time.
class MessageThread {
public:
    MessageThread();
    ~MessageThread();
    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;

private:
    uint64_t number_ = 0;
    std::thread thread_;
};

// The same line only if it can be written at once, for the way out of a stop that overran:
// never waits on a stream nobody reads, nor on the lock of a writer stuck in one.
void TryMessage(const std::string& text);

// A block kept below the host's messages on a terminal (start-up progress, the status view):
// each message takes it down, takes its place and draws it again below. `block` is whole lines,
// each cut to `columns` (and marked as cut) so that none wraps; ShowFooter("") takes it down, and KeepFooter leaves
// it on the screen as it stands, to be scrolled up by what follows.
void ShowFooter(const std::string& block, std::size_t columns);
// The line as it fits in `columns` characters: whole, or cut at a character with "…" as the
// last, so that a cut never passes for the end of the line.
std::string CutToColumns(const std::string& line, std::size_t columns);
void KeepFooter();

// Standard error is a terminal of its own, where a footer can be redrawn in place: not the one
// the plug-in's lines go to on standard output, which would scroll under it.
bool StderrOwnTerminal();
// The width of the terminal on standard error; 80 when it says none.
std::size_t StderrColumns();

// The text with its line breaks turned into spaces, so that it stays within its line.
std::string OneLine(std::string text);

// "1 retry", "3 retries": a count with its noun.
std::string Plural(std::uint64_t n, const char* one, const char* many);

// "device 42: what", a run's line about one of its devices.
std::string DeviceLine(uint32_t id, const std::string& what);

}  // namespace host
