// Laying out the history chart: nine stacked panels over one time axis, a legend beside them;
// for several devices, one such block under the other.
#include "HistoryChart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>
#include <utility>

#include "DevicePeriod.h"
#include "Svg.h"

namespace host {

namespace {

constexpr double kWidth = 1000;
constexpr double kLeft = 80;  // room for the value tick labels
constexpr double kPlotWidth = 660;
// 80 + 660 + 24 = 764, which leaves 236 units for the legend up to the right edge.
constexpr double kLegendX = kLeft + kPlotWidth + 24;
constexpr double kTop = 78;  // title, subtitle, gap labels
constexpr double kPanelHeight = 62;
constexpr double kPanelGap = 14;
// With nine values this is 78 + 9 * 62 + 8 * 14 = 748, so a device's block is 796 high. The 48
// below hold the event marks, the tick labels and the axis caption.
constexpr double kBottom = kTop + kValueCount * kPanelHeight + (kValueCount - 1) * kPanelGap;
constexpr double kHeight = kBottom + 48;  // of one device's block
// A gap of 30 s in a day's chart is a tenth of a pixel; drawn at least this wide it still shows.
constexpr double kMinGapWidth = 4;
// Labels longer than this are cut in the legend, which has no more room.
constexpr std::size_t kLegendChars = 34;

// Indexed by value, and read by both DrawLegend and DrawPanels, which is what ties a legend entry
// to its line. A further value needs a further colour here.
const char* const kColours[kValueCount] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                           "#8c564b", "#e377c2", "#7f7f7f", "#17becf"};

using N = SvgWriter;

// Milliseconds are dropped, not rounded. The result must fit the 64-byte buffer; the formats used
// in this file stay well below that.
std::string LocalText(int64_t ms, const char* format) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Seconds east of UTC at that very moment, daylight saving included: 3600 for UTC+1.
long LocalOffsetSeconds(int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm.tm_gmtoff;
}

// Round steps of 1, 2 and 5 times a power of ten; about `intervals` of them across [lo, hi].
double NiceStep(double lo, double hi, int intervals) {
    // Needs hi > lo, because the logarithm of zero or of a negative number gives no usable power
    // of ten.
    const double raw = (hi - lo) / intervals;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / mag;
    // A raw step of 29 has magnitude 10 and norm 2.9, so it becomes 20; one of 5.8 has magnitude 1
    // and becomes 5.
    return (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * mag;
}

std::string TickText(double v, double step) {
    // As many decimals as the step needs: 0.5 gives one, 20 gives none. The tiny addend guards
    // against a logarithm that lands just below a whole number, where a step of 0.01 would
    // otherwise get three decimals instead of two.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    char buf[64];
    // Very fine steps and huge values switch to six significant digits; printed in fixed form they
    // would be far too long for the margin and, at the extreme, for the buffer.
    if (decimals > 12 || std::fabs(v) >= 1e15) {
        std::snprintf(buf, sizeof buf, "%.6g", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    }
    std::string s = buf;
    // A text made up only of '-', '0' and '.' is a zero, so "-0.0" and "0.00" are both shown as
    // "0".
    if (s.find_first_not_of("-0.") == std::string::npos) s = "0";
    return s;
}

// While `any` is false the other fields keep their defaults and mean nothing about the data. min
// and max are the real extremes for the legend, lo and hi the wider range that the panel is drawn
// to.
struct Scale {
    bool any = false;
    double min = 0, max = 0;  // of the finite values
    double lo = 0, hi = 1;    // of the panel: whole ticks
    double step = 1;          // between two value ticks
    long ticks = 0;           // lo, lo + step, ..., hi
};

// The panel's range widened to whole ticks: a range longer than one step then spans at least
// two, so three ticks or more, flat series included (their range is padded around the value).
void AlignToTicks(Scale& s) {
    s.step = NiceStep(s.lo, s.hi, 2);
    // For values from 20 to 30 the padded range is 19.2 to 30.8 and the step 5. That gives first 3
    // and last 7, so the panel runs from 15 to 35 with five ticks.
    const double first = std::floor(s.lo / s.step), last = std::ceil(s.hi / s.step);
    if (!std::isfinite(first) || !std::isfinite(last) || last - first > 10 || last - first < 2) {
        // A range the round steps do not fit (near the limits of a double): three ticks across it
        // as it is.
        s.step = (s.hi - s.lo) / 2;
        s.ticks = 3;
        return;
    }
    s.lo = first * s.step;
    s.hi = last * s.step;
    s.ticks = static_cast<long>(last - first) + 1;
}

Scale ScaleOf(const std::vector<ChartPoint>& points, std::size_t series) {
    Scale s;
    for (const ChartPoint& p : points) {
        const double v = p.values[series];
        // NaN and infinities are skipped here and also break the line in Segments, so they neither
        // stretch the panel nor get drawn.
        if (!std::isfinite(v)) continue;
        s.min = s.any ? std::min(s.min, v) : v;
        s.max = s.any ? std::max(s.max, v) : v;
        s.any = true;
    }
    if (!s.any) return s;
    const double mid = (s.min + s.max) / 2;
    const double span = s.max - s.min;
    // A span below a ten-millionth of the value counts as flat; stretched over the panel it would
    // show little but rounding. The comparison is negated so that a NaN takes this branch too. A
    // constant 20 gets 19.5 to 20.5, a step of 0.5 and three ticks.
    if (!(span > std::fabs(mid) * 1e-7) || !std::isfinite(span)) {
        const double pad = std::max(0.5, std::fabs(mid) * 1e-4);
        s.lo = mid - pad;
        s.hi = mid + pad;
    } else {
        // An eighth of a tenth would touch the frame; 8 percent of the span on either side keeps
        // the extremes clear of it before the ends are widened to whole ticks.
        s.lo = s.min - span * 0.08;
        s.hi = s.max + span * 0.08;
    }
    AlignToTicks(s);
    return s;
}

// Time ticks on round local times, at most about seven across the span.
int64_t TimeStepMs(int64_t span) {
    static const int64_t steps[] = {1000,     2000,     5000,     10000,    15000,     30000,    60000,
                                    120000,   300000,   600000,   900000,   1800000,   3600000,  7200000,
                                    10800000, 21600000, 43200000, 86400000, 172800000, 604800000};
    for (int64_t s : steps) {
        // An hour divided by five minutes is 12, by ten minutes 6, so an hour gets a tick every
        // ten minutes. The division drops the remainder, so slightly more than seven steps still
        // pass.
        if (span / s <= 7) return s;
    }
    // Beyond the table the last entry, a week, is doubled until it fits: a year holds 52 weeks,
    // then 26, 13 and 6, which ends at eight weeks.
    int64_t s = steps[sizeof steps / sizeof steps[0] - 1];
    while (span / s > 7) s *= 2;
    return s;
}

// Runs of points drawn as one line: consecutive records no further apart than the gap limit,
// with a finite value.
std::vector<std::vector<std::size_t>> Segments(const std::vector<ChartPoint>& points, std::size_t series) {
    // The same limit as in DrawGaps, so the line breaks exactly where a gap is shaded.
    const int64_t gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(kSilentAfter).count();
    std::vector<std::vector<std::size_t>> runs;
    std::vector<std::size_t> run;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const bool finite = std::isfinite(points[i].values[series]);
        // Strictly more than the limit, so records exactly that far apart stay joined. A step back
        // of the clock gives a negative difference and does not break the line.
        const bool gap = i > 0 && points[i].receivedMs - points[i - 1].receivedMs > gapMs;
        // The run is closed before the current point is looked at, so the point after a gap opens
        // the next run while a non-finite one belongs to none.
        if ((!finite || gap) && !run.empty()) {
            runs.push_back(std::move(run));
            // A moved-from vector is valid but its content is unspecified; clear makes it empty
            // for certain.
            run.clear();
        }
        if (finite) run.push_back(i);
    }
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
}

// A long run keeps, per pixel column, its first and last point and its lowest and highest.
std::vector<std::size_t> Thin(const std::vector<std::size_t>& run, const std::vector<ChartPoint>& points,
                              std::size_t series, const std::vector<double>& xs) {
    // Up to 1320 points, two per unit of width, are drawn as they are. The result holds indexes
    // into `points` and `xs`, as `run` does, not positions within the run.
    if (run.size() <= static_cast<std::size_t>(2 * kPlotWidth)) return run;
    std::vector<std::size_t> kept;
    std::size_t start = 0;
    while (start < run.size()) {
        const long column = static_cast<long>(xs[run[start]]);
        std::size_t end = start;
        std::size_t lo = start, hi = start;
        // The first test compares a point with itself, so `end` moves at least once and the outer
        // loop cannot stall.
        while (end < run.size() && static_cast<long>(xs[run[end]]) == column) {
            if (points[run[end]].values[series] < points[run[lo]].values[series]) lo = end;
            if (points[run[end]].values[series] > points[run[hi]].values[series]) hi = end;
            ++end;
        }
        // Sorting puts the four picks back in the order of the records, which the line must
        // follow, and brings equal ones together. Picks 0, 3, 1, 5 become 0, 1, 3, 5; a column
        // with a single point yields four equal picks and keeps one.
        std::size_t pick[] = {start, lo, hi, end - 1};
        std::sort(std::begin(pick), std::end(pick));
        for (std::size_t k = 0; k < 4; ++k) {
            if (k == 0 || pick[k] != pick[k - 1]) kept.push_back(run[pick[k]]);
        }
        start = end;
    }
    return kept;
}

}  // namespace

namespace {

// Where a time falls across the plot.
struct TimeScale {
    int64_t t0, t1;
    double msToX;
    // t0 falls on the left edge of the plot and t1 on the right one. Every element placed by time
    // goes through here, which keeps records, gaps, outages and marks aligned.
    double X(int64_t ms) const { return kLeft + static_cast<double>(ms - t0) * msToX; }
};

TimeScale TimeScaleOf(const std::vector<ChartPoint>& points) {
    // Not first and last: after the clock stepped back a later record is the earlier time.
    const auto span = std::minmax_element(points.begin(), points.end(), [](const ChartPoint& a, const ChartPoint& b) {
        return a.receivedMs < b.receivedMs;
    });
    // The iterators are dereferenced unchecked, so `points` must not be empty; RenderHistoryChart
    // returns earlier in that case.
    int64_t t0 = span.first->receivedMs, t1 = span.second->receivedMs;
    // With a single moment the width would be zero and the scale a division by zero. Five seconds
    // around it put the record in the middle of the plot, at x = 410.
    if (t1 <= t0) {
        t0 -= 2500;
        t1 += 2500;
    }
    return {t0, t1, kPlotWidth / static_cast<double>(t1 - t0)};
}

std::string FromText(const std::vector<ChartPoint>& points) {
    // The first record in the order given, which need not be the earliest time, and so not always
    // the left edge of the axis. Needs at least one point.
    return LocalText(points.front().receivedMs, "%Y-%m-%d %H:%M:%S");
}

// The title and the two lines that say how to read the chart.
void DrawTitle(SvgWriter& svg, uint32_t device, const std::vector<ChartPoint>& points) {
    const std::string from = FromText(points);
    const std::string to = LocalText(points.back().receivedMs, "%Y-%m-%d %H:%M:%S");
    svg.Text("text",
             {{"class", "title"}, {"x", N::Number(kLeft)}, {"y", "22"}, {"font-size", "15"}, {"font-weight", "bold"}},
             "oskvel device " + std::to_string(device) + ": the nine analog inputs, " + std::to_string(points.size()) +
                 (points.size() == 1 ? " record" : " records"));
    svg.Text("text", {{"x", N::Number(kLeft)}, {"y", "40"}, {"fill", "#555"}},
             "received " + from + " to " + to + " (host time, local). Each panel has its own value scale;");
    // The seconds come from the constant that DrawGaps and Segments compare with, so the sentence
    // stays true when the limit is changed.
    svg.Text("text", {{"x", N::Number(kLeft)}, {"y", "54"}, {"fill", "#555"}},
             "the legend gives each value's minimum and maximum. No line where records are more than " +
                 std::to_string(kSilentAfter.count()) + " s (" + std::to_string(kSilentPeriods) + " periods) apart.");
}

// Gaps, shaded across every panel.
void DrawGaps(SvgWriter& svg, const std::vector<ChartPoint>& points, const std::vector<double>& xs) {
    const int64_t gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(kSilentAfter).count();
    svg.Open("g", {{"class", "gaps"}});
    for (std::size_t i = 1; i < points.size(); ++i) {
        const int64_t d = points[i].receivedMs - points[i - 1].receivedMs;
        if (d <= gapMs) continue;
        const double a = xs[i - 1], b = xs[i];
        // A narrow gap grows evenly to both sides of its middle: between x = 100 and 101 the
        // rectangle is 4 wide and starts at 98.5.
        const double width = std::max(b - a, kMinGapWidth);
        svg.Empty("rect", {{"class", "gap"},
                           {"x", N::Number((a + b - width) / 2)},
                           {"y", N::Number(kTop)},
                           {"width", N::Number(width)},
                           {"height", N::Number(kBottom - kTop)},
                           {"fill", "#f0c040"},
                           {"fill-opacity", "0.18"}});
        // The label is left out where the gap itself is too narrow for the text, whatever the
        // widened rectangle measures. Seconds are rounded to the nearest: 31600 ms reads "gap 32
        // s".
        if (b - a >= 44) {
            svg.Text("text",
                     {{"class", "gap-label"},
                      {"x", N::Number((a + b) / 2)},
                      {"y", N::Number(kTop - 6)},
                      {"text-anchor", "middle"},
                      {"font-size", "10"},
                      {"fill", "#8a6d00"}},
                     "gap " + std::to_string((d + 500) / 1000) + " s");
        }
    }
    svg.Close();
}

// The time axis: grid lines through every panel, labels under the last.
void DrawTimeAxis(SvgWriter& svg, const std::vector<ChartPoint>& points, const TimeScale& time) {
    const std::string from = FromText(points);
    const int64_t step = TimeStepMs(time.t1 - time.t0);
    const long offsetMs = LocalOffsetSeconds(time.t0) * 1000L;
    // The label shows no more than the step can change: seconds below a minute, hours and minutes
    // below a day, otherwise the date.
    const char* format = step < 60000 ? "%H:%M:%S" : step < 86400000 ? "%H:%M" : "%m-%d";
    svg.Open("g", {{"class", "time-axis"}});
    // Rounding is done in local time and then shifted back, so that ticks fall on round local
    // hours. At UTC+2 with a step of six hours they stand at 06:00 and 12:00; rounded in UTC they
    // would read 08:00 and 14:00.
    int64_t first = ((time.t0 + offsetMs) / step) * step - offsetMs;
    // The division rounds down, so the first tick usually lies left of the plot and is moved on by
    // one step.
    if (first < time.t0) first += step;
    for (int64_t t = first; t <= time.t1; t += step) {
        const std::string x = N::Number(time.X(t));
        svg.Empty("line",
                  {{"x1", x}, {"y1", N::Number(kTop)}, {"x2", x}, {"y2", N::Number(kBottom + 4)}, {"stroke", "#ddd"}});
        svg.Text("text", {{"class", "tick"}, {"x", x}, {"y", N::Number(kBottom + 17)}, {"text-anchor", "middle"}},
                 LocalText(t, format));
    }
    svg.Text("text",
             {{"x", N::Number(kLeft + kPlotWidth / 2)},
              {"y", N::Number(kBottom + 36)},
              {"text-anchor", "middle"},
              {"fill", "#555"}},
             "time received (local), from " + from);
    svg.Close();
}

// Reaching the events too: an outage still under way at the end runs past the last record.
TimeScale Widened(TimeScale time, const ChartEvents& events) {
    // The range can only grow, so calling this once per device in turn ends with a scale that
    // covers the events of them all.
    int64_t t0 = time.t0, t1 = time.t1;
    for (const ChartEvents::Mark& m : events.marks) {
        t0 = std::min(t0, m.atMs);
        t1 = std::max(t1, m.atMs);
    }
    for (const ChartEvents::Outage& o : events.outages) {
        t0 = std::min(t0, o.fromMs);
        t1 = std::max(t1, o.toMs);
    }
    if (t0 == time.t0 && t1 == time.t1) return time;
    // The factor belongs to its two ends and has to be worked out again when either moves;
    // otherwise late events would land outside the plot.
    return {t0, t1, kPlotWidth / static_cast<double>(t1 - t0)};
}

// Outages shaded in red across every panel; one still under way reaches the right edge.
void DrawOutages(SvgWriter& svg, const ChartEvents& events, const TimeScale& time) {
    if (events.outages.empty()) return;
    svg.Open("g", {{"class", "outages"}});
    for (const ChartEvents::Outage& o : events.outages) {
        const double a = time.X(o.fromMs), b = time.X(o.toMs);
        // The rectangle is opened as an element with content because its title child serves as the
        // tooltip. It is at least one unit wide, so that a short outage on a long axis does not
        // vanish.
        svg.Open("rect", {{"class", o.running ? "outage running" : "outage"},
                          {"x", N::Number(a)},
                          {"y", N::Number(kTop)},
                          {"width", N::Number(std::max(b - a, 1.0))},
                          {"height", N::Number(kBottom - kTop)},
                          {"fill", "#d62728"},
                          {"fill-opacity", "0.10"}});
        svg.Text("title", {},
                 "outage of " + std::to_string((o.toMs - o.fromMs + 500) / 1000) + " s" +
                     (o.running ? ", still under way at the end" : ""));
        svg.Close();
    }
    svg.Close();
}

// A small triangle on the time axis per event, at most one of a kind per pixel column; its
// tooltip is the event's line.
void DrawEventMarks(SvgWriter& svg, const ChartEvents& events, const TimeScale& time) {
    if (events.marks.empty()) return;
    using Kind = ChartEvents::Mark::Kind;
    // Kinds not named here share the grey.
    auto colour = [](Kind k) {
        return k == Kind::Failed ? "#d62728" : k == Kind::Bad ? "#8a6d00" : k == Kind::Good ? "#2ca02c" : "#555";
    };
    std::set<std::pair<long, int>> drawn;
    svg.Open("g", {{"class", "event-marks"}});
    for (const ChartEvents::Mark& m : events.marks) {
        const double x = time.X(m.atMs);
        // Insertion fails when the column already has a mark of this kind, so the first event in
        // the list provides the tooltip. Two failures in one column give one triangle, a failure
        // and a recovery give two on the same spot.
        if (!drawn.insert({static_cast<long>(x), static_cast<int>(m.kind)}).second) continue;
        // The tip touches the bottom of the last panel and the base lies 6 below it, so the mark
        // stays outside the plotted lines.
        svg.Open("path", {{"class", "event-mark"},
                          {"d", "M" + N::Number(x) + "," + N::Number(kBottom) + " l-3.5,6 h7 z"},
                          {"fill", colour(m.kind)}});
        svg.Text("title", {}, m.text);
        svg.Close();
    }
    svg.Close();
}

// A label the legend has room for, cut at a character, not inside one.
std::string LegendText(const std::string& label) {
    std::size_t chars = 0, at = 0;
    for (; at < label.size(); ++at) {
        // In UTF-8 the bytes 10xxxxxx continue a character, so only the first byte of each is
        // counted: a two-byte letter counts once.
        if ((static_cast<unsigned char>(label[at]) & 0xC0) == 0x80) continue;
        // The cut comes at the start of the 35th character. A label of exactly 34 never gets this
        // far and is returned whole.
        if (chars++ == kLegendChars) return label.substr(0, at) + "…";
    }
    return label;
}

// Each value's colour, label or instance, and range.
void DrawLegend(SvgWriter& svg, const std::vector<ChartPoint>& points, const DeviceChart::Labels& labels) {
    svg.Open("g", {{"class", "legend"}});
    for (std::size_t i = 0; i < kValueCount; ++i) {
        const Scale s = ScaleOf(points, i);
        // The middle of the value's panel, 109 for the first and 76 further down for each next
        // one. It has to follow the same spacing as `top` in DrawPanels for the entry to stand
        // beside its line.
        const double y = kTop + static_cast<double>(i) * (kPanelHeight + kPanelGap) + kPanelHeight / 2;
        svg.Open("g", {{"class", "legend-entry"}});
        svg.Empty("line", {{"x1", N::Number(kLegendX)},
                           {"y1", N::Number(y - 4)},
                           {"x2", N::Number(kLegendX + 22)},
                           {"y2", N::Number(y - 4)},
                           {"stroke", kColours[i]},
                           {"stroke-width", "3"}});
        // Without a label the instance itself is the bold text and the entry has two rows; with
        // one, the label takes a row above. The row with the range is at the same height in both
        // cases.
        if (labels[i].empty()) {
            svg.Text("text", {{"x", N::Number(kLegendX + 30)}, {"y", N::Number(y)}, {"font-weight", "bold"}},
                     std::to_string(InstanceOf(i)));
            svg.Text("text", {{"x", N::Number(kLegendX + 70)}, {"y", N::Number(y)}, {"fill", "#555"}},
                     "analog input, value" + std::to_string(i));
        } else {
            svg.Text("text",
                     {{"class", "label"},
                      {"x", N::Number(kLegendX + 30)},
                      {"y", N::Number(y - 14)},
                      {"font-weight", "bold"}},
                     LegendText(labels[i]));
            svg.Text("text", {{"x", N::Number(kLegendX + 30)}, {"y", N::Number(y)}, {"fill", "#555"}},
                     "analog input " + std::to_string(InstanceOf(i)) + ", value" + std::to_string(i));
        }
        svg.Text("text", {{"x", N::Number(kLegendX + 30)}, {"y", N::Number(y + 14)}, {"fill", "#555"}},
                 s.any ? "min " + ShortText(s.min) + "  max " + ShortText(s.max) : "no finite value");
        svg.Close();
    }
    svg.Close();
}

// One panel a value: its frame, its value axis and its line, broken at gaps.
void DrawPanels(SvgWriter& svg, const std::vector<ChartPoint>& points, const std::vector<double>& xs) {
    for (std::size_t i = 0; i < kValueCount; ++i) {
        const Scale s = ScaleOf(points, i);
        const double top = kTop + static_cast<double>(i) * (kPanelHeight + kPanelGap);
        // SVG's y grows downwards, hence the subtraction: lo lies on the bottom edge and hi on the
        // top. In a panel from 15 to 35 the value 20 is a quarter of the way up, at top + 46.5.
        // ScaleOf keeps hi above lo, which the division needs.
        auto Y = [&](double v) { return top + kPanelHeight - (v - s.lo) / (s.hi - s.lo) * kPanelHeight; };
        const std::string instance = std::to_string(InstanceOf(i));

        svg.Open("g", {{"class", "panel"}, {"data-instance", instance}});
        svg.Empty("rect", {{"class", "frame"},
                           {"x", N::Number(kLeft)},
                           {"y", N::Number(top)},
                           {"width", N::Number(kPlotWidth)},
                           {"height", N::Number(kPanelHeight)},
                           {"fill", "none"},
                           {"stroke", "#bbb"}});
        if (s.any) {
            svg.Open("g", {{"class", "value-axis"}});
            for (long k = 0; k < s.ticks; ++k) {
                // Each tick is worked out from lo rather than added to the one before, so rounding
                // errors do not pile up.
                const double v = s.lo + static_cast<double>(k) * s.step;
                const std::string y = N::Number(Y(v));
                svg.Empty("line", {{"x1", N::Number(kLeft - 4)},
                                   {"y1", y},
                                   {"x2", N::Number(kLeft + kPlotWidth)},
                                   {"y2", y},
                                   {"stroke", "#eee"}});
                svg.Text("text",
                         {{"class", "tick"},
                          {"x", N::Number(kLeft - 7)},
                          {"y", N::Number(Y(v) + 4)},
                          {"text-anchor", "end"}},
                         TickText(v, s.step));
            }
            svg.Close();
        } else {
            svg.Text("text",
                     {{"x", N::Number(kLeft + kPlotWidth / 2)},
                      {"y", N::Number(top + kPanelHeight / 2)},
                      {"text-anchor", "middle"},
                      {"fill", "#999"}},
                     "no finite value");
        }

        svg.Open("g", {{"class", "series"},
                       {"data-instance", instance},
                       {"stroke", kColours[i]},
                       {"fill", "none"},
                       {"stroke-width", "1.5"}});
        for (const auto& run : Segments(points, i)) {
            // A line through one point has no length and would not show, so a lone record between
            // gaps is drawn as a dot.
            if (run.size() == 1) {
                svg.Empty("circle", {{"class", "segment"},
                                     {"cx", N::Number(xs[run[0]])},
                                     {"cy", N::Number(Y(points[run[0]].values[i]))},
                                     {"r", "2"},
                                     {"fill", kColours[i]}});
                continue;
            }
            std::string pts;
            // Thinning works on one run at a time, so it cannot join points across a gap.
            for (std::size_t k : Thin(run, points, i, xs)) {
                if (!pts.empty()) pts += ' ';
                pts += N::Number(xs[k]) + "," + N::Number(Y(points[k].values[i]));
            }
            svg.Empty("polyline", {{"class", "segment"}, {"points", pts}});
        }
        svg.Close();
        svg.Close();
    }
}

}  // namespace

std::string RenderHistoryChart(const std::vector<DeviceChart>& devices) {
    // Room for one block even without devices, so the drawing never has a height of zero.
    const double height = kHeight * static_cast<double>(std::max<std::size_t>(devices.size(), 1));
    SvgWriter svg(kWidth, height);
    svg.Open("g", {{"font-family", "sans-serif"}, {"font-size", "11"}, {"fill", "#222"}});
    svg.Empty("rect", {{"width", N::Number(kWidth)}, {"height", N::Number(height)}, {"fill", "#fff"}});
    std::vector<ChartPoint> all;
    for (const DeviceChart& d : devices) all.insert(all.end(), d.points.begin(), d.points.end());
    // TimeScaleOf needs at least one point. With none the result is just the white background,
    // even if there are events.
    if (all.empty()) return svg.Finish();
    // One scale for all devices, so the same moment has the same x in every block and they can be
    // compared from top to bottom.
    TimeScale time = TimeScaleOf(all);
    for (const DeviceChart& d : devices) time = Widened(time, d.events);
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const DeviceChart& d = devices[k];
        // The drawing functions read the first and last record, so an empty device is passed over.
        // Its block stays blank rather than closing up, since both the height and the offset count
        // every device.
        if (d.points.empty()) continue;
        svg.Open("g", {{"class", "device"},
                       {"data-device", std::to_string(d.device)},
                       {"transform", "translate(0," + N::Number(kHeight * static_cast<double>(k)) + ")"}});
        std::vector<double> xs;
        // One x per record at the same index; DrawGaps, Thin and DrawPanels all rely on that
        // pairing.
        for (const ChartPoint& p : d.points) xs.push_back(time.X(p.receivedMs));
        DrawTitle(svg, d.device, d.points);
        // SVG paints in document order, so the shadings come first and the panels last, which
        // leaves the lines on top.
        DrawGaps(svg, d.points, xs);
        DrawOutages(svg, d.events, time);
        DrawTimeAxis(svg, d.points, time);
        DrawEventMarks(svg, d.events, time);
        DrawLegend(svg, d.points, d.labels);
        DrawPanels(svg, d.points, xs);
        svg.Close();
    }
    return svg.Finish();
}

// Sets no labels, so `d` keeps the defaults of DeviceChart for them.
std::string RenderHistoryChart(uint32_t device, const std::vector<ChartPoint>& points, const ChartEvents& events) {
    DeviceChart d;
    d.device = device;
    d.points = points;
    d.events = events;
    return RenderHistoryChart(std::vector<DeviceChart>{d});
}

}  // namespace host
