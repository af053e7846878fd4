// oskvel-host and one device with nothing to read: the cached record handed over at start, a
// refused one, and InitSetting failing on a broken settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "HostHarness.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// Negative, zero, fractional and large values, so that a lost sign or a swapped position shows in
// the comparison.
const float kValues[9] = {1.5f, -2.25f, 3.0f, 0.0f, 1013.25f, 99.875f, -40.0f, 21.7f, 65535.5f};
// Low byte first, the year is 0xD1 + 0x07 * 256 = 209 + 1792 = 2001. A date this old cannot be
// mistaken for the stamp of the replay.
const unsigned char kOldStamp[7] = {0xD1, 0x07, 2, 3, 4, 5, 6};  // 2001-02-03 04:05:06

// Runs the host as a program in a fresh directory and judges it by exit code, output and the files
// it leaves. Tests place cache/42.rec, and where needed other settings, before calling Run.
class HostDevice : public ::testing::Test {
protected:
    void SetUp() override {
        work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
        // No "ip": the device samples nothing, so only a cached record can publish.
        work.Write("config.json", "{\"devices\": [{\"id\": 42}]}");
    }
    std::string At(const std::string& rel) const { return (work.Path() / rel).string(); }
    // The paths are relative and resolve in the work directory given to RunHost. The extra
    // arguments come last and let each test choose how its run ends.
    Result Run(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--config", "config.json", "--db",        "h.db",
                                         "--trace",  "t.jsonl",     "--cache-dir", "cache"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunHost(args, work.Path().string());
    }
    // Returns whole lines in their order, so comparing with a one-element vector checks the exact
    // wording and also that the message came once.
    std::vector<std::string> ErrLinesWith(const Result& r, const std::string& part) const {
        std::vector<std::string> out;
        for (const std::string& l : Lines(r.err)) {
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }

    TempWorkDir work;
};

TEST_F(HostDevice, CachedRecordOf47BytesReplaysOneRoundWithAFreshStamp) {
    const std::vector<unsigned char> cached = MakeRecord(42, kValues, kOldStamp);
    work.Write("cache/42.rec", std::string(cached.begin(), cached.end()));
    // Taken before and after the run, these two times bracket the moment of the replay.
    const std::time_t before = std::time(nullptr);

    // The replayed record completes the single round and ends the run; the 30 seconds are there as
    // an upper limit.
    const Result r = Run({"--rounds", "1", "--seconds", "30"});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ErrLinesWith(r, "refused").empty()) << r.err;
    const std::vector<std::string> out = Lines(r.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), "rvSize is 0"), 1) << r.out;

    const std::vector<HistoryRow> rows = Db(At("h.db")).History();
    ASSERT_EQ(rows.size(), 1u);
    const std::vector<unsigned char>& rec = rows[0].record;
    // Must hold before the bytes up to index 46 are read below.
    ASSERT_EQ(rec.size(), 47u);
    // The first 40 bytes, id and nine values, pass through unchanged; the 7 bytes after them are
    // the stamp, checked separately.
    EXPECT_EQ(std::vector<unsigned char>(rec.begin(), rec.begin() + 40),
              std::vector<unsigned char>(cached.begin(), cached.begin() + 40));
    // Stamped anew with the local time of the replay.
    std::tm stamp{};
    // The shift binds tighter than the or, and tm_year counts from 1900: bytes 0xD1 0x07 would
    // give 2001 - 1900 = 101. Months count from 0 in tm, hence the - 1 on the next line.
    stamp.tm_year = (rec[40] | rec[41] << 8) - 1900;
    stamp.tm_mon = rec[42] - 1;
    stamp.tm_mday = rec[43];
    stamp.tm_hour = rec[44];
    stamp.tm_min = rec[45];
    stamp.tm_sec = rec[46];
    // Lets mktime work out whether daylight saving applies; a fixed 0 or 1 could move the result
    // by an hour for part of the year.
    stamp.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&stamp);
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);
    for (int v = 0; v < 9; ++v) EXPECT_EQ(rows[0].values[v], static_cast<double>(kValues[v])) << "value" << v;

    const std::vector<Json::Value> trace = ReadTrace(At("t.jsonl"));
    ASSERT_EQ(CallsOf(trace, "SendSP", 42).size(), 1u);
    // The trace, the history row and the cache file must all carry the same newly stamped bytes.
    EXPECT_EQ(CallsOf(trace, "SendSP", 42)[0]["hex"].asString(), Hex(rec));
    EXPECT_EQ(CallsOf(trace, "SaveDeviceHistory", 42)[0]["hex"].asString(), Hex(rec));
    // The published record is what the cache holds now.
    EXPECT_EQ(ReadFile(At("cache/42.rec")), std::string(rec.begin(), rec.end()));
}

