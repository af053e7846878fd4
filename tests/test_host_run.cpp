// oskvel-host reading bacnet-sim: two rounds of two devices through to history and trace,
// SIGTERM in the middle of a round, SIGTERM while every device waits for a silent peer, a stop
// while devices are still being started, and the exit status of each way a run can end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "FixedPort.h"
#include "HostHarness.h"
#include "LoopbackResponder.h"
#include "LoopbackSocket.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

std::string Settings(int port, const std::string& extra = "") {
    return "{\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) + ", \"apduTimeoutMs\": 2000" + extra + "}";
}

std::string StampOf(const std::vector<unsigned char>& r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", r[40] | r[41] << 8, r[42], r[43], r[44], r[45],
                  r[46]);
    return buf;
}

TEST(HostRun, TwoRoundsOfTwoDevicesReachHistoryAndTraceByteForByte) {
    Simulator sim({"--value", "22226=12.5", "--value", "22244=-1.5"});
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    const std::string settings42 = Settings(sim.Port(), ", \"appSetting\": {\"b_mode\": 1}");
    const std::string settings7 = Settings(sim.Port());
    work.Write("config.json", "{\"devices\": [{\"id\": 42, \"settings\": " + settings42 +
                                  "}, {\"id\": 7, \"settings\": " + settings7 + "}]}");

    const Result r =
        RunHost({"--config", "config.json", "--db", "h.db", "--trace", "t.jsonl", "--rounds", "2", "--seconds", "60"},
                work.Path(), 90s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("oskvel-host: stopping: 2 rounds done\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(work.Path() / "h.db-wal")) << "the database was not closed";

    // The plug-in's lines reach standard output as it writes them; the host's own go to stderr.
    const std::vector<std::string> out = Lines(r.out);
    auto count = [&](const std::string& line) { return std::count(out.begin(), out.end(), line); };
    EXPECT_EQ(count("InitSetting 42 b_mode_:1"), 1);
    EXPECT_EQ(count("parse ini/yaml filename:./ini/oskvel.ini"), 2);
    EXPECT_GE(count("127.0.0.1 get 0 22226 value:12.5"), 4);
    EXPECT_GE(count("127.0.0.1 get 0 22244 value:-1.5"), 4);
    EXPECT_GE(count("rvSize is 0"), 4);
    for (const std::string& l : out) EXPECT_NE(l.rfind("oskvel-host", 0), 0u) << l;
    for (const std::string& l : Lines(r.err)) EXPECT_EQ(l.rfind("oskvel-host: ", 0), 0u) << l;

    const std::vector<Json::Value> trace = ReadTrace((work.Path() / "t.jsonl").string());
    const std::vector<HistoryRow> history = Db((work.Path() / "h.db").string()).History();
    const std::map<uint32_t, std::string> settingsOf = {{42, settings42}, {7, settings7}};
    for (const auto& [id, settingsText] : settingsOf) {
        SCOPED_TRACE("device " + std::to_string(id));
        // Per device, in call order: each round's nine reads on the wire, then its four
        // operations. The sampling thread starts before the settings are loaded, so the host's
        // InitSetting may come after a first round.
        std::vector<std::string> calls;
        for (const auto& t : trace) {
            if (t["device"].asUInt() == id && t["call"].asString() != "InitSetting") {
                calls.push_back(t["call"].asString());
                if (t.isMember("instance")) calls.back() += " " + t["instance"].asString();
            }
        }
        std::vector<std::string> round;
        for (int i = 0; i < 9; ++i) {
            const std::string instance = std::to_string(22220 + 3 * i);
            round.push_back("Send_Read_Property_Request_Address " + instance);
            round.push_back("Receive " + instance);
        }
        round.insert(round.end(), {"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"});
        ASSERT_GE(calls.size(), 2 * round.size());
        EXPECT_EQ(calls.size() % round.size(), 0u);
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], round[i % round.size()]) << "call " << i;
        Json::Value expected;
        std::istringstream(settingsText) >> expected;
        const auto init = CallsOf(trace, "InitSetting", id);
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0]["settings"], expected);

        const auto published = CallsOf(trace, "SendSP", id);
        const auto saved = CallsOf(trace, "SaveDeviceHistory", id);
        std::vector<HistoryRow> rows;
        for (const auto& h : history) {
            if (h.device == id) rows.push_back(h);
        }
        ASSERT_GE(published.size(), 2u);
        ASSERT_EQ(saved.size(), published.size());
        ASSERT_EQ(rows.size(), published.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(i + 1));
            EXPECT_EQ(published[i]["spId"].asInt(), 5156);
            EXPECT_EQ(published[i]["length"].asUInt(), 47u);
            EXPECT_FALSE(published[i]["flag"].asBool());
            EXPECT_EQ(saved[i]["hex"], published[i]["hex"]);
            const std::vector<unsigned char>& rec = rows[i].record;
            ASSERT_EQ(rec.size(), 47u);
            EXPECT_EQ(Hex(rec), published[i]["hex"].asString());
            EXPECT_EQ(U32At(rec, 0), id);
            EXPECT_EQ(FloatAt(rec, 4 + 4 * 2), 12.5f);
            EXPECT_EQ(FloatAt(rec, 4 + 4 * 8), -1.5f);
            for (int v = 0; v < 9; ++v) {
                ASSERT_TRUE(rows[i].values[v].has_value());
                EXPECT_EQ(*rows[i].values[v], static_cast<double>(FloatAt(rec, 4 + 4 * v))) << "value" << v;
            }
            EXPECT_EQ(rows[i].stamp, StampOf(rec));
        }
    }

    // Read back through the host: the last record of each device, or of one.
    const Result last = RunHost({"history", "--db", "h.db", "--last", "1", "--csv"}, work.Path());
    ASSERT_EQ(last.code, 0) << last.err;
    // Both devices load the example settings file, whose AI entries name the nine in order.
    // The records' rows, then the run's own last event (its stop), a row of its own kind.
    std::vector<std::string> csv = Lines(last.out);
    ASSERT_EQ(csv.size(), 4u) << last.out;
    EXPECT_EQ(csv[0],
              "kind,seq,device,received_ms,received,record_stamp,value0:Supply air temperature,"
              "value1:Outdoor temperature,value2:Room relative humidity,value3:CO2 concentration,"
              "value4:Barometric pressure,value5:Supply fan speed,value6:Brine temperature,"
              "value7:Return air temperature,value8:Water flow rate,hex,replayed,event_seq,event,object,cause,"
              "retries,detail");
    EXPECT_EQ(csv[3].rfind("event,,,", 0), 0u) << csv[3];
    EXPECT_NE(csv[3].find(",,,,,,,,,,,,,2,run-stop,,2 rounds done,,"), std::string::npos) << csv[3];
    csv.pop_back();
    for (std::size_t i = 1; i < csv.size(); ++i) {
        EXPECT_EQ(csv[i].rfind("record,", 0), 0u) << csv[i];
        EXPECT_EQ(csv[i].substr(csv[i].size() - 8), ",0,,,,,,") << csv[i];
        csv[i].erase(0, 7);  // the kind, for the record columns below
    }
    // Newest row of each device, in the order the history holds them.
    std::vector<HistoryRow> newestRows;
    for (const HistoryRow& h : history) {
        const bool later = std::none_of(history.begin(), history.end(),
                                        [&](const HistoryRow& o) { return o.device == h.device && o.seq > h.seq; });
        if (later) newestRows.push_back(h);
    }
    ASSERT_EQ(newestRows.size(), 2u);
    for (std::size_t i = 1; i < csv.size(); ++i) {
        const HistoryRow& newest = newestRows[i - 1];
        EXPECT_EQ(csv[i].rfind(std::to_string(newest.seq) + "," + std::to_string(newest.device) + ",", 0), 0u)
            << csv[i];
        EXPECT_NE(csv[i].find("," + newest.stamp + ","), std::string::npos) << csv[i];
        EXPECT_NE(csv[i].find(",12.5,"), std::string::npos) << csv[i];
        EXPECT_NE(csv[i].find(",-1.5," + Hex(newest.record)), std::string::npos) << csv[i];
    }
    const Result one = RunHost({"history", "--db", "h.db", "--device", "7"}, work.Path());
    ASSERT_EQ(one.code, 0) << one.err;
    // The records between the run's start and stop, then the summary.
    std::vector<std::string> table = Lines(one.out);
    ASSERT_GE(table.size(), 4u) << one.out;
    EXPECT_EQ(std::vector<std::string>(table.end() - 2, table.end()),
              (std::vector<std::string>{"summary:", "device 7: 2 records"}));
    table.resize(table.size() - 2);
    EXPECT_EQ(table[1].rfind("-- ", 0), 0u) << table[1];
    EXPECT_NE(
        table[1].find(" run started: config config.json, 2 devices (42, 7), period 5 s, --rounds 2, --seconds 60 --"),
        std::string::npos)
        << table[1];
    EXPECT_NE(table.back().find(" run stopped: 2 rounds done --"), std::string::npos) << table.back();
    table.erase(table.begin() + 1);
    table.pop_back();
    EXPECT_EQ(table.size(), 1 + CallsOf(trace, "SendSP", 7).size()) << one.out;
    for (std::size_t i = 1; i < table.size(); ++i) {
        std::istringstream fields(table[i]);
        std::string seq, device;
        fields >> seq >> device;
        EXPECT_EQ(device, "7") << table[i];
    }
}

