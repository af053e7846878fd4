// Link events in the history: their lines and the summary (tables of cases), `oskvel-host history`
// showing them between a fixture's records, in CSV and alone, and a run against the simulator in
// which a device fails leaving its rounds, its silence and the run's start and stop in the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "HistoryEvents.h"
#include "HistoryFixture.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// Every time in these tests is UTC, the host's children's too: kT0 is 06:53:20.
void UseUtc() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
}

host::EventRow Event(const char* kind, uint32_t device, int64_t atMs, const std::string& cause = "",
                     const std::string& object = "", const std::string& detail = "") {
    host::EventRow r;
    r.run = host::IsRunEvent(kind);
    r.event.kind = kind;
    r.event.device = r.run ? 0 : device;
    r.event.atMs = atMs;
    r.event.cause = cause;
    r.event.object = object;
    r.event.detail = detail;
    if (r.event.kind == host::event_kind::kRoundFailed) r.retries = 0;
    return r;
}

host::EventRow Failed(uint32_t device, int64_t atMs, const std::string& cause,
                      const std::string& object = "analog-input 22229") {
    return Event(host::event_kind::kRoundFailed, device, atMs, cause, object);
}

host::EventRow Start(int64_t atMs, const std::string& devices) {
    return Event(host::event_kind::kRunStart, 0, atMs, "", "",
                 "{\"config\":\"c.json\",\"devices\":[" + devices + "],\"period_s\":5}");
}

host::EventRow Stop(int64_t atMs) { return Event(host::event_kind::kRunStop, 0, atMs, "SIGTERM"); }

const std::string kUnknown = "Error object/unknown-object";
const std::string kNoReply = "no reply within 300 ms";

TEST(HostEvents, EachEventIsOneLineBetweenTheRecords) {
    UseUtc();
    struct Case {
        host::EventRow event;
        bool nameDevice;
        std::string line;
    };
    const std::vector<Case> cases = {
        {Failed(42, kT0 + 5000, kUnknown), false,
         "-- 06:53:25 round failed at analog-input 22229: Error object/unknown-object --"},
        {Failed(42, kT0 + 5000, kUnknown), true,
         "-- 06:53:25 round failed at analog-input 22229: Error object/unknown-object (device 42) --"},
        {Failed(42, kT0, "", ""), false, "-- 06:53:20 round failed at an unnamed object: no cause given --"},
        {Event(host::event_kind::kSilent, 7, kT0 + 15000, "silent for 15 s; last failure: receive failed: x"), true,
         "-- 06:53:35 silent for 15 s; last failure: receive failed: x (device 7) --"},
        {Event(host::event_kind::kPublishing, 7, kT0, "publishing again after 21 s without a record"), false,
         "-- 06:53:20 publishing again after 21 s without a record --"},
        // The run's own never name a device.
        {Start(kT0, "42, 43"), true, "-- 06:53:20 run started: config c.json, 2 devices (42, 43), period 5 s --"},
        {Start(kT0, "1,2,3,4,5,6,7,8,9,10"), false,
         "-- 06:53:20 run started: config c.json, 10 devices (1, 2, 3, 4, 5, 6, 7, 8 and 2 more), period 5 s --"},
        {Event(host::event_kind::kRunStart, 0, kT0, "", "", "{not json"), false,
         "-- 06:53:20 run started (its settings unreadable) --"},
        {Stop(kT0 + 3600000), true, "-- 07:53:20 run stopped: SIGTERM --"},
        // A kind from a later version is named, not dropped.
        {Event("rebooted", 5, kT0), false, "-- 06:53:20 rebooted --"},
        {Event("", 5, -1), false, "-- (impossible) (an event of no kind) --"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(host::EventLine(c.event, c.nameDevice), c.line);
    }
}

TEST(HostEvents, DurationsAndCsvFields) {
    const std::vector<std::pair<int64_t, std::string>> durations = {
        {0, "0 s"},
        {499, "0 s"},
        {500, "1 s"},
        {119499, "119 s"},
        {120000, "2 min 0 s"},
        {7199000, "119 min 59 s"},
        {7200000, "2 h 0 min"},
        {-5000, "0 s"},
    };
    for (const auto& [ms, text] : durations) EXPECT_EQ(host::DurationText(ms), text) << ms;
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"", ""},
        {"analog-input 22229", "analog-input 22229"},
        {"a, b", "\"a, b\""},
        {"{\"devices\":[42,43]}", "\"{\"\"devices\"\":[42,43]}\""},
        {"two\nlines", "\"two\nlines\""},
    };
    for (const auto& [text, field] : fields) EXPECT_EQ(host::CsvField(text), field) << text;
}