TEST_F(HostDevice, CachedRecordOfAnotherSizeIsRefusedInOneLineAndLeftInPlace) {
    // One byte short, one byte long and empty: the sizes next to 47, and a file with no content.
    for (std::size_t size : {std::size_t{46}, std::size_t{48}, std::size_t{0}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::vector<unsigned char> bytes = MakeRecord(42, kValues, kOldStamp);
        // Cuts the record to 46 or 0 bytes, or pads it to 48 with one 0xAB.
        bytes.resize(size, 0xAB);
        const std::string content(bytes.begin(), bytes.end());
        work.Write("cache/42.rec", content);
        // Each pass starts without a database, so the empty history below speaks for this run
        // alone.
        std::filesystem::remove(At("h.db"));

        // Nothing to replay and no address to read: a run that saved nothing, so it says so and
        // fails. Long enough that the device has started, and read its cache, on a loaded machine.
        const Result r = Run({"--seconds", "2"});
        ASSERT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(ErrLinesWith(r, "no record"),
                  std::vector<std::string>{"oskvel-host: no record was saved: no device completed a round"});
        EXPECT_EQ(ErrLinesWith(r, "42.rec"),
                  std::vector<std::string>{"oskvel-host: device 42: cached record cache/42.rec refused (" +
                                           std::to_string(size) + " bytes); left in place"})
            << r.err;
        EXPECT_EQ(ReadFile(At("cache/42.rec")), content);
        EXPECT_TRUE(Db(At("h.db")).History().empty());
        EXPECT_TRUE(CallsOf(ReadTrace(At("t.jsonl")), "SendSP", 42).empty());
        // The replay test expects this text once in the output; a refused record must not get that
        // far.
        EXPECT_EQ(r.out.find("rvSize"), std::string::npos);
    }
}

TEST_F(HostDevice, InitSettingExceptionIsReportedAndTheDeviceRunsOn) {
    struct Case {
        const char* ini;
        const char* what;
    };
    // The first file fails in parsing, at its second line. The second parses but has no ALARM
    // section, so the failure comes later, when that section is looked up.
    const Case cases[] = {
        {"[AI]\nbroken line\n", "./ini/oskvel.ini(2): '=' character not found in line"},
        {"[AI]\nvolt_a = 101-01-001,Voltage A\n", "No such node (ALARM)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        work.Write("ini/oskvel.ini", c.ini);
        const std::vector<unsigned char> cached = MakeRecord(42, kValues, kOldStamp);
        // Written again for each case, because a run replaces the cached record with the one it
        // published.
        work.Write("cache/42.rec", std::string(cached.begin(), cached.end()));
        std::filesystem::remove(At("h.db"));

        const Result r = Run({"--rounds", "1", "--seconds", "30"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ErrLinesWith(r, "InitSetting"),
                  std::vector<std::string>{std::string("oskvel-host: device 42: InitSetting failed: ") + c.what +
                                           "; the device keeps running with what was loaded"})
            << r.err;
        // The host base's share of InitSetting never ran; the device still completes a round.
        const std::vector<Json::Value> trace = ReadTrace(At("t.jsonl"));
        EXPECT_TRUE(CallsOf(trace, "InitSetting", 42).empty());
        // The trace file is not removed between the cases, so a count of 1 in the second one also
        // needs each run to begin its trace anew.
        EXPECT_EQ(CallsOf(trace, "SaveDeviceHistory", 42).size(), 1u);
        EXPECT_EQ(Db(At("h.db")).History().size(), 1u);
    }
}

// A settings member nothing reads is one line as the run starts, and the device runs as before.
TEST_F(HostDevice, ASettingsTypoIsOneLineAtTheStart) {
    // Replaces the file from SetUp. With the name misspelt the device still has no address to
    // sample, so the cached record is what completes the round.
    work.Write("config.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ipp\": \"127.0.0.1\"}}]}");
    const std::vector<unsigned char> cached = MakeRecord(42, kValues, kOldStamp);
    work.Write("cache/42.rec", std::string(cached.begin(), cached.end()));
    const Result r = Run({"--rounds", "1", "--seconds", "30"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ErrLinesWith(r, "is not a setting"),
              std::vector<std::string>{"oskvel-host: device 42: \"ipp\" is not a setting; did you mean \"ip\"?"})
        << r.err;
    EXPECT_EQ(Db(At("h.db")).History().size(), 1u);
}

}  // namespace
