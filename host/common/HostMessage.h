// The host's own lines on standard error, and a failure's text made fit for one of them.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// One message line of the host's own on standard error, written in one piece.
void PrintMessage(const std::string& text);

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
std::string Plural(unsigned long n, const char* one, const char* many);

}  // namespace host
