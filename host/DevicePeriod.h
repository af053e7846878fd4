// How often an oskvel device publishes, as the host judges silence and gaps by it.
#pragma once

#include <chrono>

namespace host {

// The device pauses 5 s between rounds.
constexpr std::chrono::seconds kDevicePeriod{5};
// Three periods without a record make a device silent, and the history shows a gap.
constexpr int kSilentPeriods = 3;
constexpr std::chrono::seconds kSilentAfter{kDevicePeriod * kSilentPeriods};

}  // namespace host
