// The host's controller on its own: every host operation traced with its arguments in call
// order, alarms and analog reports in their tables, rounds counted per configured device, and
// many device threads calling at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "HistoryDbAssert.h"
#include "HostHarness.h"
#include "HostResult.h"
#include "TempDir.h"
#include "host/history_db/HistoryDb.h"
#include "host/process/StopSignal.h"
#include "host/run/HostController.h"
#include "host/run/RecordCache.h"
#include "host/run/TraceLog.h"
#include "oskvel_facts.h"

namespace {

using namespace harness;

// Binding a reference to the whole array keeps its length of nine in the type, so a table of
// another length would not compile here and the loops to 9 stay in range.
constexpr const float (&kValues)[9] = oskvel_facts::kSimulatorValues;
// The year takes the first two bytes, low byte first: 0xE8 + 0x07 * 256 = 232 + 1792 = 2024.
// Month, day, hour, minute and second follow with one byte each.
const unsigned char kStamp[7] = {0xE8, 0x07, 12, 31, 23, 59, 58};  // 2024-12-31 23:59:58

// GoogleTest builds a new fixture for each test, so directory, database, trace and latch start
// fresh. A test calls Make, drives the controller, and calls Close before it reads the files back.
class Controller : public ::testing::Test {
protected:
    enum class Cache { None, InWorkDir };
    std::string At(const std::string& rel) const { return (work.Path() / rel).string(); }
    // Opens the stores first, because the controller is constructed on them, and hands ownership
    // of the controller to the test. Meant for one call per test: a second would replace the db
    // and trace that the first controller was given.
    std::unique_ptr<host::HostController> Make(const std::vector<uint32_t>& devices, unsigned long rounds = 0,
                                               Cache withCache = Cache::None) {
        db = OpenDb(At("h.db"));
        trace = Must(host::TraceLog::Open(At("t.jsonl")));
        if (withCache == Cache::InWorkDir) cache = Must(host::RecordCache::Open(At("cache")));
        // The fixture keeps ownership of db, trace and cache and passes them by reference or raw
        // pointer. Without Cache::InWorkDir the cache pointer is null.
        auto c = std::make_unique<host::HostController>(*db, trace.get(), cache.get(), devices, rounds, latch);
        // Borrowed for Close, so Close has to run while the test's unique_ptr still holds the
        // controller.
        made = c.get();
        return c;
    }
    // The controller's writers finished first: the history and the cache are written off the
    // calling threads.
    void Close() {
        const host::HistoryWriter::Outcome o = made->FinishHistory(std::chrono::steady_clock::now() + kFinishWithin);
        EXPECT_EQ(o.unsaved, 0u);
        // The order matters: the writers must finish before the database closes under them. A
        // failed ASSERT here leaves Close alone, not the test, and the trace would then stay open.
        ASSERT_TRUE(Closed(db->Close()));
        // Destroys the log before a test reads t.jsonl. The controller still holds the raw
        // pointer, so no traced operation may be called after Close.
        trace.reset();
    }
    // A deadline of now turns the wait into a poll: an empty text means no stop has been asked for
    // yet.
    bool Stopped() { return !latch.WaitUntil(std::chrono::steady_clock::now()).empty(); }

