// One oskvel-host with 200 devices against bacnet-sim for three rounds: every device publishes
// every round, every output line is whole, and the host's peak memory and CPU time per round
// are measured and printed (the README's reliability figures come from here).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "HostHarness.h"
#include "PluginLines.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 200;
constexpr uint32_t kFirstId = 1000;

// user + system CPU time of a process so far, in ms.
long long CpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stoll(f);
        if (i == 15) stime = std::stoll(f);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// A "Name:   value kB" field of /proc/PID/status, as a number.
long long StatusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);) {
        if (l.rfind(name + ":", 0) == 0) return std::stoll(l.substr(name.size() + 1));
    }
    return -1;
}

}  // namespace

TEST(HostLoad, TwoHundredDevicesForThreeRounds) {
    Simulator sim;
    TempWorkDir work;
    work.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
    std::string devices;
    for (int k = 0; k < kDevices; ++k) {
        if (k) devices += ",\n";
        devices += "{\"id\": " + std::to_string(kFirstId + k) +
                   ", \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " + std::to_string(sim.Port()) +
                   ", \"apduTimeoutMs\": 3000, \"appSetting\": {\"b_mode\": 1}}}";
    }
    work.Write("config.json", "{\"devices\": [" + devices + "]}");

    ChildProcess host({HostExe(), "--config", "config.json", "--db", "h.db", "--trace", "t.jsonl", "--seconds", "90"},
                      work.Path().string());
    // Each completed round writes one "rvSize is" line.
    std::size_t seen = 0, scanned = 0;
    auto rounds = [&](std::size_t n) {
        return [&, n](const std::string& out) {
            const std::string line = "rvSize is ";
            for (auto at = out.find(line, scanned); at != std::string::npos; at = out.find(line, at + 1)) {
                ++seen;
                scanned = at + 1;
            }
            return seen >= n;
        };
    };
    const auto start = Clock::now();
    ASSERT_TRUE(host.WaitForStdout(rounds(kDevices), 30s)) << seen << " rounds\n" << host.Stderr();
    const auto firstDone = Clock::now();
    const long long cpuFirst = CpuMs(host.Pid());
    ASSERT_TRUE(host.WaitForStdout(rounds(3 * kDevices), 30s)) << seen << " rounds\n" << host.Stderr();
    const auto thirdDone = Clock::now();
    const long long cpuThird = CpuMs(host.Pid());
    const long long peakKb = StatusField(host.Pid(), "VmHWM");
    const long long threads = StatusField(host.Pid(), "Threads");
    // The stop gives the history writer 500 ms; under an emulator on a loaded machine the third
    // round's rows may need longer. They are waited for here, well inside the next round's start.
    const std::string rows = std::to_string(3 * kDevices);
    for (int i = 0; i < 30; ++i) {
        if (Db((work.Path() / "h.db").string()).Column("SELECT count(*) FROM history") ==
            std::vector<std::string>{rows})
            break;
        std::this_thread::sleep_for(100ms);
    }
    host.Signal(SIGTERM);
    ASSERT_EQ(host.Wait(30s), 0) << host.Stderr();

    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "load: " << kDevices << " devices, " << threads << " threads, peak RSS (VmHWM) "
              << static_cast<double>(peakKb) / 1024.0 << " MiB; start-up and round 1: " << ms(firstDone - start)
              << " ms wall, " << cpuFirst << " ms CPU; rounds 2-3: " << (cpuThird - cpuFirst) / 2
              << " ms CPU per round (" << ms(thirdDone - firstDone) << " ms wall for both)" << std::endl;
    RecordProperty("peak_rss_kib", static_cast<int>(peakKb));
    RecordProperty("cpu_ms_per_round", static_cast<int>((cpuThird - cpuFirst) / 2));

    // No line of one device is cut into by another's: every line has one of the known shapes.
    static const std::regex kValue(R"(127\.0\.0\.1 get 0 222(20|23|26|29|32|35|38|41|44) value:-?[0-9.]+)");
    std::map<std::string, int> valueLines;
    int refreshLines = 0, bad = 0;
    for (const std::string& l : Lines(host.Stdout())) {
        // Healthy devices: a failure line is as unexpected here as a mixed one.
        const bool failure = l == "send failed" || l == "receive failed";
        const bool known = std::regex_match(l, kValue) || (plugin_lines::IsKnownNonValueLine(l) && !failure);
        if (!known && ++bad <= 10) ADD_FAILURE() << "line of no known shape: " << l;
        if (l.rfind("127.0.0.1 get 0 ", 0) == 0) ++valueLines[l];
        refreshLines += l == "oskvel::RefreshStatus";
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(refreshLines, 3 * kDevices);
    const char* const expectedValues[] = {"20.5", "-3.25", "12.5", "0", "1013.25", "99.875", "-40", "21.7", "65535.5"};
    for (int i = 0; i < 9; ++i) {
        const std::string l = "127.0.0.1 get 0 " + std::to_string(22220 + 3 * i) + " value:" + expectedValues[i];
        EXPECT_EQ(valueLines[l], 3 * kDevices) << l;
    }
    for (const std::string& l : Lines(host.Stderr())) EXPECT_EQ(l.rfind("oskvel-host: ", 0), 0u) << l;

    // Every device published each of the three rounds, and history has them all.
    std::map<uint32_t, int> published;
    for (const Json::Value& t : ReadTrace((work.Path() / "t.jsonl").string())) {
        if (t["call"].asString() == "SendSP") ++published[t["device"].asUInt()];
    }
    ASSERT_EQ(published.size(), static_cast<std::size_t>(kDevices));
    for (const auto& [id, n] : published) EXPECT_EQ(n, 3) << "device " << id;
    Db db((work.Path() / "h.db").string());
    EXPECT_EQ(db.Column("SELECT count(*) FROM history"), std::vector<std::string>{std::to_string(3 * kDevices)});
    EXPECT_EQ(db.Column("SELECT count(DISTINCT device) FROM history WHERE length(record) = 47"),
              std::vector<std::string>{std::to_string(kDevices)});
}
