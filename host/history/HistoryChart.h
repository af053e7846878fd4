// The chart of one device's history: its nine values over time as an SVG document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Record.h"

namespace host {

struct ChartPoint {
    int64_t receivedMs = 0;  // host receive time, ms since the epoch
    float values[kValueCount] = {};
};

// One panel per value, each on its own scale (the values differ by orders of magnitude), one
// shared time axis in local time, and a legend with each instance and its minimum and maximum.
// A line is broken where two records are more than three device periods apart (the gap is
// shaded) and at a value that is not finite. `points` oldest first, at least one.
std::string RenderHistoryChart(uint32_t device, const std::vector<ChartPoint>& points);

}  // namespace host