    static constexpr std::chrono::seconds kFinishWithin{10};
    // Declared first and so destroyed last: the directory outlives the database, trace and cache
    // that have files in it.
    TempWorkDir work;
    host::StopLatch latch;
    host::HostController* made = nullptr;
    std::unique_ptr<host::HistoryDb> db;
    std::unique_ptr<host::TraceLog> trace;
    std::unique_ptr<host::RecordCache> cache;
};

TEST_F(Controller, EveryOperationIsTracedInOrderAndAlarmsAndReportsAreStored) {
    auto c = Make({42});
    std::vector<rule_value> rules(2);
    // The fields are level, signal key, alarm id, value, message and active flag, as the query on
    // the alarms table below shows by column.
    rules[0] = {2, "temp", "101601-011", "31.5", "Supply air temperature high", true};
    rules[1] = {1, "hum", "101603-011", "40", "", false};
    // The result follows the active flags: true when the list holds the active rule, false for the
    // inactive one alone and for an empty list.
    EXPECT_TRUE(c->DoBatchCheckThreshold(42, rules));
    EXPECT_FALSE(c->DoBatchCheckThreshold(42, {rules[1]}));
    EXPECT_FALSE(c->DoBatchCheckThreshold(42, {}));
    EXPECT_EQ(c->CheckAOReport(42, "101-01-001", 12.5f), 1);
    EXPECT_EQ(c->CheckThreshold(42, "101601-011", "Supply", 30.25f, 1), 1);
    // This call carries alarm details too, yet it is expected in the trace alone: the alarms table
    // below holds just the rows from the batch calls.
    EXPECT_EQ(c->CheckThresholdBool(42, 3, "temp", "A1003", "4.5", "low", true, 7), 1);
    EXPECT_EQ(c->Reset(42), 1);
    // A record of another size is kept as bytes, with nothing decoded.
    const unsigned char shortRecord[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(c->SaveDeviceHistory(42, shortRecord, 5), 1);
    // The 47 bytes are a 4-byte device id, nine 4-byte floats and the 7-byte stamp: 4 + 36 + 7.
    const std::vector<unsigned char> rec = MakeRecord(42, kValues, kStamp);
    EXPECT_EQ(c->SaveDeviceHistory(42, rec.data(), 47), 1);
    Close();

    Db d(At("h.db"));
    // The three batch calls carried 2, 1 and 0 rules, which gives three rows. Inactive rules are
    // stored as well, with active = 0.
    EXPECT_EQ(d.Column("SELECT device || '|' || level || '|' || signal_key || '|' || alarm_id || '|' || value || '|' ||"
                       " message || '|' || active FROM alarms ORDER BY seq"),
              (std::vector<std::string>{"42|2|temp|101601-011|31.5|Supply air temperature high|1",
                                        "42|1|hum|101603-011|40||0", "42|1|hum|101603-011|40||0"}));
    EXPECT_EQ(d.Column("SELECT device || '|' || signal_id || '|' || value FROM ao_reports"),
              std::vector<std::string>{"42|101-01-001|12.5"});
    const std::vector<HistoryRow> rows = d.History();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Hex(rows[0].record), "0102030405");
    EXPECT_EQ(rows[0].stamp, "");
    EXPECT_FALSE(rows[0].values[0].has_value());
    EXPECT_EQ(rows[1].stamp, "2024-12-31 23:59:58");
    // Widening a float to double is exact, so the stored values can be compared without a
    // tolerance.
    for (int v = 0; v < 9; ++v) EXPECT_EQ(rows[1].values[v], static_cast<double>(kValues[v])) << "value" << v;

    const std::vector<Json::Value> t = ReadTrace(At("t.jsonl"));
    // Nine calls give nine lines, even for the empty batch and for Reset, which add no row. The
    // fixed indexes below rely on this: 0 to 2 are the batches, 3 to 6 the single calls, 7 and 8
    // the saves.
    ASSERT_EQ(t.size(), 9u);
    std::vector<std::string> names;
    for (const auto& line : t) {
        names.push_back(line["call"].asString());
        EXPECT_EQ(line["device"].asUInt(), 42u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "DoBatchCheckThreshold", "DoBatchCheckThreshold", "DoBatchCheckThreshold", "CheckAOReport",
                         "CheckThreshold", "CheckThresholdBool", "Reset", "SaveDeviceHistory", "SaveDeviceHistory"}));
    ASSERT_EQ(t[0]["rules"].size(), 2u);
    EXPECT_EQ(t[0]["rules"][0]["alarmId"].asString(), "101601-011");
    EXPECT_EQ(t[0]["rules"][0]["message"].asString(), "Supply air temperature high");
    EXPECT_TRUE(t[0]["rules"][0]["active"].asBool());
    EXPECT_EQ(t[0]["rules"][1]["level"].asInt(), 1);
    EXPECT_TRUE(t[0]["result"].asBool());
    EXPECT_FALSE(t[1]["result"].asBool());
    EXPECT_EQ(t[3]["id"].asString(), "101-01-001");
    EXPECT_EQ(t[3]["value"].asDouble(), 12.5);
    EXPECT_EQ(t[4]["name"].asString(), "Supply");
    EXPECT_EQ(t[4]["value"].asDouble(), 30.25);
    EXPECT_EQ(t[4]["kind"].asInt(), 1);
    EXPECT_EQ(t[5]["alarmId"].asString(), "A1003");
    EXPECT_EQ(t[5]["valueText"].asString(), "4.5");
    EXPECT_EQ(t[5]["flag"].asUInt(), 7u);
    EXPECT_EQ(t[7]["hex"].asString(), "0102030405");
    EXPECT_EQ(t[8]["hex"].asString(), Hex(rec));
    EXPECT_EQ(t[8]["length"].asUInt(), 47u);
}

