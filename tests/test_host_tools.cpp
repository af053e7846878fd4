// The integrator tools of oskvel-host: `check` of each device's settings, the silent-device
// lines (their attribution in-process, and end to end on bacnet-sim), and the history's gaps
// and SVG chart from a fixture database.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "HistoryDb.h"
#include "HostHarness.h"
#include "SilenceWatch.h"
#include "StdoutTap.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// Lines are compared whole, so a count of "receive failed" leaves out a longer line that merely
// contains those words, such as the host's own message quoting them.
std::size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Passing position 0 to rfind makes it try just the start of the line, so a prefix further along
// does not match. Matches keep their input order, which the callers rely on when they compare with
// a list or take the first element.
std::vector<std::string> WithPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
}

// A UDP socket on a free loopback port, to see whether anything was sent to it.
class UdpSink {
public:
    // The port in the zeroed address is 0, which asks the kernel for a free one; getsockname then
    // reads back the number it picked. The socket stays bound for the object's life, so datagrams
    // sent to that port queue up here until Received looks for them.
    UdpSink() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSink() { ::close(fd_); }
    int Port() const { return port_; }
    // MSG_DONTWAIT makes recv return at once with -1 when nothing is queued. An empty datagram
    // gives 0 and counts as received, hence >= 0. A call takes one datagram off the queue, so a
    // second call asks about the next one.
    bool Received() const {
        char buf[1500];
        return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// ---- check ----

class HostCheck : public ::testing::Test {
protected:
    // The child runs with the work directory as its current one, so its relative "./ini/..."
    // lookups land there. Only c.json is replaced here; settings files must be written before the
    // call and stay in place for later calls.
    Result Check(const std::string& config) {
        work.Write("c.json", config);
        return RunHost({"check", "--config", "c.json"}, work.Path().string());
    }
    TempWorkDir work;
};

// Both devices point at the sink's port, so a datagram to either would be seen. Device 42 gives
// its mode as a number and loads the INI file; device 43 gives it as the string "5", which is
// echoed with its quotes and loads thresholds instead.
TEST_F(HostCheck, CleanDevicesShowTheirLoadingLinesAndSummaryWithoutTouchingTheNetwork) {
    // There is no ini/42.ini, so device 42 falls back to the shared oskvel.ini, and the expected
    // output names that file.
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    UdpSink sink;
    const std::string config =
        "{\"devices\": ["
        "{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sink.Port()) +
        ", \"appSetting\": {\"b_mode\": 1}}},"
        "{\"id\": 43, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sink.Port()) +
        ", \"appSetting\": {\"b_mode\": \"5\"}, \"thresholdSetting\": {\"supply\": {\"ID\": \"101-01-001\","
        " \"SignalName\": \"supply_temp\", \"UpValue\": 30, \"UpReconverValue\": 28.5, \"UpAlarmLevel\": 2,"
        " \"LowValue\": 5, \"LowReconverValue\": 6.5, \"LowAlarmLevel\": 2}}}}]}";
    const Result r = Check(config);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The whole output is compared, so its order counts too: for each device the plug-in's loading
    // lines, then the "-- " lines. Device 43 has complete Up and Low triples and no Up2 or Low2
    // members, which gives high 1, low 1 and 0 for both second levels.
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
        "-- result:  ok\n"
        "== device 43\n"
        "InitSetting 43 b_mode_:5\n"
        "-- mode:    5 (appSetting.b_mode \"5\")\n"
        "-- loaded:  2 threshold entries (high 1, second high 0, low 1, second low 0)\n"
        "-- result:  ok\n"
        "== 2 devices: 2 ok, 0 with problems\n";
    EXPECT_EQ(r.out, expected);
    // The sampling thread's line is left out, however the threads ran: the same every time.
    EXPECT_EQ(Check(config).out, expected);
    // Looked at after both runs have exited, so a datagram sent late in either run would already
    // be queued on the sink.
    EXPECT_FALSE(sink.Received()) << "check sent a datagram";
}

// Each case runs one device with its own files and settings, and compares the "-- " lines in
// order. Text the cases share, the note about "ip" and the result line, is handled in the loop, so
// a new case lists just what is particular to it.
TEST_F(HostCheck, EveryKindOfProblemIsNamedAndTheExitStatusIsOne) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string settings;               // of device 42
        std::vector<std::string> expected;  // the "-- " lines, in order
    };
    // Ends in ", " so that another member can follow it directly; the last case has no other
    // member and cuts these two characters off again to keep the JSON valid.
    const std::string mode5 = "\"appSetting\": {\"b_mode\": 5}, ";
    // In the threshold case a, b and d are skipped, leaving c and e as the 2 entries. They share
    // the signal "t": the high level comes from e and the low level from c, whose LowValue "abc"
    // counts as 0. Both second levels of c are incomplete, so the tables hold high 1, second high
    // 0, low 1, second low 0.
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
          "-- loaded:  1 AI entry, 0 ALARM entries", "-- problem: InitSetting failed: No such node (ALARM)"}},
        {"empty AI section, found under karsin",
         {{"ini/karsin/oskvel.ini", "[AI]\n[ALARM]\nx = 1\n"}},
         "{}",
         {"-- mode:    1 (no appSetting.b_mode: the default)", "-- file:    ./ini/karsin/oskvel.ini",
          "-- loaded:  nothing (no AI entries)", "-- problem: InitSetting failed: No such node (AI)"}},
        {"short signal ids",
         {{"ini/42.ini", "[AI]\na = 101-01,A\nb = 101-02-001\nc =\n[ALARM]\nf = 101-17-001\n"}},
         "{\"appSetting\": {\"b_mode\": 1}}",
         {"-- mode:    1 (appSetting.b_mode 1)", "-- file:    ./ini/42.ini", "-- loaded:  3 AI entries, 1 ALARM entry",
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
        {"mode 5 without thresholds",
         {},
         "{" + mode5.substr(0, mode5.size() - 2) + "}",
         {"-- mode:    5 (appSetting.b_mode 5)", "-- loaded:  no threshold entry",
          "-- problem: no thresholdSetting: the four threshold tables stay empty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The work directory is shared by all cases, and a file left by one would change the
        // lookup of the next: the 42.ini of the short ids case would be found by the case that
        // expects no settings file at all.
        std::filesystem::remove_all(work.Path() / "ini");
        for (const auto& [path, text] : c.files) work.Write(path, text);
        const Result r = Check("{\"devices\": [{\"id\": 42, \"settings\": " + c.settings + "}]}");
        ASSERT_EQ(r.code, 1) << r.out << r.err;
        const std::vector<std::string> out = Lines(r.out);
        // The prefix has a trailing space and drops both the plug-in's loading lines and the "== "
        // headings, leaving the tool's own findings.
        std::vector<std::string> summary = WithPrefix(out, "-- ");
        // No case sets an "ip", so this note is expected throughout and would only repeat itself
        // in the tables. It is removed rather than required here; the test of mixed devices counts
        // it.
        summary.erase(std::remove(summary.begin(), summary.end(), "-- note:    no \"ip\": a run would read nothing"),
                      summary.end());
        std::vector<std::string> expected = c.expected;
        // The result line is derived from the case's own problem lines, so the two cannot drift
        // apart: the threshold case lists seven and must end in "7 problems", while a single one
        // takes the singular.
        const std::size_t problems = WithPrefix(expected, "-- problem: ").size();
        expected.push_back("-- result:  " + std::to_string(problems) + (problems == 1 ? " problem" : " problems"));
        EXPECT_EQ(summary, expected) << r.out;
        EXPECT_EQ(out.back(), "== 1 device: 0 ok, 1 with problems");
        EXPECT_EQ(CountOf(out, "oskvel::RefreshStatus"), 0u) << r.out;
    }
}

// Device 43 has a file of its own without an ALARM section, which is a problem; 42 and 44 use the
// shared file and are ok. A problem in the middle device must neither stop the check of the next
// one nor be hidden by its success.
TEST_F(HostCheck, OneBadDeviceAmongCleanOnesAndTheHostsOwnExitCodes) {
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    work.Write("ini/43.ini", "[AI]\nvolt_a = 101-01-001\n");
    const Result mixed = Check("{\"devices\": [{\"id\": 42}, {\"id\": 43}, {\"id\": 44}]}");
    EXPECT_EQ(mixed.code, 1);
    const std::vector<std::string> out = Lines(mixed.out);
    EXPECT_EQ(WithPrefix(out, "== "), (std::vector<std::string>{"== device 42", "== device 43", "== device 44",
                                                                "== 3 devices: 2 ok, 1 with problems"}));
    EXPECT_EQ(WithPrefix(out, "-- result:"),
              (std::vector<std::string>{"-- result:  ok", "-- result:  1 problem", "-- result:  ok"}));
    EXPECT_EQ(CountOf(out, "-- note:    no \"ip\": a run would read nothing"), 3u);

    // The exit codes keep a wrong use apart from a bad finding: 1 is for problems in the devices,
    // 2 for a command line that is refused (no config, or an option that check does not take), 3
    // for a config that is refused and 4 for a plug-in that does not load.
    EXPECT_EQ(RunHost({"check"}, work.Path().string()).code, 2);
    EXPECT_EQ(RunHost({"check", "--config", "c.json", "--rounds", "1"}, work.Path().string()).code, 2);
    const Result badConfig = Check("{\"devices\": []}");
    EXPECT_EQ(badConfig.code, 3);
    EXPECT_EQ(badConfig.err, "oskvel-host: config c.json: \"devices\" must be a non-empty array\n");
    // The call before left an empty device list in c.json. A valid one is put back so that the
    // config cannot be the reason for the refusal; the same JSON file then serves as a plug-in
    // that is no shared library.
    work.Write("c.json", "{\"devices\": [{\"id\": 42}]}");
    const Result badPlugin = RunHost({"check", "--config", "c.json", "--plugin", "c.json"}, work.Path().string());
    EXPECT_EQ(badPlugin.code, 4);
    EXPECT_EQ(badPlugin.out, "");
    const Result help = RunHost({"check", "--help"}, work.Path().string());
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("again by the plug-in's rules"), std::string::npos) << help.out;
}

// ---- the plug-in's lines, per writing thread ----

TEST(HostStdoutTap, LinesKeepTheirBytesAndTheirWriterWhileThreadsInterleave) {
    // The attribution has to be the same in both modes; only what reaches the buffer below
    // differs, all the bytes or none.
    for (const bool pass : {true, false}) {
        SCOPED_TRACE(pass ? "passing through" : "capturing");
        std::stringbuf below;
        // The string buffer goes under std::cout before the tap is made, so it stands in for the
        // real output and records what the tap lets through. The real buffer is put back after the
        // tap's scope has ended and before the assertions print anything.
        std::streambuf* real = std::cout.rdbuf(&below);
        std::vector<std::pair<std::thread::id, std::string>> lines;
        std::thread::id other;
        {
            // The callback fills the vector without a lock. That holds because the second thread's
            // writes end with the join, and the main thread writes nothing between starting it and
            // joining it.
            host::StdoutTap tap([&](std::thread::id w, const std::string& l) { lines.emplace_back(w, l); }, pass);
            // The flush comes before the thread is started, so "abc" is already on its way as an
            // unfinished line when the other writer's "xyz" arrives. A tap that joined pieces by
            // arrival alone would report "abcxyz".
            std::cout << "abc" << std::flush;
            std::thread t([] { std::cout.write("xyz\n12", 6).flush(); });
            other = t.get_id();
            t.join();
            std::cout << "def\nlast, no newline";
        }
        std::cout.rdbuf(real);
        // The bytes below keep the order of arrival, with the two writers mixed within a line; the
        // callback's lines are put together per writer. Both views come from the same writes, so
        // neither can be derived from the other.
        EXPECT_EQ(below.str(), pass ? "abcxyz\n12def\nlast, no newline" : "");
        const auto self = std::this_thread::get_id();
        // Two lines were ended by '\n' while the tap was alive, "xyz" first because its newline
        // came first. The two remainders are handed over when the tap goes out of scope.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], std::make_pair(other, std::string("xyz")));
        EXPECT_EQ(lines[1], std::make_pair(self, std::string("abcdef")));
        // At the end, what each writer left without '\n', in no particular order.
        const std::set<std::pair<std::thread::id, std::string>> rest(lines.begin() + 2, lines.end());
        EXPECT_EQ(rest, (std::set<std::pair<std::thread::id, std::string>>{{self, "last, no newline"}, {other, "12"}}));
    }
}

// ---- silent devices ----

// Distinct thread ids, alive for the object's life so that none is reused.
class ParkedThreads {
public:
    // Each thread holds its own copy of the shared future and blocks on it. As long as they are
    // all blocked their ids are distinct, which lets a test name a writer by index without the
    // thread writing anything itself.
    explicit ParkedThreads(int n) {
        const std::shared_future<void> go = release_.get_future().share();
        for (int i = 0; i < n; ++i) threads_.emplace_back([go] { go.wait(); });
    }
    // The release must come before the joins: a thread still waiting on the future would never
    // end, and join would block for good.
    ~ParkedThreads() {
        release_.set_value();
        for (auto& t : threads_) t.join();
    }
    std::thread::id operator[](int i) const { return threads_[static_cast<std::size_t>(i)].get_id(); }

private:
    std::promise<void> release_;
    std::vector<std::thread> threads_;
};

// One call on the watch. A 'p' step uses the thread and the device, an 'l' step the thread and the
// text, and a 'c' step just the time; the remaining fields are filled with 0 or "". The second
// counts from the start of the watch and is passed on as a time point, so no step really waits.
struct Step {
    char kind;  // 'p' published, 'l' line, 'c' check
    int thread; // -1: the host thread
    uint32_t device;
    std::string text;
    int second;
};

// Each case plays its steps in order against a new watch and compares all reports with their
// order, so a report too many fails as well as one that is missing.
TEST(HostSilence, FailureLinesAreAttributedOnlyWhereTheWriterIsKnown) {
    struct Case {
        const char* name;
        std::vector<host::SilenceWatch::Watched> devices;
        std::vector<Step> steps;
        std::vector<std::string> reports;
    };
    const std::string silent = ": silent, no record for 15 s (3 periods of 5 s); ";
    // In the first case the silence counts from the start: 14 s is too early, 15 s reports, 20 s
    // does not repeat it. The record at 21 s ends it and starts a new count, so 35 s (14 s later)
    // is quiet and 36 s reports again. In the address case device 44 is due at 16 s, while 42,
    // with its record at 2 s, is due at 17 s.
    const std::vector<Case> cases = {
        {"one device: every failure line is its own; silent once, back, silent again",
         {{42, "127.0.0.1"}},
         {{'l', 0, 0, "oskvel::RefreshStatus", 0},
          {'l', 0, 0, "receive failed", 3},
          {'c', 0, 0, "", 14},
          {'c', 0, 0, "", 15},
          {'c', 0, 0, "", 20},
          {'p', 0, 42, "", 21},
          {'c', 0, 0, "", 35},
          {'l', 0, 0, "send failed", 36},
          {'c', 0, 0, "", 36}},
         {"device 42" + silent + "last failure line \"receive failed\"",
          "device 42: publishing again after 21 s without a record",
          "device 42" + silent + "last failure line \"send failed\""}},
        {"a record clears the failure line; the host thread's lines are not the device's",
         {{42, "127.0.0.1"}},
         {{'l', 0, 0, "receive failed", 1},
          {'p', 0, 42, "", 2},
          {'l', -1, 0, "receive failed", 3},
          {'c', 0, 0, "", 17}},
         {"device 42" + silent + "no failure line since its last record"}},
        {"two devices at one address, neither known: nobody's line",
         {{42, "127.0.0.1"}, {43, "127.0.0.1"}},
         {{'l', 0, 0, "127.0.0.1 get 0 22220 value:1", 0},
          {'l', 1, 0, "receive failed", 1},
          {'c', 0, 0, "", 15}},
         {"device 42" + silent + "last failure line unknown (several devices sample; \"receive failed\" could not "
                                 "be attributed)",
          "device 43" + silent + "last failure line unknown (several devices sample; \"receive failed\" could not "
                                 "be attributed)"}},
        {"one device known by its record, so the other thread is the other device",
         {{42, "127.0.0.1"}, {43, "127.0.0.1"}},
         {{'p', 0, 43, "", 1},
          {'l', 1, 0, "receive failed", 2},
          {'l', 0, 0, "127.0.0.1 get 0 22220 value:1", 5},
          {'p', 0, 43, "", 6},
          {'c', 0, 0, "", 15}},
         {"device 42" + silent + "last failure line \"receive failed\""}},
        {"value lines tie a thread to a device only by an address of its own",
         {{42, "10.0.0.1"}, {43, "10.0.0.2"}, {44, "10.0.0.2"}},
         {{'l', 0, 0, "10.0.0.1 get 0 22220 value:1", 0},
          {'l', 1, 0, "10.0.0.2 get 0 22220 value:1", 0},
          {'l', 1, 0, "receive failed", 1},  // 43 or 44
          {'p', 2, 43, "", 2},
          {'p', 0, 42, "", 2},
          {'l', 1, 0, "receive failed", 3},  // now only 44 is left
          {'l', 0, 0, "send failed", 4},     // 42's own
          {'c', 0, 0, "", 16},
          {'p', 2, 43, "", 16},
          {'c', 0, 0, "", 17}},
         {"device 44" + silent + "last failure line \"receive failed\"",
          "device 42" + silent + "last failure line \"send failed\""}},
        {"a round that threw names its device",
         {{42, "127.0.0.1"}, {43, "127.0.0.1"}},
         {{'l', 1, 0, "oskvel 43 round failed: boom", 1},
          {'l', 1, 0, "oskvel 99 round failed: not ours", 2},
          {'p', 0, 42, "", 14},
          {'c', 0, 0, "", 15}},
         {"device 43" + silent + "last failure line \"oskvel 43 round failed: boom\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New threads for each case, indexed 0 to 2 by the steps. They stay parked until the case
        // ends, so their ids cannot be given to another thread while the watch still ties them to
        // devices.
        ParkedThreads threads(3);
        const auto t0 = host::SilenceWatch::Clock::now();
        std::vector<std::string> reports;
        // This thread is named as the host's own. Steps with thread -1 write under the same id, so
        // a failure line from there must not be charged to a device, even when there is only one.
        host::SilenceWatch watch(c.devices, std::this_thread::get_id(), t0,
                                 [&](const std::string& m) { reports.push_back(m); });
        for (const Step& s : c.steps) {
            const auto at = t0 + std::chrono::seconds(s.second);
            const std::thread::id writer = s.thread < 0 ? std::this_thread::get_id() : threads[s.thread];
            if (s.kind == 'p') watch.Published(s.device, writer, at);
            if (s.kind == 'l') watch.Line(writer, s.text, at);
            if (s.kind == 'c') watch.CheckAt(at);
        }
        EXPECT_EQ(reports, c.reports);
    }
}

// The sink is closed on return, so the port is unbound again and a simulator can take it. The
// number has to be known beforehand because the simulator is stopped and started again on the port
// that the config names.
int FreeUdpPort() {
    UdpSink s;
    return s.Port();
}

// The order matters: device 42 must have a record before its simulator goes, and its silence must
// be reported before the simulator returns. Only then do the report, the return and the gap in the
// history all belong to the same outage.
TEST(HostSilenceRun, ADeviceWhoseSimulatorGoesAwayIsReportedBackAgainAndItsGapShows) {
    Simulator steady;
    const int port = FreeUdpPort();
    // Held by pointer so that the simulator can be ended and a second one started in its place in
    // the middle of the test, while the host keeps running.
    auto away = std::make_unique<Simulator>(std::vector<std::string>{"--port", std::to_string(port)});
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    auto settings = [](int p) {
        return "{\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(p) + ", \"apduTimeoutMs\": 500}";
    };
    // Both at one address: the lines' address cannot tell them apart, their threads can.
    work.Write("c.json", "{\"devices\": [{\"id\": 7, \"settings\": " + settings(steady.Port()) +
                             "}, {\"id\": 42, \"settings\": " + settings(port) + "}]}");

    ChildProcess host({HostExe(), "--config", "c.json", "--db", "h.db", "--trace", "t.jsonl", "--rounds", "2",
                       "--seconds", "90"},
                      work.Path().string());
    const std::string trace = (work.Path() / "t.jsonl").string();
    // The standard output passed in is ignored: the wait serves as a polling loop, and the trace
    // file is read from its start on each call. The comma after 42 keeps an id such as 420 from
    // matching.
    auto published42 = [&](const std::string&) {
        std::ifstream in(trace);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("{\"call\":\"SendSP\",\"device\":42,", 0) == 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(host.WaitForStdout(published42, 20s)) << host.Stdout() << host.Stderr();
    away.reset();
    // The final newline is part of the text searched for, so a line that has been read only in
    // part does not end the wait.
    const std::string silentLine = "oskvel-host: device 42: silent, no record for 15 s (3 periods of 5 s); "
                                   "last failure line \"receive failed\"\n";
    // Stderr is read along with stdout; wait on the silence through the lines still coming.
    auto silent = [&](const std::string&) { return host.Stderr().find(silentLine) != std::string::npos; };
    ASSERT_TRUE(host.WaitForStdout(silent, 40s)) << host.Stderr();
    away = std::make_unique<Simulator>(std::vector<std::string>{"--port", std::to_string(port)});
    const std::optional<int> code = host.Wait(40s);
    // Wait gives an optional, and an empty one does not equal 0, so a host without an exit code
    // fails here just as one with a wrong code does.
    ASSERT_EQ(code, 0) << host.Stderr();

    const std::vector<std::string> err = Lines(host.Stderr());
    const std::vector<std::string> back = WithPrefix(err, "oskvel-host: device 42: publishing again after ");
    ASSERT_EQ(back.size(), 1u) << host.Stderr();
    // atoi stops at the first character that is not a digit, so "21 s without a record" gives 21.
    // The full line is then rebuilt from that number and compared, which also checks the words
    // after it.
    const int seconds = std::atoi(back[0].c_str() + std::strlen("oskvel-host: device 42: publishing again after "));
    // The silence is reported from 15 s on, so a return after it cannot name less. The upper bound
    // leaves room for the restart of the simulator and for the device's next round.
    EXPECT_GE(seconds, 15) << back[0];
    EXPECT_LE(seconds, 40) << back[0];
    EXPECT_EQ(back[0], "oskvel-host: device 42: publishing again after " + std::to_string(seconds) +
                           " s without a record");
    // Device 7 shares the address with 42 and keeps publishing. A failure or silence charged to it
    // by address would show up here.
    EXPECT_TRUE(WithPrefix(err, "oskvel-host: device 7:").empty()) << host.Stderr();
    // The plug-in's lines still reach standard output as it wrote them.
    EXPECT_GE(CountOf(Lines(host.Stdout()), "receive failed"), 2u);

    const Result table = RunHost({"history", "--db", "h.db"}, work.Path().string());
    ASSERT_EQ(table.code, 0) << table.err;
    const std::vector<std::string> gaps = WithPrefix(Lines(table.out), "-- gap of ");
    ASSERT_EQ(gaps.size(), 1u) << table.out;
    // The length of the gap depends on how the run went, so only its device and the form of the
    // marker are fixed.
    EXPECT_NE(gaps[0].find(" s (device 42) --"), std::string::npos) << gaps[0];
}

// ---- history: gaps, --since, the chart ----

// A minimal XML reader: elements, attributes and text, refusing what is not well-formed.
struct Node {
    // An element with its children by value. The text is the element's own character data, joined
    // across its children, with entities already decoded.
    std::string tag;
    std::map<std::string, std::string> attrs;
    std::string text;
    std::vector<Node> children;

    // Searches this element and all below it, in document order. The class must equal the whole
    // attribute, so "gap" does not find "gap-label"; an empty class takes any element of that
    // name. The pointers lead into this tree and are valid only as long as it lives and is not
    // changed.
    std::vector<const Node*> All(const std::string& name, const std::string& cls = "") const {
        std::vector<const Node*> out;
        Collect(name, cls, out);
        return out;
    }
    void Collect(const std::string& t, const std::string& cls, std::vector<const Node*>& out) const {
        const auto c = attrs.find("class");
        if (tag == t && (cls.empty() || (c != attrs.end() && c->second == cls))) out.push_back(this);
        for (const Node& n : children) n.Collect(t, cls, out);
    }
    // The element's own text comes first, then that of its children, so mixed content loses its
    // order: a<b>x</b>c gives "acx". That is enough for searching a legend for words.
    std::string AllText() const {
        std::string s = text;
        for (const Node& n : children) s += n.AllText();
        return s;
    }
};

// Reads by recursive descent with one shared position. Each step leaves the position right after
// what it took, and any mismatch throws. Comments, DOCTYPE and CDATA are refused as well, because
// a '<' must be followed by a name.
class XmlReader {
public:
    explicit XmlReader(const std::string& s) : s_(s) {}
    Node Document() {
        if (s_.rfind("<?xml", 0) == 0) pos_ = s_.find("?>") + 2;
        Space();
        Node root = Element();
        Space();
        // After the root only white space may follow, so a second root element or stray text fails
        // instead of being ignored.
        if (pos_ != s_.size()) Fail("content after the root element");
        return root;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error(what + " at offset " + std::to_string(pos_));
    }
    void Space() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    std::string Name() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                    s_[pos_] == ':' || s_[pos_] == '_')) {
            ++pos_;
        }
        if (pos_ == start) Fail("name expected");
        return s_.substr(start, pos_ - start);
    }
    // Knows the five predefined entities; a numeric one such as &#38; is refused. Decoding is done
    // once, left to right, so "&amp;lt;" becomes "&lt;" and not "<". A '<' in the input is an
    // error, which matters for attribute values, where the caller does not cut the text at it.
    std::string Decoded(const std::string& raw) const {
        static const std::map<std::string, std::string> entities = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '<') throw std::runtime_error("'<' in text");
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const auto semi = raw.find(';', i);
            if (semi == std::string::npos || entities.count(raw.substr(i + 1, semi - i - 1)) == 0) {
                throw std::runtime_error("bad entity in " + raw);
            }
            out += entities.at(raw.substr(i + 1, semi - i - 1));
            // Puts the index on the semicolon; the loop's increment then moves past it.
            i = semi;
        }
        return out;
    }
    // Expects the position on the '<' of a start tag. The first loop reads attributes until "/>",
    // which returns at once without content, or ">"; the second reads content until the matching
    // end tag.
    Node Element() {
        if (s_.compare(pos_, 1, "<") != 0) Fail("'<' expected");
        ++pos_;
        Node n;
        n.tag = Name();
        for (;;) {
            Space();
            if (s_.compare(pos_, 2, "/>") == 0) {
                pos_ += 2;
                return n;
            }
            if (s_.compare(pos_, 1, ">") == 0) {
                ++pos_;
                break;
            }
            const std::string name = Name();
            // Accepts just name="value", with double quotes and no space around '='. This is
            // stricter than XML itself, so a chart written in another style would fail here
            // although it is well-formed.
            if (s_.compare(pos_, 2, "=\"") != 0) Fail("attribute value expected");
            pos_ += 2;
            const auto end = s_.find('"', pos_);
            if (end == std::string::npos) Fail("unterminated attribute");
            // emplace keeps the first value and reports false for a name that is already there,
            // which is how a repeated attribute is caught.
            if (!n.attrs.emplace(name, Decoded(s_.substr(pos_, end - pos_))).second) Fail("attribute twice");
            pos_ = end + 1;
        }
        for (;;) {
            const auto lt = s_.find('<', pos_);
            if (lt == std::string::npos) Fail("unclosed <" + n.tag + ">");
            // The text up to the next '<' belongs to this element, whether a child or the end tag
            // follows. The position is then left on that '<', which is what both the test for "</"
            // and the recursive call need.
            n.text += Decoded(s_.substr(pos_, lt - pos_));
            pos_ = lt;
            if (s_.compare(pos_, 2, "</") == 0) {
                pos_ += 2;
                if (Name() != n.tag) Fail("</...> does not close <" + n.tag + ">");
                Space();
                if (s_.compare(pos_, 1, ">") != 0) Fail("'>' expected");
                ++pos_;
                return n;
            }
            n.children.push_back(Element());
        }
    }
    // A reference, not a copy: the string must outlive the reader. The Node that is returned owns
    // its strings and does not depend on it.
    const std::string& s_;
    std::size_t pos_ = 0;
};

