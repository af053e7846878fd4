// oskvel-host killed with SIGKILL while it writes history, then started again on the same
// database and cache: nothing committed is lost, the run carries on, and a cache file a crash
// cut short is refused with its line instead of being replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "HostHarness.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kDevices = 24;

std::string Config(int port) {
    std::string devices;
    for (int id = 1; id <= kDevices; ++id) {
        if (!devices.empty()) devices += ", ";
        devices += "{\"id\": " + std::to_string(id) +
                   ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                   ", \"apduTimeoutMs\": 2000}}";
    }
    return "{\"devices\": [" + devices + "]}";
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

struct Traced {
    std::string call;
    uint32_t device = 0;
    std::string hex;
};

// The trace up to its last whole line: a kill may cut the line being written.
std::vector<Traced> ReadWholeTraceLines(const std::string& path) {
    std::string text = ReadFile(path);
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::vector<Traced> out;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    for (const std::string& l : Lines(text)) {
        Json::Value v;
        std::string errs;
        if (!reader->parse(l.data(), l.data() + l.size(), &v, &errs)) {
            ADD_FAILURE() << "trace line is no JSON: " << l;
            continue;
        }
        out.push_back({v["call"].asString(), v["device"].asUInt(), v["hex"].asString()});
    }
    return out;
}

std::vector<Traced> Only(const std::vector<Traced>& trace, const std::string& call) {
    std::vector<Traced> out;
    std::copy_if(trace.begin(), trace.end(), std::back_inserter(out), [&](const Traced& t) { return t.call == call; });
    return out;
}

std::string FileHex(const fs::path& p) {
    const std::string bytes = ReadFile(p.string());
    return Hex(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// A record's stamp from its hex, as year, month, day, hour, minute, second in that order.
std::vector<unsigned> StampOf(const std::string& recordHex) {
    auto byte = [&](std::size_t i) {
        return static_cast<unsigned>(std::stoul(recordHex.substr(80 + 2 * i, 2), nullptr, 16));
    };
    return {byte(0) | byte(1) << 8, byte(2), byte(3), byte(4), byte(5), byte(6)};
}

// The hex of the nine values of a record's hex.
std::string ValuesHex(const std::string& recordHex) { return recordHex.substr(8, 72); }

}  // namespace

TEST(HostCrash, SigkillWhileWritingHistoryThenARestartCarriesOn) {
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    const fs::path cache = work.Path() / "cache";
    std::vector<HistoryRow> before;
    {
        Simulator sim;
        work.Write("config.json", Config(sim.Port()));
        ChildProcess host({HostExe(), "--config", "config.json", "--db", "h.db", "--cache-dir", "cache", "--trace",
                           "t1.jsonl", "--seconds", "60"},
                          work.Path().string());
        // Each device writes "rvSize is" just before its round goes to history: kill half-way
        // through the second round's burst of writes.
        const bool midway = host.WaitForStdout(
            [](const std::string& out) { return Count(out, "rvSize is ") >= kDevices + kDevices / 2; }, 30s);
        ASSERT_TRUE(midway) << host.Stderr();
        host.Signal(SIGKILL);
        ASSERT_EQ(host.Wait(10s), 128 + SIGKILL);

        // The trace line of a save is written before the save, under the one lock that also
        // serialises the saves: all traced saves but at most the last one are committed.
        const std::vector<Traced> saves =
            Only(ReadWholeTraceLines((work.Path() / "t1.jsonl").string()), "SaveDeviceHistory");
        ASSERT_GE(saves.size(), static_cast<std::size_t>(kDevices));
        const bool walLeft = fs::exists(work.Path() / "h.db-wal");
        Db db((work.Path() / "h.db").string());
        EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        before = db.History();
        std::cout << "killed after " << saves.size() << " traced saves, " << before.size() << " rows committed"
                  << (walLeft ? ", write-ahead log left behind" : "") << std::endl;
        EXPECT_GE(before.size() + 1, saves.size());
        ASSERT_LE(before.size(), saves.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(before[i].device, saves[i].device) << "row " << i;
            EXPECT_EQ(Hex(before[i].record), saves[i].hex) << "row " << i;
        }

        // Each cache file is a whole record of its device: the last one traced, or the one before
        // it if the kill came between the trace line and the store, or one published after the
        // last traced, whose trace line the kill left unwritten (trace and cache are written by
        // threads of their own).
        const std::vector<Traced> published = Only(ReadWholeTraceLines((work.Path() / "t1.jsonl").string()), "SendSP");
        for (int id = 1; id <= kDevices; ++id) {
            SCOPED_TRACE("device " + std::to_string(id));
            std::vector<std::string> mine;
            for (const Traced& t : published) {
                if (t.device == static_cast<uint32_t>(id)) mine.push_back(t.hex);
            }
            ASSERT_FALSE(mine.empty());
            const std::string cached = FileHex(cache / (std::to_string(id) + ".rec"));
            ASSERT_EQ(cached.size(), 94u) << cached;
            EXPECT_EQ(cached.substr(0, 8), mine.back().substr(0, 8)) << cached;  // the device's id
            const bool lastTwo = cached == mine.back() || (mine.size() >= 2 && cached == mine[mine.size() - 2]);
            const bool untraced =
                std::find(mine.begin(), mine.end(), cached) == mine.end() && StampOf(cached) >= StampOf(mine.back());
            EXPECT_TRUE(lastTwo || untraced) << cached;
        }
    }

    // What a kill in the middle of a non-atomic write would leave: a short file, an empty one,
    // and a temporary file next to a missing record.
    fs::resize_file(cache / "3.rec", 20);
    fs::resize_file(cache / "4.rec", 0);
    fs::remove(cache / "5.rec");
    {
        const float v[9] = {555, 555, 555, 555, 555, 555, 555, 555, 555};
        const unsigned char stamp[7] = {0xea, 0x07, 1, 2, 3, 4, 5};
        const auto r = MakeRecord(5, v, stamp);
        std::ofstream(cache / ".5.rec.Xk3PqZ", std::ios::binary).write(reinterpret_cast<const char*>(r.data()), 47);
    }
    const std::set<int> refused = {3, 4, 5};
    std::map<int, std::string> cachedValues;
    for (int id = 1; id <= kDevices; ++id) {
        if (!refused.count(id)) cachedValues[id] = ValuesHex(FileHex(cache / (std::to_string(id) + ".rec")));
    }

    // A simulator whose first value differs tells live rounds from replays.
    Simulator sim({"--value", "22220=777", "--delay-ms", "20"});
    work.Write("config2.json", Config(sim.Port()));
    const Result r = RunHost({"--config", "config2.json", "--db", "h.db", "--cache-dir", "cache", "--trace", "t2.jsonl",
                              "--rounds", "2", "--seconds", "60"},
                             work.Path(), 90s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("oskvel-host: device 3: cached record cache/3.rec refused (20 bytes); left in place\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("oskvel-host: device 4: cached record cache/4.rec refused (0 bytes); left in place\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("device 5:"), std::string::npos) << r.err;

    const std::vector<Traced> trace2 = ReadWholeTraceLines((work.Path() / "t2.jsonl").string());
    const std::string live = ValuesHex(FileHex(cache / "7.rec")).substr(0, 8);  // 777 as the first value
    EXPECT_EQ(live, "00404244");
    for (int id = 1; id <= kDevices; ++id) {
        SCOPED_TRACE("device " + std::to_string(id));
        int replays = 0, rounds = 0;
        for (const Traced& t : Only(trace2, "SendSP")) {
            if (t.device != static_cast<uint32_t>(id)) continue;
            if (ValuesHex(t.hex).substr(0, 8) == live) {
                ++rounds;
            } else {
                ++replays;
                EXPECT_TRUE(cachedValues.count(id) && ValuesHex(t.hex) == cachedValues[id]) << t.hex;
            }
        }
        // --rounds counts every record a device published, a replay too.
        const bool replayed = !refused.count(id);
        EXPECT_EQ(replays, replayed ? 1 : 0);
        EXPECT_GE(rounds, replayed ? 1 : 2) << "the device did not carry on";
        // A refused file stays until the first live round replaces it with a whole record.
        EXPECT_EQ(fs::file_size(cache / (std::to_string(id) + ".rec")), 47u);
    }

    // The old rows are all there, unchanged, and the new ones follow them.
    Db db((work.Path() / "h.db").string());
    EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<HistoryRow> after = db.History();
    ASSERT_EQ(after.size(), before.size() + Only(trace2, "SaveDeviceHistory").size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].seq, before[i].seq);
        EXPECT_EQ(after[i].record, before[i].record);
    }
}

// The device's first round may complete before the host replays the cache (InitSetting starts
// the thread, and a large INI file keeps InitSetting busy long enough for the round to win): the
// record replayed must still be the one from before the start, not the round's fresh one.
TEST(HostCrash, ACachedRecordIsReplayedAsItWasBeforeTheStart) {
    Simulator sim;
    TempWorkDir work;
    std::string ini = "[AI]\n";
    for (int i = 0; i < 50000; ++i) {
        ini += "k" + std::to_string(i) + " = 101-01-" + std::to_string(100000 + i) + ",Signal\n";
    }
    work.Write("ini/oskvel.ini", ini + "[ALARM]\na = 101-17-001\n");
    const float v[9] = {555, 555, 555, 555, 555, 555, 555, 555, 555};
    const unsigned char stamp[7] = {0xea, 0x07, 1, 2, 3, 4, 5};
    const auto cached = MakeRecord(42, v, stamp);
    work.Write("cache/42.rec", std::string(cached.begin(), cached.end()));
    work.Write("config.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " +
                                  std::to_string(sim.Port()) + "}}]}");
    const Result r = RunHost({"--config", "config.json", "--db", "h.db", "--cache-dir", "cache", "--trace", "t.jsonl",
                              "--rounds", "2", "--seconds", "30"},
                             work.Path(), 60s);
    ASSERT_EQ(r.code, 0) << r.err;
    int replays = 0;
    for (const Traced& t : Only(ReadWholeTraceLines((work.Path() / "t.jsonl").string()), "SendSP")) {
        replays += ValuesHex(t.hex) == ValuesHex(Hex(cached));
    }
    EXPECT_EQ(replays, 1) << "the record cached before the start was not the one replayed";
}
