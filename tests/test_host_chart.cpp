// `oskvel-host history --svg` from a fixture database: a well-formed chart of nine series with
// its legend, axes and the gap shaded, read back with a small XML reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "HistoryChart.h"
#include "HistoryFixture.h"
#include "XmlReader.h"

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

}  // namespace
