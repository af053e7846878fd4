// Text a device supplies is data on every output: one table of hostile names through the
// escaping of each kind of output, then end to end through a simulator that serves them, to
// read, discover, the names a run reads at start and stores, and history's table, CSV and chart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "HostHarness.h"
#include "TempDir.h"
#include "Utf8.h"
#include "XmlReader.h"
#include "host/run/StatusView.h"
#include "text/DeviceText.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// Why `text` could act on a terminal or a reader rather than be read, or "": a byte that is not
// UTF-8, a control character (a line break too unless `lines`), a C1 or bidirectional control,
// U+FFFE or U+FFFF.
std::string Unclean(const std::string& text, bool lines = false) {
    std::vector<uint32_t> chars;
    try {
        chars = CodePoints(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const uint32_t c = chars[i];
        const bool control = (c < 0x20 && !(lines && c == '\n')) || (c >= 0x7F && c <= 0x9F);
        const bool bidi =
            c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (control || bidi || c == 0xFFFE || c == 0xFFFF) {
            return "U+" + std::to_string(c) + " as character " + std::to_string(i);
        }
    }
    return "";
}

struct Hostile {
    const char* name;
    std::string text;
    std::string shown;     // TerminalText's
    std::size_t replaced;  // bytes ValidUtf8 replaces
};

const std::vector<Hostile>& HostileNames() {
    static const std::vector<Hostile> names = {
        {"clear the screen", "clear\x1b[2J\x1b[Hx", "clear\\u001b[2J\\u001b[Hx", 0},
        {"OSC 52 writes the clipboard", "osc\x1b]52;c;aGk=\x07y", "osc\\u001b]52;c;aGk=\\u0007y", 0},
        {"CR and LF split a line", "cr\rlf\nz", "cr\\u000dlf\\u000az", 0},
        {"DEL and a tab", "del\x7f\ttab", "del\\u007f\\u0009tab", 0},
        {"C1 CSI and OSC",
         "c1 \xc2\x9b"
         "31m \xc2\x9d"
         "0;t\x07",
         "c1 \\u009b31m \\u009d0;t\\u0007", 0},
        {"bidi override, isolate and mark",
         "bidi \xe2\x80\xae"
         "evil\xe2\x81\xa6\xd8\x9c\xe2\x80\x8f",
         "bidi \\u202eevil\\u2066\\u061c\\u200f", 0},
        {"line separator", "ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029", 0},
        {"bytes that are not UTF-8", "bad \xff\xc3 \xc0\xaf \xed\xa0\x80", "bad \\xff\\xc3 \\xc0\\xaf \\xed\\xa0\\x80",
         7},
        {"U+FFFF and U+FFFE", "non\xef\xbf\xbf\xef\xbf\xbe", "non\\uffff\\ufffe", 0},
        {"a NUL", std::string("nul\0after", 9), "nul\\u0000after", 0},
        {"a backslash", "a\\u001b", "a\\\\u001b", 0},
        {"markup and quotes", "<script>&amp;]]>\"q\",'c'", "<script>&amp;]]>\"q\",'c'", 0},
        {"text as it should stay",
         "Zuluft \xc2\xb0"
         "C \xe6\xb8\xa9\xe5\xba\xa6 \xf0\x9f\x98\x80",
         "Zuluft \xc2\xb0"
         "C \xe6\xb8\xa9\xe5\xba\xa6 \xf0\x9f\x98\x80",
         0},
    };
    return names;
}

TEST(DeviceText, EachKindOfOutputHoldsOnlyWhatItMay) {
    for (const Hostile& h : HostileNames()) {
        SCOPED_TRACE(h.name);
        const std::string shown = TerminalText(h.text);
        EXPECT_EQ(shown, h.shown);
        EXPECT_EQ(Unclean(shown), "");
        // In quotes for a line: a quote inside is escaped, and so is everything above.
        const std::string quoted = QuoteText(h.text);
        EXPECT_EQ(Unclean(quoted), "");
        EXPECT_EQ(quoted.front(), '"');
        EXPECT_EQ(quoted.back(), '"');
        // As an attribute value and as text: well-formed, every character XML allows, read back as
        // the terminal shows it.
        const std::string xml = "<t a=\"" + XmlText(h.text) + "\">" + XmlText(h.text) + "</t>";
        Node root;
        ASSERT_NO_THROW(root = XmlReader(xml).Document()) << xml;
        EXPECT_EQ(root.attrs["a"], shown);
        EXPECT_EQ(root.text, shown);
        // As stored: valid UTF-8, each stray byte a U+FFFD, a NUL kept.
        std::size_t replaced = 99;
        const std::string stored = ValidUtf8(h.text, &replaced);
        EXPECT_EQ(replaced, h.replaced);
        if (h.replaced == 0) {
            EXPECT_EQ(stored, h.text);
        }
        EXPECT_EQ(Unclean(TerminalText(stored)), "");
        EXPECT_EQ(stored.find('\0') != std::string::npos, h.text.find('\0') != std::string::npos);
    }
    // A long name is cut after 40 characters, each escape one of them, never inside one.
    EXPECT_EQ(QuoteText(std::string(39, 'a') + "\x1b\x1b"), "\"" + std::string(39, 'a') + "\\u001b...\"");
    EXPECT_EQ(QuoteText("say \"hi\""), "\"say \\\"hi\\\"\"");
}

// The status view names the last failures, whoever's words they are.
TEST(DeviceText, TheStatusBlockEscapesEveryCause) {
    std::vector<host::SilenceWatch::DeviceState> devices(1);
    devices[0].id = 42;
    devices[0].kind = host::SilenceWatch::DeviceState::Kind::Failing;
    devices[0].failure = "receive failed: \x1b]52;c;aGk=\x07\xc2\x9b\xff";
    host::StatusFacts facts;
    facts.configured = 1;
    const std::string block = host::StatusBlock("status", facts, devices);
    EXPECT_EQ(Unclean(block, true), "") << block;
    EXPECT_NE(block.find("  last failure of 1 (device 42): receive failed: \\u001b]52;c;aGk=\\u0007\\u009b\\xff\n"),
              std::string::npos)
        << block;
}

// A line of CSV split into its fields, quotes taken off.
std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    EXPECT_FALSE(quoted) << line;
    return fields;
}