TEST(HostEvents, TheSummaryCountsCausesAndTakesTheLongestOutage) {
    UseUtc();
    auto at = [](int seconds) { return kT0 + 1000 * int64_t{seconds}; };
    auto records = [&](uint32_t device, std::vector<int> seconds) {
        std::vector<host::RecordMark> r;
        for (int s : seconds) r.push_back({device, at(s), true});
        return r;
    };
    struct Case {
        const char* name;
        std::vector<host::RecordMark> records;
        std::vector<host::EventRow> events;
        std::vector<uint32_t> only;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"an outage from the last record to the next",
         records(42, {0, 5, 30}),
         {Failed(42, at(10), kUnknown), Failed(42, at(15), kUnknown)},
         {},
         {"summary:",
          "device 42: 3 records; 2 failed rounds: 2 Error object/unknown-object; longest outage 25 s from 06:53:25"}},
        {"the longest of two, the most frequent cause first",
         records(42, {0, 20, 100}),
         {Failed(42, at(5), kUnknown), Failed(42, at(30), kNoReply), Failed(42, at(40), kNoReply)},
         {},
         {"summary:", "device 42: 3 records; 3 failed rounds: 2 " + kNoReply + ", 1 " + kUnknown +
                          "; longest outage 80 s from 06:53:40"}},
        {"one still under way runs to the end of the history, another device's time included",
         [&] {
             auto r = records(42, {0});
             for (const auto& m : records(7, {0, 5, 10, 15, 20, 25, 30})) r.push_back(m);
             return r;
         }(),
         {Failed(42, at(5), kNoReply), Event(host::event_kind::kSilent, 42, at(15), "silent for 15 s")},
         {},
         {"summary:", "device 7: 7 records",
          "device 42: 1 record; 1 failed round: 1 " + kNoReply +
              "; longest outage 30 s from 06:53:20, still under way at the end"}},
        {"a configured device that never published, from its run's start to its stop",
         records(42, {1, 6, 11}),
         {Start(at(0), "42, 43"), Failed(43, at(2), kNoReply), Failed(43, at(7), kNoReply), Stop(at(20))},
         {},
         {"summary:", "device 42: 3 records",
          "device 43: configured, never published; 2 failed rounds: 2 " + kNoReply +
              "; longest outage 20 s from 06:53:20, until the run stopped"}},
        {"a silence opens an outage without a failed round; a new run starts it again",
         records(42, {0, 100}),
         {Event(host::event_kind::kSilent, 42, at(15), "silent for 15 s"), Stop(at(30)), Start(at(90), "42")},
         {},
         {"summary:", "device 42: 2 records; longest outage 30 s from 06:53:20, until the run stopped"}},
        {"only the devices asked for, configured or not",
         records(42, {0}),
         {Start(at(0), "42, 43, 44"), Failed(43, at(1), kUnknown)},
         {43, 44},
         {"summary:",
          "device 43: configured, never published; 1 failed round: 1 " + kUnknown +
              "; longest outage 1 s from 06:53:20, still under way at the end",
          "device 44: configured, never published"}},
        {"nothing at all", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::SummaryLines(host::Summarise(c.records, c.events, c.only)), c.lines);
    }
}

TEST(HostEvents, RecordsAndEventsGoInTimeOrderEachKeepingItsOwn) {
    const std::vector<host::RecordMark> records = {{1, 10, true}, {1, 0, false}, {1, 30, true}};
    const std::vector<host::EventRow> events = {Start(10, "1"), Failed(1, 20, kUnknown), Stop(30), Failed(1, 5, "")};
    std::string order;
    for (const host::Entry& e : host::InTimeOrder(records, events)) {
        order += (e.event ? "e" : "r") + std::to_string(e.index) + " ";
    }
    // The start before the record of its time, the stop after; an impossible time keeps its place;
    // an event out of time order stays after the ones before it.
    EXPECT_EQ(order, "e0 r0 r1 e1 r2 e2 e3 ");
}