TEST(HostRun, SigtermInTheMiddleOfARoundStopsCleanlyWithTheDatabaseIntact) {
    // The second round's third answer is held back (the timeout is a minute): the SIGTERM comes
    // while that round waits, two values into it, however slow the machine.
    LoopbackResponder dev(90s);
    dev.Hold(12);
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    work.Write("config.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " +
                                  std::to_string(dev.Port()) + ", \"apduTimeoutMs\": 60000}}]}");

    ChildProcess host({HostExe(), "--config", "config.json", "--db", "h.db", "--trace", "t.jsonl", "--seconds", "60",
                       "--no-names"},
                      work.Path().string());
    ASSERT_TRUE(dev.WaitForRequests(12, 30s)) << dev.RequestCount() << " requests\n" << host.Stderr();
    host.Signal(SIGTERM);
    const std::optional<int> code = host.Wait(20s);
    ASSERT_EQ(code, 0) << host.Stderr();
    EXPECT_NE(host.Stderr().find("oskvel-host: stopping: SIGTERM\n"), std::string::npos) << host.Stderr();
    EXPECT_NE(host.Stderr().find("oskvel-host: stopped; 1 record(s) saved to h.db\n"), std::string::npos)
        << host.Stderr();

    // Closed, not abandoned: the write-ahead log is folded back, and the one round is whole.
    EXPECT_FALSE(std::filesystem::exists(work.Path() / "h.db-wal"));
    const std::string trace = ReadFile((work.Path() / "t.jsonl").string());
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), '\n');
    const std::vector<Json::Value> calls = ReadTrace((work.Path() / "t.jsonl").string());
    const auto published = CallsOf(calls, "SendSP", 42);
    Db db((work.Path() / "h.db").string());
    EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<HistoryRow> rows = db.History();
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Hex(rows[0].record), published[0]["hex"].asString());
    EXPECT_EQ(CallsOf(calls, "SaveDeviceHistory", 42).size(), 1u);
}

