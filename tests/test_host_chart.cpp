// `oskvel-host history --svg` from a fixture database: a well-formed chart of nine series with
// its legend, axes and the gap shaded, read back with a small XML reader; and the chart's own
// rules: value ticks, the width of a short gap, several devices in one document.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "HistoryFixture.h"
#include "XmlReader.h"
#include "host/history/HistoryChart.h"

namespace {

using namespace harness;

class HostChart : public HistoryFixture {
protected:
    Node Chart(const std::vector<std::string>& extra) const {
        std::filesystem::remove(work.Path() / "c.svg");
        std::vector<std::string> args = {"--device", "42", "--svg", "c.svg"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = History(args);
        if (r.code != 0) throw std::runtime_error("history --svg failed: " + r.err);
        return XmlReader(ReadFile((work.Path() / "c.svg").string())).Document();
    }
    static std::size_t SegmentsOf(const Node& doc, const std::string& instance) {
        for (const Node* s : doc.All("g", "series")) {
            if (s->attrs.at("data-instance") == instance) return s->children.size();
        }
        return 0;
    }
};

TEST_F(HostChart, TheChartIsWellFormedWithNineSeriesALegendAndItsGaps) {
    const Node doc = Chart({});
    EXPECT_EQ(doc.tag, "svg");
    const std::vector<const Node*> series = doc.All("g", "series");
    ASSERT_EQ(series.size(), 9u);
    std::string legend;
    for (const Node* l : doc.All("g", "legend")) legend += l->AllText() + "|";
    for (int i = 0; i < 9; ++i) {
        const std::string instance = std::to_string(22220 + 3 * i);
        SCOPED_TRACE(instance);
        EXPECT_EQ(series[static_cast<std::size_t>(i)]->attrs.at("data-instance"), instance);
        EXPECT_NE(legend.find(instance), std::string::npos) << legend;
        // The gap breaks every line in two; value3's NaN in the eighth record breaks it once more.
        const std::size_t expected = i == 3 ? 3 : 2;
        EXPECT_EQ(SegmentsOf(doc, instance), expected);
        for (const Node& seg : series[static_cast<std::size_t>(i)]->children) {
            EXPECT_TRUE(seg.tag == "polyline" || seg.tag == "circle") << seg.tag;
        }
    }
    // Six records, then four; with the NaN: 6 and 1 and 2 points (the lone one a dot).
    const Node* first = series[0];
    const std::string& points = first->children[0].attrs.at("points");
    EXPECT_EQ(std::count(points.begin(), points.end(), ','), 6) << points;
    EXPECT_EQ(series[3]->children[1].tag, "circle");
    EXPECT_EQ(doc.All("rect", "gap").size(), 1u);
    EXPECT_EQ(doc.All("text", "gap-label").at(0)->text, "gap 40 s");
    EXPECT_NE(doc.All("text", "title").at(0)->text.find("device 42"), std::string::npos);
    EXPECT_NE(doc.All("text", "title").at(0)->text.find("10 records"), std::string::npos);
    EXPECT_GE(doc.All("g", "time-axis").at(0)->All("text", "tick").size(), 3u);
    for (const Node* axis : doc.All("g", "value-axis")) EXPECT_GE(axis->All("text", "tick").size(), 2u);
    EXPECT_EQ(doc.All("g", "value-axis").size(), 9u);
    // Min and max of value8 in the legend: 65535.5 and 65540.
    EXPECT_NE(legend.find("min 65535.5  max 65540"), std::string::npos) << legend;

    // From the first record after the gap on: one line each, nothing shaded.
    const Node later = Chart({"--since", std::to_string(kT0 + 65000)});
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(SegmentsOf(later, std::to_string(22220 + 3 * i)), i == 3 ? 2u : 1u) << i;
    }
    EXPECT_TRUE(later.All("rect", "gap").empty());
    EXPECT_NE(later.All("text", "title").at(0)->text.find("4 records"), std::string::npos);
}

// --device 42,7,5: the two with records in one chart, in the order asked; 5 is named and left out.
TEST_F(HostChart, SeveralDevicesShareOneChart) {
    const Result r = History({"--device", "42,7,5", "--svg", "c.svg"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err,
              "oskvel-host: no records of device(s) 5 in h.db: left out of the chart\n"
              "oskvel-host: chart of 24 record(s) of devices 42,7,5 in h.db written to c.svg\n");
    const Node doc = XmlReader(ReadFile((work.Path() / "c.svg").string())).Document();
    const std::vector<const Node*> devices = doc.All("g", "device");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->attrs.at("data-device"), "42");
    EXPECT_EQ(devices[1]->attrs.at("data-device"), "7");
    EXPECT_EQ(devices[0]->All("rect", "gap").size(), 1u);
    EXPECT_TRUE(devices[1]->All("rect", "gap").empty());
    EXPECT_EQ(doc.All("g", "series").size(), 18u);
}

// A clock that stepped back: later records have earlier times. The time axis spans the earliest
// to the latest time, whichever records hold them, so every point stays inside the plot.
TEST(HostChartSpan, AClockThatSteppedBackDrawsInsideThePlot) {
    constexpr double kPlotLeft = 80, kPlotRight = 740;
    const int64_t t = 1700000000000;
    std::vector<host::ChartPoint> points;
    for (const int64_t ms : {t, t + 5000, t + 10000, t - 20000, t - 15000, t - 10000}) {
        host::ChartPoint p;
        p.receivedMs = ms;
        for (float& v : p.values) v = static_cast<float>(ms % 7);
        points.push_back(p);
    }
    const Node doc = XmlReader(host::RenderHistoryChart(42, points)).Document();
    std::size_t seen = 0;
    for (const Node* series : doc.All("g", "series")) {
        for (const Node& seg : series->children) {
            std::vector<double> xs;
            if (seg.tag == "circle") {
                xs.push_back(std::stod(seg.attrs.at("cx")));
            } else {
                std::istringstream in(seg.attrs.at("points"));
                for (std::string xy; in >> xy;) xs.push_back(std::stod(xy.substr(0, xy.find(','))));
            }
            for (double x : xs) {
                ++seen;
                EXPECT_GE(x, kPlotLeft) << seg.tag;
                EXPECT_LE(x, kPlotRight) << seg.tag;
            }
        }
    }
    EXPECT_EQ(seen, 9 * points.size());
}

host::ChartPoint Flat(int64_t ms, float v) {
    host::ChartPoint p;
    p.receivedMs = ms;
    for (float& x : p.values) x = v;
    return p;
}

// Every panel has at least three value ticks, ascending, inside the panel, whatever its range.
TEST(HostChartTicks, EveryPanelHasThreeTicksOrMore) {
    constexpr float kMax = std::numeric_limits<float>::max();
    const std::vector<std::pair<std::string, std::vector<float>>> cases = {
        {"flat at zero", {0, 0, 0}},
        {"flat at 65535.5", {65535.5f, 65535.5f}},
        {"one record", {21.7f}},
        {"flat and huge", {1e30f, 1e30f}},
        {"flat and tiny", {1e-30f, 1e-30f}},
        {"a small range", {20.5f, 20.51f}},
        {"a range across zero", {-40, 1013.25f}},
        {"just over a step", {0, 1.01f}},
        {"the whole float range", {-kMax, kMax}},
        {"negative", {-3.25f, -3.5f, -3.3f}},
    };
    for (const auto& [what, values] : cases) {
        SCOPED_TRACE(what);
        std::vector<host::ChartPoint> points;
        for (std::size_t k = 0; k < values.size(); ++k)
            points.push_back(Flat(1700000000000 + 5000 * int64_t(k), values[k]));
        const Node doc = XmlReader(host::RenderHistoryChart(42, points)).Document();
        const std::vector<const Node*> axes = doc.All("g", "value-axis");
        ASSERT_EQ(axes.size(), 9u);
        const std::vector<const Node*> panels = doc.All("g", "panel");
        ASSERT_EQ(panels.size(), 9u);
        for (const Node* panel : panels) {
            const Node* axis = panel->All("g", "value-axis").at(0);
            const Node* frame = panel->All("rect", "frame").at(0);
            const double top = std::stod(frame->attrs.at("y")), bottom = top + std::stod(frame->attrs.at("height"));
            const std::vector<const Node*> ticks = axis->All("text", "tick");
            EXPECT_GE(ticks.size(), 3u);
            EXPECT_LE(ticks.size(), 6u);
            std::vector<double> ys;
            for (const Node* t : ticks) ys.push_back(std::stod(t->attrs.at("y")));
            for (std::size_t k = 1; k < ys.size(); ++k) EXPECT_LT(ys[k], ys[k - 1]) << "tick " << k;
            // A label of font size 11 reaches about 9 above its baseline and 3 below: inside its
            // own panel, so never over the next panel's, and clear of its neighbours.
            for (std::size_t k = 0; k < ys.size(); ++k) {
                EXPECT_GE(ys[k] - 9, top) << "tick " << k;
                EXPECT_LE(ys[k] + 3, bottom) << "tick " << k;
                if (k > 0) {
                    EXPECT_GE(ys[k - 1] - ys[k], 12.0) << "tick " << k;
                }
            }
            std::vector<std::string> texts;
            for (const Node* t : ticks) texts.push_back(t->text);
            EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size()) << "two ticks read alike";
        }
    }
}

