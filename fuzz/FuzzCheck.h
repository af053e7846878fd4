// Invariant checks for the fuzz targets. Under libFuzzer a broken invariant aborts, which the
// fuzzer reports as a crash with its input; in the replay build it throws, so the replay can
// name the file and go on counting.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fuzz {

struct CheckFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void Fail(const char* file, int line, const std::string& what) {
    const std::string text = std::string(file) + ":" + std::to_string(line) + ": invariant broken: " + what;
#ifdef OSKVEL_FUZZ_REPLAY
    throw CheckFailure(text);
#else
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
#endif
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond); \
    } while (0)

// A case that must not arise, named.
#define FUZZ_FAIL(what) ::fuzz::Fail(__FILE__, __LINE__, what)