// The fixture's records (device 42 quiet from 25 s to 65 s, device 7 every 5 s) with what a run
// saw: its start naming 7, 42 and 43, device 42's failed rounds and silence, device 43 never
// answering, the stop.
class HostEventsHistory : public HistoryFixture {
protected:
    void SetUp() override {
        UseUtc();
        HistoryFixture::SetUp();
        host::HistoryDb db((work.Path() / "h.db").string());
        std::string error;
        auto save = [&](const host::EventRow& e) { ASSERT_TRUE(db.SaveEvent(e.event, error)) << error; };
        save(Start(kT0 - 1000, "7, 42, 43"));
        save(Failed(43, kT0 + 3000, kNoReply, "analog-input 22220"));
        save(Failed(42, kT0 + 30000, kUnknown));
        save(Failed(42, kT0 + 35000, kUnknown));
        save(Event(host::event_kind::kSilent, 42, kT0 + 40000,
                   "silent for 15 s; last failure: receive failed: analog-input 22229: " + kUnknown));
        save(Event(host::event_kind::kPublishing, 42, kT0 + 65000, "publishing again after 40 s without a record"));
        save(Stop(kT0 + 90000));
        ASSERT_TRUE(db.Close(error)) << error;
    }
};

TEST_F(HostEventsHistory, TheTableShowsThemBetweenTheRecordsAndSumsUpEachDevice) {
    const Result r = History({"--device", "42"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    const std::vector<std::string> between = {
        "-- 06:53:19 run started: config c.json, 3 devices (7, 42, 43), period 5 s --",
        "-- 06:53:50 round failed at analog-input 22229: Error object/unknown-object --",
        "-- 06:53:55 round failed at analog-input 22229: Error object/unknown-object --",
        "-- 06:54:00 silent for 15 s; last failure: receive failed: analog-input 22229: " + kUnknown + " --",
        "-- 06:54:25 publishing again after 40 s without a record --",
        "-- gap of 40 s (device 42) --",
        "-- 06:54:50 run stopped: SIGTERM --",
    };
    EXPECT_EQ(WithPrefix(lines, "--"), between) << r.out;
    // The start before the header's first record, the failures after the record at 25 s, the stop
    // after the last.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("seq", 0), 0u) << r.out;
    EXPECT_EQ(lines[1], between[0]);
    const auto failed = std::find(lines.begin(), lines.end(), between[1]);
    ASSERT_NE(failed, lines.end());
    EXPECT_NE((failed - 1)->find("06:53:45.000"), std::string::npos) << *(failed - 1);
    const std::vector<std::string> summary = {
        "summary:",
        "device 42: 10 records; 2 failed rounds: 2 Error object/unknown-object; longest outage 40 s from 06:53:45"};
    ASSERT_GE(lines.size(), summary.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{between.back(), summary[0], summary[1]}));

    // Several devices: each device's line names it, and the configured one that never published
    // is summed up too.
    const Result several = History({"--device", "42,43"});
    ASSERT_EQ(several.code, 0) << several.err;
    const std::vector<std::string> all = Lines(several.out);
    EXPECT_EQ(CountOf(all, "-- 06:53:23 round failed at analog-input 22220: no reply within 300 ms (device 43) --"), 1u)
        << several.out;
    EXPECT_EQ(CountOf(all, "-- 06:53:50 round failed at analog-input 22229: " + kUnknown + " (device 42) --"), 1u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{summary[0], summary[1],
                                        "device 43: configured, never published; 1 failed round: 1 " + kNoReply +
                                            "; longest outage 91 s from 06:53:19, until the run stopped"}));
    EXPECT_EQ(WithPrefix(all, "device 7"), std::vector<std::string>{});
}