// A 30 s gap in a day is a tenth of a pixel wide; it is drawn a few pixels wide, around where it is.
TEST(HostChartGaps, AShortGapInALongSpanStillShows) {
    const int64_t t0 = 1700000000000, day = 86400000;
    std::vector<host::ChartPoint> points;
    for (int64_t t = 0; t <= day; t += day / 8) points.push_back(Flat(t0 + t, 1));
    const int64_t gapAt = t0 + day / 2 + 1000;
    points.insert(points.begin() + 5, {Flat(gapAt, 1), Flat(gapAt + 30000, 1)});
    std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.receivedMs < b.receivedMs; });
    const Node doc = XmlReader(host::RenderHistoryChart(42, points)).Document();
    const std::vector<const Node*> gaps = doc.All("rect", "gap");
    double shortest = 1e9, where = 0;
    for (const Node* g : gaps) {
        const double w = std::stod(g->attrs.at("width"));
        if (w < shortest) {
            shortest = w;
            where = std::stod(g->attrs.at("x")) + w / 2;
        }
    }
    ASSERT_FALSE(gaps.empty());
    EXPECT_GE(shortest, 3.0);
    const double expected = 80 + 660 * static_cast<double>(gapAt + 15000 - t0) / static_cast<double>(day);
    EXPECT_NEAR(where, expected, 0.5);
}