// A whole number of seconds, so that a time written to the second and the same time in
// milliseconds name the same instant in the --since test.
constexpr int64_t kT0 = 1766300000000;  // ms since the epoch

class HostHistoryTools : public ::testing::Test {
protected:
    // Device 42: six records 5 s apart, 40 s of nothing, four more; its value3 is not a number
    // in the eighth. Device 7 every 5 s all along, in between.
    void SetUp() override {
        // The database is filled in this process and closed at the end of SetUp, before a test
        // starts the host on it. Each test has its own fixture object, and so its own directory
        // and database.
        host::HistoryDb db((work.Path() / "h.db").string());
        const unsigned char stamp[7] = {0xEA, 0x07, 12, 21, 8, 0, 0};
        std::string error;
        // The number k drives both the values and the one NaN. ASSERT_TRUE returns from the lambda
        // alone, so after a failed save the loops go on, with the failure already recorded.
        auto save = [&](uint32_t device, int64_t ms, int k) {
            const float f = static_cast<float>(k);
            float v[9] = {20.5f + f, -3.25f,     12.5f, 0.001f * f, 1013.25f,
                          99.875f,   -40.0f - f, 21.7f, 65535.5f + 0.5f * f};
            if (device == 42 && k == 7) v[3] = std::numeric_limits<float>::quiet_NaN();
            const std::vector<unsigned char> r = MakeRecord(device, v, stamp);
            ASSERT_TRUE(db.SaveRecord(device, ms, r.data(), r.size(), error)) << error;
        };
        for (int k = 0; k < 6; ++k) save(42, kT0 + 5000 * k, k);
        for (int k = 0; k < 14; ++k) save(7, kT0 + 5000 * k + 100, k);
        // Device 42's sixth record is at T0 + 25 s and its seventh at T0 + 65 s, which makes the
        // gap of 40 s. Counting k on from 6 lets value8 reach 65535.5 + 0.5 * 9 = 65540, the
        // maximum that the legend is checked for.
        for (int k = 6; k < 10; ++k) save(42, kT0 + 25000 + 40000 + 5000 * (k - 6), k);
        ASSERT_TRUE(db.Close(error)) << error;
    }
    Result History(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"history", "--db", "h.db"};
        all.insert(all.end(), args.begin(), args.end());
        return RunHost(all, work.Path().string());
    }
    // The earlier chart is removed first, so a run that writes nothing cannot pass with the file
    // of the call before. Failures throw because gtest's ASSERT macros need a function that
    // returns void. The file's text is a temporary that lives until the end of the return
    // statement, long enough for the reader's reference.
    Node Chart(const std::vector<std::string>& extra) const {
        std::filesystem::remove(work.Path() / "c.svg");
        std::vector<std::string> args = {"--device", "42", "--svg", "c.svg"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = History(args);
        if (r.code != 0) throw std::runtime_error("history --svg failed: " + r.err);
        return XmlReader(ReadFile((work.Path() / "c.svg").string())).Document();
    }
    // Counts the direct children of the series, one per unbroken piece of its line. A series that
    // is not there gives 0, which no caller expects, so it fails the comparison.
    static std::size_t SegmentsOf(const Node& doc, const std::string& instance) {
        for (const Node* s : doc.All("g", "series")) {
            if (s->attrs.at("data-instance") == instance) return s->children.size();
        }
        return 0;
    }
    TempWorkDir work;
};

