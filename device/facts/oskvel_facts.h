// What is fixed about an oskvel device, in one place: the objects it reads and in which record
// slot, how often, the size of the record it publishes, and what the project's simulator serves.
// The plug-in, the dev host, the simulator, the benchmarks, the fuzz targets and the tests read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace oskvel_facts {

// Present values of analog inputs, one per record slot.
inline constexpr std::size_t kValueCount = 9;

// The analog-input instances in record slot order: slot i holds kInstances[i].
inline constexpr uint32_t kInstances[kValueCount] = {22220, 22223, 22226, 22229, 22232, 22235, 22238, 22241, 22244};

// The pause between two rounds.
inline constexpr std::chrono::seconds kPeriod{5};

// The published record: u32 id, nine float32 values, the 7-byte stamp (oskvel_Data_t.h).
inline constexpr std::size_t kRecordSize = 47;
inline constexpr std::size_t kValuesOffset = 4;
inline constexpr std::size_t kStampOffset = 40;

// What the simulator and the tests' responders serve for kInstances until told otherwise.
inline constexpr float kSimulatorValues[kValueCount] = {20.5f,   -3.25f, 12.5f, 0.0f,    1013.25f,
                                                        99.875f, -40.0f, 21.7f, 65535.5f};

}  // namespace oskvel_facts
