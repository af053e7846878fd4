// `oskvel-host check`: each device's settings loaded as a run would load them, what was loaded
// and every problem named, without touching the network.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "FixedPort.h"
#include "HostHarness.h"
#include "LoopbackSocket.h"
#include "TempDir.h"

namespace {

using namespace harness;

// A UDP socket on a free loopback port, to see whether anything was sent to it.
class UdpSink {
public:
    int Port() const { return socket_.Port(); }
    // A zero-length datagram makes recv return 0, so the test is >= 0 and not > 0. MSG_DONTWAIT
    // turns an empty queue into an immediate -1 instead of a hang. Each call takes one datagram
    // off the queue, so a second call asks about the next one; a datagram longer than the buffer
    // is cut short but still counts.
    bool Received() const {
        char buf[1500];
        return ::recv(socket_.Fd(), buf, sizeof buf, MSG_DONTWAIT) >= 0;
    }

private:
    // Open for as long as the sink lives, so that a datagram sent at any time during the test
    // waits in its queue until Received() looks.
    LoopbackSocket socket_;
};

// Check's note word for word. One test builds it into the whole expected output, another strips it
// from the lines before comparing, so a change of wording in check has to be made here too.
const std::string kNeverFire =
    "this device's thresholds and analog reports never fire: the plug-in puts its readings in the record only "
    "and hands the checks no value by signal, so every round skips every signal; its records are published and "
    "saved all the same";

// GoogleTest builds a new fixture object for each test, so files written by one test are not there
// for the next. Within one test they stay, and a test that loops over cases with different ini
// files has to clear them itself.
class HostCheck : public ::testing::Test {
protected:
    // Writes the config afresh as c.json and runs check in the work directory, which is why the
    // expected lines can name ./ini/... and c.json as relative paths. The file stays behind: a
    // later RunHost in the same test that names c.json gets the last config written.
    Result Check(const std::string& config) {
        work.Write("c.json", config);
        return RunHost({"check", "--config", "c.json"}, work.Path().string());
    }
    TempWorkDir work;
};

// What the device does with an address written in IPv6 form, as check says it: an IPv4-mapped
// one is spoken to as IPv4, a zone that names no interface is a problem.
TEST_F(HostCheck, TheLinkLineSaysHowAnIpv6AddressIsTaken) {
    // Each line is compared whole. The first one's 27000 ms is nine objects, value0 to value8,
    // each waiting at most 3000 ms with no retries.
    const struct {
        const char* ip;
        std::string line;  // of check's output
    } cases[] = {
        {"::ffff:127.0.0.1",
         "-- link:    127.0.0.1 (IPv4-mapped ::ffff:127.0.0.1, spoken to as IPv4) port 47808, APDU timeout 3000 ms, 0 "
         "retries: an object waits at most 3000 ms, a round 27000 ms"},
        {"::1%nosuchif",
         "-- problem: \"ip\" \"::1%nosuchif\" names no network interface of this machine (\"nosuchif\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        // Mode 5 takes its signals from thresholdSetting and reads no settings file, so no ini
        // file has to be written for these devices. The absent thresholdSetting is a problem of
        // its own, which is why the exit status is not compared here.
        const Result r = Check(std::string("{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"") + c.ip +
                               "\", \"appSetting\": {\"b_mode\": 5}}}]}");
        ASSERT_TRUE(r.code.has_value());
        EXPECT_EQ(CountOf(Lines(r.out), c.line), 1u) << r.out << r.err;
    }
}

// A device behind a router, one registered with a BBMD and one whose instance is checked: check
// knows the members, says what they do, and names a bad one (or a typo) as a problem.
TEST_F(HostCheck, RouterBbmdAndDeviceInstanceMembersAreKnownAndShown) {
    // Device 42 has every router and BBMD member right, 43 gives a network without its MAC, and 44
    // misspells the member. The registration's 120 s time-to-live is renewed at half that, every
    // 60 s.
    const Result r = Check(
        "{\"devices\": ["
        "{\"id\": 42, \"settings\": {\"ip\": \"10.0.0.1\", \"network\": 2, \"mac\": \"00:0f:a1\", "
        "\"bbmd\": \"10.1.0.1\", \"bbmdTtl\": 120, \"deviceInstance\": 4001, \"appSetting\": {\"b_mode\": 5}}},"
        "{\"id\": 43, \"settings\": {\"ip\": \"10.0.0.1\", \"network\": 2, \"appSetting\": {\"b_mode\": 5}}},"
        "{\"id\": 44, \"settings\": {\"ip\": \"10.0.0.1\", \"netwrok\": 2, \"appSetting\": {\"b_mode\": 5}}}]}");
    // The code is an optional and is dereferenced next, so an empty one has to end the test here.
    ASSERT_TRUE(r.code.has_value());
    EXPECT_EQ(*r.code, 1) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    for (const std::string& expected :
         {std::string("-- link:    10.0.0.1 port 47808 (a router), device on network 2 MAC 00:0f:a1, APDU timeout 3000 "
                      "ms, 0 retries: an object waits at most 3000 ms, a round 27000 ms"),
          std::string("-- link:    registers as a foreign device with BBMD 10.1.0.1:47808, renewed every 60 s "
                      "(time-to-live 120 s)"),
          std::string("-- link:    device instance 4001 must answer there: a run checks it once at start"),
          std::string("-- problem: \"network\" 2 needs \"mac\" too: the device's address on that network"),
          std::string("-- problem: \"netwrok\" is not a setting; did you mean \"network\"?")}) {
        // The count runs over the output of all three devices. Exactly one therefore also shows
        // that 43 and 44 do not print device 42's router, BBMD or instance line.
        EXPECT_EQ(CountOf(lines, expected), 1u) << expected << "\n" << r.out;
    }
}

// Compares the complete output for two devices that load in different ways: 42 in mode 1 from the
// INI file, 43 in mode 5 from its own thresholdSetting. Both have the sink as their address, so a
// datagram sent to either would be noticed.
TEST_F(HostCheck, CleanDevicesShowTheirLoadingLinesAndSummaryWithoutTouchingTheNetwork) {
    // Neither device has a file named after its id, so 42 falls back to this shared one. Device 43
    // reads no file in mode 5 and so gets no file, names or hint line.
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    // Needed before the config is put together, because both devices' settings carry its port.
    UdpSink sink;
    const std::string config =
        "{\"devices\": ["
        "{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " +
        std::to_string(sink.Port()) +
        ", \"appSetting\": {\"b_mode\": 1}}},"
        "{\"id\": 43, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " +
        std::to_string(sink.Port()) +
        ", \"apduTimeoutMs\": 500, \"apduRetries\": 2, \"appSetting\": {\"b_mode\": \"5\"}, \"thresholdSetting\": {\"supply\": {\"ID\": \"101-01-001\","
        " \"SignalName\": \"supply_temp\", \"UpValue\": 30, \"UpReconverValue\": 28.5, \"UpAlarmLevel\": 2,"
        " \"LowValue\": 5, \"LowReconverValue\": 6.5, \"LowAlarmLevel\": 2}}}}]}";
    const Result r = Check(config);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The waiting times follow from timeout, retries and nine objects. Device 42 gives neither
    // setting: 3000 ms times one try is 3000 ms, and nine of them make 27000 ms. Device 43 has 500
    // ms and 2 retries: three tries make 1500 ms an object and 13500 ms a round. Its one threshold
    // member has a complete high and a complete low level, which count as two entries.
    const std::string expected =
        "== device 42\n"
        "InitSetting 42 b_mode_:1\n"
        "parse ini/yaml filename:./ini/oskvel.ini\n"
        "alarmSignalIdMap_ comm_fault : 101-17-001\n"
        "alarmSignalIdMap_ sensor_fault : 101-18-001\n"
        "AI 42\n"
        "first:air_pressure second:101-05-001 name:Barometric pressure\n"
        "first:brine_temp second:101-07-001 name:Brine temperature\n"
        "first:co2 second:101-04-001 name:CO2 concentration\n"
        "first:fan_speed second:101-06-001 name:Supply fan speed\n"
        "first:flow_rate second:101-09-001 name:Water flow rate\n"
        "first:outdoor_temp second:101-02-001 name:Outdoor temperature\n"
        "first:return_temp second:101-08-001 name:Return air temperature\n"
        "first:room_humidity second:101-03-001 name:Room relative humidity\n"
        "first:supply_temp second:101-01-001 name:Supply air temperature\n"
        "-- mode:    1 (appSetting.b_mode 1)\n"
        "-- file:    ./ini/oskvel.ini\n"
        "-- loaded:  9 AI entries, 2 ALARM entries\n"
        "-- names:   value0-value8 from ./ini/oskvel.ini, the demo's example names, not this site's\n"
        "-- link:    127.0.0.1 port " +
        std::to_string(sink.Port()) +
        ", APDU timeout 3000 ms, 0 retries: an object waits at most 3000 ms, a round 27000 ms\n"
        "-- hint:    ./ini/oskvel.ini holds the demo's example names: write the devices' own with discover --ini-out "
        "ini, or edit them\n"
        "-- note:    " +
        kNeverFire +
        "\n"
        "-- result:  ok\n"
        "== device 43\n"
        "InitSetting 43 b_mode_:5\n"
        "-- mode:    5 (appSetting.b_mode \"5\")\n"
        "-- loaded:  2 threshold entries (high 1, second high 0, low 1, second low 0)\n"
        "-- link:    127.0.0.1 port " +
        std::to_string(sink.Port()) +
        ", APDU timeout 500 ms, 2 retries: an object waits at most 1500 ms, a round 13500 ms\n"
        "-- note:    " +
        kNeverFire +
        "\n"
        "-- result:  ok\n"
        "== 2 devices: 2 ok, 0 with problems\n";
    EXPECT_EQ(r.out, expected);
    // The sampling thread's line is left out, however the threads ran: the same every time.
    EXPECT_EQ(Check(config).out, expected);
    // Asked after both runs, so it covers the second one as well.
    EXPECT_FALSE(sink.Received()) << "check sent a datagram";
}

// Runs one device per case and compares its "-- " lines as a full, ordered list, so a problem too
// many fails as surely as one too few. Lines that are the same in nature for every case are
// stripped or computed in the loop and do not appear in the table.
TEST_F(HostCheck, EveryKindOfProblemIsNamedAndTheExitStatusIsOne) {
    struct Case {
        const char* name;
        // Path below the work directory to file text. An empty map leaves the device with no
        // settings file at all.
        std::map<std::string, std::string> files;
        std::string settings;               // of device 42
        // Leaves out the result line, the note about the missing "ip" and the kNeverFire note,
        // which the loop deals with.
        std::vector<std::string> expected;  // the "-- " lines, in order
    };
    // Ends in a comma and a space so that another member can follow. The last case has none and
    // cuts those two characters off.
    const std::string mode5 = "\"appSetting\": {\"b_mode\": 5}, ";
    // In the threshold case, "a", "b" and "d" are skipped whole, while "c" loses only its two
    // incomplete levels. Its LowValue "abc" counts as 0 and its low level stays; "e" adds a high
    // level for the same signal. That gives high 1 and low 1, two entries, beside seven problems.
    // In the mode cases, an absent b_mode means 1, but one that is no number, "abc", gives 0.
    const std::vector<Case> cases = {
        {"broken INI line",
         {{"ini/42.ini", "[AI]\nok = 101-01-001\nbroken line\n"}},
         "{}",
         {"-- mode:    1 (no appSetting.b_mode: the default)", "-- file:    ./ini/42.ini",
          "-- loaded:  nothing (the file does not read)",
          "-- problem: InitSetting failed: ./ini/42.ini(3): '=' character not found in line"}},
        {"missing ALARM section",
         {{"ini/oskvel.ini", "[AI]\nvolt_a = 101-01-001,Voltage A\n"}},
         "{}",
         {"-- mode:    1 (no appSetting.b_mode: the default)", "-- file:    ./ini/oskvel.ini",
          "-- loaded:  1 AI entry, 0 ALARM entries",
          "-- names:   value0 from ./ini/oskvel.ini; value1-value8 from the object-names a run reads at start",
          "-- problem: InitSetting failed: No such node (ALARM)"}},
        {"empty AI section, found under karsin",
         {{"ini/karsin/oskvel.ini", "[AI]\n[ALARM]\nx = 1\n"}},
         "{}",
         {"-- mode:    1 (no appSetting.b_mode: the default)", "-- file:    ./ini/karsin/oskvel.ini",
          "-- loaded:  nothing (no AI entries)", "-- problem: InitSetting failed: No such node (AI)"}},
        {"short signal ids",
         {{"ini/42.ini", "[AI]\na = 101-01,A\nb = 101-02-001\nc =\n[ALARM]\nf = 101-17-001\n"}},
         "{\"appSetting\": {\"b_mode\": 1}}",
         {"-- mode:    1 (appSetting.b_mode 1)", "-- file:    ./ini/42.ini", "-- loaded:  3 AI entries, 1 ALARM entry",
          "-- names:   value0, value1 from ./ini/42.ini; value2-value8 from the object-names a run reads at start",
          "-- problem: AI a: signal id \"101-01\" has 6 characters, under 9: every round's checks skip it",
          "-- problem: AI c: signal id \"\" has 0 characters, under 9: every round's checks skip it"}},
        {"no settings file",
         {},
         "{}",
         {"-- mode:    1 (no appSetting.b_mode: the default)", "-- file:    none", "-- loaded:  nothing",
          "-- problem: no settings file: none of ./ini/ or ./ini/karsin/ + 42 or oskvel + .yaml or .ini exists, so "
          "no signal is checked"}},
        {"a YAML file shadows the INI file",
         {{"ini/42.yaml", ""}, {"ini/42.ini", ReadFile(ExampleIni())}},
         "{}",
         {"-- mode:    1 (no appSetting.b_mode: the default)", "-- file:    ./ini/42.yaml", "-- loaded:  nothing",
          "-- problem: ./ini/42.yaml is taken but a .yaml file is never read, so no signal is checked"}},
        {"a mode that loads nothing",
         {},
         "{\"appSetting\": {\"b_mode\": \"abc\"}}",
         {"-- mode:    0 (appSetting.b_mode \"abc\")", "-- loaded:  nothing",
          "-- problem: mode 0 loads nothing and every round checks nothing"}},
        {"threshold members skipped and levels left out",
         {},
         "{" + mode5 +
             "\"thresholdSetting\": {"
             "\"a\": {\"ID\": \"\", \"SignalName\": \"t\","
             " \"UpValue\": 1, \"UpReconverValue\": 1, \"UpAlarmLevel\": 1},"
             "\"b\": {\"ID\": \"B\", \"UpValue\": 1, \"UpReconverValue\": 1, \"UpAlarmLevel\": 1},"
             "\"c\": {\"ID\": \"C\", \"SignalName\": \"t\", \"Up2Value\": 3, \"Up2ReconverValue\": 2,"
             " \"LowValue\": \"abc\", \"LowReconverValue\": 1, \"LowAlarmLevel\": 1,"
             " \"Low2Value\": 1, \"Low2ReconverValue\": \"\", \"Low2AlarmLevel\": 1},"
             "\"d\": 7,"
             "\"e\": {\"ID\": \"E\", \"SignalName\": \"t\","
             " \"UpValue\": 9, \"UpReconverValue\": 8, \"UpAlarmLevel\": 1}"
             "}}",
         {"-- mode:    5 (appSetting.b_mode 5)",
          "-- loaded:  2 threshold entries (high 1, second high 0, low 1, second low 0)",
          "-- problem: thresholdSetting.a: ID is empty: skipped",
          "-- problem: thresholdSetting.b: no SignalName: skipped",
          "-- problem: thresholdSetting.c: second high level left out as incomplete (Up2AlarmLevel missing)",
          "-- problem: thresholdSetting.c: LowValue \"abc\" is no number: taken as 0",
          "-- problem: thresholdSetting.c: second low level left out as incomplete (Low2ReconverValue empty)",
          "-- problem: thresholdSetting.d is not an object: skipped",
          "-- problem: thresholdSetting.e: SignalName \"t\" is also in thresholdSetting.c: the later member's levels "
          "replace the earlier's"}},
        // A typo at any depth is named with the name the plug-in reads, in its own spelling.
        {"typos inside appSetting and thresholdSetting",
         {{"ini/oskvel.ini", ReadFile(ExampleIni())}},
         "{\"appSetting\": {\"b_mdoe\": 5}, \"thresholdSetting\": {"
         "\"supply\": {\"ID\": \"A1\", \"SignalName\": \"t\", \"UpValue\": 30, \"UpRecoverValue\": 28,"
         " \"UpAlarmLevel\": 2, \"signalname\": \"u\", \"Colour\": 1},"
         "\"outdoor\": {\"Low2RecoverValue\": 1, \"LowAlarmLvl\": 2}}}",
         {"-- mode:    1 (no appSetting.b_mode: the default)", "-- file:    ./ini/oskvel.ini",
          "-- loaded:  9 AI entries, 2 ALARM entries",
          "-- names:   value0-value8 from ./ini/oskvel.ini, the demo's example names, not this site's",
          "-- problem: appSetting: \"b_mdoe\" is not a setting; did you mean \"b_mode\"?",
          "-- problem: thresholdSetting.outdoor: \"Low2RecoverValue\" is not a setting; did you mean "
          "\"Low2ReconverValue\", the name the plug-in reads?",
          "-- problem: thresholdSetting.outdoor: \"LowAlarmLvl\" is not a setting; did you mean \"LowAlarmLevel\"?",
          "-- problem: thresholdSetting.supply: \"Colour\" is not a setting",
          "-- problem: thresholdSetting.supply: \"UpRecoverValue\" is not a setting; did you mean "
          "\"UpReconverValue\", the name the plug-in reads?",
          "-- problem: thresholdSetting.supply: \"signalname\" is not a setting; did you mean \"SignalName\"?",
          "-- hint:    ./ini/oskvel.ini holds the demo's example names: write the devices' own with discover "
          "--ini-out ini, or edit them",
          "-- hint:    thresholdSetting is given but mode 1 reads none of it: only modes 3 and 5 do "
          "(appSetting.b_mode)"}},
        {"mode 5 without thresholds",
         {},
         "{" + mode5.substr(0, mode5.size() - 2) + "}",
         {"-- mode:    5 (appSetting.b_mode 5)", "-- loaded:  no threshold entry",
          "-- problem: no thresholdSetting: the four threshold tables stay empty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by an earlier case would change what the next one loads: ini/42.ini, for
        // one, is taken before ini/oskvel.ini.
        std::filesystem::remove_all(work.Path() / "ini");
        for (const auto& [path, text] : c.files) work.Write(path, text);
        const Result r = Check("{\"devices\": [{\"id\": 42, \"settings\": " + c.settings + "}]}");
        // Every case holds at least one problem, so 1 is right for all of them.
        ASSERT_EQ(r.code, 1) << r.out << r.err;
        const std::vector<std::string> out = Lines(r.out);
        // Drops the plug-in's own lines and the "== " lines and keeps the order of the rest, which
        // the comparison below relies on.
        std::vector<std::string> summary = WithPrefix(out, "-- ");
        // No case sets an "ip", so this note would have to stand in every list. Erasing it does
        // not show that it was there; the test with three devices counts it.
        summary.erase(std::remove(summary.begin(), summary.end(), "-- note:    no \"ip\": a run would read nothing"),
                      summary.end());
        // Matches the whole line and does nothing where the note is not printed, so the cases need
        // not say which modes bring it.
        summary.erase(std::remove(summary.begin(), summary.end(), "-- note:    " + kNeverFire), summary.end());
        std::vector<std::string> expected = c.expected;
        // The result line is worked out from the table, so a case cannot disagree with itself: the
        // two short signal ids give "2 problems", the broken INI line "1 problem". It goes last,
        // after the hints, because check prints it there.
        const std::size_t problems = WithPrefix(expected, "-- problem: ").size();
        expected.push_back("-- result:  " + std::to_string(problems) + (problems == 1 ? " problem" : " problems"));
        EXPECT_EQ(summary, expected) << r.out;
        EXPECT_EQ(out.back(), "== 1 device: 0 ok, 1 with problems");
        // Searched for in the full output, since the summary keeps only lines that start with "--
        // " and would hide it.
        EXPECT_EQ(CountOf(out, "oskvel::RefreshStatus"), 0u) << r.out;
    }
}

// One failing device sets the exit status to 1 but does not stop the devices after it. The second
// half tells apart the codes for which no device is checked: 2 for the command line, 3 for the
// config, 4 for the plug-in, and 0 for help.
TEST_F(HostCheck, OneBadDeviceAmongCleanOnesAndTheHostsOwnExitCodes) {
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    // Device 43 takes this file before the shared one. It has no ALARM section, so its loading
    // fails, while 42 and 44 still fall back to ini/oskvel.ini.
    work.Write("ini/43.ini", "[AI]\nvolt_a = 101-01-001\n");
    const Result mixed = Check("{\"devices\": [{\"id\": 42}, {\"id\": 43}, {\"id\": 44}]}");
    EXPECT_EQ(mixed.code, 1);
    const std::vector<std::string> out = Lines(mixed.out);
    // These lines and the result lines below are compared in order, which ties the one problem to
    // device 43, the second in the config.
    EXPECT_EQ(WithPrefix(out, "== "), (std::vector<std::string>{"== device 42", "== device 43", "== device 44",
                                                                "== 3 devices: 2 ok, 1 with problems"}));
    EXPECT_EQ(WithPrefix(out, "-- result:"),
              (std::vector<std::string>{"-- result:  ok", "-- result:  1 problem", "-- result:  ok"}));
    // A note is no problem: 42 and 44 get this one too and still end with "ok".
    EXPECT_EQ(CountOf(out, "-- note:    no \"ip\": a run would read nothing"), 3u);

    // A usable c.json is lying in the work directory from the call above, so the 2 comes from the
    // missing --config option and not from a missing file.
    EXPECT_EQ(RunHost({"check"}, work.Path().string()).code, 2);
    // The config is good here; it is --rounds that check does not accept.
    EXPECT_EQ(RunHost({"check", "--config", "c.json", "--rounds", "1"}, work.Path().string()).code, 2);
    // Overwrites c.json with a config that reads as JSON but names no device.
    const Result badConfig = Check("{\"devices\": []}");
    EXPECT_EQ(badConfig.code, 3);
    EXPECT_EQ(badConfig.err, "oskvel-host: config c.json: \"devices\" must be a non-empty array\n");
    // Puts a good config back. With the empty device list still in place the next run would end
    // with 3 before it showed anything about the plug-in.
    work.Write("c.json", "{\"devices\": [{\"id\": 42}]}");
    // The JSON file doubles as a plug-in that exists but is no shared library, so opening it as
    // one has to fail.
    const Result badPlugin = RunHost({"check", "--config", "c.json", "--plugin", "c.json"}, work.Path().string());
    EXPECT_EQ(badPlugin.code, 4);
    // Not even the first device heading is printed, so a plug-in that does not load ends the run
    // before any device is begun.
    EXPECT_EQ(badPlugin.out, "");
    const Result help = RunHost({"check", "--help"}, work.Path().string());
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("again by the plug-in's rules"), std::string::npos) << help.out;
}

// Each case sets a few link members, and the problems named must be exactly those listed. The
// accepted cases sit on the limits: port 1 and 65535, a timeout of 600000 ms, and local port 0,
// which leaves the choice to the system.
TEST_F(HostCheck, LinkSettingsAreCheckedAsTheDeviceReadsThemAndALocalPortTriedByBinding) {
    // No case sets b_mode, so all load this file in mode 1. It loads without a problem, which
    // leaves the link settings as the one source of problems.
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    LoopbackSocket busy;  // holds its port on 127.0.0.1, so the wildcard address cannot have it
    const std::string busyPort = std::to_string(busy.Port());
    // Below the range from which the kernel hands out ports by itself, so another socket's
    // automatic bind does not take it between this choice and check's own attempt.
    const std::string freePort = std::to_string(PortBelowEphemeralRange());
    struct Case {
        // Only the members, without the braces around them, which the loop adds.
        std::string settings;
        std::vector<std::string> problems;  // the "-- problem:" lines
    };
    const std::vector<Case> cases = {
        {"\"ip\": \"127.0.0.1\", \"port\": 478080", {"-- problem: \"port\" 478080 is not an integer from 1 to 65535"}},
        {"\"ip\": \"127.0.0.1\", \"port\": \"47808\"", {}},  // taken, with a note
        {"\"ip\": \"127.0.0.1\", \"port\": \"0x47\"",
         {"-- problem: \"port\" \"0x47\" is not an integer from 1 to 65535"}},
        {"\"ipp\": \"127.0.0.1\"", {"-- problem: \"ipp\" is not a setting; did you mean \"ip\"?"}},
        {"\"ip\": \"127.0.0.1\", \"apduTimeoutMS\": 500",
         {"-- problem: \"apduTimeoutMS\" is not a setting; did you mean \"apduTimeoutMs\"?"}},
        {"\"ip\": \"127.0.0.1\", \"apduTimeoutMs\": \"3s\"",
         {"-- problem: \"apduTimeoutMs\" \"3s\" is not an integer from 1 to 600000"}},
        {"\"ip\": \"localhost\"",
         {"-- problem: \"ip\" \"localhost\" is not an IPv4 or IPv6 address literal (give an address literal, e.g. "
          "127.0.0.1)"}},
        {"\"ip\": \"127.0.0.1:47808\"",
         {"-- problem: \"ip\" \"127.0.0.1:47808\" is not an IPv4 or IPv6 address literal (give the port in "
          "\"port\")"}},
        {"\"ip\": \"127.0.0.1\", \"localPort\": " + busyPort,
         {"-- problem: \"localPort\" " + busyPort + " cannot be bound: Address already in use"}},
        {"\"ip\": \"::1\", \"localPort\": " + busyPort,  // the IPv6 wildcard takes IPv4 too
         {"-- problem: \"localPort\" " + busyPort + " cannot be bound: Address already in use"}},
        {"\"ip\": \"127.0.0.1\", \"port\": 47808, \"localPort\": " + freePort + ", \"apduTimeoutMs\": 3000", {}},
        {"\"ip\": \"::1\", \"port\": 1, \"localPort\": 0, \"apduTimeoutMs\": 600000", {}},
        {"\"port\": 65535", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const Result r = Check("{\"devices\": [{\"id\": 42, \"settings\": {" + c.settings + "}}]}");
        const std::vector<std::string> out = Lines(r.out);
        EXPECT_EQ(WithPrefix(out, "-- problem: "), c.problems) << r.out;
        if (c.settings.find("\"47808\"") != std::string::npos) {
            // The prefix runs on into the member's name, so other notes, such as the one about
            // thresholds, do not get in the way.
            EXPECT_EQ(
                WithPrefix(out, "-- note:    \"port\""),
                std::vector<std::string>{"-- note:    \"port\" \"47808\" is a number in a string: taken as 47808"});
        }
        EXPECT_EQ(r.code, c.problems.empty() ? 0 : 1) << r.out << r.err;
        // The word stays singular because no case in the table has more than one problem. A case
        // with two would need the plural, as in the test of every kind of problem.
        const std::size_t n = c.problems.size();
        EXPECT_EQ(
            WithPrefix(out, "-- result:  "),
            std::vector<std::string>{"-- result:  " + (n == 0 ? std::string("ok") : std::to_string(n) + " problem")});
    }
}

// A hint explains a likely slip in the INI file but changes nothing: the plug-in's own lines must
// still show the odd value as it was read. Hints alone leave the exit status at 0.
TEST_F(HostCheck, IniPitfallsGetAHintEachWhileThePluginReadsTheFileAsBefore) {
    struct Case {
        const char* name;
        std::string ini;                    // ./ini/42.ini
        std::vector<std::string> loading;   // the plug-in's lines, as ever
        std::vector<std::string> problems;  // the "-- problem:" lines
        std::vector<std::string> hints;     // the "-- hint:" lines
    };
    // A good ALARM section for the cases whose trouble lies in AI, so that a missing one does not
    // add to it.
    const std::string alarm = "[ALARM]\nf = 101-17-001\n";
    // Stands first in every case, whether or not the file can then be read.
    const std::string taken = "parse ini/yaml filename:./ini/42.ini";
    // An entry is split at its first comma into id and name; without a comma the whole value
    // serves as both, so "101-02-001", a tab and "# spare" appear twice. The quoted value splits
    // into "101-01-001 with the opening quote and Voltage A" with the closing one. Two near misses
    // get no hint: "101-17-001;fault", with no blank before the semicolon, and the quotes around B
    // inside a name.
    const std::vector<Case> cases = {
        {"byte-order mark",
         "\xEF\xBB\xBF[AI]\nvolt_a = 101-01-001,Voltage A\n" + alarm,
         {taken},
         {"-- problem: InitSetting failed: ./ini/42.ini(1): '=' character not found in line"},
         {"-- hint:    ./ini/42.ini line 1: the file starts with a UTF-8 byte-order mark, which the INI reader "
          "takes as text of this line; save the file without it"}},
        {"lower-case section",
         "[ai]\nvolt_a = 101-01-001\n" + alarm,
         {taken},
         {"-- problem: InitSetting failed: No such node (AI)"},
         {"-- hint:    ./ini/42.ini line 1: section [ai] is not [AI]: section names are case-sensitive, so its "
          "entries are not read"}},
        {"mixed-case sections",
         "; signals\n[Ai]\nvolt_a = 101-01-001\n[AI]\nvolt_b = 101-02-001\n[alarm]\nf = 101-17-001\n",
         {taken},
         {"-- problem: InitSetting failed: No such node (ALARM)"},
         {"-- hint:    ./ini/42.ini line 2: section [Ai] is not [AI]: section names are case-sensitive, so its "
          "entries are not read",
          "-- hint:    ./ini/42.ini line 6: section [alarm] is not [ALARM]: section names are case-sensitive, so "
          "its entries are not read"}},
        {"inline comments",
         "# signals\n[AI]\nvolt_a = 101-01-001,Voltage A ; in volts\nvolt_b = 101-02-001\t# spare\n"
         "[ALARM]\nf = 101-17-001;fault\n",
         {taken, "alarmSignalIdMap_ f : 101-17-001;fault", "AI 42",
          "first:volt_a second:101-01-001 name:Voltage A ; in volts",
          "first:volt_b second:101-02-001\t# spare name:101-02-001\t# spare"},
         {},
         {"-- hint:    ./ini/42.ini line 3: AI volt_a: \"; in volts\" is part of its value: a comment needs a line "
          "of its own",
          "-- hint:    ./ini/42.ini line 4: AI volt_b: \"# spare\" is part of its value: a comment needs a line of "
          "its own"}},
        {"quotes",
         "[AI]\nvolt_a = \"101-01-001,Voltage A\"\nvolt_b = 101-02-001,Voltage \"B\" phase\n"
         "[ALARM]\nf = '101-17-001'\n",
         {taken, "alarmSignalIdMap_ f : '101-17-001'", "AI 42", "first:volt_a second:\"101-01-001 name:Voltage A\"",
          "first:volt_b second:101-02-001 name:Voltage \"B\" phase"},
         {},
         {"-- hint:    ./ini/42.ini line 2: AI volt_a: the quote marks are part of its value: write it without them",
          "-- hint:    ./ini/42.ini line 5: ALARM f: the quote marks are part of its value: write it without "
          "them"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(work.Path() / "ini");
        work.Write("ini/42.ini", c.ini);
        const Result r = Check("{\"devices\": [{\"id\": 42, \"settings\": {\"appSetting\": {\"b_mode\": 1}}}]}");
        const std::vector<std::string> out = Lines(r.out);
        // The second line is read next and the range below starts at the third, so a shorter
        // output has to end the test here.
        ASSERT_GE(out.size(), 2u) << r.out << r.err;
        EXPECT_EQ(out[1], "InitSetting 42 b_mode_:1");
        // Marks where the plug-in's own lines end and check's begin. What lies between the
        // InitSetting line and this point is compared with the case's loading lines.
        const auto summary =
            std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("-- ", 0) == 0; });
        EXPECT_EQ(std::vector<std::string>(out.begin() + 2, summary), c.loading) << r.out;
        EXPECT_EQ(WithPrefix(out, "-- problem: "), c.problems) << r.out;
        EXPECT_EQ(WithPrefix(out, "-- hint:    "), c.hints) << r.out;
        // Hints come after the problems and count as none.
        const auto firstHint = std::find(out.begin(), out.end(), c.hints.front());
        // Looks from the first hint to the end of the output. If that hint were absent the search
        // would start at the end and find nothing, so it is the comparison of hints above that
        // catches a missing one. Every case needs at least one hint, because front() of an empty
        // list is undefined.
        EXPECT_EQ(
            std::find_if(firstHint, out.end(), [](const std::string& l) { return l.rfind("-- problem:", 0) == 0; }),
            out.end());
        // Both outcomes occur: the byte-order mark and the two section cases stop the loading and
        // give 1, while the comment and quote cases have hints only and give 0.
        EXPECT_EQ(r.code, c.problems.empty() ? 0 : 1) << r.out;
    }
}

}  // namespace
