// Link events in the history: their lines and the summary (tables of cases), `oskvel-host history`
// showing them between a fixture's records, in CSV and alone, and a run against the simulator in
// which a device fails leaving its rounds, its silence and the run's start and stop in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HistoryDbAssert.h"
#include "HistoryFixture.h"
#include "XmlReader.h"
#include "host/history/HistoryEvents.h"
#include "host/history_db/Sqlite.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// Every time in these tests is UTC, the host's children's too: kT0 is 06:53:20.
void UseUtc() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
}

// Builds an event row from its kind. IsRunEvent decides whether it belongs to the run or to a
// device, so callers don't set that flag themselves, and the empty defaults let a test name just
// the fields it is about.
host::EventRow Event(const char* kind, uint32_t device, int64_t atMs, const std::string& cause = "",
                     const std::string& object = "", const std::string& detail = "") {
    host::EventRow r;
    r.run = host::IsRunEvent(kind);
    r.event.kind = kind;
    // A run's event carries device 0 whatever the caller passed. In the CSV its device cell is
    // expected to be empty, not "0".
    r.event.device = r.run ? 0 : device;
    r.event.atMs = atMs;
    r.event.cause = cause;
    r.event.object = object;
    r.event.detail = detail;
    // A failed round gets a retry count of 0 so that its CSV row shows "0". The other kinds keep
    // the row's default.
    if (r.event.kind == host::event_kind::kRoundFailed) r.retries = 0;
    return r;
}

// The default object is the one most cases fail at. Device 43's failure in the history fixture
// passes another, so that a mixed-up object would show.
host::EventRow Failed(uint32_t device, int64_t atMs, const std::string& cause,
                      const std::string& object = "analog-input 22229") {
    return Event(host::event_kind::kRoundFailed, device, atMs, cause, object);
}

// The devices text is pasted unchanged between the brackets of a JSON array, so it must be a valid
// list such as "42, 43". Its spacing matters as well: the CSV test compares the stored detail
// character by character.
host::EventRow Start(int64_t atMs, const std::string& devices) {
    return Event(host::event_kind::kRunStart, 0, atMs, "", "",
                 "{\"config\":\"c.json\",\"devices\":[" + devices + "],\"period_s\":5}");
}

// The cause is the text expected after "run stopped: ".
host::EventRow Stop(int64_t atMs) { return Event(host::event_kind::kRunStop, 0, atMs, "SIGTERM"); }

// The summary counts failures by their cause text, so two events built from this constant give "2
// Error object/unknown-object".
const std::string kUnknown = "Error object/unknown-object";
const std::string kNoReply = "no reply within 300 ms";

TEST(HostEvents, EachEventIsOneLineBetweenTheRecords) {
    UseUtc();
    struct Case {
        host::EventRow event;
        bool nameDevice;
        std::string line;
    };
    // The times follow from kT0: 5000 ms later is 06:53:25 and 3600000 ms later is 07:53:20. Of
    // ten configured devices eight are listed and the rest become "and 2 more". The last cases
    // hold the fallbacks for an empty object and cause, a detail that is no JSON, an empty kind
    // and a time of -1.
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
    // Milliseconds are rounded to the nearest second, so 499 gives 0 s and 500 gives 1 s. The unit
    // changes at two of the next one up: 119 s stays in seconds while 120 s becomes "2 min 0 s",
    // and 119 min 59 s is followed by "2 h 0 min", which drops the seconds. A negative duration
    // counts as zero.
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
    // A field is quoted when it holds a comma, a quote or a line break, and each quote inside is
    // doubled. A space alone needs no quotes.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"", ""},
        {"analog-input 22229", "analog-input 22229"},
        {"a, b", "\"a, b\""},
        {"{\"devices\":[42,43]}", "\"{\"\"devices\"\":[42,43]}\""},
        {"two\nlines", "\"two\nlines\""},
    };
    for (const auto& [text, field] : fields) EXPECT_EQ(host::CsvField(text), field) << text;
}

