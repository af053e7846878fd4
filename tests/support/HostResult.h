// The value a test needs from a host Result (host/Result.h): a failure ends the test, with the
// problem as the exception gtest reports.
#pragma once

#include <stdexcept>
#include <utility>

#include "host/Result.h"

template <typename T>
T Must(host::Result<T> result) {
    if (!result) throw std::runtime_error(result.Problem());
    return std::move(*result);
}
