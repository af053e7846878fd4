// The status view of a run: the block's counts from the devices' states (in-process), and end to
// end with the simulator: appended blocks, the status file, the plug-in's log, and the block
// redrawn in place on a terminal (tmux).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "HostHarness.h"
#include "LoopbackSocket.h"
#include "TempDir.h"
#include "host/process/HostMessage.h"
#include "host/run/StatusView.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using State = host::SilenceWatch::DeviceState;
using Kind = State::Kind;

State Device(uint32_t id, Kind kind, const std::string& failure = "",
             std::optional<std::chrono::milliseconds> round = std::nullopt, bool silent = false) {
    State s;
    s.id = id;
    s.kind = kind;
    s.silent = silent || kind == Kind::Silent;
    s.failure = failure;
    s.roundTimed = round.has_value();
    if (round) s.round = *round;
    return s;
}

TEST(HostStatus, TheBlockCountsEachDeviceOnceAndItsCausesCommonestFirst) {
    const std::string timeout = "receive failed: analog-input 22220: no reply within 500 ms";
    const std::string error = "receive failed: analog-input 22229: Error object/unknown-object";
    struct Case {
        const char* name;
        host::StatusFacts facts;
        std::vector<State> devices;
        std::string block;
    };
    host::StatusFacts three;
    three.elapsed = 35400ms;
    three.configured = 3;
    three.saved = 12;
    three.lost = 1;
    host::StatusFacts starting;
    starting.elapsed = 2s;
    starting.configured = 5;
    starting.started = 2;
    starting.starting = true;
    starting.withoutIp = 1;
    host::StatusFacts many = three;
    many.configured = 8;
    host::StatusFacts nine = three;
    nine.configured = 9;
    const std::vector<Case> cases = {
        {"one of each, the slowest rounds longest first, a failing one's last round not among them",
         three,
         {Device(7, Kind::Publishing, "", 4ms), Device(42, Kind::Failing, timeout, 5012ms),
          Device(43, Kind::Slow, "", 16240ms)},
         "status after 35 s, 3 device(s): 1 publishing, 1 slow, 1 failing, 0 silent\n"
         "  last failure of 1 (device 42): " +
             timeout +
             "\n"
             "  records: 12 saved, 1 lost\n"
             "  slowest rounds: device 43 16.2 s, device 7 4 ms\n"},
        // 3 of 4 failing every round for long: failing, not hidden under silent, the counts
        // adding up to the devices, and no silent device among the slowest at its last 1 ms.
        {"failing for long is failing; silent is without a failed call",
         many,
         {Device(1, Kind::Failing, timeout, 1ms, true), Device(2, Kind::Failing, timeout, std::nullopt, true),
          Device(3, Kind::Failing, timeout, 2ms), Device(4, Kind::Publishing, "", 3ms),
          Device(5, Kind::Silent, "", 1ms), Device(6, Kind::Waiting), Device(7, Kind::Publishing, "", 2ms),
          Device(8, Kind::Slow, "", 9000ms)},
         "status after 35 s, 8 device(s): 2 publishing, 1 slow, 3 failing (2 of them for 15 s or more), 1 silent, "
         "1 waiting for a first record\n"
         "  last failure of 3 (devices 1, 2, 3): " +
             timeout +
             "\n"
             "  records: 12 saved, 1 lost\n"
             "  slowest rounds: device 8 9.0 s, device 4 3 ms, device 7 2 ms\n"},
        {"during start-up: the devices not yet heard of wait; a silent one without a failure has no cause",
         starting,
         {Device(1, Kind::Waiting), Device(2, Kind::Failing, error), Device(3, Kind::Waiting), Device(4, Kind::Silent)},
         "status after 2 s, 5 device(s), 2 started: 0 publishing, 0 slow, 1 failing, 1 silent, 2 waiting for a "
         "first record, 1 without \"ip\"\n"
         "  last failure of 1 (device 2): " +
             error +
             "\n"
             "  records: 0 saved, 0 lost\n"
             "  slowest rounds: none yet\n"},
        {"causes counted over the failing devices, each named; ties in the order of their words; the fourth and "
         "later slowest left out, equal times by id",
         nine,
         {Device(1, Kind::Publishing, "", 30ms), Device(2, Kind::Failing, timeout, 30ms, true),
          Device(3, Kind::Publishing, "", 30ms), Device(4, Kind::Failing, "send failed: b", 10ms),
          Device(5, Kind::Publishing, "", 30ms), Device(6, Kind::Failing, "send failed: a"),
          Device(9, Kind::Failing, error), Device(11, Kind::Failing, timeout), Device(10, Kind::Publishing, "", 40ms)},
         "status after 35 s, 9 device(s): 4 publishing, 0 slow, 5 failing (1 of them for 15 s or more), 0 silent\n"
         "  last failure of 2 (devices 2, 11): " +
             timeout +
             "\n"
             "  last failure of 1 (device 9): " +
             error +
             "\n"
             "  last failure of 1 (device 6): send failed: a\n"
             "  last failure of 1 (device 4): send failed: b\n"
             "  records: 12 saved, 1 lost\n"
             "  slowest rounds: device 10 40 ms, device 1 30 ms, device 3 30 ms\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::StatusBlock("status", c.facts, c.devices), c.block);
    }
}

TEST(HostStatus, PastFiveCausesTheRestIsOneLine) {
    std::vector<State> devices;
    for (uint32_t i = 0; i < 8; ++i) {
        devices.push_back(Device(i, Kind::Failing, "cause " + std::to_string(i % 7)));  // cause 0 twice
    }
    host::StatusFacts f;
    f.configured = devices.size();
    const std::vector<std::string> lines = Lines(host::StatusBlock("status", f, devices));
    const std::vector<std::string> causes = WithPrefix(lines, "  last failure of ");
    ASSERT_EQ(causes.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(causes[0], "  last failure of 2 (devices 0, 7): cause 0");
    EXPECT_EQ(causes[4], "  last failure of 1 (device 4): cause 4");
    EXPECT_EQ(causes[5], "  last failure of 2 (devices 5, 6): 2 other cause(s)");
}

// What the watch tells the view: a round timed from its first request to its record, a failed
// call ending the round, and silence seen when due, before the watch's thread says so.
TEST(HostStatus, TheWatchTimesRoundsAndTellsEachDevicesState) {
    using Clock = host::SilenceWatch::Clock;
    const Clock::time_point t0 = Clock::now();
    host::SilenceWatch watch({1, 2, 3}, t0, [](const std::string&) {});
    watch.Sent(1, t0 + 100ms);
    watch.Sent(1, t0 + 200ms);  // the same round
    watch.Published(1, t0 + 350ms);
    watch.Sent(2, t0 + 100ms);
    watch.Failed(2, "receive failed: x");
    watch.Sent(2, t0 + 5100ms);  // the next round, after the failed one
    watch.Published(2, t0 + 5300ms);
    watch.Sent(1, t0 + 5400ms);
    watch.Failed(1, "receive failed: y");

    std::vector<State> s = watch.Snapshot(t0 + 6s);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].kind, Kind::Failing);
    EXPECT_EQ(s[0].failure, "receive failed: y");
    ASSERT_TRUE(s[0].roundTimed);
    EXPECT_EQ(s[0].round, 250ms);
    EXPECT_EQ(s[1].kind, Kind::Publishing);
    ASSERT_TRUE(s[1].roundTimed);
    EXPECT_EQ(s[1].round, 200ms);
    EXPECT_EQ(s[2].kind, Kind::Waiting);
    EXPECT_FALSE(s[2].roundTimed);

    s = watch.Snapshot(t0 + 15s);
    EXPECT_EQ(s[2].kind, Kind::Silent);
    EXPECT_TRUE(s[2].silent);
    EXPECT_EQ(s[0].kind, Kind::Failing);  // its last record came at 0.35 s
    EXPECT_FALSE(s[0].silent);
    // Failing still once it is silent too: its failed call says more than its silence.
    s = watch.Snapshot(t0 + 16s);
    EXPECT_EQ(s[0].kind, Kind::Failing);
    EXPECT_TRUE(s[0].silent);
    EXPECT_EQ(s[0].failure, "receive failed: y");
}