// Summarise is given plain lists here, so each rule for where an outage begins and ends can be
// tested without a database or a running host.
TEST(HostEvents, TheSummaryCountsCausesAndTakesTheLongestOutage) {
    UseUtc();
    // Turns seconds after kT0 into milliseconds. The factor is widened to 64 bits first, so the
    // product is not computed in int.
    auto at = [](int seconds) { return kT0 + 1000 * int64_t{seconds}; };
    auto records = [&](uint32_t device, std::vector<int> seconds) {
        std::vector<host::RecordMark> r;
        // The true marks the record's time as usable; the ordering test below passes false for an
        // impossible one.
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
    // An outage runs from the last record before the trouble, not from the first failure: with
    // records at 0, 5 and 30 s and failures at 10 and 15 s it lasts 30 - 5 = 25 s from 06:53:25.
    // In the second case the gaps are 20 - 0 = 20 s and 100 - 20 = 80 s, so the second is
    // reported, and the cause seen twice comes before the one that happened first.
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
             // Device 42 has one record at 0 s, while device 7 goes on to 30 s. The history
             // therefore ends at 30 s, and 42's open outage is 30 s long, although its own last
             // event is at 15 s.
             auto r = records(42, {0});
             // Device 7's records go in after device 42's, out of time order and out of id order,
             // yet its line is expected first.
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
    // Whole lists of lines are compared, so the order of devices and any extra line count too;
    // with no input not even the "summary:" heading is expected. In the silence case the stop at
    // 30 s ends the outage that began at 0 s. The run started at 90 s opens another that the
    // record at 100 s closes after 10 s, so 30 s stays the longest. Device 44, configured but
    // without a failure, gets no outage.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::SummaryLines(host::Summarise(c.records, c.events, c.only)), c.lines);
    }
}

TEST(HostEvents, RecordsAndEventsGoInTimeOrderEachKeepingItsOwn) {
    // The second record has time 0 and an unusable mark. Sorted by that 0 it would come first, but
    // it must stay behind the record before it.
    const std::vector<host::RecordMark> records = {{1, 10, true}, {1, 0, false}, {1, 30, true}};
    // The last event has time 5 but follows one of time 30. Sorting all events by time would move
    // it to the front; the expected order leaves it last.
    const std::vector<host::EventRow> events = {Start(10, "1"), Failed(1, 20, kUnknown), Stop(30), Failed(1, 5, "")};
    std::string order;
    for (const host::Entry& e : host::InTimeOrder(records, events)) {
        // The index is the entry's position in its own input list, so "r2" is the third record and
        // "e2" the third event, wherever they land in the merged order.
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
        const auto dbHeld = OpenDb((work.Path() / "h.db").string());
        host::HistoryDb& db = *dbHeld;
        auto save = [&](const host::EventRow& e) { ASSERT_TRUE(Stored(db.SaveEvent(e.event))); };
        save(Start(kT0 - 1000, "7, 42, 43"));
        save(Failed(43, kT0 + 3000, kNoReply, "analog-input 22220"));
        save(Failed(42, kT0 + 30000, kUnknown));
        save(Failed(42, kT0 + 35000, kUnknown));
        save(Event(host::event_kind::kSilent, 42, kT0 + 40000,
                   "silent for 15 s; last failure: receive failed: analog-input 22229: " + kUnknown));
        save(Event(host::event_kind::kPublishing, 42, kT0 + 65000, "publishing again after 40 s without a record"));
        save(Stop(kT0 + 90000));
        ASSERT_TRUE(Closed(db.Close()));
    }
};