TEST_F(HostEventsHistory, CsvKeepsTheRecordColumnsFirstAndEventsAreRowsOfTheirOwn) {
    const Result r = History({"--csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    const std::string before =
        "seq,device,received_ms,received,stamp,value0,value1,value2,value3,value4,value5,"
        "value6,value7,value8,hex,replayed";
    EXPECT_EQ(lines[0], before + ",kind,event,object,cause,retries,detail");
    // Fields by RFC 4180, quoted ones whole.
    auto split = [](const std::string& line) {
        std::vector<std::string> f(1);
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
                f.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                f.emplace_back();
            } else {
                f.back() += c;
            }
        }
        return f;
    };
    std::size_t records = 0, events = 0;
    std::vector<std::string> kinds;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = split(lines[i]);
        ASSERT_EQ(f.size(), 22u) << lines[i];
        if (f[16] == "record") {
            ++records;
            EXPECT_EQ(f[14].size(), 94u) << lines[i];  // the 47 bytes
            for (std::size_t k = 17; k < 22; ++k) EXPECT_EQ(f[k], "") << lines[i];
            continue;
        }
        ASSERT_EQ(f[16], "event") << lines[i];
        ++events;
        kinds.push_back(f[17]);
        for (std::size_t k = 4; k < 16; ++k) EXPECT_EQ(f[k], "") << lines[i];
        if (f[17] == "round-failed" && f[1] == "43") {
            EXPECT_EQ(f[2], std::to_string(kT0 + 3000));
            EXPECT_EQ(f[18], "analog-input 22220");
            EXPECT_EQ(f[19], kNoReply);
            EXPECT_EQ(f[20], "0");
        }
        if (f[17] == "run-start") {
            EXPECT_EQ(f[1], "") << "the run's own are no device's";
            EXPECT_EQ(f[21], "{\"config\":\"c.json\",\"devices\":[7, 42, 43],\"period_s\":5}");
        }
    }
    EXPECT_EQ(records, 24u);
    EXPECT_EQ(kinds, (std::vector<std::string>{"run-start", "round-failed", "round-failed", "round-failed", "silent",
                                               "publishing", "run-stop"}));

    // --events alone: the same rows without the records.
    const Result only = History({"--csv", "--events"});
    ASSERT_EQ(only.code, 0) << only.err;
    EXPECT_EQ(Lines(only.out).size(), 1u + events) << only.out;
}

