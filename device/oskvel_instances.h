// The nine analog-input instances of the oskvel device, in record slot order: the one table
// the device, the simulator and the benchmarks read from.
#pragma once

#include <cstdint>

namespace oskvel_ai {

inline constexpr int32_t kInstances[9] = {22220, 22223, 22226, 22229, 22232, 22235, 22238, 22241, 22244};

}  // namespace oskvel_ai