TEST_F(HostEventsHistory, TheTableShowsThemBetweenTheRecordsAndSumsUpEachDevice) {
    const Result r = History({"--device", "42"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // With one device asked for, the event lines leave out "(device 42)", though the gap line
    // keeps it. The run's start and stop belong to no device and are shown all the same, while
    // device 43's failure at 06:53:23 must be absent.
    const std::vector<std::string> between = {
        "-- 06:53:19 run started: config c.json, 3 devices (7, 42, 43), period 5 s --",
        "-- 06:53:50 round failed at analog-input 22229: Error object/unknown-object --",
        "-- 06:53:55 round failed at analog-input 22229: Error object/unknown-object --",
        "-- 06:54:00 silent for 15 s; last failure: receive failed: analog-input 22229: " + kUnknown + " --",
        "-- 06:54:25 publishing again after 40 s without a record --",
        "-- gap of 40 s (device 42) --",
        "-- 06:54:50 run stopped: SIGTERM --",
    };
    // This checks the marked lines and their order among themselves; where they stand between the
    // records is checked below.
    EXPECT_EQ(WithPrefix(lines, "--"), between) << r.out;
    // The start before the header's first record, the failures after the record at 25 s, the stop
    // after the last.
    ASSERT_GE(lines.size(), 3u);
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // a prefix.
    EXPECT_EQ(lines[0].rfind("seq", 0), 0u) << r.out;
    EXPECT_EQ(lines[1], between[0]);
    const auto failed = std::find(lines.begin(), lines.end(), between[1]);
    ASSERT_NE(failed, lines.end());
    // The line just before the first failure must be the record at 25 s, which is 06:53:45.
    EXPECT_NE((failed - 1)->find("06:53:45.000"), std::string::npos) << *(failed - 1);
    const std::vector<std::string> summary = {
        "summary:",
        "device 42: 10 records; 2 failed rounds: 2 Error object/unknown-object; longest outage 40 s from 06:53:45"};
    ASSERT_GE(lines.size(), summary.size() + 1);
    // Comparing the last three lines also proves that nothing follows the summary. The size check
    // above keeps end() - 3 inside the list.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{between.back(), summary[0], summary[1]}));

    // Several devices: each device's line names it, and the configured one that never published
    // is summed up too.
    const Result several = History({"--device", "42,43"});
    ASSERT_EQ(several.code, 0) << several.err;
    const std::vector<std::string> all = Lines(several.out);
    // Once two devices are asked for, each device event ends with its device, so that mixed lines
    // can be told apart.
    EXPECT_EQ(CountOf(all, "-- 06:53:23 round failed at analog-input 22220: no reply within 300 ms (device 43) --"), 1u)
        << several.out;
    EXPECT_EQ(CountOf(all, "-- 06:53:50 round failed at analog-input 22229: " + kUnknown + " (device 42) --"), 1u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{summary[0], summary[1],
                                        "device 43: configured, never published; 1 failed round: 1 " + kNoReply +
                                            "; longest outage 91 s from 06:53:19, until the run stopped"}));
    // Device 7 is configured and has records, but was not asked for, so it must have no summary
    // line.
    EXPECT_EQ(WithPrefix(all, "device 7"), std::vector<std::string>{});
}

// The kind first; a record fills the record's columns and an event the event's, each with its
// own sequence number in a column of its own, so that no number stands for two rows.
TEST_F(HostEventsHistory, CsvTellsRecordsAndEventsApartByKindFirstAndTheirOwnColumns) {
    const Result r = History({"--csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "kind,seq,device,received_ms,received,record_stamp,value0,value1,value2,value3,value4,value5,"
              "value6,value7,value8,hex,replayed,event_seq,event,object,cause,retries,detail");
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
    std::vector<std::string> kinds, eventSeqs;
    std::set<std::string> recordSeqs;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = split(lines[i]);
        ASSERT_EQ(f.size(), 23u) << lines[i];
        EXPECT_NE(f[3], "") << "every row has its time";
        // ISO 8601 with the zone: the fixture runs in UTC.
        EXPECT_EQ(f[4].size(), 29u) << lines[i];
        EXPECT_EQ(f[4].substr(10, 1) + f[4].substr(23), "T+00:00") << lines[i];
        if (f[0] == "record") {
            ++records;
            EXPECT_TRUE(recordSeqs.insert(f[1]).second) << lines[i];
            EXPECT_EQ(f[15].size(), 94u) << lines[i];  // the 47 bytes
            for (std::size_t k = 17; k < 23; ++k) EXPECT_EQ(f[k], "") << lines[i];
            continue;
        }
        ASSERT_EQ(f[0], "event") << lines[i];
        ++events;
        kinds.push_back(f[18]);
        eventSeqs.push_back(f[17]);
        EXPECT_EQ(f[1], "") << "an event has no record's seq";
        for (std::size_t k = 5; k < 17; ++k) EXPECT_EQ(f[k], "") << lines[i];
        if (f[18] == "round-failed" && f[2] == "43") {
            EXPECT_EQ(f[3], std::to_string(kT0 + 3000));
            EXPECT_EQ(f[19], "analog-input 22220");
            EXPECT_EQ(f[20], kNoReply);
            EXPECT_EQ(f[21], "0");
        }
        if (f[18] == "run-start") {
            EXPECT_EQ(f[2], "") << "the run's own are no device's";
            EXPECT_EQ(f[22], "{\"config\":\"c.json\",\"devices\":[7, 42, 43],\"period_s\":5}");
        }
    }
    EXPECT_EQ(records, 24u);
    EXPECT_EQ(kinds, (std::vector<std::string>{"run-start", "round-failed", "round-failed", "round-failed", "silent",
                                               "publishing", "run-stop"}));
    EXPECT_EQ(eventSeqs, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));

    // --events alone: an events-only CSV of the same events, in their own columns.
    const Result only = History({"--csv", "--events"});
    ASSERT_EQ(only.code, 0) << only.err;
    const std::vector<std::string> onlyLines = Lines(only.out);
    ASSERT_EQ(onlyLines.size(), 1u + events) << only.out;
    EXPECT_EQ(onlyLines[0], "event_seq,device,received_ms,received,event,object,cause,retries,detail");
    for (std::size_t i = 1; i < onlyLines.size(); ++i) {
        const std::vector<std::string> f = split(onlyLines[i]);
        ASSERT_EQ(f.size(), 9u) << onlyLines[i];
        EXPECT_EQ(f[0], eventSeqs[i - 1]);
        EXPECT_EQ(f[4], kinds[i - 1]);
    }
}

