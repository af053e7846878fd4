// The plug-in's standard output seen line by line, with the thread that wrote each line. The
// plug-in writes through the host's own std::cout (one standard library for both), so taking
// over std::cout's buffer sees every line it prints, whichever thread prints it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace host {

class StdoutTap : private std::streambuf {
public:
    // A complete line without its '\n'. Called with the tap's lock held: it must not write to
    // std::cout.
    using Sink = std::function<void(std::thread::id writer, const std::string& line)>;

    // Installs itself as std::cout's buffer. With passThrough every byte still goes to the old
    // buffer, unchanged and at once; without, the sink alone gets the lines.
    StdoutTap(Sink sink, bool passThrough);
    // Restores std::cout's buffer; a last line without '\n' goes to the sink as it is. Every
    // thread that may print must have ended before.
    ~StdoutTap() override;
    StdoutTap(const StdoutTap&) = delete;
    StdoutTap& operator=(const StdoutTap&) = delete;

private:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    void Take(const char* s, std::size_t n);

    std::mutex mutex_;
    Sink sink_;
    bool passThrough_;
    std::streambuf* old_;
    std::map<std::thread::id, std::string> partial_;  // per writer: its line so far
};

}  // namespace host
