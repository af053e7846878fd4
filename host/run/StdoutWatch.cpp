// Passing std::cout's bytes on to its own buffer and noticing the first one it refuses.
#include "StdoutWatch.h"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace host {

// Stands between std::cout and its former buffer and stores no characters itself, so output
// reaches overflow and xsputn directly. A refusal there or in sync ends in Failed, whose atomic
// flag lets just the first one through to the callback.
StdoutWatch::StdoutWatch(OnFailure onFailure) : onFailure_(std::move(onFailure)) { old_ = std::cout.rdbuf(this); }

StdoutWatch::~StdoutWatch() { std::cout.rdbuf(old_); }

StdoutWatch::int_type StdoutWatch::overflow(int_type c) {
    // An eof argument carries no character to pass on, and not_eof reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const int_type r = old_->sputc(traits_type::to_char_type(c));
    if (traits_type::eq_int_type(r, traits_type::eof())) Failed();
    return r;
}

std::streamsize StdoutWatch::xsputn(const char* s, std::streamsize n) {
    const std::streamsize written = old_->sputn(s, n);
    if (written < n) Failed();
    return written;
}

int StdoutWatch::sync() {
    const int r = old_->pubsync();
    if (r != 0) Failed();
    return r;
}

void StdoutWatch::Failed() {
    // Saved before anything else can change it.
    const int e = errno;
    if (failed_.exchange(true)) return;
    onFailure_(e != 0 ? std::strerror(e) : "write failed");
}

}  // namespace host
