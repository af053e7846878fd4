// The host's message lines.
#include "HostMessage.h"

#include <cstdio>

namespace host {

// Builds the host's messages and writes them to standard error, each prefixed line in a single
// fwrite; OneLine turns line breaks into spaces so that quoted text cannot split a message.
void PrintMessage(const std::string& text) {
    const std::string line = "oskvel-host: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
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