TEST_F(HostEventsHistory, EventsAloneUntilAndTheRefusedDeviceLists) {
    const Result r = History({"--events", "--until", std::to_string(kT0 + 35000)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lines(r.out),
              (std::vector<std::string>{
                  "2025-12-21 06:53:19.000  run        run started: config c.json, 3 devices (7, 42, 43), period 5 s",
                  "2025-12-21 06:53:23.000  device 43  round failed at analog-input 22220: " + kNoReply,
                  "2025-12-21 06:53:50.000  device 42  round failed at analog-input 22229: " + kUnknown,
                  "summary:",
                  "device 7: 7 records",
                  "device 42: 6 records; 1 failed round: 1 " + kUnknown +
                      "; longest outage 5 s from 06:53:45, still under way at the end",
                  "device 43: configured, never published; 1 failed round: 1 " + kNoReply +
                      "; longest outage 31 s from 06:53:19, still under way at the end",
              }))
        << r.out;
    // Until is before, since at or after: the two make one span.
    const Result span =
        History({"--device", "42", "--since", std::to_string(kT0 + 5000), "--until", std::to_string(kT0 + 25000)});
    ASSERT_EQ(span.code, 0) << span.err;
    // No events in it, so no summary: the header and the records at 5, 10, 15 and 20 s.
    const std::vector<std::string> spanLines = Lines(span.out);
    ASSERT_EQ(spanLines.size(), 1u + 4u) << span.out;
    EXPECT_NE(spanLines[1].find(" 06:53:25.000 "), std::string::npos) << span.out;
    EXPECT_NE(spanLines[4].find(" 06:53:40.000 "), std::string::npos) << span.out;

    for (const std::string bad : {"42,", ",42", "42,,43", "x", "4294967296", "42;43"}) {
        SCOPED_TRACE(bad);
        const Result refused = History({"--device", bad});
        EXPECT_EQ(refused.code, 2);
        EXPECT_EQ(refused.err, "oskvel-host: --device needs device ids from 0 to 4294967295, comma-separated, not '" +
                                   bad + "' (see --help)\n");
    }
    // Device 43 never published: the chart is device 42's, and says what it left out.
    const Result chart = History({"--device", "42,43", "--svg", "c.svg"});
    EXPECT_EQ(chart.code, 0) << chart.err;
    EXPECT_NE(chart.err.find("no records of device(s) 43 in "), std::string::npos) << chart.err;
}

TEST_F(HostEventsHistory, TheChartMarksTheEventsAndShadesTheOutages) {
    const Result r = History({"--device", "42", "--svg", "c.svg"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string svg = ReadFile((work.Path() / "c.svg").string());
    auto count = [&svg](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
        return n;
    };
    // The start, two failed rounds, the silence, publishing again and the stop.
    EXPECT_EQ(count("class=\"event-mark\""), 6u) << svg;
    EXPECT_EQ(count("class=\"outage\""), 1u);
    EXPECT_EQ(count("<title>outage of 40 s</title>"), 1u);
    EXPECT_EQ(count("<title>round failed at analog-input 22229: " + kUnknown + "</title>"), 2u);
}

// Device 42's simulator drops every request, device 7's answers: a run of 18 s leaves 42's failed
// rounds with their retry, its silence after 15 s and the run's start and stop in the history,
// and the summary says it never published.
TEST(HostEventsRun, ADeviceThatNeverAnswersLeavesItsRoundsInTheHistory) {
    UseUtc();
    Simulator steady;
    Simulator dropping({"--drop-every", "1"});
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    auto settings = [](int p, const std::string& extra = "") {
        return "{\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(p) + ", \"apduTimeoutMs\": 300" + extra + "}";
    };
    work.Write("c.json", "{\"devices\": [{\"id\": 7, \"settings\": " + settings(steady.Port()) +
                             "}, {\"id\": 42, \"settings\": " + settings(dropping.Port(), ", \"apduRetries\": 1") +
                             "}]}");
    const std::string cause = "no reply within 300 ms after 1 retry";
    const Result run = RunHost({"--config", "c.json", "--db", "h.db", "--seconds", "18"}, work.Path().string(), 60s);
    // A timed run with a device that never published did not do what it was asked.
    ASSERT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(Lines(run.err).back(),
              "oskvel-host: 1 of 2 configured device(s) never published in the run (--seconds 18): 42");

    const Result events = RunHost({"history", "--db", "h.db", "--events"}, work.Path().string());
    ASSERT_EQ(events.code, 0) << events.err;
    const std::vector<std::string> lines = Lines(events.out);
    ASSERT_GE(lines.size(), 5u) << events.out;
    EXPECT_NE(lines.front().find("  run        run started: config c.json, 2 devices (7, 42), period 5 s"),
              std::string::npos)
        << events.out;
    std::size_t failed = 0, silent = 0, stopped = 0;
    for (const std::string& l : lines) {
        const auto ends = [&l](const std::string& tail) {
            return l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        };
        failed += ends("  device 42  round failed at analog-input 22220: " + cause);
        silent += ends("  device 42  silent for 15 s; last failure: receive failed: analog-input 22220: " + cause);
        stopped += l.find("  run        run stopped: 18 s passed") != std::string::npos;
        EXPECT_EQ(l.find("device 7 "), std::string::npos) << l;
    }
    // A round every 5 s from 0 s, each failing at its first read after two waits of 300 ms: four in
    // 18 s, or three on a slow machine.
    EXPECT_GE(failed, 3u) << events.out;
    EXPECT_LE(failed, 4u) << events.out;
    EXPECT_EQ(silent, 1u) << events.out;
    EXPECT_EQ(stopped, 1u) << events.out;
    const std::string summary42 = "device 42: configured, never published; " + std::to_string(failed) +
                                  " failed rounds: " + std::to_string(failed) + " " + cause + "; longest outage ";
    EXPECT_EQ(lines.back().rfind(summary42, 0), 0u) << events.out;
    EXPECT_NE(lines.back().find(", until the run stopped"), std::string::npos) << lines.back();
    EXPECT_EQ(WithPrefix(lines, "device 7: ").size(), 1u) << events.out;

    // Between the records of the table, and in the CSV with where each failed.
    const Result table = RunHost({"history", "--db", "h.db"}, work.Path().string());
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(WithPrefix(Lines(table.out), "-- ").size(), lines.size() - 3) << table.out;
    const Result csv = RunHost({"history", "--db", "h.db", "--csv", "--device", "42"}, work.Path().string());
    ASSERT_EQ(csv.code, 0) << csv.err;
    std::size_t rows = 0;
    for (const std::string& l : Lines(csv.out)) {
        rows += l.find(",event,round-failed,analog-input 22220," + cause + ",1,\"{\"\"call\"\":\"\"receive\"\"}\"") !=
                std::string::npos;
    }
    EXPECT_EQ(rows, failed) << csv.out;
}

}  // namespace