TEST_F(HostEventsHistory, EventsAloneUntilAndTheRefusedDeviceLists) {
    const Result r = History({"--events", "--until", std::to_string(kT0 + 35000)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lines(r.out),
              (std::vector<std::string>{
                  "received (UTC+00:00)     of         event",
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
    // Device 43 never published: device 42's panels, and one empty panel of 43 saying so, with
    // its failed round marked.
    const Result chart = History({"--device", "42,43", "--svg", "c.svg"});
    EXPECT_EQ(chart.code, 0) << chart.err;
    EXPECT_NE(chart.err.find("oskvel-host: device(s) 43 configured but never published: an empty panel each\n"),
              std::string::npos)
        << chart.err;
    const Node doc = XmlReader(ReadFile((work.Path() / "c.svg").string())).Document();
    const std::vector<const Node*> devices = doc.All("g", "device");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1]->attrs.at("data-device"), "43");
    EXPECT_TRUE(devices[1]->All("g", "series").empty());
    EXPECT_EQ(devices[1]->All("text", "title").at(0)->text, "oskvel device 43: configured, never published");
    EXPECT_EQ(devices[1]->All("text", "never-published").at(0)->text, "configured, never published: no record to draw");
    EXPECT_FALSE(devices[1]->All("path", "event-mark").empty());
    // A device no run configured and without records is still left out, and said so.
    const Result other = History({"--device", "42,5", "--svg", "c.svg"});
    EXPECT_EQ(other.code, 0) << other.err;
    EXPECT_NE(other.err.find("no records of device(s) 5 in "), std::string::npos) << other.err;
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

    // The key under the time axis names each kind of mark drawn, in the same colour, and the
    // shades.
    const Node doc = XmlReader(svg).Document();
    std::map<std::string, std::string> key;  // fill to words
    for (const Node* entry : doc.All("g", "key-entry")) {
        const std::vector<const Node*> marks = entry->All("path", "key-mark");
        const std::vector<const Node*> shades = entry->All("rect", "key-shade");
        const Node* sign = !marks.empty() ? marks[0] : shades.at(0);
        key[(marks.empty() ? "shade " : "") + sign->attrs.at("fill")] = entry->All("text").at(0)->text;
    }
    std::set<std::string> drawn;
    for (const Node* m : doc.All("path", "event-mark")) drawn.insert(m->attrs.at("fill"));
    ASSERT_EQ(drawn.size(), 4u);
    for (const std::string& fill : drawn) EXPECT_EQ(key.count(fill), 1u) << fill;
    EXPECT_EQ(key["#d62728"], "failed round");
    EXPECT_EQ(key["#8a6d00"], "silent or slow");
    EXPECT_EQ(key["#2ca02c"], "publishing again");
    EXPECT_EQ(key["#555"], "run start or stop");
    EXPECT_EQ(key["shade #d62728"], "outage");
    EXPECT_EQ(key["shade #f0c040"], "gap over 15 s");
}

// Every time says its zone: the table's header, each CSV time in ISO 8601, the chart; --utc shows
// UTC; --since and --until take a Z or an offset, and without one the zone shown. Records on both
// sides of a change to summer time each carry their offset, and the header names both.
TEST_F(HostEventsHistory, TimesSayTheirZoneAndTheTimeOptionsTakeOne) {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    const int64_t last42 = kT0 + 80000;  // 2025-12-21 06:54:40 UTC
    const Result local = History({"--device", "42", "--last", "1"});
    ASSERT_EQ(local.code, 0) << local.err;
    const std::vector<std::string> table = Lines(local.out);
    ASSERT_GE(table.size(), 2u) << local.out;
    EXPECT_EQ(table[0].rfind("seq  device  received (UTC+01:00)     record stamp         value0", 0), 0u) << table[0];
    const auto row =
        std::find_if(table.begin() + 1, table.end(), [](const std::string& l) { return l.rfind("24 ", 0) == 0; });
    ASSERT_NE(row, table.end()) << local.out;
    EXPECT_NE(row->find("  2025-12-21 07:54:40.000  "), std::string::npos) << *row;
    EXPECT_NE(local.out.find("-- 07:54:25 publishing again"), std::string::npos) << local.out;
    // The summary is of every record, not of the last one shown (the demo said "1 record" after
    // three rounds).
    EXPECT_EQ(table.back().rfind("device 42: 10 records; 2 failed rounds: ", 0), 0u) << local.out;

    const Result utc = History({"--device", "42", "--last", "1", "--utc"});
    ASSERT_EQ(utc.code, 0) << utc.err;
    EXPECT_EQ(utc.out.rfind("seq  device  received (UTC)", 0), 0u) << utc.out;
    EXPECT_NE(utc.out.find("  2025-12-21 06:54:40.000  "), std::string::npos) << utc.out;
    EXPECT_NE(utc.out.find("-- 06:54:25 publishing again"), std::string::npos) << utc.out;

    for (const auto& [args, received] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--csv"}, "2025-12-21T07:54:40.000+01:00"}, {{"--csv", "--utc"}, "2025-12-21T06:54:40.000Z"}}) {
        std::vector<std::string> all = {"--device", "42", "--last", "1"};
        all.insert(all.end(), args.begin(), args.end());
        const Result csv = History(all);
        ASSERT_EQ(csv.code, 0) << csv.err;
        EXPECT_NE(csv.out.find("record,24,42," + std::to_string(last42) + "," + received + ","), std::string::npos)
            << csv.out;
    }

    // Each form of --since names the last record's time: one record of device 42 from it on.
    const std::vector<std::vector<std::string>> since = {
        {"--since", "2025-12-21 06:54:40Z"},         {"--since", "2025-12-21T07:54:40+01:00"},
        {"--since", "2025-12-21 01:54:40-0500"},     {"--since", "2025-12-21 07:54:40"},
        {"--since", "2025-12-21 06:54:40", "--utc"}, {"--utc", "--since", "2025-12-21 06:54:40"},
        {"--since", std::to_string(last42)},
    };
    for (const std::vector<std::string>& s : since) {
        SCOPED_TRACE(::testing::PrintToString(s));
        std::vector<std::string> all = {"--device", "42", "--csv"};
        all.insert(all.end(), s.begin(), s.end());
        const Result r = History(all);
        ASSERT_EQ(r.code, 0) << r.err;
        std::size_t records = 0;
        for (const std::string& l : Lines(r.out)) records += l.rfind("record,", 0) == 0;
        EXPECT_EQ(records, 1u) << r.out;
    }
    const Result until = History({"--device", "42", "--csv", "--until", "2025-12-21T06:53:30Z"});
    std::size_t before = 0;
    for (const std::string& l : Lines(until.out)) before += l.rfind("record,", 0) == 0;
    EXPECT_EQ(before, 2u) << until.out;  // at 06:53:20 and 06:53:25
    const Result bad = History({"--since", "2025-12-21 06:54:40+25:00"});
    EXPECT_EQ(bad.code, 2) << bad.err;

    // The chart names the zone of its time axis.
    const Result chart = History({"--device", "42", "--svg", "c.svg", "--utc"});
    ASSERT_EQ(chart.code, 0) << chart.err;
    const std::string svg = ReadFile((work.Path() / "c.svg").string());
    EXPECT_NE(svg.find("time received (UTC), from 2025-12-21 06:53:20"), std::string::npos);
    EXPECT_NE(svg.find("(host time, UTC)"), std::string::npos);

    // Both sides of the change to winter time: 02:30 twice, told apart by their offsets.
    TempWorkDir dst;
    {
        const auto dbHeld = OpenDb((dst.Path() / "h.db").string());
        host::HistoryDb& db = *dbHeld;
        const unsigned char stamp[7] = {0xE9, 0x07, 10, 26, 2, 30, 0};
        const float v[9] = {};
        for (const int64_t ms : {int64_t{1761438600000}, int64_t{1761442200000}}) {  // 00:30 and 01:30 UTC
            const std::vector<unsigned char> r = MakeRecord(42, v, stamp);
            ASSERT_TRUE(Stored(db.SaveRecord(42, ms, r.data(), r.size())));
        }
        ASSERT_TRUE(Closed(db.Close()));
    }
    const Result change = RunHost({"history", "--db", "h.db"}, dst.Path().string());
    ASSERT_EQ(change.code, 0) << change.err;
    const std::vector<std::string> lines = Lines(change.out);
    ASSERT_EQ(lines.size(), 4u) << change.out;  // the hour between is a gap
    EXPECT_EQ(lines[0].rfind("seq  device  received (UTC+02:00/+01:00)    record stamp", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find(" 2025-10-26 02:30:00.000+02:00 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find(" 2025-10-26 02:30:00.000+01:00 "), std::string::npos) << lines[3];
    UseUtc();
}

// --prune-before deletes every table's rows received before the time, in one transaction, and
// says how many of each; only the names stay. A database not ours, or a delete that fails half
// way (a trigger refuses the events'), leaves every row in place.
TEST_F(HostEventsHistory, PruneBeforeDeletesWhatCameBeforeInOneTransaction) {
    const std::string dbPath = (work.Path() / "h.db").string();
    auto count = [&dbPath](const char* table) {
        return Db(dbPath).Column(std::string("SELECT count(*) FROM ") + table);
    };
    ASSERT_EQ(count("history"), std::vector<std::string>{"24"});
    ASSERT_EQ(count("events"), std::vector<std::string>{"7"});
    {
        host::Database db = Take(host::Database::Open(dbPath, SQLITE_OPEN_READWRITE));
        Take(host::RunOnce(db.get(),
                           "CREATE TRIGGER keep BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    }
    const Result refused = History({"--prune-before", "2025-12-21 06:53:45Z"});
    EXPECT_EQ(refused.code, 5) << refused.err;
    EXPECT_EQ(refused.err, "oskvel-host: cannot prune h.db: kept; nothing deleted\n");
    EXPECT_EQ(count("history"), std::vector<std::string>{"24"}) << "the records went without the events";
    {
        host::Database db = Take(host::Database::Open(dbPath, SQLITE_OPEN_READWRITE));
        Take(host::RunOnce(db.get(), "DROP TRIGGER keep"));
    }

    // Before T0 + 25 s: device 42's records at 0..20 s, device 7's at 0.1..20.1 s, the start and
    // the failed round of 43.
    const Result r = History({"--prune-before", "2025-12-21 06:53:45Z"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "oskvel-host: pruned h.db of what was received before 2025-12-21 06:53:45.000 (UTC+00:00): 10 record(s), "
              "2 event(s), 0 alarm row(s), 0 analog report(s); the names stay, and the file keeps its size: SQLite "
              "reuses the space\n");
    EXPECT_EQ(count("history"), std::vector<std::string>{"14"});
    EXPECT_EQ(Db(dbPath).Column("SELECT count(*) FROM history WHERE received_ms < " + std::to_string(kT0 + 25000)),
              std::vector<std::string>{"0"});
    EXPECT_EQ(count("events"), std::vector<std::string>{"5"});
    const Result again = History({"--prune-before", std::to_string(kT0 + 25000)});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.err.find(": 0 record(s), 0 event(s), "), std::string::npos) << again.err;

    const Result mixed = History({"--prune-before", "2025-12-21", "--csv"});
    EXPECT_EQ(mixed.code, 2);
    EXPECT_EQ(mixed.err, "oskvel-host: --prune-before goes with --db and --utc only (see --help)\n");
    TempWorkDir other;
    {
        host::Database db =
            Take(host::Database::Open((other.Path() / "x.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        Take(host::RunOnce(db.get(), "CREATE TABLE history (received_ms INTEGER)"));
        Take(host::RunOnce(db.get(), "INSERT INTO history VALUES (1)"));
        Take(host::RunOnce(db.get(), "PRAGMA application_id = 7"));
    }
    const Result foreign = RunHost({"history", "--db", "x.db", "--prune-before", "2025-12-21"}, other.Path().string());
    EXPECT_EQ(foreign.code, 5);
    EXPECT_EQ(foreign.err, "oskvel-host: cannot prune x.db: not a history database of oskvel-host; nothing deleted\n");
    EXPECT_EQ(Db((other.Path() / "x.db").string()).Column("SELECT count(*) FROM history"),
              std::vector<std::string>{"1"});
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
    auto settings = [](int p, int timeoutMs, const std::string& extra = "") {
        return "{\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(p) +
               ", \"apduTimeoutMs\": " + std::to_string(timeoutMs) + extra + "}";
    };
    // Device 7's timeout leaves a loaded machine room for the answers its simulator sends at once.
    work.Write("c.json", "{\"devices\": [{\"id\": 7, \"settings\": " + settings(steady.Port(), 2000) +
                             "}, {\"id\": 42, \"settings\": " +
                             settings(dropping.Port(), 300, ", \"apduRetries\": 1") + "}]}");
    const std::string cause = "no reply within 300 ms after 1 retry";
    const Result run = RunHost({"--config", "c.json", "--db", "h.db", "--seconds", "18"}, work.Path().string(), 60s);
    // A timed run with a device that never published did not do what it was asked.
    ASSERT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(Lines(run.err).back(),
              "oskvel-host: 1 of 2 configured device(s) never published in the run (--seconds 18): 42");

    const Result events = RunHost({"history", "--db", "h.db", "--events"}, work.Path().string());
    ASSERT_EQ(events.code, 0) << events.err;
    std::vector<std::string> lines = Lines(events.out);
    ASSERT_GE(lines.size(), 5u) << events.out;
    EXPECT_EQ(lines.front(), "received (UTC+00:00)     of         event") << events.out;
    lines.erase(lines.begin());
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
        rows += l.rfind("event,", 0) == 0 && l.find(",round-failed,analog-input 22220," + cause +
                                                    ",1,\"{\"\"call\"\":\"\"receive\"\"}\"") != std::string::npos;
    }
    EXPECT_EQ(rows, failed) << csv.out;
}

}  // namespace