TEST_F(Controller, RoundsEndTheRunOnceEveryConfiguredDeviceHasPublishedThatMany) {
    auto c = Make({1, 2}, 2);
    const std::vector<unsigned char> rec = MakeRecord(1, kValues, kStamp);
    // One round more than the target of 2 for device 1 must not make up for device 2, which has
    // published nothing.
    for (int i = 0; i < 3; ++i) c->SendSP(1, 5156, rec.data(), 47, false);
    EXPECT_FALSE(Stopped());
    // A device that is not configured does not count.
    for (int i = 0; i < 3; ++i) c->SendSP(99, 5156, rec.data(), 47, false);
    EXPECT_FALSE(Stopped());
    // This is the fourth publication by configured devices, equal to 2 devices * 2 rounds. A
    // counter of the total would stop here, while device 2 itself has just one round.
    c->SendSP(2, 5156, rec.data(), 47, false);
    EXPECT_FALSE(Stopped());
    c->SendSP(2, 5156, rec.data(), 47, false);
    EXPECT_EQ(latch.WaitUntil(std::chrono::steady_clock::now()), "2 rounds done");
}

// Each thread plays one device and makes four calls per round. The checks then take the shared
// files apart by device and compare them round by round.
TEST_F(Controller, DevicesCallingAtOnceKeepEveryRowTraceLineAndCachedRecordWhole) {
    constexpr uint32_t kDevices = 6;
    constexpr int kRounds = 15;
    std::vector<uint32_t> ids;
    for (uint32_t id = 1; id <= kDevices; ++id) ids.push_back(id);
    auto c = Make(ids, 0, Cache::InWorkDir);
    std::vector<std::thread> threads;
    for (uint32_t id = 1; id <= kDevices; ++id) {
        threads.emplace_back([&c, id] {
            for (int round = 0; round < kRounds; ++round) {
                float values[9];
                // Each value names its origin: device 3, round 14, index 8 gives 3000 + 140 + 8 =
                // 3148. As round * 10 + v stays below 1000, no two devices or rounds share a
                // value, and a mixed-up record would show.
                for (int v = 0; v < 9; ++v) values[v] = static_cast<float>(id * 1000 + round * 10 + v);
                const std::vector<unsigned char> rec = MakeRecord(id, values, kStamp);
                c->SendSP(id, 5156, rec.data(), 47, false);
                c->Reset(id);
                c->DoBatchCheckThreshold(id, {});
                c->SaveDeviceHistory(id, rec.data(), 47);
            }
        });
    }
    // All callers must be done before Close, which finishes the history and releases the trace
    // they write to.
    for (auto& t : threads) t.join();
    Close();
    EXPECT_EQ(c->HistoryRows(), kDevices * kRounds);

    const std::vector<HistoryRow> rows = Db(At("h.db")).History();
    ASSERT_EQ(rows.size(), kDevices * kRounds);
    const std::vector<Json::Value> t = ReadTrace(At("t.jsonl"));
    // 6 devices * 15 rounds * 4 calls = 360 lines. ReadTrace also has to parse them, so lines
    // written into each other would not pass.
    ASSERT_EQ(t.size(), kDevices * kRounds * 4);
    for (uint32_t id = 1; id <= kDevices; ++id) {
        SCOPED_TRACE("device " + std::to_string(id));
        // Devices may interleave in any way, but one device's calls come from one thread, so its
        // rows and its SendSP lines can be paired by round.
        std::vector<HistoryRow> mine;
        for (const auto& r : rows) {
            if (r.device == id) mine.push_back(r);
        }
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(kRounds));
        const auto published = CallsOf(t, "SendSP", id);
        ASSERT_EQ(published.size(), static_cast<std::size_t>(kRounds));
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(U32At(mine[round].record, 0), id);
            EXPECT_EQ(FloatAt(mine[round].record, 4), static_cast<float>(id * 1000 + round * 10));
            EXPECT_EQ(Hex(mine[round].record), published[round]["hex"].asString());
        }
        // The last round wins: for device 2 the cached record starts its values at 2000 + 140 =
        // 2140.
        EXPECT_EQ(ReadFile(At("cache/" + std::to_string(id) + ".rec")),
                  std::string(mine.back().record.begin(), mine.back().record.end()));
    }
    // Only the records: no temporary file is left in the cache directory.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(At("cache"))) {
        EXPECT_EQ(e.path().extension(), ".rec") << e.path();
        ++files;
    }
    EXPECT_EQ(files, kDevices);
}

