// Taking over std::cout's buffer. It keeps no put area of its own, so every write reaches it
// on the writing thread, where the writer can be told.
#include "host/check/StdoutTap.h"

#include <cstdio>
#include <iostream>

namespace host {

StdoutTap::StdoutTap(Sink sink, bool passThrough) : sink_(std::move(sink)), passThrough_(passThrough) {
    // Both buffers are emptied while std::cout still has its old one, so text printed before the
    // tap goes out ahead of the tap's and does not reach the sink.
    std::cout.flush();
    std::fflush(stdout);
    old_ = std::cout.rdbuf(this);
}

StdoutTap::~StdoutTap() {
    std::cout.rdbuf(old_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : partial_) {
        if (!p.second.empty()) sink_(p.first, p.second);
    }
    if (passThrough_) old_->pubsync();
}

StdoutTap::int_type StdoutTap::overflow(int_type c) {
    // An overflow with eof carries no character; not_eof answers it with a value that means
    // success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    Take(&ch, 1);
    return c;
}

std::streamsize StdoutTap::xsputn(const char* s, std::streamsize n) {
    if (n > 0) Take(s, static_cast<std::size_t>(n));
    return n;
}

int StdoutTap::sync() {
    if (!passThrough_) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return old_->pubsync();
}

void StdoutTap::Take(const char* s, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (passThrough_) old_->sputn(s, static_cast<std::streamsize>(n));
    // Kept per thread so that interleaved writes do not mix: "ab" from one, "x\n" from another,
    // then "c\n" from the first give the lines "x" and "abc".
    std::string& line = partial_[std::this_thread::get_id()];
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] == '\n') {
            const std::string done = std::move(line);
            // A moved-from string has unspecified content, so it is emptied before the next line
            // grows in it.
            line.clear();
            sink_(std::this_thread::get_id(), done);
        } else {
            line.push_back(s[i]);
        }
    }
}

}  // namespace host
