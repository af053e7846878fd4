// The floats a device may send that text and SQLite are apt to change: -0.0, subnormals, the
// largest float, the infinities and NaN, each from the simulator through a run into the history
// database, the history table and CSV, and through read --json.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "HostHarness.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

struct Case {
    const char* given;  // --value of the simulator, for analog input 22220 + 3i
    float value;
    const char* table;    // the history table's column
    const char* exact;    // the CSV's, which reads back as the same float
    const char* json;     // read --json's "value", as written
    const char* text;     // its "valueText", "" when there is none
    const char* sqlType;  // typeof() of the value column
};

const float kInf = std::numeric_limits<float>::infinity();

// One for each of the nine inputs.
const Case kCases[9] = {
    {"-0", -0.0f, "-0", "-0", "-0.0", "", "real"},
    {"0", 0.0f, "0", "0", "0", "", "real"},
    {"0x1p-149", std::numeric_limits<float>::denorm_min(), "1e-45", "1e-45", "1e-45", "", "real"},
    // The largest subnormal, whose six digits would read back as another float.
    {"0x1.fffffcp-127", 0x1.fffffcp-127f, "1.1754942e-38", "1.1754942e-38", "1.1754942e-38", "", "real"},
    {"3.4028235e38", std::numeric_limits<float>::max(), "3.40282e+38", "3.4028235e+38", "3.4028235e+38", "", "real"},
    {"inf", kInf, "inf", "inf", "null", "inf", "real"},
    {"-inf", -kInf, "-inf", "-inf", "null", "-inf", "real"},
    {"nan", std::numeric_limits<float>::quiet_NaN(), "nan", "nan", "null", "nan", "null"},
    {"21.7", 21.7f, "21.7", "21.7", "21.7", "", "real"},
};

std::string Instance(std::size_t i) { return std::to_string(22220 + 3 * i); }

std::vector<std::string> Split(const std::string& line, char by) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, by);) {
        if (by != ' ' || !f.empty()) out.push_back(f);
    }
    return out;
}

// The raw text of "value" in a JSON line, up to the comma after it.
std::string RawValue(const std::string& line) {
    const std::string key = "\"value\":";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return line.substr(from, line.find(',', from) - from);
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(HostFloats, EachValueComesBackExactlyFromEveryView) {
    std::vector<std::string> simArgs;
    for (std::size_t i = 0; i < 9; ++i) simArgs.insert(simArgs.end(), {"--value", Instance(i) + "=" + kCases[i].given});
    Simulator sim(simArgs);
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    work.Write("config.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " +
                                  std::to_string(sim.Port()) + "}}]}");
    const Result run =
        RunHost({"--config", "config.json", "--db", "h.db", "--rounds", "1", "--seconds", "60"}, work.Path(), 90s);
    ASSERT_EQ(run.code, 0) << run.err;

    const Db db((work.Path() / "h.db").string());
    const std::vector<HistoryRow> rows = db.History();
    ASSERT_EQ(rows.size(), 1u);
    const Result table = RunHost({"history", "--db", "h.db"}, work.Path());
    ASSERT_EQ(table.code, 0) << table.err;
    // The header and the record's line; the run's own events and the summary stand apart.
    std::vector<std::string> tableLines;
    for (const std::string& l : Lines(table.out)) {
        if (tableLines.empty() || (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))))
            tableLines.push_back(l);
    }
    ASSERT_EQ(tableLines.size(), 2u) << table.out;
    // seq, device, received and stamp (a date and a time each), then the nine values.
    const std::vector<std::string> tableRow = Split(tableLines[1], ' ');
    ASSERT_EQ(tableRow.size(), 6u + 9u) << tableLines[1];
    const Result csv = RunHost({"history", "--db", "h.db", "--csv"}, work.Path());
    ASSERT_EQ(csv.code, 0) << csv.err;
    std::vector<std::string> csvRow;
    for (const std::string& l : Lines(csv.out)) {
        const std::vector<std::string> f = Split(l, ',');
        if (!f.empty() && f[0] == "record") {
            ASSERT_TRUE(csvRow.empty()) << csv.out;
            csvRow = f;
        }
    }
    ASSERT_GE(csvRow.size(), 17u) << csv.out;
    // The long CSV: a row per value, the value last, in the same exact text.
    const Result longCsv = RunHost({"history", "--db", "h.db", "--csv", "--long"}, work.Path());
    ASSERT_EQ(longCsv.code, 0) << longCsv.err;
    std::vector<std::vector<std::string>> longRows;
    for (const std::string& l : Lines(longCsv.out)) longRows.push_back(Split(l, ','));
    ASSERT_EQ(longRows.size(), 1u + 9u) << longCsv.out;
    longRows.erase(longRows.begin());
    const Result read = RunHost({"read", "--ip", "127.0.0.1", "--port", std::to_string(sim.Port()), "--json"}, "");
    ASSERT_EQ(read.code, 0) << read.err;
    const std::vector<std::string> jsonLines = Lines(read.out);
    ASSERT_EQ(jsonLines.size(), 9u) << read.out;

    for (std::size_t i = 0; i < 9; ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(std::string("analog-input ") + Instance(i) + " given " + c.given);
        EXPECT_TRUE(SameBits(FloatAt(rows[0].record, 4 + 4 * i), c.value));
        EXPECT_TRUE(HoldsExactly(rows[0].values[i], c.value));
        EXPECT_EQ(db.Column("SELECT typeof(value" + std::to_string(i) + ") FROM history"),
                  std::vector<std::string>{c.sqlType});
        EXPECT_EQ(tableRow[6 + i], c.table);
        EXPECT_EQ(csvRow[6 + i], c.exact);
        EXPECT_TRUE(SameBits(std::strtof(csvRow[6 + i].c_str(), nullptr), c.value));
        EXPECT_EQ(longRows.at(i).back(), c.exact);

        const std::string& line = jsonLines[i];
        EXPECT_EQ(RawValue(line), c.json) << line;
        Json::Value v;
        Json::CharReaderBuilder builder;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << line << ": " << errors;
        EXPECT_EQ(v["instance"].asString(), Instance(i));
        if (*c.text == '\0') {
            EXPECT_FALSE(v.isMember("valueText")) << line;
            EXPECT_TRUE(SameBits(v["value"].asFloat(), c.value)) << line;
        } else {
            EXPECT_TRUE(v["value"].isNull()) << line;
            EXPECT_EQ(v["valueText"].asString(), c.text) << line;
        }
    }
}
