// Standard output watched for a failed write during a run: with SIGPIPE ignored, a reader that
// went away shows as a write error, which stops the run in order instead of killing it.
//
// With libstdc++ the watch is itself std::cout's usual kind of buffer, a stdio_sync_filebuf over
// stdout: the plug-in's lines then take their lock-free way, one write(2) each on descriptor 1,
// and only a line the descriptor refuses comes through the watch (the plug-in passes it on to
// std::cout), where the failure is seen. Elsewhere the watch forwards every byte to the buffer it
// replaced.
#pragma once

#include <atomic>
#include <functional>
#include <streambuf>
#include <string>

#if defined(__GLIBCXX__)
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#endif

namespace host {

#if defined(__GLIBCXX__)
using StdoutWatchBase = __gnu_cxx::stdio_sync_filebuf<char>;
#else
using StdoutWatchBase = std::streambuf;
#endif

class StdoutWatch : public StdoutWatchBase {
public:
    // Called once, on the writing thread, with the system's reason for the first failed write.
    using OnFailure = std::function<void(const std::string& why)>;

    // Installs itself as std::cout's buffer; every byte goes where it went before.
    explicit StdoutWatch(OnFailure onFailure);
    // Restores std::cout's buffer. Every thread that may print must have ended before.
    ~StdoutWatch() override;
    StdoutWatch(const StdoutWatch&) = delete;
    StdoutWatch& operator=(const StdoutWatch&) = delete;

private:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    void Failed();

    OnFailure onFailure_;
    std::streambuf* old_;
    std::atomic<bool> failed_{false};
};

}  // namespace host
