// Every way a run of oskvel-host is stopped, whatever its standard streams do: a reader that
// stalls, a reader that went away, SIGHUP, and one or two signals. Each ends in time, with the
// records of completed rounds in the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "HostHarness.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The host's stop deadline, and the second it may overrun it by.
constexpr auto kDeadline = 5s;
constexpr auto kOverrun = 1s;

// Whether a thread of `pid` waits to write into a full pipe (its wchan is the kernel's pipe write).
bool WaitsOnAPipeWrite(pid_t pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "wchan");
        std::string wchan;
        std::getline(in, wchan);
        if (wchan.find("pipe_write") != std::string::npos) return true;
    }
    return false;
}

// The rows in the history so far; 0 while the host holds the database too busy to read.
std::size_t HistoryRows(const std::filesystem::path& db) {
    try {
        const std::vector<std::string> n = Db(db.string()).Column("SELECT count(*) FROM history");
        return n.empty() ? 0 : std::stoul(n[0]);
    } catch (const std::exception&) {
        return 0;
    }
}

std::size_t ValueLines(const std::string& out) {
    std::size_t n = 0;
    for (std::size_t at = out.find(" value:"); at != std::string::npos; at = out.find(" value:", at + 1)) ++n;
    return n;
}

struct StopCase {
    const char* name;
    std::vector<int> stall;    // streams no longer read: 1 stdout, 2 stderr
    bool closeStdout;          // the reader of stdout goes away
    std::vector<int> signals;  // sent 300 ms apart
    int code;
    std::chrono::milliseconds within;  // from the last step to the end
    std::vector<std::string> lines;    // on stderr, when it is read
};

TEST(HostStop, EveryStopEndsInTimeWithTheCompletedRoundsSaved) {
    const std::vector<StopCase> cases = {
        {"stdout nobody reads, SIGTERM",
         {1},
         false,
         {SIGTERM},
         128 + SIGTERM,
         kDeadline + kOverrun,
         {"oskvel-host: stopping: SIGTERM",
          "oskvel-host: the stop took longer than 5 s (a device stuck, or a standard stream nobody reads): exiting "
          "now; the database is left as last committed"}},
        // The host's own lines wait on a thread of their own, which the end leaves after 2 s: the
        // stop is an orderly one.
        {"stderr nobody reads, SIGTERM", {2}, false, {SIGTERM}, 0, kDeadline, {}},
        {"neither read, SIGTERM", {1, 2}, false, {SIGTERM}, 128 + SIGTERM, kDeadline + kOverrun, {}},
        {"neither read, SIGTERM then SIGINT", {1, 2}, false, {SIGTERM, SIGINT}, 128 + SIGINT, kOverrun, {}},
        {"stderr nobody reads, SIGINT then SIGTERM", {2}, false, {SIGINT, SIGTERM}, 128 + SIGTERM, kOverrun, {}},
        {"SIGHUP", {}, false, {SIGHUP}, 0, kDeadline, {"oskvel-host: stopping: SIGHUP"}},
        // The next round's first line finds no reader: at most one round period later.
        {"stdout reader gone",
         {},
         true,
         {},
         0,
         5s + kDeadline,
         {"oskvel-host: stopping: standard output failed: Broken pipe"}},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Simulator sim;
        TempWorkDir work;
        work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
        work.Write("c.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " +
                                 std::to_string(sim.Port()) + "}}]}");
        ChildProcess host({HostExe(), "--config", "c.json", "--db", "h.db", "--seconds", "120"}, work.Path().string());
        ASSERT_TRUE(host.WaitForStdout([](const std::string& out) { return ValueLines(out) >= 18; }, 30s))
            << host.Stdout() << host.Stderr();
        // The second round's record is committed right after its last line.
        const auto committed = Clock::now() + 20s;
        while (HistoryRows(work.Path() / "h.db") < 2 && Clock::now() < committed) std::this_thread::sleep_for(50ms);
        for (int stream : c.stall) host.Stall(stream);
        // A stalled stdout holds the device from the next round's first line on, 5 s after the
        // second round: the stop begins once it is stuck there (where the kernel cannot tell,
        // once it surely is).
        if (std::find(c.stall.begin(), c.stall.end(), 1) != c.stall.end()) {
            const auto stuck = Clock::now() + 12s;
            while (!WaitsOnAPipeWrite(host.Pid()) && Clock::now() < stuck) std::this_thread::sleep_for(50ms);
        }
        if (c.closeStdout) host.CloseStdout();
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(300ms);
            host.Signal(c.signals[i]);
        }
        const auto from = Clock::now();
        const std::optional<int> code = host.Wait(c.within + 20s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
        ASSERT_TRUE(code.has_value()) << "still running 20 s past its bound; " << host.Stderr();
        EXPECT_EQ(*code, c.code) << host.Stderr();
        EXPECT_LE(took.count(), c.within.count()) << host.Stderr();
        const std::vector<std::string> err = Lines(host.Stderr());
        for (const std::string& line : c.lines) EXPECT_EQ(CountOf(err, line), 1u) << line << "\n" << host.Stderr();
        EXPECT_GE(Db((work.Path() / "h.db").string()).History().size(), 2u) << host.Stderr();
    }
}

}  // namespace
