// How the dev host says, below its commands, that an operation failed: it returns a Result (the
// stand-in host's, framework/standin/Result.h), its value or the problem in words; Done is the
// value of an operation that gives nothing back. Nothing fills a std::string& beside a bool or
// sets errno for a caller to read. Only a command's boundary turns a problem into a HostError
// with its exit status (HostError.h).
#pragma once

#include "framework/standin/Result.h"

namespace host {

template <typename T>
using Result = bacnet::Result<T>;

struct Done {};

}  // namespace host