TEST_F(HostHistoryTools, TheTableMarksEachGapOfADeviceAndCsvHasNone) {
    for (const bool oneDevice : {true, false}) {
        SCOPED_TRACE(oneDevice ? "--device 42" : "every device");
        const Result r = History(oneDevice ? std::vector<std::string>{"--device", "42"} : std::vector<std::string>{});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<std::string> lines = Lines(r.out);
        // Compares the complete list, so a second marker, or one for device 7, which has a record
        // every 5 s, fails as well.
        ASSERT_EQ(WithPrefix(lines, "--"), std::vector<std::string>{"-- gap of 40 s (device 42) --"}) << r.out;
        // Right before device 42's first record after the gap, the one received at T0 + 65 s.
        const auto at = std::find(lines.begin(), lines.end(), "-- gap of 40 s (device 42) --");
        ASSERT_NE(at + 1, lines.end());
        std::istringstream next(*(at + 1));
        std::string seq, device;
        next >> seq >> device;
        EXPECT_EQ(device, "42");
        const Result csv = History({"--csv", "--device", "42"});
        ASSERT_EQ(csv.code, 0);
        bool found = false;
        // The CSV must hold the record right after the gap and still no marker: without the check
        // for that record, an output that simply stopped at the gap would pass.
        for (const std::string& l : Lines(csv.out)) {
            EXPECT_EQ(l.find("gap"), std::string::npos) << l;
            found = found || l.find(",42," + std::to_string(kT0 + 65000) + ",") != std::string::npos;
        }
        EXPECT_TRUE(found) << csv.out;
        // Only with one device is the row before the marker sure to be device 42's; in the table
        // of all devices, device 7's rows fall within the gap.
        if (oneDevice) {
            ASSERT_GE(at - lines.begin(), 1);
            std::istringstream before(*(at - 1));
            before >> seq >> device;
            EXPECT_EQ(device, "42");
        }
    }
}

