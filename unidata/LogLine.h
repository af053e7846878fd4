// Diagnostic lines on standard output. A line is composed first and then written and flushed
// in one call under one process-wide lock, so lines of devices sampling at once never mix.
#pragma once

#include <iostream>
#include <mutex>
#include <string>

namespace unidata_log {

inline std::mutex& LineMutex() {
    static std::mutex m;
    return m;
}

inline void WriteLine(std::string line) {
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(LineMutex());
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

}  // namespace unidata_log
