// Standard output watched for a failed write during a run: with SIGPIPE ignored, a reader that
// went away shows as a write error, which stops the run in order instead of killing it.
#pragma once

#include <atomic>
#include <functional>
#include <streambuf>
#include <string>

namespace host {

class StdoutWatch : private std::streambuf {
public:
    // Called once, on the writing thread, with the system's reason for the first failed write.
    using OnFailure = std::function<void(const std::string& why)>;

    // Installs itself as std::cout's buffer; every byte goes on to the old one unchanged.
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