// Three devices against loopback: one healthy, one whose port takes requests and answers none,
// one whose replies come 1.8 s late, so that its round of nine takes over 15 s.
struct ThreeDevices {
    Simulator healthy;
    Simulator slow{{"--delay-ms", "1800"}};
    LoopbackSocket held;  // bound, never read: nobody answers
    TempWorkDir work;

    ThreeDevices() {
        work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
        auto device = [](int id, int port, int timeoutMs) {
            return "{\"id\": " + std::to_string(id) +
                   ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                   ", \"apduTimeoutMs\": " + std::to_string(timeoutMs) + "}}";
        };
        // The healthy one's timeout leaves a loaded machine room for answers sent at once.
        work.Write("c.json", "{\"devices\": [" + device(1, healthy.Port(), 2000) + ", " + device(2, held.Port(), 500) +
                                 ", " + device(3, slow.Port(), 3000) + "]}");
    }
};

const std::string kDeadCause = "receive failed: analog-input 22220: no reply within 500 ms";

TEST(HostStatusRun, BlocksOnStderrAndInTheFileCountTheDevicesAndThePluginLinesGoToTheLog) {
    ThreeDevices t;
    t.work.Write("plugin.log", "a line of an earlier run\n");
    const Result r = RunHost({"--config", "c.json", "--db", "h.db", "--no-names", "--seconds", "22", "--status", "1",
                              "--status-file", "status.txt", "--plugin-log", "plugin.log"},
                             t.work.Path().string(), 60s);
    // The dead device never published, which fails the timed run.
    ASSERT_EQ(r.code, 1) << r.err;

    // Nothing of the plug-in's, and nothing of the host's own, on standard output.
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> log = Lines(ReadFile((t.work.Path() / "plugin.log").string()));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "a line of an earlier run");  // appended to
    EXPECT_GE(CountOf(log, "receive failed"), 1u);  // the dead device's rounds
    EXPECT_GE(log.size(), 22u);                     // at least two rounds of the healthy one
    struct stat st {};
    ASSERT_EQ(::stat((t.work.Path() / "plugin.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);  // never wider than 0644

    // Appended blocks, every line a host message: the dead device failing, and still failing
    // once it has had no record for 15 s; the slow one waiting through its first round, then slow.
    const std::vector<std::string> err = Lines(r.err);
    const std::vector<std::string> heads = WithPrefix(err, "oskvel-host: status after ");
    EXPECT_GE(heads.size(), 15u) << r.err;
    const std::regex early(
        R"(oskvel-host: status after \d+ s, 3 device\(s\): 1 publishing, 0 slow, 1 failing, 0 silent, 1 waiting for a first record)");
    const std::regex late(
        R"(oskvel-host: status after \d+ s, 3 device\(s\): 1 publishing, 1 slow, 1 failing \(1 of them for 15 s or more\), 0 silent)");
    std::size_t earlyBlocks = 0, lateBlocks = 0;
    for (const std::string& h : heads) {
        earlyBlocks += std::regex_match(h, early) ? 1 : 0;
        lateBlocks += std::regex_match(h, late) ? 1 : 0;
    }
    EXPECT_GE(earlyBlocks, 5u) << r.err;
    EXPECT_GE(lateBlocks, 1u) << r.err;
    EXPECT_GE(CountOf(err, "oskvel-host:   last failure of 1 (device 2): " + kDeadCause), heads.size() - 2) << r.err;
    // A block is its four lines in one piece.
    const auto first = std::find(err.begin(), err.end(), heads.front());
    ASSERT_LE(first + 4, err.end());
    EXPECT_EQ(first[2].rfind("oskvel-host:   records: ", 0), 0u) << r.err;
    EXPECT_EQ(first[3].rfind("oskvel-host:   slowest rounds: ", 0), 0u) << r.err;

    // The file's last block is the stopped run, the slow device's round first among the slowest,
    // and its records what the database holds once the writer is done, as the stop's line says.
    const std::vector<std::string> file = Lines(ReadFile((t.work.Path() / "status.txt").string()));
    ASSERT_EQ(file.size(), 4u) << ::testing::PrintToString(file);
    EXPECT_TRUE(std::regex_match(
        file[0],
        std::regex(
            R"(stopped after 2\d s, 3 device\(s\): 1 publishing, 1 slow, 1 failing \(1 of them for 15 s or more\), 0 silent)")))
        << file[0];
    EXPECT_EQ(file[1], "  last failure of 1 (device 2): " + kDeadCause);
    const std::size_t rows = Db((t.work.Path() / "h.db").string()).History().size();
    EXPECT_EQ(file[2], "  records: " + std::to_string(rows) + " saved, 0 lost");
    EXPECT_EQ(CountOf(err, "oskvel-host: stopped; " + std::to_string(rows) + " record(s) saved to h.db"), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(file[3], std::regex(R"(  slowest rounds: device 3 1[6-9]\.\d s, device 1 \d+ ms)")))
        << file[3];
    // No temporary file left beside it.
    for (const auto& e : std::filesystem::directory_iterator(t.work.Path())) {
        EXPECT_EQ(e.path().filename().string().rfind(".status.txt.", 0), std::string::npos) << e.path();
    }
}

TEST(HostStatusRun, AStatusFileOrPluginLogThatCannotBeWrittenRefusesTheRun) {
    TempWorkDir work;
    work.Write("c.json", "{\"devices\": [{\"id\": 1, \"settings\": {}}]}");
    const struct {
        const char* option;
        const char* message;
    } cases[] = {
        {"--status-file", "oskvel-host: --status-file no/such/dir/s.txt: no such folder no/such/dir\n"},
        {"--plugin-log", "oskvel-host: --plugin-log no/such/dir/s.txt: no such folder no/such/dir\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const Result r =
            RunHost({"--config", "c.json", "--db", "h.db", "--seconds", "1", c.option, "no/such/dir/s.txt"},
                    work.Path().string());
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refused run leaves nothing behind.
        EXPECT_FALSE(std::filesystem::exists(work.Path() / "h.db"));
    }
}

// A tmux server of the test's own, on a socket in its directory, killed on every way out.
class Tmux {
public:
    explicit Tmux(const std::filesystem::path& dir) : socket_((dir / "tmux.sock").string()) {}
    ~Tmux() { Run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    static bool Present() { return ::access("/usr/bin/tmux", X_OK) == 0; }
    Result Run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"/usr/bin/tmux", "-S", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess p(argv);
        Result r;
        r.code = p.Wait(10s);
        r.out = p.Stdout();
        r.err = p.Stderr();
        return r;
    }
    std::string Screen() const { return Run({"capture-pane", "-p", "-t", "host"}).out; }

private:
    std::string socket_;
};

std::string ShellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The host in a pane of 160 columns (or `columns`), in `dir`; the pane stays after it, with its
// exit code, until the server is killed.
void StartInPane(const Tmux& tmux, const std::filesystem::path& dir, const std::vector<std::string>& args,
                 int columns = 160) {
    // Under the emulator of a cross build too.
    std::string command = "cd " + ShellQuoted(dir.string()) + " &&";
    for (const std::string& w : TargetCommand({HostExe()})) command += " " + ShellQuoted(w);
    for (const std::string& a : args) command += " " + ShellQuoted(a);
    command += "; echo host-exit=$?; sleep 60";
    const Result started =
        tmux.Run({"new-session", "-d", "-s", "host", "-x", std::to_string(columns), "-y", "50", command});
    ASSERT_EQ(started.code, 0) << started.err;
}

// The screen once `done` holds for it, or after 20 s.
std::string ScreenWhen(const Tmux& tmux, const std::function<bool(const std::string&)>& done) {
    std::string screen = tmux.Screen();
    for (int i = 0; i < 200 && !done(screen); ++i) {
        std::this_thread::sleep_for(100ms);
        screen = tmux.Screen();
    }
    return screen;
}

bool Ended(const std::string& screen) { return screen.find("host-exit=") != std::string::npos; }

TEST(HostStatusRun, OnATerminalTheBlockIsRedrawnInPlaceBelowTheMessages) {
    if (!Tmux::Present()) GTEST_SKIP() << "tmux is not installed (scripts/packages.txt lists it)";
    ThreeDevices t;
    Tmux tmux(t.work.Path());
    StartInPane(tmux, t.work.Path(),
                {"--config", "c.json", "--db", "h.db", "--no-names", "--seconds", "6", "--status", "0.3",
                 "--plugin-log", "plugin.log"});
    const std::string screen = ScreenWhen(tmux, Ended);
    ASSERT_NE(screen.find("host-exit=1"), std::string::npos) << screen;  // the dead device

    // Twenty blocks or so, and one on the screen: the last, kept where it was drawn, the dead
    // device's cause line above it, the stop's lines below.
    const std::vector<std::string> lines = Lines(screen);
    const std::vector<std::string> heads = WithPrefix(lines, "oskvel-host: status after ");
    ASSERT_EQ(heads.size(), 1u) << screen;
    EXPECT_TRUE(std::regex_match(heads[0], std::regex(R"(oskvel-host: status after [5-7] s, 3 device\(s\): .*)")))
        << screen;
    const auto at = [&lines](const std::string& prefix) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    const auto head = at("oskvel-host: status after ");
    const auto cause = at("oskvel-host: device 2: " + kDeadCause);
    const auto stopping = at("oskvel-host: stopping: ");
    ASSERT_NE(cause, lines.end()) << screen;
    ASSERT_NE(stopping, lines.end()) << screen;
    EXPECT_LT(cause, head) << screen;
    EXPECT_EQ(head + 4, stopping) << screen;
    EXPECT_EQ(head[1], "oskvel-host:   last failure of 1 (device 2): " + kDeadCause) << screen;
    // Nothing left of a block taken down: no stray block lines anywhere else.
    EXPECT_EQ(WithPrefix(lines, "oskvel-host:   records: ").size(), 1u) << screen;
    EXPECT_EQ(WithPrefix(lines, "oskvel-host:   slowest rounds: ").size(), 1u) << screen;
}

// On a narrow terminal a block's line is cut to the width, and the cut is marked: one that
// just ends could pass for the whole line.
TEST(HostStatusRun, OnANarrowTerminalACutLineIsMarkedAsCut) {
    if (!Tmux::Present()) GTEST_SKIP() << "tmux is not installed (scripts/packages.txt lists it)";
    ThreeDevices t;
    Tmux tmux(t.work.Path());
    StartInPane(tmux, t.work.Path(),
                {"--config", "c.json", "--db", "h.db", "--no-names", "--seconds", "3", "--status", "0.3",
                 "--plugin-log", "plugin.log"},
                60);
    const std::string screen = ScreenWhen(tmux, Ended);
    ASSERT_NE(screen.find("host-exit="), std::string::npos) << screen;
    const std::vector<std::string> lines = Lines(screen);
    const auto head = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("oskvel-host: status after ", 0) == 0; });
    ASSERT_NE(head, lines.end()) << screen;
    ASSERT_LE(head + 4, lines.end()) << screen;
    const std::string mark = "\u2026";
    for (auto l = head; l != head + 4; ++l) {
        const std::size_t width = static_cast<std::size_t>(
            std::count_if(l->begin(), l->end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        EXPECT_LE(width, 59u) << *l;
    }
    // The head and the cause line are longer than the pane; the records line is not.
    EXPECT_EQ(head->size() - mark.size(), head->rfind(mark)) << *head;
    EXPECT_EQ(head[1].size() - mark.size(), head[1].rfind(mark)) << head[1];
    EXPECT_EQ(head[2].find(mark), std::string::npos) << head[2];
}

TEST(HostStatus, ALineIsCutToTheColumnsAtACharacterAndMarked) {
    EXPECT_EQ(host::CutToColumns("abcdef", 6), "abcdef");
    EXPECT_EQ(host::CutToColumns("abcdefg", 6), "abcde\u2026");
    EXPECT_EQ(host::CutToColumns("21 \u00b0C and more", 5), "21 \u00b0\u2026");  // never inside a character
    EXPECT_EQ(host::CutToColumns("", 3), "");
}

// Devices that take `initMs` each to initialise (the probe plug-in's "initMs"), and a run that
// ends `seconds` after its start.
struct SlowStartUp {
    TempWorkDir work;
    std::string seconds;
    SlowStartUp(int devices, int initMs, const char* runSeconds) : seconds(runSeconds) {
        std::string list;
        for (int id = 1; id <= devices; ++id) {
            list += std::string(id > 1 ? ", " : "") + "{\"id\": " + std::to_string(id) +
                    ", \"settings\": {\"initMs\": " + std::to_string(initMs) + "}}";
        }
        work.Write("c.json", "{\"devices\": [" + list + "]}");
    }
    std::vector<std::string> Args() const {
        return {"--config",          "c.json",    "--db",  "h.db",         "--plugin",
                OSKVEL_PROBE_PLUGIN, "--seconds", seconds, "--plugin-log", "plugin.log"};
    }
};

TEST(HostStatusRun, AStartUpOverTwoSecondsShowsHowFarItHasGotAndAQuickOneSaysNothing) {
    // Devices start at 1.05, 2.1 and 3.15 s: the line comes with the second (the first past 2 s),
    // and the next would be 2 s after it, past the last. Either way each device may take almost
    // a second longer than it sleeps.
    const SlowStartUp slow(3, 1050, "5");
    const Result r = RunHost(slow.Args(), slow.work.Path().string());
    const std::vector<std::string> err = Lines(r.err);
    const std::vector<std::string> steps = WithPrefix(err, "oskvel-host: starting devices: ");
    ASSERT_EQ(steps.size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(steps[0], std::regex(R"(oskvel-host: starting devices: [12] of 3)"))) << r.err;
    const std::vector<std::string> done = WithPrefix(err, "oskvel-host: started 3 of 3 device(s) in ");
    ASSERT_EQ(done.size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(done[0], std::regex(R"(.* in [3-9]\.\d s)"))) << done[0];

    const SlowStartUp quick(3, 1, "1");
    const Result q = RunHost(quick.Args(), quick.work.Path().string());
    EXPECT_EQ(q.err.find("starting devices"), std::string::npos) << q.err;
    EXPECT_EQ(q.err.find("oskvel-host: started "), std::string::npos) << q.err;
}

TEST(HostStatusRun, OnATerminalTheStartUpProgressIsOneLineInPlaceTakenDownAtItsEnd) {
    if (!Tmux::Present()) GTEST_SKIP() << "tmux is not installed (scripts/packages.txt lists it)";
    // The line is drawn from the fourth device on (2.4 s); from the sixth (3.6 s) it has been drawn
    // again twice, and it stays up to the tenth (6 s): seconds for a slow capture to see it.
    const SlowStartUp slow(10, 600, "8");
    Tmux tmux(slow.work.Path());
    StartInPane(tmux, slow.work.Path(), slow.Args());
    const auto progress = [](const std::string& screen) {
        return std::regex_search(screen, std::regex(R"(oskvel-host: starting devices: ([6-9]|10) of 10)")) ||
               Ended(screen);
    };
    const std::string during = ScreenWhen(tmux, progress);
    EXPECT_EQ(WithPrefix(Lines(during), "oskvel-host: starting devices: ").size(), 1u) << during;
    EXPECT_FALSE(Ended(during)) << during;
    const std::string after = ScreenWhen(tmux, Ended);
    ASSERT_NE(after.find("host-exit="), std::string::npos) << after;
    EXPECT_EQ(after.find("starting devices"), std::string::npos) << after;
    EXPECT_EQ(WithPrefix(Lines(after), "oskvel-host: started 10 of 10 device(s) in ").size(), 1u) << after;
}

}  // namespace
