// Writing std::cout's bytes as its own buffer would, and noticing the first one refused.
#include "host/run/StdoutWatch.h"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace host {

#if defined(__GLIBCXX__)

StdoutWatch::StdoutWatch(OnFailure onFailure) : StdoutWatchBase(stdout), onFailure_(std::move(onFailure)) {
    old_ = std::cout.rdbuf(this);
}

StdoutWatch::int_type StdoutWatch::overflow(int_type c) {
    const int_type r = StdoutWatchBase::overflow(c);
    if (!traits_type::eq_int_type(c, traits_type::eof()) && traits_type::eq_int_type(r, traits_type::eof())) Failed();
    return r;
}

std::streamsize StdoutWatch::xsputn(const char* s, std::streamsize n) {
    const std::streamsize written = StdoutWatchBase::xsputn(s, n);
    if (written < n) Failed();
    return written;
}

int StdoutWatch::sync() {
    const int r = StdoutWatchBase::sync();
    if (r != 0) Failed();
    return r;
}

#else

// Stands between std::cout and its former buffer and stores no characters itself, so output
// reaches overflow and xsputn directly. A refusal there or in sync ends in Failed, whose atomic
// flag lets just the first one through to the callback.
StdoutWatch::StdoutWatch(OnFailure onFailure) : onFailure_(std::move(onFailure)) { old_ = std::cout.rdbuf(this); }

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

#endif

StdoutWatch::~StdoutWatch() {
    std::cout.flush();
    std::cout.rdbuf(old_);
}

void StdoutWatch::Failed() {
    // Saved before anything else can change it.
    const int e = errno;
    if (failed_.exchange(true)) return;
    onFailure_(e != 0 ? std::strerror(e) : "write failed");
}

}  // namespace host
