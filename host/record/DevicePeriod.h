// How often an oskvel device publishes, as the host judges silence and gaps by it.
#pragma once

#include <chrono>

#include "oskvel_facts.h"

namespace host {

constexpr std::chrono::seconds kDevicePeriod{oskvel_facts::kPeriod};
// Three periods without a record make a device silent, and the history shows a gap.
constexpr int kSilentPeriods = 3;
constexpr std::chrono::seconds kSilentAfter{kDevicePeriod * kSilentPeriods};

}  // namespace host