// A record the host replays from its cache at start is saved as a row of its own, marked so
// that `history` tells it from the rounds sampled.
TEST_F(Controller, ReplayedRecordsAreMarkedInTheHistoryTableAndCsv) {
    auto c = Make({42});
    const std::vector<unsigned char> rec = MakeRecord(42, kValues, kStamp);
    {
        // The mark lasts as long as this object. The save inside the block is stored with replayed
        // = 1, and the two after the closing brace with 0.
        const host::HostController::ReplayScope replay;
        EXPECT_EQ(c->SaveDeviceHistory(42, rec.data(), 47), 1);
    }
    // Another thread's saves are its own, whatever this one does.
    std::thread([&] { EXPECT_EQ(c->SaveDeviceHistory(42, rec.data(), 47), 1); }).join();
    EXPECT_EQ(c->SaveDeviceHistory(42, rec.data(), 47), 1);
    Close();
    EXPECT_EQ(Db(At("h.db")).Column("SELECT replayed FROM history ORDER BY seq"),
              (std::vector<std::string>{"1", "0", "0"}));

    // The program runs in the work directory, so the relative h.db is the database just closed.
    const Result csv = RunHost({"history", "--db", "h.db", "--csv"}, work.Path().string());
    ASSERT_EQ(csv.code, 0) << csv.err;
    const std::vector<std::string> rows = Lines(csv.out);
    // One header line and three records.
    ASSERT_EQ(rows.size(), 4u) << csv.out;
    // replayed is the record columns' last; the event columns follow it, empty in a record's row.
    const std::string events = ",event_seq,event,object,cause,retries,detail";
    ASSERT_GT(rows[0].size(), events.size());
    // The 13 is the length of ",hex,replayed", which must stand directly before the event columns.
    EXPECT_EQ(rows[0].substr(rows[0].size() - events.size() - 13), ",hex,replayed" + events);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].rfind("record,", 0), 0u) << rows[i];
        // The last 8 characters are the replayed value with its comma, then six commas for the six
        // empty event columns. Row 1 is the replayed record, since row 0 is the header.
        EXPECT_EQ(rows[i].substr(rows[i].size() - 8), std::string(i == 1 ? ",1" : ",0") + ",,,,,,") << rows[i];
    }
    const Result table = RunHost({"history", "--db", "h.db"}, work.Path().string());
    ASSERT_EQ(table.code, 0) << table.err;
    const std::vector<std::string> lines = Lines(table.out);
    ASSERT_EQ(lines.size(), 4u) << table.out;
    EXPECT_EQ(lines[0].substr(lines[0].size() - 10), "  replayed");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), "  yes");
    for (std::size_t i = 2; i < lines.size(); ++i) {
        // The three rows show the same record, so a row without the mark is shorter by exactly the
        // five characters of "  yes".
        EXPECT_EQ(lines[i].size() + 5, lines[1].size()) << "a sampled row ends at its last value\n" << table.out;
    }
}

}  // namespace
