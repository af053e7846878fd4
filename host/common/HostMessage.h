// The host's own lines on standard error, and a failure's text made fit for one of them.
#pragma once

#include <string>

namespace host {

// One message line of the host's own on standard error, written in one piece.
void PrintMessage(const std::string& text);

// The same line only if it can be written at once, for the way out of a stop that overran:
// never waits on a stream nobody reads, nor on the lock of a writer stuck in one.
void TryMessage(const std::string& text);

// The text with its line breaks turned into spaces, so that it stays within its line.
std::string OneLine(std::string text);

// "1 retry", "3 retries": a count with its noun.
std::string Plural(unsigned long n, const char* one, const char* many);

}  // namespace host
