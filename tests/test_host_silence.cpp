// Silent devices: failure lines attributed to a device only where the writer is known
// (in-process), and end to end a device whose simulator goes away, reported and back again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "FreePort.h"
#include "HostHarness.h"
#include "SilenceWatch.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

#define REQUIRE_SIMULATOR()      \
    if (SimulatorPath().empty()) \
    GTEST_SKIP() << "bacnet-sim is not built yet (no " << Env("OSKVEL_BUILD_DIR") << "/tools/bacnet-sim)"

// Distinct thread ids, alive for the object's life so that none is reused.
class ParkedThreads {
public:
    explicit ParkedThreads(int n) {
        const std::shared_future<void> go = release_.get_future().share();
        for (int i = 0; i < n; ++i) threads_.emplace_back([go] { go.wait(); });
    }
    ~ParkedThreads() {
        release_.set_value();
        for (auto& t : threads_) t.join();
    }
    std::thread::id operator[](int i) const { return threads_[static_cast<std::size_t>(i)].get_id(); }

private:
    std::promise<void> release_;
    std::vector<std::thread> threads_;
};

// One event of a silence-watch case, at a second after the start. A writer is one of the
// parked threads by index, or the host thread.
constexpr int kHostThread = -1;

struct Step {
    enum class Kind { Published, Line, Check };
    Kind kind;
    int thread;
    uint32_t device;   // Published only
    std::string text;  // Line only
    int second;
};

Step Published(int thread, uint32_t device, int second) { return {Step::Kind::Published, thread, device, "", second}; }
Step Line(int thread, const std::string& text, int second) { return {Step::Kind::Line, thread, 0, text, second}; }
Step CheckAt(int second) { return {Step::Kind::Check, 0, 0, "", second}; }