// The simulator's --objects line of a name: in quotes, each byte not printable ASCII as \xHH.
std::string ObjectsLine(uint32_t instance, const std::string& name) {
    std::string line = std::to_string(instance) + " 62 \"";
    for (unsigned char c : name) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        line += c >= 0x20 && c < 0x7F && c != '\\' && c != '"' ? std::string(1, static_cast<char>(c)) : hex;
    }
    return line + "\"\n";
}

TEST(HostText, HostileNamesReachNoOutputRaw) {
    TempWorkDir work;
    // Nine of them, one an input: instance 22220 + 3i is served[i]; 22235 is not UTF-8, 22241
    // holds a NUL.
    const std::vector<Hostile>& all = HostileNames();
    const std::vector<const Hostile*> served = {&all[0], &all[1], &all[2], &all[4], &all[5],
                                                &all[7], &all[8], &all[9], &all[11]};
    std::string objects;
    for (std::size_t i = 0; i < served.size(); ++i)
        objects += ObjectsLine(22220 + 3 * static_cast<uint32_t>(i), served[i]->text);
    work.Write("objects.txt", objects);
    Simulator sim({"--objects", (work.Path() / "objects.txt").string()});
    const std::string port = std::to_string(sim.Port());

    // read --names: a line per input, every name escaped.
    const Result read = RunHost({"read", "--ip", "127.0.0.1", "--port", port, "--names"}, work.Path().string());
    ASSERT_EQ(read.code, 0) << read.err;
    const std::vector<std::string> readLines = Lines(read.out);
    ASSERT_EQ(readLines.size(), 9u) << read.out;
    for (std::size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(served[i]->name);
        EXPECT_EQ(Unclean(readLines[i]), "") << readLines[i];
        EXPECT_NE(readLines[i].find(QuoteText(served[i]->text)), std::string::npos) << readLines[i];
    }
    const Result json =
        RunHost({"read", "--ip", "127.0.0.1", "--port", port, "--names", "--json"}, work.Path().string());
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(Unclean(json.out, true), "");
    for (const std::string& line : Lines(json.out)) {
        Json::Value v;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << line << errors;
    }

    // discover: the same names in its listing.
    const Result found = RunHost({"discover", "--target", "127.0.0.1:" + port}, work.Path().string());
    ASSERT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(Unclean(found.out, true), "");
    for (const Hostile* h : served) EXPECT_NE(found.out.find(QuoteText(h->text)), std::string::npos) << h->name;

    // A run reads and stores them, valid UTF-8, saying what it changed and what it kept.
    work.Write("c.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + port +
                             ", \"appSetting\": {\"b_mode\": 3}}}]}");
    const Result run = RunHost({"--config", "c.json", "--db", "h.db", "--rounds", "1", "--plugin-log", "p.log"},
                               work.Path().string(), 60s);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Unclean(run.err, true), "");
    const std::vector<std::string> runLines = Lines(run.err);
    EXPECT_EQ(CountOf(runLines,
                      "oskvel-host: device 42: the object-name of analog-input 22235 is not UTF-8: stored "
                      "with 7 byte(s) replaced by U+FFFD"),
              1u)
        << run.err;
    EXPECT_EQ(CountOf(runLines,
                      "oskvel-host: device 42: the object-name of analog-input 22241 holds a NUL byte: "
                      "stored whole, shown as \\u0000"),
              1u)
        << run.err;
    {
        Db db((work.Path() / "h.db").string());
        EXPECT_EQ(db.Column("SELECT length(CAST(object_name AS BLOB)) FROM names WHERE instance = 22241"),
                  std::vector<std::string>{"9"});
        for (const std::string& stored : db.Column("SELECT object_name FROM names ORDER BY slot")) {
            EXPECT_EQ(Unclean(TerminalText(stored)), "");
        }
    }

    // history's table: one header line, every label escaped.
    const Result table = RunHost({"history", "--db", "h.db"}, work.Path().string());
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(Unclean(table.out, true), "");
    const std::vector<std::string> rows = Lines(table.out);
    ASSERT_GE(rows.size(), 3u) << table.out;
    EXPECT_EQ(rows[0].rfind("seq  device  received", 0), 0u);
    EXPECT_EQ(rows[1].rfind("-- ", 0), 0u) << "the header was split: " << rows[1];
    EXPECT_NE(rows[0].find("clear\\u001b[2J\\u001b[Hx (\xc2\xb0"
                           "C)"),
              std::string::npos)
        << rows[0];
    EXPECT_NE(rows[0].find("cr\\u000dlf\\u000az (\xc2\xb0"
                           "C)"),
              std::string::npos)
        << rows[0];

    // The CSV: its header has its 23 fields, value8's label whole in quotes.
    const Result csv = RunHost({"history", "--db", "h.db", "--csv"}, work.Path().string());
    ASSERT_EQ(csv.code, 0) << csv.err;
    EXPECT_EQ(Unclean(csv.out, true), "");
    const std::vector<std::string> header = CsvFields(Lines(csv.out).at(0));
    ASSERT_EQ(header.size(), 23u) << Lines(csv.out).at(0);
    EXPECT_EQ(header[6],
              "value0:clear\\u001b[2J\\u001b[Hx (\xc2\xb0"
              "C)");
    EXPECT_EQ(header[14], "value8:" + TerminalText(served[8]->text) +
                              " (\xc2\xb0"
                              "C)");

    // The long CSV: each row's name field escaped as the header's labels are.
    const Result longCsv = RunHost({"history", "--db", "h.db", "--csv", "--long"}, work.Path().string());
    ASSERT_EQ(longCsv.code, 0) << longCsv.err;
    EXPECT_EQ(Unclean(longCsv.out, true), "");
    EXPECT_NE(longCsv.out.find("clear\\u001b[2J\\u001b[Hx"), std::string::npos) << longCsv.out;

    // The chart: well-formed XML of allowed characters, each legend label as the terminal shows it.
    const Result chart = RunHost({"history", "--db", "h.db", "--device", "42", "--svg", "c.svg"}, work.Path().string());
    ASSERT_EQ(chart.code, 0) << chart.err;
    const std::string svg = ReadFile((work.Path() / "c.svg").string());
    Node doc;
    ASSERT_NO_THROW(doc = XmlReader(svg).Document());
    std::string labels;
    for (const Node* t : doc.All("text")) labels += t->AllText() + "\n";
    EXPECT_NE(labels.find("clear\\u001b[2J\\u001b[Hx"), std::string::npos) << labels;
    EXPECT_NE(labels.find("non\\uffff\\ufffe"), std::string::npos) << labels;
    EXPECT_NE(labels.find("<script>&amp;]]>\"q\",'c'"), std::string::npos) << labels;
}

}  // namespace
