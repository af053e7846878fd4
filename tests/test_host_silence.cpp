// Silent devices: each with the last failure its own calls reported, and the watch's thread
// looking only when one is due (in-process); end to end a device whose simulator goes away,
// reported with its cause and back again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "TempDir.h"
#include "host/run/SilenceWatch.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// One event of a silence-watch case, at a second after the start: what the host calls tell it.
struct Step {
    enum class Kind { Published, Failed, Check };
    Kind kind;
    // Check steps carry 0 here, since a check covers all watched devices at once and the replay
    // loop never reads the field for them.
    uint32_t device;
    std::string failure;  // Failed only
    int second;
};

Step Published(uint32_t device, int second) { return {Step::Kind::Published, device, "", second}; }
// The second places a failure among the other steps for the reader; the replay hands the watch
// only the device and the text, so a failure's time cannot affect a report.
Step Failed(uint32_t device, const std::string& failure, int second) {
    return {Step::Kind::Failed, device, failure, second};
}
Step CheckAt(int second) { return {Step::Kind::Check, 0, "", second}; }

// Replays each case against a fresh watch with made-up times, so 15 s of silence costs no waiting.
// A failure does not restart the count: in the first case device 42 fails at 1 and 3, yet is
// silent at 15, counted from the start. The check at 14 is too early and the one at 20 must not
// repeat the report. The record at 21 starts a new count, so 35 is quiet at 14 s and 36 reports
// again.
TEST(HostSilence, EachDeviceIsSilentWithItsOwnLastFailure) {
    struct Case {
        const char* name;
        std::vector<uint32_t> devices;
        std::vector<Step> steps;
        // Expected messages in the order they are emitted. Within one check they follow the device
        // list, as with 42 before 43 at second 15, although 43 failed first.
        std::vector<std::string> reports;
    };
    const std::string timeout = "receive failed: analog-input 22220: no reply within 500 ms";
    const std::string error = "receive failed: analog-input 22229: Error object/unknown-object";
    // The slow cases turn on the time between records. A first record at 18 gives 18.0 s a round
    // and about 2.0 s a reply, one ninth of it; 27 s gives 3.0 s. Once a device is slow, 15 s
    // without a record is no longer silence, so the checks at 33 and 60 stay quiet. The last
    // records, at 45 and 72, are 27 s apart, so silence comes at two such rounds: 53 s at second
    // 125 is too short, 54 s at 126 is reported.
    const std::vector<Case> cases = {
        {"one device: silent once with its last failure, back, silent again",
         {42},
         {Failed(42, error, 1), Failed(42, timeout, 3), CheckAt(14), CheckAt(15), CheckAt(20), Published(42, 21),
          CheckAt(35), Failed(42, "send failed: analog-input 22220: bad link settings", 36), CheckAt(36)},
         {"device 42: silent for 15 s; last failure: " + timeout,
          "device 42: publishing again after 21 s without a record",
          "device 42: silent for 15 s; last failure: send failed: analog-input 22220: bad link settings"}},
        {"a record clears the failure; without one, since start",
         {42, 43},
         {Failed(42, timeout, 1), Published(42, 2), CheckAt(17)},
         {"device 42: silent for 15 s; no failed call since its last record",
          "device 43: silent for 15 s; no failed call since start"}},
        {"failures stay with their device, whatever the order of the calls",
         {7, 42, 43},
         {Failed(43, error, 1), Failed(42, timeout, 2), Published(7, 3), Failed(43, timeout, 4),
          Failed(99, "not watched", 5), Published(99, 5), CheckAt(15), CheckAt(18)},
         {"device 42: silent for 15 s; last failure: " + timeout,
          "device 43: silent for 15 s; last failure: " + timeout,
          "device 7: silent for 15 s; no failed call since its last record"}},
        {"rounds that complete slowly: slow once, silent only after two of them without a record",
         {42},
         {CheckAt(15), Published(42, 18), CheckAt(33), Published(42, 45), CheckAt(60), Published(42, 72), CheckAt(125),
          CheckAt(126)},
         {"device 42: silent for 15 s; no failed call since start",
          "device 42: slow: rounds take 18.0 s: each reply about 2.0 s",
          "device 42: silent for 54 s; no failed call since its last record"}},
        {"slow, then at the usual pace again",
         {42},
         {Published(42, 27), Published(42, 33), CheckAt(47)},
         {"device 42: slow: rounds take 27.0 s: each reply about 3.0 s",
          "device 42: no longer slow: a record 6 s after the last"}},
        {"a late record after a failure is back from silence, not slow",
         {42},
         {Failed(42, timeout, 5), CheckAt(15), Published(42, 30), Published(42, 36), CheckAt(50)},
         {"device 42: silent for 15 s; last failure: " + timeout,
          "device 42: publishing again after 30 s without a record"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = host::SilenceWatch::Clock::now();
        std::vector<std::string> reports;
        // The callback writes to reports by reference, so reports is declared first and outlives
        // the watch.
        host::SilenceWatch watch(c.devices, t0, [&](const std::string& m) { reports.push_back(m); });
        for (const Step& s : c.steps) {
            const auto at = t0 + std::chrono::seconds(s.second);
            switch (s.kind) {
                case Step::Kind::Published:
                    watch.Published(s.device, at);
                    break;
                case Step::Kind::Failed:
                    watch.Failed(s.device, s.failure);
                    break;
                case Step::Kind::Check:
                    watch.CheckAt(at);
                    break;
            }
        }
        // Comparing the whole list also catches extra messages, which is how the checks and
        // records that should say nothing are tested.
        EXPECT_EQ(reports, c.reports);
    }
}

// The watch's thread looks when a device is due, and sleeps when none can be: once every device
// is silent it waits for a record, and one that comes makes it look again when that is due.
TEST(HostSilence, TheThreadLooksWhenADeviceIsDueAndAfterItPublishesAgain) {
    using Clock = host::SilenceWatch::Clock;
    std::mutex mutex;
    std::vector<std::string> reports;
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    };
    auto waitFor = [&](std::size_t n) {
        for (int i = 0; i < 10000 && count() < n; ++i) std::this_thread::sleep_for(1ms);
        return count() >= n;
    };
    // Started as if 15 s ago: due at once.
    host::SilenceWatch watch({42}, Clock::now() - host::kSilentAfter, [&](const std::string& m) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(m);
    });
    watch.StartThread();
    ASSERT_TRUE(waitFor(1));
    // A record 14.8 s old: due again in 0.2 s, which the sleeping thread must not miss.
    watch.Published(42, Clock::now() - host::kSilentAfter + 200ms);
    ASSERT_TRUE(waitFor(3)) << "no second silence";
    watch.StopThread();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reports[0], "device 42: silent for 15 s; no failed call since start");
    EXPECT_EQ(reports[1].rfind("device 42: publishing again after ", 0), 0u) << reports[1];
    EXPECT_EQ(reports[2], "device 42: silent for 15 s; no failed call since its last record");
}

