// The chart of the history of one device or several: each one's nine values over time as an
// SVG document.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/history/HistoryTime.h"
#include "host/record/Record.h"

namespace host {

struct ChartPoint {
    int64_t receivedMs = 0;  // host receive time, ms since the epoch
    float values[kValueCount] = {};
};

// What the history says of the device's link besides its records.
struct ChartEvents {
    struct Mark {
        int64_t atMs = 0;
        enum class Kind {
            Failed,
            Bad,
            Good,
            Run
        } kind = Kind::Failed;  // a failed round, silent or slow,
                                // publishing again, the run's start or stop
        std::string text;       // its line, for a tooltip
    };
    struct Outage {
        int64_t fromMs = 0, toMs = 0;
        bool running = false;  // still under way at the end of the history
    };
    std::vector<Mark> marks;
    std::vector<Outage> outages;
};

struct DeviceChart {
    uint32_t device = 0;
    std::vector<ChartPoint> points;  // oldest first; none for a device that never published
    bool neverPublished = false;     // without points: a run configured it, and it is drawn so
    using Labels = std::array<std::string, kValueCount>;
    Labels labels{};  // "supply_temp (°C)"; empty: by instance
    ChartEvents events;
};

// One panel per value, each on its own scale (the values differ by orders of magnitude), one
// shared time axis in the zone of `zone` (named on the chart), and a legend with each instance
// and its minimum and maximum. A value tick's label stays inside its panel.
// A line is broken where two records are more than three device periods apart (the gap is
// shaded, at least a few pixels wide however short) and at a value that is not finite. Every
// panel has at least three labelled value ticks. The events are marks under the time axis, each
// outage is shaded in red, the time axis reaches the last of them, and a key under the axis
// says what each kind of mark and shade means. Several devices come one under the other, each
// with its own panels, over one time span; a device without points that never published is
// one empty panel saying so, with its events.
std::string RenderHistoryChart(const std::vector<DeviceChart>& devices, const HistoryTime& zone = HistoryTime());
// One device, its values labelled by instance.
std::string RenderHistoryChart(uint32_t device, const std::vector<ChartPoint>& points, const ChartEvents& events = {});

}  // namespace host