TEST_F(HostHistoryTools, TheChartIsWellFormedWithNineSeriesALegendAndItsGaps) {
    const Node doc = Chart({});
    EXPECT_EQ(doc.tag, "svg");
    const std::vector<const Node*> series = doc.All("g", "series");
    ASSERT_EQ(series.size(), 9u);
    std::string legend;
    for (const Node* l : doc.All("g", "legend")) legend += l->AllText() + "|";
    for (int i = 0; i < 9; ++i) {
        // The nine instances run from 22220 to 22244 in steps of 3, and the chart must show them
        // in that order.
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
    // A point is written as "x,y", so the number of commas is the number of points: six for the
    // records before the gap.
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

TEST_F(HostHistoryTools, SinceTakesLocalTimeOrMillisecondsAndBadUsesAreRefused) {
    // The local wall-clock time of the record received at T0 + 65 s.
    const std::time_t secs = static_cast<std::time_t>((kT0 + 65000) / 1000);
    std::tm tm{};
    // Converts in the local time zone, as --since reads its text, so the test does not depend on
    // the zone of the machine.
    localtime_r(&secs, &tm);
    char local[32];
    std::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S", &tm);
    for (const std::string& since : {std::string(local), std::to_string(kT0 + 65000)}) {
        SCOPED_TRACE(since);
        const Result r = History({"--device", "42", "--since", since});
        ASSERT_EQ(r.code, 0) << r.err;
        // One heading and four records: the record received exactly at the given time is included.
        EXPECT_EQ(Lines(r.out).size(), 1u + 4u) << r.out;
    }

    struct Bad {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // 2026-02-30 has the right form but is no date, and must be refused rather than carried over
    // into March. A wrong use gives 2, a device without records 1 and a file that cannot be
    // written 5.
    const std::vector<Bad> bad = {
        {{"--svg", "c.svg"}, 2, "oskvel-host: --svg needs --device ID (see --help)\n"},
        {{"--device", "42", "--svg", "c.svg", "--csv"},
         2,
         "oskvel-host: --svg and --csv do not go together (see --help)\n"},
        {{"--since", "2026-02-30"},
         2,
         "oskvel-host: --since needs a local time YYYY-MM-DD[ HH:MM[:SS]] or milliseconds since the epoch, not "
         "'2026-02-30' (see --help)\n"},
        {{"--since", "yesterday"},
         2,
         "oskvel-host: --since needs a local time YYYY-MM-DD[ HH:MM[:SS]] or milliseconds since the epoch, not "
         "'yesterday' (see --help)\n"},
        {{"--device", "5", "--svg", "c.svg"},
         1,
         "oskvel-host: no records of device 5 in h.db to chart; c.svg not written\n"},
        {{"--device", "42", "--svg", "nodir/c.svg"},
         5,
         "oskvel-host: cannot write chart nodir/c.svg: No such file or directory\n"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args.back());
        const Result r = History(b.args);
        EXPECT_EQ(r.code, b.code);
        EXPECT_EQ(r.err, b.err);
        // Holds after each refusal, so a chart file is not created first and then left behind when
        // the command turns out to have nothing to draw.
        EXPECT_FALSE(std::filesystem::exists(work.Path() / "c.svg"));
    }
}

}  // namespace