// What the watch asks of its thread: a look when the earliest device is due, none once all are
// silent.
TEST(HostSilence, CheckSaysWhenTheNextDeviceIsDue) {
    using Clock = host::SilenceWatch::Clock;
    const Clock::time_point t0 = Clock::now();
    host::SilenceWatch watch({7, 42}, t0, [](const std::string&) {});
    EXPECT_EQ(watch.CheckAt(t0 + 1s), t0 + host::kSilentAfter);
    watch.Published(7, t0 + 3s);
    EXPECT_EQ(watch.CheckAt(t0 + 4s), t0 + host::kSilentAfter);
    EXPECT_EQ(watch.CheckAt(t0 + host::kSilentAfter), t0 + 3s + host::kSilentAfter);
    EXPECT_EQ(watch.CheckAt(t0 + 3s + host::kSilentAfter), host::PeriodicWorker::kIdle);
}

TEST(HostSilenceRun, ADeviceWhoseSimulatorGoesAwayIsReportedBackAgainAndItsGapShows) {
    Simulator steady;
    // Stopped, the simulator keeps its port and answers nothing; continued, it answers again.
    Simulator away({"--duration", "180"});
    const int port = away.Port();
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    // The timeout leaves a loaded machine room for answers the simulators send at once.
    auto settings = [](int p) {
        return "{\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(p) + ", \"apduTimeoutMs\": 1000}";
    };
    // Both at one address: only the data id of the host's calls tells them apart.
    work.Write("c.json", "{\"devices\": [{\"id\": 7, \"settings\": " + settings(steady.Port()) +
                             "}, {\"id\": 42, \"settings\": " + settings(port) + "}]}");

    ChildProcess host(
        {HostExe(), "--config", "c.json", "--db", "h.db", "--trace", "t.jsonl", "--rounds", "2", "--seconds", "90"},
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
    away.Signal(SIGSTOP);
    const std::string silentLine =
        "oskvel-host: device 42: silent for 15 s; last failure: receive failed: "
        "analog-input 22220: no reply within 1000 ms\n";
    // Stderr is read along with stdout; wait on the silence through the lines still coming.
    auto silent = [&](const std::string&) { return host.Stderr().find(silentLine) != std::string::npos; };
    ASSERT_TRUE(host.WaitForStdout(silent, 40s)) << host.Stderr();
    away.Signal(SIGCONT);
    const std::optional<int> code = host.Wait(40s);
    ASSERT_EQ(code, 0) << host.Stderr();

    const std::vector<std::string> err = Lines(host.Stderr());
    const std::vector<std::string> back = WithPrefix(err, "oskvel-host: device 42: publishing again after ");
    ASSERT_EQ(back.size(), 1u) << host.Stderr();
    const int seconds = std::atoi(back[0].c_str() + std::strlen("oskvel-host: device 42: publishing again after "));
    EXPECT_GE(seconds, 15) << back[0];
    EXPECT_LE(seconds, 40) << back[0];
    EXPECT_EQ(back[0],
              "oskvel-host: device 42: publishing again after " + std::to_string(seconds) + " s without a record");
    // Its cause said once however many rounds failed, and the link good again with the record.
    EXPECT_EQ(CountOf(err, "oskvel-host: device 42: receive failed: analog-input 22220: no reply within 1000 ms"), 1u)
        << host.Stderr();
    const auto good = std::find_if(err.begin(), err.end(), [](const std::string& l) {
        return l.rfind("oskvel-host: device 42: link good again after ", 0) == 0;
    });
    ASSERT_NE(good, err.end()) << host.Stderr();
    EXPECT_EQ(good->substr(good->size() - std::strlen(" failed rounds")), " failed rounds") << *good;
    EXPECT_EQ(*(good + 1), back[0]);
    EXPECT_TRUE(WithPrefix(err, "oskvel-host: device 7:").empty()) << host.Stderr();
    // The plug-in's lines still reach standard output as it wrote them.
    EXPECT_GE(CountOf(Lines(host.Stdout()), "receive failed"), 2u);

    const Result table = RunHost({"history", "--db", "h.db"}, work.Path().string());
    ASSERT_EQ(table.code, 0) << table.err;
    const std::vector<std::string> gaps = WithPrefix(Lines(table.out), "-- gap of ");
    ASSERT_EQ(gaps.size(), 1u) << table.out;
    EXPECT_NE(gaps[0].find(" s (device 42) --"), std::string::npos) << gaps[0];
}

// A standard error nobody reads (a 4 KiB pipe filled to the brim) while devices fail and
// recover: their lines wait for it, and no healthy device does. Every host lock is let go
// before a line is written, so the healthy devices' rounds keep their 5 s, record after record.
TEST(HostSilenceRun, AStalledStandardErrorHoldsUpNoHealthyDevice) {
    Simulator steady;
    Simulator flaky({"--duration", "120"});
    TempWorkDir work;
    auto device = [](uint32_t id, int port) {
        return "{\"id\": " + std::to_string(id) +
               ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
               ", \"apduTimeoutMs\": 300, \"appSetting\": {\"b_mode\": 3}}}";
    };
    work.Write("c.json", "{\"devices\": [" + device(1, steady.Port()) + ", " + device(2, steady.Port()) + ", " +
                             device(3, steady.Port()) + ", " + device(11, flaky.Port()) + ", " +
                             device(12, flaky.Port()) + "]}");
    ChildProcess host(
        {HostExe(), "--config", "c.json", "--db", "h.db", "--plugin-log", "p.log", "--no-names", "--seconds", "27"},
        work.Path().string());
    // Once the start is said, nothing more of the host's gets through.
    ASSERT_TRUE(host.WaitForStdout(
        [&](const std::string&) { return host.Stderr().find("history in h.db") != std::string::npos; }, 20s))
        << host.Stderr();
    host.Stall(2);
    // Failing from the second round, back for the fourth, failing again from the fifth.
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + 1s);
    flaky.Signal(SIGSTOP);
    std::this_thread::sleep_until(start + 12s);
    flaky.Signal(SIGCONT);
    std::this_thread::sleep_until(start + 17s);
    flaky.Signal(SIGSTOP);
    const std::optional<int> code = host.Wait(60s);
    flaky.Signal(SIGCONT);
    ASSERT_TRUE(code.has_value()) << "the run did not end";

    Db db((work.Path() / "h.db").string());
    // Each healthy device: a record every 5 s all along (27 s: six of them, five with a margin),
    // none more than 8 s after the one before.
    for (const char* id : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("device ") + id);
        const std::vector<std::string> at =
            db.Column(std::string("SELECT received_ms FROM history WHERE device = ") + id + " ORDER BY seq");
        EXPECT_GE(at.size(), 5u);
        for (std::size_t i = 1; i < at.size(); ++i) {
            EXPECT_LE(std::stoll(at[i]) - std::stoll(at[i - 1]), 8000) << "record " << i;
        }
    }
    // The fixture did what it is for: the flaky devices failed, and published again after.
    for (const char* id : {"11", "12"}) {
        SCOPED_TRACE(std::string("device ") + id);
        const std::vector<std::string> failedAt =
            db.Column(std::string("SELECT received_ms FROM events WHERE kind = 'round-failed' AND device = ") + id +
                      " ORDER BY received_ms");
        ASSERT_FALSE(failedAt.empty());
        EXPECT_FALSE(db.Column(std::string("SELECT seq FROM history WHERE device = ") + id + " AND received_ms > " +
                               failedAt.front())
                         .empty())
            << "never published again";
    }
}

}  // namespace