TEST(HostRun, ExitStatusIsZeroOnlyForARunThatDidWhatItWasAsked) {
    Simulator sim;
    LoopbackSocket silent;  // a device that never answers
    const int dead = silent.Port();
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> devices;  // id, port
        std::vector<std::string> args;
        bool sigterm;  // sent once the run is under way
        int code;
        std::vector<std::string> ending;  // the run's stopping and verdict lines
    };
    const std::string noRecord = "oskvel-host: no record was saved: no device completed a round";
    const std::vector<Case> cases = {
        {"rounds only, healthy device",
         {{42, sim.Port()}},
         {"--rounds", "1"},
         false,
         0,
         {"oskvel-host: stopping: 1 round done"}},
        // The seconds leave a loaded machine room for the start-up and a first round.
        {"rounds and seconds, one device dead",
         {{42, sim.Port()}, {43, dead}},
         {"--rounds", "1", "--seconds", "6"},
         false,
         1,
         {"oskvel-host: stopping: 6 s passed",
          "oskvel-host: --rounds 1 not reached by 1 of 2 device(s); records published: device 42: 1, device 43: 0"}},
        {"seconds only, no record",
         {{42, dead}},
         {"--seconds", "3"},
         false,
         1,
         {"oskvel-host: stopping: 3 s passed", noRecord}},
        {"seconds only, records",
         {{42, sim.Port()}},
         {"--seconds", "4.5"},
         false,
         0,
         {"oskvel-host: stopping: 4.5 s passed"}},
        // The rule of --rounds 1: a configured device that never published fails a timed run.
        {"seconds only, one device dead",
         {{42, sim.Port()}, {43, dead}, {44, sim.Port()}},
         {"--seconds", "6"},
         false,
         1,
         {"oskvel-host: stopping: 6 s passed",
          "oskvel-host: 1 of 3 configured device(s) never published in the run (--seconds 6): 43"}},
        // --rounds alone waits for a device that may still come up; only a signal ends it.
        {"rounds only, dead device, SIGTERM",
         {{42, dead}},
         {"--rounds", "1"},
         true,
         1,
         {"oskvel-host: stopping: SIGTERM",
          "oskvel-host: --rounds 1 not reached by 1 of 1 device(s); records published: device 42: 0", noRecord}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
        std::string devices;
        for (const auto& [id, port] : c.devices) {
            devices += std::string(devices.empty() ? "" : ", ") + "{\"id\": " + std::to_string(id) +
                       ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                       ", \"apduTimeoutMs\": 1000}}";
        }
        work.Write("config.json", "{\"devices\": [" + devices + "]}");
        std::vector<std::string> argv = {HostExe(), "--config", "config.json", "--db", "h.db"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess host(argv, work.Path().string());
        if (c.sigterm) {
            // Past start-up (its signals are blocked by then) and well past one failed round.
            const bool failed = host.WaitForStdout(
                [](const std::string& out) { return out.find("receive failed") != std::string::npos; }, 20s);
            ASSERT_TRUE(failed) << host.Stdout() << host.Stderr();
            host.WaitForStdout([](const std::string&) { return false; }, 1500ms);  // still waiting then
            host.Signal(SIGTERM);
        }
        const std::optional<int> code = host.Wait(30s);
        ASSERT_TRUE(code.has_value()) << host.Stderr();
        EXPECT_EQ(*code, c.code) << host.Stderr();
        std::vector<std::string> ending;
        for (const std::string& l : Lines(host.Stderr())) {
            for (const char* part : {"stopping: ", "not reached", "no record", "never published"}) {
                if (l.find(part) != std::string::npos) {
                    ending.push_back(l);
                    break;
                }
            }
        }
        EXPECT_EQ(ending, c.ending) << host.Stderr();
        // A script's log ends with why the run failed.
        if (c.code != 0 && !c.ending.empty()) {
            EXPECT_EQ(Lines(host.Stderr()).back(), c.ending.back());
        }
    }
}

// A run from a folder without ini/ (or without a device's file) loads no signal map: the start
// says so once for the model's devices, naming the folder, and the run ends 1 with a last line
// naming them, however well they published. A device in mode 5 needs no file.
TEST(HostRun, DevicesThatFindNoSettingsFileAreSaidAtStartAndEndTheRunWithOne) {
    Simulator sim;
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string start;  // the line after the plug-in's build, the folder as {here}
        std::string last;
    };
    const std::vector<Case> cases = {
        {"no ini/ at all",
         {},
         "oskvel-host: no ./ini/ in {here}: 2 device(s) of model oskvel in mode 1 (42, 43) find no settings file and "
         "run without a signal map; run from the folder that holds ini/ (check --config shows what each device "
         "loads)",
         "oskvel-host: 2 device(s) in mode 1 ran without a settings file: 42, 43 (see the start)"},
        {"one device without its file, the other with a YAML file",
         {{"ini/42.yaml", "AI: []\n"}, {"ini/44.ini", ReadFile(ExampleIni())}},
         "oskvel-host: no settings file for 1 device(s) of model oskvel in mode 1 (43): none of ./ini/ or "
         "./ini/karsin/ + ID or oskvel + .yaml or .ini exists in {here}; they run without a signal map; and 1 "
         "device(s) of model oskvel in mode 1 (42) take a .yaml settings file, which is never read, and run without "
         "a signal map",
         "oskvel-host: 2 device(s) in mode 1 ran without a settings file: 42, 43 (see the start)"},
        {"every device with its file", {{"ini/oskvel.ini", ReadFile(ExampleIni())}}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        for (const auto& [path, text] : c.files) work.Write(path, text);
        work.Write("c.json", "{\"devices\": [{\"id\": 42, \"settings\": " + Settings(sim.Port()) +
                                 "}, {\"id\": 43, \"settings\": " + Settings(sim.Port()) +
                                 "}, {\"id\": 44, \"settings\": " +
                                 Settings(sim.Port(), ", \"appSetting\": {\"b_mode\": 5}") + "}]}");
        const Result r =
            RunHost({"--config", "c.json", "--db", "h.db", "--no-names", "--rounds", "1"}, work.Path().string());
        ASSERT_TRUE(r.code.has_value());
        EXPECT_EQ(*r.code, c.start.empty() ? 0 : 1) << r.err;
        const std::vector<std::string> err = Lines(r.err);
        ASSERT_GE(err.size(), 3u) << r.err;
        const std::string here = std::filesystem::canonical(work.Path()).string();
        const std::vector<std::string> said = WithPrefix(err, "oskvel-host: no ");
        if (c.start.empty()) {
            EXPECT_EQ(said, std::vector<std::string>{}) << r.err;
            EXPECT_EQ(err.back(), "oskvel-host: stopped; 3 record(s) saved to h.db") << r.err;
            continue;
        }
        std::string start = c.start;
        start.replace(start.find("{here}"), 6, here);
        EXPECT_EQ(said, std::vector<std::string>{start}) << r.err;
        EXPECT_EQ(err.back(), c.last) << r.err;
        EXPECT_EQ(CountOf(err, "oskvel-host: stopped; 3 record(s) saved to h.db"), 1u) << r.err;
    }
}

// Two hosts on one --db: the second says that another writes it, naming its process, and runs
// all the same; the first, alone when it started, says nothing of it. Once the first has gone,
// a third is alone again.
TEST(HostRun, ASecondHostWritingTheSameDatabaseIsWarned) {
    Simulator sim;
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    work.Write("c.json", "{\"devices\": [{\"id\": 42, \"settings\": " + Settings(sim.Port()) + "}]}");
    const std::vector<std::string> args = {HostExe(), "--config", "c.json", "--db", "h.db", "--no-names"};
    std::vector<std::string> first = args;
    first.insert(first.end(), {"--seconds", "30"});
    ChildProcess one(first, work.Path().string());
    // Its database open and marked before its start line.
    ASSERT_TRUE(one.WaitForStdout(
        [&one](const std::string&) { return one.Stderr().find("oskvel-host: plug-in /") != std::string::npos; }, 20s))
        << one.Stderr();
    std::vector<std::string> second = args;
    second.insert(second.end(), {"--rounds", "1"});
    const Result two = RunHost(std::vector<std::string>(second.begin() + 1, second.end()), work.Path().string());
    one.Signal(SIGTERM);
    ASSERT_TRUE(one.Wait(20s).has_value());
    EXPECT_EQ(two.code, 0) << two.err;
    const std::string warning = "oskvel-host: another oskvel-host (pid " + std::to_string(one.Pid()) +
                                ") is writing h.db: both runs' records and events go into one history, each run's "
                                "start and stop among the other's; give each run a --db of its own";
    EXPECT_EQ(CountOf(Lines(two.err), warning), 1u) << two.err;
    EXPECT_EQ(one.Stderr().find("another oskvel-host"), std::string::npos) << one.Stderr();
    const Result three = RunHost(std::vector<std::string>(second.begin() + 1, second.end()), work.Path().string());
    EXPECT_EQ(three.code, 0) << three.err;
    EXPECT_EQ(three.err.find("another oskvel-host"), std::string::npos) << three.err;
}

// A hundred devices wait on a peer that takes their requests and never answers. SIGTERM ends
// the run within a bound far below any of the timeouts: every device's wait is cut short, and
// all at once (one after the other, a hundred waits of up to 100 ms each would not fit). A
// second signal ends the process without the orderly way out, and says so.
TEST(HostRun, SignalsEndTheRunWithoutWaitingOutTheApduTimeout) {
    constexpr int kDevices = 100;
    struct Case {
        unsigned timeoutMs;
        bool second;  // then SIGINT: exit at once
        bool twice;   // SIGTERM twice at once, as `timeout` sends it: still one request
    } cases[] = {{3000, false, false},
                 {30000, false, false},
                 {600000, false, false},
                 {600000, false, true},
                 {600000, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("apduTimeoutMs " + std::to_string(c.timeoutMs) + (c.second ? ", SIGTERM then SIGINT" : "") +
                     (c.twice ? ", SIGTERM twice" : ""));
        LoopbackSocket silent("127.0.0.1", 0, 100);
        const int room = 1 << 20;  // a hundred requests at once, none dropped
        ::setsockopt(silent.Fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        TempWorkDir work;
        work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
        std::string devices;
        for (int i = 0; i < kDevices; ++i) {
            devices += std::string(i ? ", " : "") + "{\"id\": " + std::to_string(100 + i) +
                       ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(silent.Port()) +
                       ", \"apduTimeoutMs\": " + std::to_string(c.timeoutMs) + "}}";
        }
        work.Write("config.json", "{\"devices\": [" + devices + "]}");
        ChildProcess host({HostExe(), "--config", "config.json", "--db", "h.db"}, work.Path().string());

        // Every device has sent its first request and waits for the answer. Reading the host's
        // output keeps its pipe from filling, which would stall the devices' lines.
        const bool started = host.WaitForStdout(
            [](const std::string& out) {
                std::size_t n = 0;
                for (auto at = out.find("oskvel::RefreshStatus"); at != std::string::npos;
                     at = out.find("oskvel::RefreshStatus", at + 1)) {
                    ++n;
                }
                return n >= static_cast<std::size_t>(kDevices);
            },
            30s);
        ASSERT_TRUE(started) << host.Stderr();
        int requests = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (requests < kDevices && std::chrono::steady_clock::now() < deadline) {
            char buf[64];
            if (::recv(silent.Fd(), buf, sizeof buf, 0) > 0) ++requests;
        }
        ASSERT_EQ(requests, kDevices) << host.Stderr();

        const auto signalled = std::chrono::steady_clock::now();
        if (c.second) {
            // Stopped, the host has both pending when it goes on: the second cannot come too late.
            host.Signal(SIGSTOP);
            host.Signal(SIGTERM);
            host.Signal(SIGINT);
            host.Signal(SIGCONT);
        } else {
            host.Signal(SIGTERM);
            if (c.twice) host.Signal(SIGTERM);
        }
        const std::optional<int> code = host.Wait(20s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
        EXPECT_LT(took.count(), 3000) << host.Stderr();
        if (c.second) {
            // Both pending at once, either may be taken first (Linux takes the lower number).
            const bool intFirst = host.Stderr().find("second signal (SIGTERM)") != std::string::npos;
            const int second = intFirst ? SIGTERM : SIGINT;
            EXPECT_EQ(code, 128 + second) << host.Stderr();
            EXPECT_NE(host.Stderr().find(std::string("oskvel-host: second signal (") +
                                         (intFirst ? "SIGTERM" : "SIGINT") +
                                         "): exiting now; records of rounds in progress are not saved, the "
                                         "database is left as last committed\n"),
                      std::string::npos)
                << host.Stderr();
            // Whether the orderly stop got as far as its last line first is a race (TSan's _exit
            // takes its time): the status says which way out ended the process.
        } else {
            // An orderly stop, but one that saved nothing: a script must not take it for success.
            EXPECT_EQ(code, 1) << host.Stderr();
            EXPECT_NE(host.Stderr().find("oskvel-host: stopping: SIGTERM\n"), std::string::npos) << host.Stderr();
            EXPECT_NE(host.Stderr().find("oskvel-host: no record was saved: no device completed a round\n"),
                      std::string::npos)
                << host.Stderr();
            EXPECT_NE(host.Stderr().find("oskvel-host: stopped; 0 record(s) saved to h.db\n"), std::string::npos)
                << host.Stderr();
        }
        Db db((work.Path() / "h.db").string());
        EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
}

// Twenty devices of the probe plug-in take 0.5 s each in Init, ten seconds in all: --seconds and
// SIGTERM end the run with the device being started, not after the last one.
TEST(HostRun, AStopDuringStartUpEndsItThere) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool signal;
        std::string reason;
    };
    const std::vector<Case> cases = {
        // Long enough for a first device under an emulator on a busy machine, far short of ten.
        {"--seconds shorter than the start-up", {"--seconds", "3"}, false, "3 s passed"},
        {"SIGTERM during the start-up", {}, true, "SIGTERM"},
    };
    std::string config = "{\"devices\": [";
    for (int id = 1; id <= 20; ++id) {
        config +=
            std::string(id > 1 ? ", " : "") + "{\"id\": " + std::to_string(id) + ", \"settings\": {\"initMs\": 500}}";
    }
    config += "]}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir work;
        work.Write("config.json", config);
        std::vector<std::string> argv = {HostExe(), "--config", "config.json",      "--db",
                                         "h.db",    "--plugin", OSKVEL_PROBE_PLUGIN};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const auto began = std::chrono::steady_clock::now();
        ChildProcess host(argv, work.Path().string());
        if (c.signal) {
            ASSERT_TRUE(host.WaitForStdout(
                [](const std::string& out) { return out.find("probe 2: Init\n") != std::string::npos; }, 30s))
                << host.Stderr();
            host.Signal(SIGTERM);
        }
        const std::optional<int> code = host.Wait(30s);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        // Stopped as asked, but the probe's devices save nothing: exit 1 says so.
        ASSERT_EQ(code, 1) << host.Stderr();
        // The whole start-up would take ten seconds; a stop is seen before the next device.
        EXPECT_LT(tookMs, 8000) << host.Stderr();
        const std::string& err = host.Stderr();
        const std::string stopping = "oskvel-host: stopping: " + c.reason + " during start-up, ";
        const auto at = err.find(stopping);
        ASSERT_NE(at, std::string::npos) << err;
        const int started = std::atoi(err.c_str() + at + stopping.size());
        EXPECT_GE(started, 1) << err;
        EXPECT_LT(started, 20) << err;
        EXPECT_NE(err.find(" of 20 device(s) started\n", at), std::string::npos) << err;
        EXPECT_EQ(CountOf(Lines(host.Stdout()), "probe 20: Init"), 0u) << host.Stdout();
    }
}

// A thousand devices start from several threads at once. Each is started once, whether the run
// lets the start-up end or stops it half-way, and the count the stop names is the count started.
TEST(HostRun, ThousandsOfDevicesStartEachOnce) {
    struct Case {
        const char* name;
        int initMs;  // 1,000 of them: 1 s or 20 s for one thread alone
        const char* seconds;
        bool stopsInStartUp;
    };
    const std::vector<Case> cases = {
        {"the start-up ends", 1, "6", false},
        {"a stop during the start-up", 20, "2", true},
    };
    const bool emulated = std::getenv("OSKVEL_EMULATOR") != nullptr;
    constexpr int kDevices = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string config = "{\"devices\": [";
        for (int id = 1; id <= kDevices; ++id) {
            config += std::string(id > 1 ? ", " : "") + "{\"id\": " + std::to_string(id) +
                      ", \"settings\": {\"initMs\": " + std::to_string(c.initMs) + "}}";
        }
        config += "]}";
        TempWorkDir work;
        work.Write("config.json", config);
        ChildProcess host({HostExe(), "--config", "config.json", "--db", "h.db", "--plugin", OSKVEL_PROBE_PLUGIN,
                           "--seconds", c.seconds},
                          work.Path().string());
        ASSERT_EQ(host.Wait(60s), 1) << host.Stderr();
        std::map<std::string, int> inits;
        for (const std::string& line : Lines(host.Stdout())) {
            if (line.rfind("probe ", 0) == 0) ++inits[line];
        }
        for (const auto& [line, n] : inits) EXPECT_EQ(n, 1) << line;
        const std::string& err = host.Stderr();
        const std::string stopping = "oskvel-host: stopping: " + std::string(c.seconds) + " s passed during start-up, ";
        const auto at = err.find(stopping);
        if (!c.stopsInStartUp && !emulated) {
            EXPECT_EQ(at, std::string::npos) << err;
            EXPECT_EQ(inits.size(), static_cast<std::size_t>(kDevices));
        }
        if (c.stopsInStartUp) {
            ASSERT_NE(at, std::string::npos) << err;
        }
        if (at == std::string::npos) continue;
        const int started = std::atoi(err.c_str() + at + stopping.size());
        EXPECT_EQ(static_cast<std::size_t>(started), inits.size()) << err;
        EXPECT_LT(started, kDevices) << err;
        EXPECT_NE(err.find(" of 1000 device(s) started\n", at), std::string::npos) << err;
    }
}

}  // namespace

