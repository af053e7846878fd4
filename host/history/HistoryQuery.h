// How `history` reads its database: a failed query ends the command, which says it as "cannot
// read history from DB: ..." (RunHistory), so each reader takes what Sqlite.h gives or hands its
// problem up to there.
#pragma once

#include <stdexcept>
#include <utility>

#include "host/Result.h"

namespace host {

template <typename T>
T Must(Result<T> r) {
    if (!r) throw std::runtime_error(r.Problem());
    return std::move(*r);
}

}  // namespace host