TEST(HostSilence, FailureLinesAreAttributedOnlyWhereTheWriterIsKnown) {
    struct Case {
        const char* name;
        std::vector<host::SilenceWatch::Watched> devices;
        std::vector<Step> steps;
        std::vector<std::string> reports;
    };
    const std::string silent = ": silent, no record for 15 s (3 periods of 5 s); ";
    const std::vector<Case> cases = {
        {"one device: every failure line is its own; silent once, back, silent again",
         {{42, "127.0.0.1"}},
         {Line(0, "oskvel::RefreshStatus", 0),
          Line(0, "receive failed", 3),
          CheckAt(14),
          CheckAt(15),
          CheckAt(20),
          Published(0, 42, 21),
          CheckAt(35),
          Line(0, "send failed", 36),
          CheckAt(36)},
         {"device 42" + silent + "last failure line \"receive failed\"",
          "device 42: publishing again after 21 s without a record",
          "device 42" + silent + "last failure line \"send failed\""}},
        {"a record clears the failure line; the host thread's lines are not the device's",
         {{42, "127.0.0.1"}},
         {Line(0, "receive failed", 1),
          Published(0, 42, 2),
          Line(kHostThread, "receive failed", 3),
          CheckAt(17)},
         {"device 42" + silent + "no failure line since its last record"}},
        {"two devices at one address, neither known: nobody's line",
         {{42, "127.0.0.1"}, {43, "127.0.0.1"}},
         {Line(0, "127.0.0.1 get 0 22220 value:1", 0),
          Line(1, "receive failed", 1),
          CheckAt(15)},
         {"device 42" + silent + "last failure line unknown (several devices sample; \"receive failed\" could not "
                                 "be attributed)",
          "device 43" + silent + "last failure line unknown (several devices sample; \"receive failed\" could not "
                                 "be attributed)"}},
        {"one device known by its record, so the other thread is the other device",
         {{42, "127.0.0.1"}, {43, "127.0.0.1"}},
         {Published(0, 43, 1),
          Line(1, "receive failed", 2),
          Line(0, "127.0.0.1 get 0 22220 value:1", 5),
          Published(0, 43, 6),
          CheckAt(15)},
         {"device 42" + silent + "last failure line \"receive failed\""}},
        {"value lines tie a thread to a device only by an address of its own",
         {{42, "10.0.0.1"}, {43, "10.0.0.2"}, {44, "10.0.0.2"}},
         {Line(0, "10.0.0.1 get 0 22220 value:1", 0),
          Line(1, "10.0.0.2 get 0 22220 value:1", 0),
          Line(1, "receive failed", 1),  // 43 or 44
          Published(2, 43, 2),
          Published(0, 42, 2),
          Line(1, "receive failed", 3),  // now only 44 is left
          Line(0, "send failed", 4),     // 42's own
          CheckAt(16),
          Published(2, 43, 16),
          CheckAt(17)},
         {"device 44" + silent + "last failure line \"receive failed\"",
          "device 42" + silent + "last failure line \"send failed\""}},
        {"a round that threw names its device",
         {{42, "127.0.0.1"}, {43, "127.0.0.1"}},
         {Line(1, "oskvel 43 round failed: boom", 1),
          Line(1, "oskvel 99 round failed: not ours", 2),
          Published(0, 42, 14),
          CheckAt(15)},
         {"device 43" + silent + "last failure line \"oskvel 43 round failed: boom\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParkedThreads threads(3);
        const auto t0 = host::SilenceWatch::Clock::now();
        std::vector<std::string> reports;
        host::SilenceWatch watch(c.devices, std::this_thread::get_id(), t0,
                                 [&](const std::string& m) { reports.push_back(m); });
        for (const Step& s : c.steps) {
            const auto at = t0 + std::chrono::seconds(s.second);
            const std::thread::id writer = s.thread == kHostThread ? std::this_thread::get_id() : threads[s.thread];
            switch (s.kind) {
            case Step::Kind::Published:
                watch.Published(s.device, writer, at);
                break;
            case Step::Kind::Line:
                watch.Line(writer, s.text, at);
                break;
            case Step::Kind::Check:
                watch.CheckAt(at);
                break;
            }
        }
        EXPECT_EQ(reports, c.reports);
    }
}

TEST(HostSilenceRun, ADeviceWhoseSimulatorGoesAwayIsReportedBackAgainAndItsGapShows) {
    REQUIRE_SIMULATOR();
    Simulator steady;
    const int port = FreePort();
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
    auto published42 = [&](const std::string&) {
        std::ifstream in(trace);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("{\"call\":\"SendSP\",\"device\":42,", 0) == 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(host.WaitForStdout(published42, 20s)) << host.Stdout() << host.Stderr();
    away.reset();
    const std::string silentLine = "oskvel-host: device 42: silent, no record for 15 s (3 periods of 5 s); "
                                   "last failure line \"receive failed\"\n";
    // Stderr is read along with stdout; wait on the silence through the lines still coming.
    auto silent = [&](const std::string&) { return host.Stderr().find(silentLine) != std::string::npos; };
    ASSERT_TRUE(host.WaitForStdout(silent, 40s)) << host.Stderr();
    away = std::make_unique<Simulator>(std::vector<std::string>{"--port", std::to_string(port)});
    const std::optional<int> code = host.Wait(40s);
    ASSERT_EQ(code, 0) << host.Stderr();

    const std::vector<std::string> err = Lines(host.Stderr());
    const std::vector<std::string> back = WithPrefix(err, "oskvel-host: device 42: publishing again after ");
    ASSERT_EQ(back.size(), 1u) << host.Stderr();
    const int seconds = std::atoi(back[0].c_str() + std::strlen("oskvel-host: device 42: publishing again after "));
    EXPECT_GE(seconds, 15) << back[0];
    EXPECT_LE(seconds, 40) << back[0];
    EXPECT_EQ(back[0], "oskvel-host: device 42: publishing again after " + std::to_string(seconds) +
                           " s without a record");
    EXPECT_TRUE(WithPrefix(err, "oskvel-host: device 7:").empty()) << host.Stderr();
    // The plug-in's lines still reach standard output as it wrote them.
    EXPECT_GE(CountOf(Lines(host.Stdout()), "receive failed"), 2u);

    const Result table = RunHost({"history", "--db", "h.db"}, work.Path().string());
    ASSERT_EQ(table.code, 0) << table.err;
    const std::vector<std::string> gaps = WithPrefix(Lines(table.out), "-- gap of ");
    ASSERT_EQ(gaps.size(), 1u) << table.out;
    EXPECT_NE(gaps[0].find(" s (device 42) --"), std::string::npos) << gaps[0];
}

}  // namespace