// The host starts itself again once, with glibc keeping ended threads' stacks; a setting already
// there is kept, and so is the rest of GLIBC_TUNABLES.
TEST(HostRun, StartsWithEndedThreadStacksKept) {
    if (std::getenv("OSKVEL_EMULATOR") != nullptr) GTEST_SKIP() << "under the emulator the host runs on as started";
    const std::string kept = "glibc.pthread.stack_cache_size=";
    struct Case {
        const char* name;
        std::optional<std::string> given;  // GLIBC_TUNABLES the host is started with
        std::string prefix;                // what the running host's starts with
        bool exact;                        // and nothing is added
    };
    const std::vector<Case> cases = {
        {"none given", std::nullopt, kept, false},
        {"another setting given", std::string("glibc.malloc.perturb=0"), "glibc.malloc.perturb=0:" + kept, false},
        {"the setting given", kept + "1048576", kept + "1048576", true},
    };
    const char* before = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.given) {
            ::setenv("GLIBC_TUNABLES", c.given->c_str(), 1);
        } else {
            ::unsetenv("GLIBC_TUNABLES");
        }
        TempWorkDir work;
        work.Write("config.json", "{\"devices\": [{\"id\": 1, \"settings\": {\"initMs\": 1}}]}");
        ChildProcess host({HostExe(), "--config", "config.json", "--db", "h.db", "--plugin", OSKVEL_PROBE_PLUGIN},
                          work.Path().string());
        if (saved) {
            ::setenv("GLIBC_TUNABLES", saved->c_str(), 1);
        } else {
            ::unsetenv("GLIBC_TUNABLES");
        }
        ASSERT_TRUE(host.WaitForStdout(
            [](const std::string& out) { return out.find("probe 1: Init\n") != std::string::npos; }, 30s))
            << host.Stderr();
        std::string tunables;
        bool found = false;
        {
            std::ifstream env("/proc/" + std::to_string(host.Pid()) + "/environ", std::ios::binary);
            // glibc puts a '\0' in place of each ':' of GLIBC_TUNABLES as it reads it.
            for (std::string v; std::getline(env, v, '\0');) {
                if (v.rfind("GLIBC_TUNABLES=", 0) == 0) {
                    tunables = v.substr(15);
                    found = true;
                } else if (found && v.rfind("glibc.", 0) == 0 && v.find('=') != std::string::npos) {
                    tunables += ":" + v;
                }
            }
        }
        host.Signal(SIGTERM);
        EXPECT_TRUE(host.Wait(30s).has_value()) << host.Stderr();
        ASSERT_TRUE(found);
        EXPECT_EQ(tunables.rfind(c.prefix, 0), 0u) << tunables;
        if (c.exact) {
            EXPECT_EQ(tunables, c.prefix);
        } else {
            EXPECT_GT(tunables.size(), c.prefix.size()) << tunables;  // a size follows
        }
        // Started once more, not again and again: the same arguments, one process.
        EXPECT_EQ(CountOf(Lines(host.Stderr()), "oskvel-host: stopping: SIGTERM"), 1u) << host.Stderr();
    }
}
