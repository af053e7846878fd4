// Diagnostic lines on standard output. A line is composed first and then written and flushed
// in one call, so lines of devices sampling at once never mix.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <unistd.h>

#if defined(__GLIBCXX__)
#include <ext/stdio_sync_filebuf.h>
#endif
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

namespace unidata_log {

// Writes all n bytes with `write`, again after EINTR and on from where a partial write stopped.
// False on any other error: the rest of the line is dropped, as a failed stream drops it.
template <class Write>
bool WriteWhole(Write&& write, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t done = write(data, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (done == 0) return false;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

// True while std::cout is the library's own buffer over stdio's stdout on descriptor 1 with nothing
// waiting in it: then a line may go straight to the descriptor and still lands after everything
// printed before. A host that replaced std::cout's buffer (to tap or capture it) gets its lines
// through that buffer.
inline bool CoutIsPlainStdout() {
#if defined(__GLIBCXX__) && defined(__GLIBC__)
    auto* plain = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(std::cout.rdbuf());
    if (plain == nullptr || plain->file() != stdout || ::fileno_unlocked(stdout) != STDOUT_FILENO) return false;
    // Someone else's text still in stdio's buffer goes first; the plug-in's own lines never leave any.
    if (::__fpending(stdout) > 0) std::fflush(stdout);
    return true;
#else
    return false;
#endif
}

inline std::mutex& LineMutex() {
    static std::mutex m;
    return m;
}

inline void WriteLine(std::string line) {
    line.push_back('\n');
    if (CoutIsPlainStdout()) {
        // A line is far below PIPE_BUF, so one write(2) puts it whole into a pipe beside any other
        // thread's; the kernel orders them, no lock is needed.
        WriteWhole([](const char* p, std::size_t n) { return ::write(STDOUT_FILENO, p, n); }, line.data(), line.size());
        return;
    }
    // Any other buffer is one object shared by every thread.
    std::lock_guard<std::mutex> lock(LineMutex());
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

// A float as an ostream with default flags prints it ("%g", six significant digits), without
// building a stream.
inline std::string FloatText(float value) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace unidata_log