// Two devices: a block each, one under the other, over one time span; each legend with its labels.
TEST(HostChartDevices, TwoDevicesInOneDocument) {
    host::DeviceChart a, b;
    a.device = 42;
    b.device = 43;
    for (int k = 0; k < 4; ++k) a.points.push_back(Flat(1700000000000 + 5000 * k, static_cast<float>(k)));
    for (int k = 0; k < 4; ++k) b.points.push_back(Flat(1700000010000 + 5000 * k, static_cast<float>(-k)));
    a.labels[0] = "supply_temp (°C)";
    a.labels[1] = std::string(60, 'x');
    const Node doc = XmlReader(host::RenderHistoryChart({a, b})).Document();
    const std::vector<const Node*> devices = doc.All("g", "device");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->attrs.at("data-device"), "42");
    EXPECT_EQ(devices[1]->attrs.at("data-device"), "43");
    EXPECT_EQ(devices[0]->attrs.at("transform"), "translate(0,0)");
    EXPECT_NE(devices[1]->attrs.at("transform"), "translate(0,0)");
    EXPECT_GE(std::stod(doc.attrs.at("height")), 2 * 700.0);
    for (const Node* d : devices) {
        EXPECT_EQ(d->All("g", "series").size(), 9u);
        EXPECT_EQ(d->All("g", "value-axis").size(), 9u);
    }
    EXPECT_NE(devices[0]->All("text", "title").at(0)->text.find("device 42"), std::string::npos);
    EXPECT_NE(devices[1]->All("text", "title").at(0)->text.find("device 43"), std::string::npos);
    const std::vector<const Node*> labels = devices[0]->All("text", "label");
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0]->text, "supply_temp (°C)");
    EXPECT_EQ(labels[1]->text, std::string(34, 'x') + "…");
    EXPECT_TRUE(devices[1]->All("text", "label").empty()) << "no names: by instance";
    // One time span: device 43's first point sits right of device 42's.
    const auto firstX = [](const Node* d) {
        const Node& seg = d->All("g", "series").at(0)->children.at(0);
        const std::string& pts = seg.attrs.at("points");
        return std::stod(pts.substr(0, pts.find(',')));
    };
    EXPECT_DOUBLE_EQ(firstX(devices[0]), 80);
    EXPECT_GT(firstX(devices[1]), 80 + 660 * 0.3);
}

}  // namespace
