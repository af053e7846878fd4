// Diagnostic lines on standard output. A line is composed first and then written and flushed
// in one call, so lines of devices sampling at once never mix.
#pragma once

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <unistd.h>

#if defined(__GLIBCXX__)
#include <ext/stdio_sync_filebuf.h>
#endif
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

namespace unidata_log {

// Writes the n bytes with `write`, again after EINTR and on from where a partial write stopped,
// until all went or any other error (or a write that takes nothing) stops it. How many went.
template <class Write>
std::size_t WriteUpTo(Write&& write, const char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = write(data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (w == 0) break;
        done += static_cast<std::size_t>(w);
    }
    return done;
}

// All n bytes, or false: the rest of the line is dropped, as a failed stream drops it.
template <class Write>
bool WriteWhole(Write&& write, const char* data, std::size_t n) {
    return WriteUpTo(std::forward<Write>(write), data, n) == n;
}

// True while std::cout is the library's own buffer over stdio's stdout on descriptor 1 with nothing
// waiting in it: then a line may go straight to the descriptor and still lands after everything
// printed before. A host that replaced std::cout's buffer (to tap or capture it) gets its lines
// through that buffer.
inline bool CoutIsPlainStdout() {
#if defined(__GLIBCXX__) && defined(__GLIBC__)
    using Plain = __gnu_cxx::stdio_sync_filebuf<char>;
    // The cast's answer for the buffer this thread saw last, as long as the object there is still
    // of that type: a cast costs more than the write it decides on.
    struct Seen {
        const std::streambuf* buffer = nullptr;
        const std::type_info* type = nullptr;
        Plain* plain = nullptr;
    };
    static thread_local Seen seen;
    std::streambuf* const buffer = std::cout.rdbuf();
    if (buffer == nullptr) return false;
    if (buffer != seen.buffer || typeid(*buffer) != *seen.type) {
        seen = Seen{buffer, &typeid(*buffer), dynamic_cast<Plain*>(buffer)};
    }
    Plain* const plain = seen.plain;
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

// Through std::cout, under the lock: its buffer is one object shared by every thread.
inline void WriteLocked(const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(LineMutex());
    std::cout.write(data, static_cast<std::streamsize>(n));
    std::cout.flush();
}

// A line composed with its newline at the end: the n bytes at `line`.
inline void WriteEndedLine(const char* line, std::size_t n) {
    if (CoutIsPlainStdout()) {
        // A line is far below PIPE_BUF, so one write(2) puts it whole into a pipe beside any other
        // thread's; the kernel orders them, no lock is needed.
        const std::size_t done =
            WriteUpTo([](const char* p, std::size_t k) { return ::write(STDOUT_FILENO, p, k); }, line, n);
        // What the descriptor refused goes on through std::cout, whose state (or the buffer a host
        // watches it with) then shows the failure, as it does for every other line.
        if (done < n) WriteLocked(line + done, n - done);
        return;
    }
    WriteLocked(line, n);
}

inline void WriteLine(std::string line) {
    line.push_back('\n');
    WriteEndedLine(line.data(), line.size());
}

// A fixed text: composed on the stack when short, without an allocation.
inline void WriteLine(const char* text) {
    char line[128];
    const std::size_t n = std::strlen(text);
    if (n >= sizeof line) return WriteLine(std::string(text, n));
    std::memcpy(line, text, n);
    line[n] = '\n';
    WriteEndedLine(line, n + 1);
}

namespace detail {

// The %g text of six significant digits `digits` (one to six, no trailing zero) with decimal
// exponent `exp`, written at `out`: fixed from 1e-4 to below 1e6, else d.ddddde+XX, as printf
// writes it. Where it ends.
inline char* SixDigitText(char* out, bool negative, const char* digits, int n, int exp) {
    if (negative) *out++ = '-';
    if (exp < -4 || exp >= 6) {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            for (int i = 1; i < n; ++i) *out++ = digits[i];
        }
        *out++ = 'e';
        *out++ = exp < 0 ? '-' : '+';
        const int e = exp < 0 ? -exp : exp;  // a float's lies within 45
        *out++ = static_cast<char>('0' + e / 10);
        *out++ = static_cast<char>('0' + e % 10);
    } else if (exp < 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = exp + 1; i < 0; ++i) *out++ = '0';
        for (int i = 0; i < n; ++i) *out++ = digits[i];
    } else {
        for (int i = 0; i <= exp; ++i) *out++ = i < n ? digits[i] : '0';
        if (n > exp + 1) {
            *out++ = '.';
            for (int i = exp + 1; i < n; ++i) *out++ = digits[i];
        }
    }
    return out;
}

// From the float's shortest round-trip digits, what rounding it to six digits gives, written at
// `out` (where it ends), or null where those digits cannot tell: the exact rounding is then the
// caller's. Shortest digits lie within half a unit in the last place of the value, far less than
// half a unit of a sixth digit for a normal float: six or fewer are the rounding itself, and
// seven or more round to it as the value does, but for seven ending in 5, which lie as close to
// the tie as the value may.
inline char* SixDigitsFromShortest(float value, char* out) {
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    if (r.ec != std::errc()) return nullptr;
    const char* p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[12];
    int n = 0;
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p == '.') continue;
        if (n == static_cast<int>(sizeof digits)) return nullptr;
        digits[n++] = *p;
    }
    // "e+XX" or "e-XX"
    if (r.ptr - p < 3 || n == 0) return nullptr;
    int exp = 0;
    for (const char* e = p + 2; e < r.ptr; ++e) exp = 10 * exp + (*e - '0');
    if (p[1] == '-') exp = -exp;
    if (n > 6) {
        if (n == 7 && digits[6] == '5') return nullptr;
        const bool up = digits[6] >= '5';
        n = 6;
        if (up) {
            int i = n - 1;
            for (; i >= 0 && digits[i] == '9'; --i) digits[i] = '0';
            if (i >= 0) {
                ++digits[i];
            } else {
                digits[0] = '1';
                ++exp;
            }
        }
        while (n > 1 && digits[n - 1] == '0') --n;
    }
    return SixDigitText(out, negative, digits, n, exp);
}

}  // namespace detail

// A float in a log line: as an ostream with default flags prints it ("%g", six significant
// digits), without building a stream and without printf's multi-precision arithmetic. From the
// float's shortest digits where they decide the six; else std::to_chars in its general form with
// a precision, printf's %g to the byte.
// Written at `out`, which has room for kLogLineFloatSize; where it ends.
constexpr std::size_t kLogLineFloatSize = 32;
inline char* LogLineFloatTo(char* out, float value) {
    if (std::isnormal(value)) {
        if (char* end = detail::SixDigitsFromShortest(value, out)) return end;
    }
    const std::to_chars_result r =
        std::to_chars(out, out + kLogLineFloatSize, static_cast<double>(value), std::chars_format::general, 6);
    return r.ec == std::errc() ? r.ptr : out;
}

inline std::string LogLineFloat(float value) {
    char text[kLogLineFloatSize];
    return std::string(text, LogLineFloatTo(text, value));
}

}  // namespace unidata_log
