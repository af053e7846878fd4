// oskvel-host across a real (virtual) network: the host in one namespace, bacnet-sim devices each
// in their own, joined by a bridge (scripts/netlab.sh), with loss, a partition and delay on the
// device links. Root only; elsewhere each test says why and skips. The figures each test prints
// are measured; what it asserts is the behaviour, with room for chance.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FixedPort.h"
#include "HostHarness.h"
#include "NetLab.h"
#include "NodePeers.h"
#include "PluginLines.h"
#include "TempDir.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// Says once per process why the LAN tests skip.
std::string SkipReason() {
    static const std::string reason = [] {
        std::string r = NetLab::Unavailable();
        if (!r.empty()) std::cerr << "LAN tests skipped: " << r << std::endl;
        return r;
    }();
    return reason;
}

#define SKIP_WITHOUT_LAN()                     \
    do {                                       \
        const std::string why = SkipReason();  \
        if (!why.empty()) GTEST_SKIP() << why; \
    } while (false)

// bacnet-sim on a device's own address and the standard port, until the test ends it.
class LanDevice {
public:
    explicit LanDevice(const NetLab::Node& node, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {SimulatorPath(), "--host",     node.address, "--port",
                                         "47808",         "--duration", "300"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(NetLab::In(node, argv));
        const std::string ready = "READY " + node.address + ":47808";
        if (!process_->WaitForStdout([&](const std::string& out) { return out.find(ready) != std::string::npos; },
                                     10s)) {
            throw std::runtime_error("bacnet-sim in " + node.ns + " did not get ready: " + process_->Stderr());
        }
    }
    ~LanDevice() {
        process_->Signal(SIGTERM);
        process_->Wait(5s);
    }

private:
    std::unique_ptr<ChildProcess> process_;
};

// One round of a host's only device, as its standard output tells it.
struct Round {
    std::size_t at = 0;  // where its first line starts in the output
    enum Outcome { Unfinished, Published, Failed } outcome = Unfinished;
};

std::vector<Round> Rounds(const std::string& out) {
    std::vector<Round> rounds;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = out.substr(at, end - at);
        if (line == "oskvel::RefreshStatus") {
            rounds.push_back(Round{at, Round::Unfinished});
        } else if (!rounds.empty() && rounds.back().outcome == Round::Unfinished) {
            if (line.rfind("rvSize is ", 0) == 0) rounds.back().outcome = Round::Published;
            if (line == "receive failed" || line == "send failed") rounds.back().outcome = Round::Failed;
        }
        at = end + 1;
    }
    return rounds;
}

struct Tally {
    unsigned started = 0, published = 0, failed = 0;
};

// Rounds that ran to an end; one cut short by the host's own end does not count. The stop
// interrupts a wait, so such a round may also end in "receive failed": the last round, if it
// failed, is taken for one.
Tally Count(const std::vector<Round>& rounds) {
    Tally t;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const Round& r = rounds[i];
        if (r.outcome == Round::Unfinished) continue;
        if (i + 1 == rounds.size() && r.outcome == Round::Failed) continue;
        ++t.started;
        t.published += r.outcome == Round::Published;
        t.failed += r.outcome == Round::Failed;
    }
    return t;
}

// One device of a host's config.json, at `address` and the standard port.
std::string DeviceJson(uint32_t id, const std::string& address, unsigned retries, unsigned timeoutMs) {
    return "{\"id\": " + std::to_string(id) + ", \"settings\": {\"ip\": \"" + address +
           "\", \"port\": 47808, \"apduTimeoutMs\": " + std::to_string(timeoutMs) +
           ", \"apduRetries\": " + std::to_string(retries) + ", \"appSetting\": {\"b_mode\": 1}}}";
}

// An oskvel-host run in the LAN's host namespace.
class LanRun {
public:
    ChildProcess& Process() { return *process_; }
    // Waits for its own end (--seconds), at most `timeout`.
    // A host whose device may publish nothing at all (no retries on a lossy link) ends with 1 and
    // says so; any other end than 0 is a fault.
    void Finish(std::chrono::seconds timeout, bool mayPublishNothing = false) {
        const auto code = process_->Wait(timeout);
        const bool nothing = process_->Stderr().find("oskvel-host: no record was saved") != std::string::npos;
        if (mayPublishNothing && nothing) {
            EXPECT_EQ(code, 1) << process_->Stderr();
        } else {
            EXPECT_EQ(code, 0) << process_->Stderr();
        }
    }
    // Reads what it has written so far, for `d`.
    void Pump(std::chrono::milliseconds d) {
        process_->WaitForStdout([](const std::string&) { return false; }, d);
    }

protected:
    std::unique_ptr<ChildProcess> process_;
};

// oskvel-host in the LAN's host namespace with one device, in a directory of its own. The runs
// here are about the rounds, so the names are not read at start.
class LanHost : public LanRun {
public:
    LanHost(const TempWorkDir& work, const NetLab& lab, const NetLab::Node& device, unsigned retries,
            unsigned timeoutMs, unsigned seconds, const std::string& dirName) {
        const std::string dir = dirName + "/";
        work.Write(dir + "ini/oskvel.ini", ReadFile(ExampleIni()));
        work.Write(dir + "config.json", "{\"devices\": [" + DeviceJson(42, device.address, retries, timeoutMs) + "]}");
        process_ =
            std::make_unique<ChildProcess>(NetLab::In(lab.Host(), {HostExe(), "--config", "config.json", "--db", "h.db",
                                                                   "--no-names", "--seconds", std::to_string(seconds)}),
                                           (work.Path() / dirName).string());
    }
};

// oskvel-host in the LAN's host namespace with many devices, each {id, address}, tracing every
// call: rounds started and failed per device come from the trace, published from the history.
class LanFleet : public LanRun {
public:
    LanFleet(const TempWorkDir& work, const NetLab& lab, const std::vector<std::pair<uint32_t, std::string>>& devices,
             unsigned retries, unsigned timeoutMs, unsigned seconds)
        : dir_((work.Path() / "fleet").string()) {
        std::string list;
        for (const auto& [id, address] : devices) {
            list += (list.empty() ? "" : ",\n") + DeviceJson(id, address, retries, timeoutMs);
        }
        work.Write("fleet/ini/oskvel.ini", ReadFile(ExampleIni()));
        work.Write("fleet/config.json", "{\"devices\": [" + list + "]}");
        process_ = std::make_unique<ChildProcess>(
            NetLab::In(lab.Host(), {HostExe(), "--config", "config.json", "--db", "h.db", "--no-names", "--trace",
                                    "t.jsonl", "--seconds", std::to_string(seconds)}),
            dir_);
    }
    // Whole lines in the trace so far.
    std::size_t TraceLines() const {
        const std::string t = ReadFile(dir_ + "/t.jsonl");
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    }
    std::vector<Json::Value> Trace() const { return ReadTrace(dir_ + "/t.jsonl"); }
    // Each device's records: their receive times, in order.
    std::map<uint32_t, std::vector<long long>> Records() const {
        std::map<uint32_t, std::vector<long long>> out;
        for (const std::string& row :
             Db(dir_ + "/h.db").Column("SELECT device || ' ' || received_ms FROM history ORDER BY seq")) {
            std::istringstream words(row);
            uint32_t id = 0;
            long long ms = 0;
            words >> id >> ms;
            out[id].push_back(ms);
        }
        return out;
    }

private:
    std::string dir_;
};

// Rounds a device started (its first request, analog input 22220) and failed (a round ends at
// its first failed call), from trace line `from` on; of those failed, the ones the host's own
// stop cut short.
struct DeviceRounds {
    unsigned started = 0, failed = 0, stopped = 0;
};

std::map<uint32_t, DeviceRounds> RoundsByDevice(const std::vector<Json::Value>& trace, std::size_t from = 0) {
    std::map<uint32_t, DeviceRounds> out;
    for (std::size_t i = from; i < trace.size(); ++i) {
        const Json::Value& t = trace[i];
        const std::string call = t["call"].asString();
        if (call != "Send_Read_Property_Request_Address" && call != "Receive") continue;
        DeviceRounds& d = out[t["device"].asUInt()];
        if (call != "Receive" && t["instance"].asUInt() == 22220) ++d.started;
        if (!t["ok"].asBool()) {
            ++d.failed;
            d.stopped += t["cause"].asString().find("(the device is stopping)") != std::string::npos;
        }
    }
    return out;
}

long long WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// tshark on `node`'s LAN link for `seconds`, into `pcap`, once it really captures; false with
// what it said when it does not get going.
bool StartCapture(std::optional<ChildProcess>& capture, const NetLab::Node& node, const std::string& pcap,
                  unsigned seconds, std::string& said) {
    capture.emplace(
        NetLab::In(node, {"bash", "-c", "exec tshark -i eth0 -f 'udp port 47808' -a duration:$1 -q -w \"$0\" 2>&1",
                          pcap, std::to_string(seconds)}));
    if (!capture->WaitForStdout([](const std::string& out) { return out.find("Capturing on") != std::string::npos; },
                                20s)) {
        said = capture->Stdout();
        return false;
    }
    std::this_thread::sleep_for(1s);  // tshark says so a moment before it really captures
    return true;
}

// The peers' check script over a finished capture: each MALFORMED or EXPERT line is a failure;
// its SUMMARY line.
std::string CheckCapture(ChildProcess& capture, const std::string& pcap) {
    EXPECT_EQ(capture.Wait(60s), 0) << capture.Stdout();
    ChildProcess check({"env", peers::TsharkSettings::Env(), "bash", (peers::PeersDir() / "tshark-check.sh").string(),
                        "47808", "0", pcap});
    const auto code = check.Wait(60s);
    std::string summary;
    std::istringstream lines(check.Stdout());
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("SUMMARY ", 0) == 0) summary = l;
        if (l.rfind("MALFORMED", 0) == 0 || l.rfind("EXPERT", 0) == 0) ADD_FAILURE() << l;
    }
    std::cout << "wire check: " << summary << std::endl;
    EXPECT_EQ(code, 0) << check.Stdout() << check.Stderr();
    EXPECT_NE(summary.find(" malformed=0"), std::string::npos) << summary;
    return summary;
}

// bacnet-stack's apps built for one datalink into a folder of the build tree of their own, once
// per build tree, one make after the other (each builds its library, and two makes of it at once
// clash); their directory (apps/ under it), or why not.
struct BacnetStackBip {
    std::string apps, skip;
};

BacnetStackBip BuildBacnetStack(const std::string& folder, const std::string& datalink,
                                const std::vector<std::string>& targets, const std::vector<std::string>& programs) {
    BacnetStackBip b;
    const std::filesystem::path tarball = peers::PeersDir() / "bacnet-stack" / "bacnet-stack.tar.gz";
    if (!std::filesystem::exists(tarball)) {
        b.skip = "no " + tarball.string();
        return b;
    }
    const std::filesystem::path root = std::filesystem::path(Env("OSKVEL_BUILD_DIR")) / folder;
    const std::filesystem::path apps = root / "bacnet-stack" / "apps";
    const auto all = [&] {
        for (const std::string& exe : programs) {
            if (!std::filesystem::exists(apps / exe)) return false;
        }
        return true;
    };
    if (!all()) {
        std::filesystem::create_directories(root);
        std::string script = "tar xzf \"$0\" -C \"$1\"";
        for (const std::string& t : targets)
            script += " && make -C \"$1/bacnet-stack\" BACDL=" + datalink + " -s -j4 " + t;
        ChildProcess make({"/bin/sh", "-c", script, tarball.string(), root.string()});
        const auto code = make.Wait(300s);
        if (code != 0 || !all()) {
            const std::string& e = make.Stderr();
            b.skip = "bacnet-stack does not build with BACDL=" + datalink +
                     " here: " + e.substr(e.size() > 600 ? e.size() - 600 : 0);
            return b;
        }
    }
    b.apps = apps.string();
    return b;
}

// Its device server (also a BBMD, as bacnet-stack builds it by default), CreateObject client,
// Who-Is and EPICS tools for BACnet/IP.
const BacnetStackBip& BuiltBacnetStackBip() {
    static const BacnetStackBip built =
        BuildBacnetStack("peers-bip", "bip", {"server", "create-object", "whois", "epics"},
                         {"server/bacserv", "create-object/bacco", "whois/bacwi", "epics/bacepics"});
    return built;
}

// Its router between one BACnet/IP and one BACnet/IPv6 network.
const BacnetStackBip& BuiltBacnetStackRouter() {
    static const BacnetStackBip built =
        BuildBacnetStack("peers-router", "bip-bip6", {"router-ipv6"}, {"router-ipv6/router-ipv6"});
    return built;
}

// The device server and CreateObject client for BACnet/IPv6.
const BacnetStackBip& BuiltBacnetStackBip6() {
    static const BacnetStackBip built =
        BuildBacnetStack("peers-bip6", "bip6", {"server", "create-object"}, {"server/bacserv", "create-object/bacco"});
    return built;
}

// bacnet-stack's apps, after a line for each peer that is not there to run against.
const BacnetStackBip& BuiltBacnetStackBipSaying(const peers::Install& npm) {
    const BacnetStackBip& stack = BuiltBacnetStackBip();
    if (!npm.skip.empty()) std::cout << "npm peer skipped: " << npm.skip << std::endl;
    if (!stack.skip.empty()) std::cout << "bacnet-stack peer skipped: " << stack.skip << std::endl;
    return stack;
}

}  // namespace

// 5 % of the datagrams lost each way: without retries a round survives only when all nine
// exchanges get through; with three, nearly every round does.
TEST(NetLab, LossWithAndWithoutRetries) {
    SKIP_WITHOUT_LAN();
    constexpr unsigned kWithout = 2, kWith = 4;
    NetLab lab("loss", kWithout + kWith);
    std::vector<std::unique_ptr<LanDevice>> devices;
    for (unsigned i = 0; i < kWithout + kWith; ++i) {
        devices.push_back(std::make_unique<LanDevice>(lab.Device(i)));
        lab.Loss(i, 5);
    }
    TempWorkDir work;
    std::vector<std::unique_ptr<LanHost>> hosts;
    for (unsigned i = 0; i < kWithout + kWith; ++i) {
        hosts.push_back(std::make_unique<LanHost>(work, lab, lab.Device(i), i < kWithout ? 0 : 3, 500, 36,
                                                  "h" + std::to_string(i)));
    }
    Tally without, with;
    for (unsigned i = 0; i < hosts.size(); ++i) {
        hosts[i]->Finish(60s, i < kWithout);
        const Tally t = Count(Rounds(hosts[i]->Process().Stdout()));
        Tally& sum = i < kWithout ? without : with;
        sum.started += t.started;
        sum.published += t.published;
        sum.failed += t.failed;
    }
    std::cout << "5 % loss each way, apduRetries 0: " << without.published << " of " << without.started
              << " rounds published; apduRetries 3: " << with.published << " of " << with.started << std::endl;
    ASSERT_GE(with.started, 4 * kWith) << "too few rounds to judge";
    // Every round ends one way or the other.
    EXPECT_EQ(with.published + with.failed, with.started);
    EXPECT_GE(with.published * 100, with.started * 95);
    EXPECT_GE(without.started, 4 * kWithout);
}

// One of three devices cut off for 15 s: the others publish every round throughout, and the cut
// one publishes in the first round that starts after the link heals.
TEST(NetLab, PartitionOfOneDeviceHeals) {
    SKIP_WITHOUT_LAN();
    NetLab lab("cut", 3);
    std::vector<std::unique_ptr<LanDevice>> devices;
    for (unsigned i = 0; i < 3; ++i) devices.push_back(std::make_unique<LanDevice>(lab.Device(i)));
    TempWorkDir work;
    std::vector<std::unique_ptr<LanHost>> hosts;
    for (unsigned i = 0; i < 3; ++i) {
        hosts.push_back(std::make_unique<LanHost>(work, lab, lab.Device(i), 0, 1000, 60, "h" + std::to_string(i)));
    }
    LanHost& cut = *hosts[1];
    ASSERT_TRUE(cut.Process().WaitForStdout(
        [](const std::string& out) { return out.find("rvSize is ") != std::string::npos; }, 10s))
        << cut.Process().Stderr();
    lab.Cut(1);
    cut.Pump(15s);
    const std::size_t healedAt = cut.Process().Stdout().size();
    lab.Heal(1);
    // The first round after the heal starts within the 5 s pause and the one timeout of a round
    // that was waiting when it came.
    const bool settled = cut.Process().WaitForStdout(
        [&](const std::string& out) {
            for (const Round& r : Rounds(out)) {
                if (r.at >= healedAt) return r.outcome != Round::Unfinished;
            }
            return false;
        },
        15s);
    for (auto& h : hosts) h->Process().Signal(SIGTERM);
    for (auto& h : hosts) h->Finish(30s);

    ASSERT_TRUE(settled) << "no round after the heal\n" << cut.Process().Stdout();
    const std::vector<Round> cutRounds = Rounds(cut.Process().Stdout());
    const Tally during = Count(cutRounds);
    for (const Round& r : cutRounds) {
        if (r.at < healedAt) continue;
        EXPECT_EQ(r.outcome, Round::Published) << "the first round after the heal";
        break;
    }
    EXPECT_GE(during.failed, 2u) << "the cut did not cut";
    for (unsigned i : {0u, 2u}) {
        const Tally t = Count(Rounds(hosts[i]->Process().Stdout()));
        std::cout << "partition: device " << i + 1 << " published " << t.published << " of " << t.started << std::endl;
        EXPECT_GE(t.started, 4u);
        EXPECT_EQ(t.published, t.started);
    }
    std::cout << "partition: the cut device published " << during.published << " of " << during.started << std::endl;
}

// One of ten devices, each in its own namespace and read by one host, cut off for 30 s: the
// other nine publish every round throughout; the cut one is named silent with its cause, and
// publishes in the first round that starts after the link heals.
TEST(NetLab, PartitionOfOneOfTenDevices) {
    SKIP_WITHOUT_LAN();
    constexpr unsigned kDevices = 10, kCut = 4;
    constexpr uint32_t kFirstId = 101, kCutId = kFirstId + kCut;
    NetLab lab("ten", kDevices);
    std::vector<std::unique_ptr<LanDevice>> devices;
    std::vector<std::pair<uint32_t, std::string>> config;
    for (unsigned i = 0; i < kDevices; ++i) {
        devices.push_back(std::make_unique<LanDevice>(lab.Device(i)));
        config.emplace_back(kFirstId + i, lab.Device(i).address);
    }
    TempWorkDir work;
    LanFleet host(work, lab, config, 0, 1000, 80);
    auto records = [](const std::string& out) {
        std::size_t n = 0;
        for (auto at = out.find("rvSize is "); at != std::string::npos; at = out.find("rvSize is ", at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(host.Process().WaitForStdout([&](const std::string& out) { return records(out) >= kDevices; }, 15s))
        << host.Process().Stderr();
    lab.Cut(kCut);
    host.Pump(30s);
    lab.Heal(kCut);
    const long long healedMs = WallMs();
    const std::size_t healedLine = host.TraceLines();
    const std::string again = "device " + std::to_string(kCutId) + ": publishing again after ";
    const bool published = host.Process().WaitForStdout(
        [&](const std::string&) { return host.Process().Stderr().find(again) != std::string::npos; }, 15s);
    host.Process().Signal(SIGTERM);
    host.Finish(30s);
    const std::string& err = host.Process().Stderr();
    ASSERT_TRUE(published) << "no \"" << again << "\" within 15 s of the heal\n" << err;

    const std::string silent = "oskvel-host: device " + std::to_string(kCutId) +
                               ": silent for 15 s; last failure: receive failed: analog-input ";
    const auto silentAt = err.find(silent);
    ASSERT_NE(silentAt, std::string::npos) << err;
    EXPECT_NE(err.substr(silentAt, err.find('\n', silentAt) - silentAt).find(": no reply within 1000 ms"),
              std::string::npos)
        << err;
    std::size_t silentLines = 0;
    for (auto at = err.find(": silent for "); at != std::string::npos; at = err.find(": silent for ", at + 1))
        ++silentLines;
    EXPECT_EQ(silentLines, 1u) << "only the cut device is silent\n" << err;

    const auto trace = host.Trace();
    const auto rounds = RoundsByDevice(trace);
    const auto recorded = host.Records();
    for (unsigned i = 0; i < kDevices; ++i) {
        const uint32_t id = kFirstId + i;
        const DeviceRounds r = rounds.count(id) ? rounds.at(id) : DeviceRounds{};
        const std::size_t n = recorded.count(id) ? recorded.at(id).size() : 0;
        if (i == kCut) {
            std::cout << "partition of 30 s: the cut device published " << n << " of " << r.started << " rounds, "
                      << r.failed << " failed" << std::endl;
            EXPECT_GE(r.failed, 4u) << "the cut did not cut";
            continue;
        }
        // Only a round the stop cut short may have failed.
        EXPECT_EQ(r.failed - r.stopped, 0u) << "device " << id;
        EXPECT_GE(r.started, 7u) << "device " << id;
        EXPECT_TRUE(n + r.stopped == r.started || n + r.stopped + 1 == r.started)
            << "device " << id << ": " << n << " records of " << r.started;
    }
    // The first round the cut device started after the heal ended in a record.
    bool first = true;
    for (std::size_t i = healedLine; i < trace.size() && first; ++i) {
        const Json::Value& t = trace[i];
        if (t["device"].asUInt() != kCutId) continue;
        if (t["call"].asString() == "Send_Read_Property_Request_Address" && t["instance"].asUInt() == 22220) {
            for (std::size_t j = i; j < trace.size(); ++j) {
                const std::string call = trace[j]["call"].asString();
                if (trace[j]["device"].asUInt() != kCutId) continue;
                if (call == "SaveDeviceHistory") break;
                if (call != "Receive" && call != "Send_Read_Property_Request_Address") continue;
                EXPECT_TRUE(trace[j]["ok"].asBool()) << "the first round after the heal: " << trace[j].toStyledString();
            }
            first = false;
        }
    }
    EXPECT_FALSE(first) << "no round started after the heal";
    const auto& cutRecords = recorded.at(kCutId);
    ASSERT_FALSE(cutRecords.empty());
    EXPECT_GE(cutRecords.back(), healedMs) << "no record after the heal";
}

// 200 devices of one host over 20 namespaces (a bacnet-sim in each, read by ten devices), 5 %
// lost each way, apduRetries 3: every round a device started either published a record or
// failed with its cause on standard error, every standard output line is whole, and the host's
// memory and CPU time per device are printed.
TEST(NetLab, TwoHundredDevicesAtFivePercentLoss) {
    SKIP_WITHOUT_LAN();
    constexpr unsigned kNamespaces = 20, kDevices = 200;
    constexpr uint32_t kFirstId = 1000;
    NetLab lab("many", kNamespaces);
    std::vector<std::unique_ptr<LanDevice>> sims;
    std::set<std::string> addresses;
    for (unsigned i = 0; i < kNamespaces; ++i) {
        sims.push_back(std::make_unique<LanDevice>(lab.Device(i)));
        lab.Loss(i, 5);
        addresses.insert(lab.Device(i).address);
    }
    std::vector<std::pair<uint32_t, std::string>> config;
    for (unsigned k = 0; k < kDevices; ++k) config.emplace_back(kFirstId + k, lab.Device(k % kNamespaces).address);
    TempWorkDir work;
    LanFleet host(work, lab, config, 3, 1000, 40);
    // CPU time on the processor so far, and the peak resident set, of the host.
    const std::string proc = "/proc/" + std::to_string(host.Process().Pid());
    auto cpuMs = [&] {
        const std::string stat = ReadFile(proc + "/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));  // from field 3, the state
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i >= 14) ticks += std::stod(field);  // utime, stime
        }
        return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    auto peakKb = [&] {
        std::istringstream in(ReadFile(proc + "/status"));
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
        }
        return -1L;
    };
    host.Pump(12s);  // start-up and the first rounds
    const double cpu0 = cpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    host.Pump(25s);
    const double cpu1 = cpuMs();
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const long hwm = peakKb();
    host.Finish(60s);

    const std::string& err = host.Process().Stderr();
    const auto rounds = RoundsByDevice(host.Trace());
    const auto recorded = host.Records();
    unsigned started = 0, published = 0, failed = 0, stopped = 0, unexplained = 0;
    for (unsigned k = 0; k < kDevices; ++k) {
        const uint32_t id = kFirstId + k;
        const DeviceRounds r = rounds.count(id) ? rounds.at(id) : DeviceRounds{};
        const unsigned n = recorded.count(id) ? static_cast<unsigned>(recorded.at(id).size()) : 0;
        started += r.started;
        published += n;
        failed += r.failed;
        stopped += r.stopped;
        // One round may still have been under way at the stop.
        EXPECT_TRUE(n + r.failed == r.started || n + r.failed + 1 == r.started)
            << "device " << id << ": " << r.started << " rounds started, " << n << " published, " << r.failed
            << " failed";
        const std::string cause = "oskvel-host: device " + std::to_string(id) + ": ";
        // A round cut short by the stop is no link fault, and the host says nothing of it.
        if (r.failed > r.stopped && err.find(cause + "receive failed: ") == std::string::npos &&
            err.find(cause + "send failed: ") == std::string::npos) {
            ++unexplained;
            ADD_FAILURE() << "device " << id << " failed " << r.failed - r.stopped << " round(s) and no line says why";
        }
    }
    const std::vector<std::string> out = Lines(host.Process().Stdout());
    static const std::regex kValue(R"(([0-9.]+) get 0 222(20|23|26|29|32|35|38|41|44) value:-?[0-9.]+)");
    std::size_t refreshes = 0, mixed = 0;
    for (const std::string& l : out) {
        refreshes += l == "oskvel::RefreshStatus";
        std::smatch m;
        bool known = std::regex_match(l, m, kValue) && addresses.count(m[1].str()) != 0;
        known = known || plugin_lines::IsKnownNonValueLine(l);
        if (!known && ++mixed <= 5) ADD_FAILURE() << "a standard output line of no known shape: \"" << l << "\"";
    }
    EXPECT_EQ(mixed, 0u);
    const double roundsMeasured = wallMs / 5000.0 * kDevices;
    const double coreShare = (cpu1 - cpu0) / wallMs * 100.0;
    std::cout << "200 devices over 20 namespaces, 5 % loss each way, apduRetries 3: " << published << " of "
              << started - stopped << " rounds that ran to an end published, " << failed - stopped << " failed, "
              << stopped << " more cut short by the stop (" << refreshes << " oskvel::RefreshStatus lines); peak RSS "
              << static_cast<double>(hwm) / 1024.0 << " MiB, " << static_cast<double>(hwm) / kDevices
              << " KiB per device; CPU (traced) " << coreShare << " % of one core, " << coreShare / kDevices
              << " % per device, " << (cpu1 - cpu0) / roundsMeasured << " ms per device round" << std::endl;
    RecordProperty("peak_rss_kib_per_device", static_cast<int>(hwm / kDevices));
    ASSERT_GE(started, 6 * kDevices) << "too few rounds to judge";
    EXPECT_EQ(unexplained, 0u);
    EXPECT_GE(published * 100, (started - stopped) * 99) << err;
}

// The independent peers each in a namespace of its own, the host outside reading both across the
// LAN: the npm simulator bound to its namespace's address, and bacnet-stack's device server with
// the nine analog inputs created by its CreateObject client (present-value 0, which the stack
// gives every new one). Wireshark's dissector finds nothing malformed on the host's link.
TEST(NetLab, PeersAcrossTheLan) {
    SKIP_WITHOUT_LAN();
    const peers::Install& npm = peers::Prepared();
    if (!npm.error.empty()) FAIL() << npm.error;
    const BacnetStackBip& stack = BuiltBacnetStackBipSaying(npm);
    if (!npm.skip.empty() && !stack.skip.empty()) GTEST_SKIP() << "no peer to read: " << npm.skip << "; " << stack.skip;
    NetLab lab("peers", 2);
    const NetLab::Node& nodeSim = lab.Device(0);
    const NetLab::Node& server = lab.Device(1);
    TempWorkDir work;

    std::optional<ChildProcess> sim, serv;
    std::vector<std::pair<uint32_t, std::string>> config;
    if (npm.skip.empty()) {
        sim.emplace(NetLab::In(nodeSim, {peers::OnPath("node"), "sim-device.js", "--host", nodeSim.address, "--port",
                                         "47808", "--duration", "90", "--log", (work.Path() / "sim.log").string()}),
                    npm.dir);
        const std::string ready = "READY " + nodeSim.address + ":47808";
        ASSERT_TRUE(
            sim->WaitForStdout([&](const std::string& out) { return out.find(ready) != std::string::npos; }, 15s))
            << sim->Stdout() << sim->Stderr();
        config.emplace_back(201, nodeSim.address);
    }
    if (stack.skip.empty()) {
        const std::vector<std::string> env = {"/usr/bin/env", "BACNET_IFACE=eth0", "BACNET_IP_PORT=47808"};
        std::vector<std::string> argv = env;
        argv.insert(argv.end(), {"timeout", "90", stack.apps + "/server/bacserv", "1234"});
        serv.emplace(NetLab::In(server, argv));
        // It prints nothing once bound: its namespace's socket table says when.
        ASSERT_TRUE(WaitUntilUdpBound(serv->Pid(), 47808, 15s, true)) << serv->Stdout() << serv->Stderr();
        // From the host's namespace: the server ignores datagrams from its own address.
        for (unsigned instance = 22220; instance <= 22244; instance += 3) {
            std::vector<std::string> create = env;
            create.insert(create.end(),
                          {stack.apps + "/create-object/bacco", "1234", "analog-input", std::to_string(instance)});
            ChildProcess co(NetLab::In(lab.Host(), create));
            ASSERT_EQ(co.Wait(20s), 0) << "bacco analog-input " << instance << ": " << co.Stdout() << co.Stderr()
                                       << serv->Stdout() << serv->Stderr();
        }
        config.emplace_back(202, server.address);
    }

    const std::string wireCheck = peers::WireCheckUnavailable();
    const std::string pcap = (work.Path() / "peers.pcapng").string();
    std::optional<ChildProcess> capture;
    if (wireCheck.empty()) {
        std::string said;
        ASSERT_TRUE(StartCapture(capture, lab.Host(), pcap, 18, said)) << said;
    } else {
        std::cout << "wire check skipped: " << wireCheck << std::endl;
    }
    LanFleet host(work, lab, config, 0, 1000, 12);
    host.Finish(30s);
    const std::string& out = host.Process().Stdout();
    const auto rounds = RoundsByDevice(host.Trace());
    const auto recorded = host.Records();
    for (const auto& [id, address] : config) {
        const DeviceRounds r = rounds.count(id) ? rounds.at(id) : DeviceRounds{};
        const std::size_t n = recorded.count(id) ? recorded.at(id).size() : 0;
        std::cout << (id == 201 ? "npm simulator" : "bacnet-stack server") << " at " << address << ": " << n << " of "
                  << r.started << " rounds published" << std::endl;
        EXPECT_GE(n, 2u) << host.Process().Stderr();
        EXPECT_EQ(r.failed, r.stopped) << host.Process().Stderr();
    }
    if (sim) {
        EXPECT_NE(out.find(nodeSim.address + " get 0 22241 value:21.7"), std::string::npos) << out;
    }
    if (serv) {
        EXPECT_NE(out.find(server.address + " get 0 22244 value:0"), std::string::npos) << out;
    }
    if (!capture) return;
    const std::string summary = CheckCapture(*capture, pcap);
    const auto acks = summary.find(" complex_ack=");
    ASSERT_NE(acks, std::string::npos) << summary;
    EXPECT_GE(std::atoi(summary.c_str() + acks + 13), static_cast<int>(18 * config.size())) << summary;
}

// 20 ms +- 25 % each way through wirefilter: every round still publishes, and Wireshark's
// dissector finds every datagram that reached the device whole (where tshark and the peers'
// check script are there).
TEST(NetLab, DelayAndJitter) {
    SKIP_WITHOUT_LAN();
    NetLab lab("delay", 1);
    LanDevice device(lab.Device(0));
    lab.Delay(0, 20, 5);
    TempWorkDir work;
    const std::string wireCheck = peers::WireCheckUnavailable();
    const std::string pcap = (work.Path() / "lan.pcapng").string();
    std::optional<ChildProcess> capture;
    if (wireCheck.empty()) {
        std::string said;
        ASSERT_TRUE(StartCapture(capture, lab.Device(0), pcap, 15, said)) << said;
    } else {
        std::cout << "wire check skipped: " << wireCheck << std::endl;
    }
    LanHost host(work, lab, lab.Device(0), 0, 500, 12, "h");
    host.Finish(30s);
    const Tally t = Count(Rounds(host.Process().Stdout()));
    std::cout << "delay 20 ms +- 5 ms: " << t.published << " of " << t.started << " rounds published" << std::endl;
    EXPECT_GE(t.started, 2u);
    EXPECT_EQ(t.published, t.started);
    const std::string& out = host.Process().Stdout();
    EXPECT_NE(out.find(lab.Device(0).address + " get 0 22244 value:65535.5"), std::string::npos) << out;

    // The delay is really there: each round trip is two legs of 15-25 ms.
    ChildProcess read(NetLab::In(
        lab.Host(), {HostExe(), "read", "--ip", lab.Device(0).address, "--timeout", "500", "--instance", "22220"}));
    ASSERT_EQ(read.Wait(10s), 0) << read.Stdout() << read.Stderr();
    const std::string line = read.Stdout();
    const std::size_t open = line.rfind('(');
    ASSERT_NE(open, std::string::npos) << line;
    const double ms = std::stod(line.substr(open + 1));
    std::cout << "delay 20 ms +- 5 ms: one round trip " << ms << " ms" << std::endl;
    EXPECT_GE(ms, 28.0) << line;

    if (!capture) return;
    const std::string summary = CheckCapture(*capture, pcap);
    // The three rounds' 27 requests and 27 answers at least, and the read's.
    const auto acks = summary.find(" complex_ack=");
    ASSERT_NE(acks, std::string::npos) << summary;
    EXPECT_GE(std::atoi(summary.c_str() + acks + 13), 27) << summary;
}

// The script itself: what `up` leaves when it is raced or killed. Names start with "rl-" and the
// test process id; each test takes its LAN down on the way out.
namespace {

std::string NetlabScript() { return Env("OSKVEL_SOURCE_DIR") + "/scripts/netlab.sh"; }

std::vector<std::string> NamespacesOf(const std::string& name) {
    ChildProcess list({"ip", "netns", "list"});
    list.Wait(10s);
    std::vector<std::string> found;
    for (const std::string& line : Lines(list.Stdout())) {
        const std::string ns = line.substr(0, line.find(' '));
        if (ns.rfind(name + "-", 0) == 0) found.push_back(ns);
    }
    return found;
}

struct LanDown {
    std::string name;
    ~LanDown() { ChildProcess({"bash", NetlabScript(), "down", name}).Wait(60s); }
};

}  // namespace

// Two `up` of one name at once: one builds the LAN, the other stops at the name and takes
// nothing of the winner's down on its way out.
TEST(NetLab, TwoUpsOfOneNameLeaveTheWinnersLanWhole) {
    SKIP_WITHOUT_LAN();
    const std::string name = "rl-" + std::to_string(::getpid()) + "-race";
    LanDown down{name};
    ChildProcess a({"bash", NetlabScript(), "up", name, "3"});
    ChildProcess b({"bash", NetlabScript(), "up", name, "3"});
    const std::optional<int> codeA = a.Wait(60s), codeB = b.Wait(60s);
    ASSERT_TRUE(codeA && codeB);
    EXPECT_EQ((*codeA == 0) + (*codeB == 0), 1) << a.Stderr() << b.Stderr();
    const ChildProcess& loser = *codeA == 0 ? b : a;
    EXPECT_NE(loser.Stderr().find("a LAN named " + name + " exists already"), std::string::npos) << loser.Stderr();
    std::vector<std::string> namespaces = NamespacesOf(name);
    std::sort(namespaces.begin(), namespaces.end());
    EXPECT_EQ(namespaces,
              (std::vector<std::string>{name + "-br", name + "-d1", name + "-d2", name + "-d3", name + "-host"}));
}

// `up --owner P` killed half way: the guard, started before the first namespace, takes what was
// built down once P has gone.
TEST(NetLab, UpKilledHalfWayIsTakenDownOnceItsOwnerHasGone) {
    SKIP_WITHOUT_LAN();
    const std::string name = "rl-" + std::to_string(::getpid()) + "-kill";
    LanDown down{name};
    ChildProcess owner({"sleep", "600"});
    ChildProcess up({"bash", NetlabScript(), "up", name, "40", "--owner", std::to_string(owner.Pid())});
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (NamespacesOf(name).size() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    up.Signal(SIGKILL);
    up.Wait(10s);
    ASSERT_GE(NamespacesOf(name).size(), 4u) << "up had not begun building: " << up.Stderr();
    owner.Signal(SIGKILL);
    owner.Wait(10s);
    // The guard looks once a second, then takes every namespace down.
    const auto gone = std::chrono::steady_clock::now() + 30s;
    while (!NamespacesOf(name).empty() && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(NamespacesOf(name), std::vector<std::string>{});
    EXPECT_FALSE(
        std::filesystem::exists(std::string(Env("TMPDIR").empty() ? "/tmp" : Env("TMPDIR")) + "/netlab-" + name));
}

// bacnet-sim as other tools see it: bacnet-stack's Who-Is tool finds it by a local broadcast
// (which it sends to its own port, the standard one) and by a ranged unicast, misses it outside the range, and its
// EPICS tool lists the Device object and every analog input with neither an error nor an unknown property.
TEST(NetLab, SimulatorIsADeviceToIndependentTools) {
    SKIP_WITHOUT_LAN();
    const BacnetStackBip& stack = BuiltBacnetStackBip();
    if (!stack.skip.empty()) GTEST_SKIP() << stack.skip;
    NetLab lab("sdsimdev", 1);
    const NetLab::Node& dev = lab.Device(0);
    ChildProcess sim(NetLab::In(dev, {SimulatorPath(), "--host", dev.address, "--port", "47808", "--duration", "120",
                                      "--device-instance", "4321", "--name", "Desk device", "--log", "-"}));
    ASSERT_TRUE(sim.WaitForStdout([](const std::string& out) { return out.find("READY ") != std::string::npos; }, 10s))
        << sim.Stderr();
    const std::vector<std::string> env = {"/usr/bin/env", "BACNET_IFACE=eth0", "BACNET_IP_PORT=47808", "timeout", "60"};
    auto run = [&](std::vector<std::string> tool) {
        std::vector<std::string> argv = env;
        argv.insert(argv.end(), tool.begin(), tool.end());
        ChildProcess p(NetLab::In(lab.Host(), argv));
        const auto code = p.Wait(70s);
        EXPECT_EQ(code, 0) << p.Stdout() << p.Stderr();
        return p.Stdout();
    };
    const std::string target = dev.address + ":47808";
    const std::string found = run({stack.apps + "/whois/bacwi", "--timeout", "3000"});
    EXPECT_NE(found.find(" 4321 "), std::string::npos) << "broadcast Who-Is:\n"
                                                       << found << sim.Stdout() << sim.Stderr();
    const std::string ranged = run({stack.apps + "/whois/bacwi", "--mac", target, "4000", "5000", "--timeout", "2000"});
    EXPECT_NE(ranged.find(" 4321 "), std::string::npos) << "ranged unicast Who-Is:\n" << ranged;
    const std::string outside = run({stack.apps + "/whois/bacwi", "--mac", target, "1", "4320", "--timeout", "2000"});
    EXPECT_EQ(outside.find(" 4321 "), std::string::npos) << "Who-Is outside its range:\n" << outside;

    const std::string epics = run({stack.apps + "/epics/bacepics", "-t", target, "4321"});
    EXPECT_NE(epics.find("object-identifier: (device, 4321)"), std::string::npos) << epics;
    EXPECT_NE(epics.find("object-name: \"Desk device\""), std::string::npos) << epics;
    for (const int32_t instance : {22220, 22223, 22226, 22229, 22232, 22235, 22238, 22241, 22244}) {
        EXPECT_NE(epics.find("object-identifier: (analog-input, " + std::to_string(instance) + ")"), std::string::npos)
            << instance << "\n"
            << epics;
    }
    for (const char* bad : {"rror", "nknown", "eject", "bort", "ailed"}) {
        EXPECT_EQ(epics.find(bad), std::string::npos) << bad << "\n" << epics;
    }
    EXPECT_NE(epics.find("units: "), std::string::npos) << epics;
    EXPECT_NE(epics.find("status-flags: "), std::string::npos) << epics;
}

// `oskvel-host discover` in `node`'s namespace.
Result DiscoverIn(const NetLab::Node& node, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {HostExe(), "discover"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(NetLab::In(node, argv));
    Result r;
    r.code = p.Wait(60s);
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

// Its standard output, once it found something.
std::string Found(const NetLab::Node& node, const std::vector<std::string>& args) {
    const Result r = DiscoverIn(node, args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r.out;
}

// The block of one device in discover's output: its line and the indented ones after it.
std::string DeviceBlock(const std::string& out, uint32_t instance) {
    const std::string start = "device " + std::to_string(instance) + " at ";
    std::string block;
    bool in = false;
    for (const std::string& l : Lines(out)) {
        if (l.rfind("device ", 0) == 0 || l.rfind("  ", 0) != 0) in = l.rfind(start, 0) == 0;
        if (in) block += l + "\n";
    }
    return block;
}

// bacnet-sim, bacnet-stack's server and the npm simulator, each in a namespace of its own, all
// found by one broadcast from the host's namespace and each by --target. bacnet-stack's server
// answers even a unicast Who-Is with a broadcast I-Am, to port 47808, which discover hears there
// without being told.
TEST(NetLab, DiscoverFindsEachPeerByBroadcastAndByTarget) {
    SKIP_WITHOUT_LAN();
    const peers::Install& npm = peers::Prepared();
    if (!npm.error.empty()) FAIL() << npm.error;
    const BacnetStackBip& stack = BuiltBacnetStackBipSaying(npm);
    NetLab lab("discover", 3);
    TempWorkDir work;
    std::map<uint32_t, std::string> expected;  // instance, address

    LanDevice sim(lab.Device(0), {"--device-instance", "4301", "--name", "LAN sim"});
    expected[4301] = lab.Device(0).address;
    std::optional<ChildProcess> serv, npmSim;
    if (stack.skip.empty()) {
        serv.emplace(NetLab::In(lab.Device(1), {"/usr/bin/env", "BACNET_IFACE=eth0", "BACNET_IP_PORT=47808", "timeout",
                                                "90", stack.apps + "/server/bacserv", "4302"}));
        // It prints nothing once bound: its namespace's socket table says when.
        ASSERT_TRUE(WaitUntilUdpBound(serv->Pid(), 47808, 15s, true)) << serv->Stdout() << serv->Stderr();
        expected[4302] = lab.Device(1).address;
    }
    if (npm.skip.empty()) {
        // On the wildcard address of its namespace: one bound to its unicast address hears no broadcast.
        npmSim.emplace(NetLab::In(lab.Device(2), {peers::OnPath("node"), "sim-device.js", "--host", "0.0.0.0", "--port",
                                                  "47808", "--device-id", "4303", "--duration", "90", "--log",
                                                  (work.Path() / "npm.log").string()}),
                       npm.dir);
        ASSERT_TRUE(npmSim->WaitForStdout(
            [](const std::string& out) { return out.find("READY 0.0.0.0:47808") != std::string::npos; }, 15s))
            << npmSim->Stdout() << npmSim->Stderr();
        expected[4303] = lab.Device(2).address;
    }

    // The LAN has no default route: the local broadcast has no way out, and the message says what will.
    const Result unrouted = DiscoverIn(lab.Host(), {"--timeout", "1"});
    EXPECT_EQ(unrouted.code, 1);
    EXPECT_NE(unrouted.err.find("255.255.255.255:47808 from port "), std::string::npos) << unrouted.err;
    EXPECT_NE(unrouted.err.find("Network is unreachable (no default route: give --broadcast"), std::string::npos)
        << unrouted.err;

    const std::string& own = lab.Host().address;
    const std::string subnet = own.substr(0, own.rfind('.')) + ".255";
    const std::string out = Found(lab.Host(), {"--broadcast", subnet, "--timeout", "3", "--apdu-timeout", "1000"});
    std::cout << out;
    for (const auto& [instance, address] : expected) {
        EXPECT_EQ(
            DeviceBlock(out, instance).rfind("device " + std::to_string(instance) + " at " + address + ":47808: ", 0),
            0u)
            << out;
    }
    EXPECT_NE(
        out.find(std::to_string(expected.size()) + (expected.size() == 1 ? " device answered" : " devices answered")),
        std::string::npos)
        << out;
    const std::string own4301 = DeviceBlock(out, 4301);
    EXPECT_NE(own4301.find("  name \"LAN sim\" (read with ReadPropertyMultiple)\n"), std::string::npos) << own4301;
    EXPECT_NE(own4301.find("  analog-input 22244: \"Analog input 22244\", units no-units\n"), std::string::npos)
        << own4301;
    if (serv) {
        // No analog inputs were created there.
        const std::string block = DeviceBlock(out, 4302);
        EXPECT_NE(block.find("(read with ReadPropertyMultiple)"), std::string::npos) << block;
        EXPECT_NE(block.find("  analog-input 22220: missing (Error object/unknown-object)"), std::string::npos)
            << block;
    }
    if (npmSim) {
        const std::string block = DeviceBlock(out, 4303);
        EXPECT_NE(block.find("(read with ReadProperty: "), std::string::npos) << block;
    }

    // With a default route the local broadcast goes out; only a device bound to the wildcard
    // address hears it (the other two listen on their subnet's broadcast address).
    if (npmSim) {
        ChildProcess route({"ip", "-n", lab.Host().ns, "route", "add", "default", "dev", "eth0"});
        ASSERT_EQ(route.Wait(10s), 0) << route.Stderr();
        const std::string local = Found(lab.Host(), {"--timeout", "2", "--no-objects"});
        std::cout << "to 255.255.255.255:\n" << local;
        EXPECT_EQ(DeviceBlock(local, 4303).rfind("device 4303 at " + lab.Device(2).address + ":47808: ", 0), 0u)
            << local;
    }
    for (const auto& [instance, address] : expected) {
        SCOPED_TRACE(instance);
        const std::string one = Found(lab.Host(), {"--target", address, "--timeout", "2", "--no-objects"});
        EXPECT_EQ(
            DeviceBlock(one, instance).rfind("device " + std::to_string(instance) + " at " + address + ":47808: ", 0),
            0u)
            << one;
        EXPECT_NE(one.find("\n1 device answered\n"), std::string::npos) << one;
    }
}

// BACnet/IPv6: a Who-Is to the multicast group ff02::bac0 reaches bacnet-sim in its own
// namespace only through the group it joined, and the config written reads it back.
TEST(NetLab, DiscoverFindsTheSimulatorThroughTheIpv6Group) {
    SKIP_WITHOUT_LAN();
    NetLab lab("discover6", 1);
    const NetLab::Node& dev = lab.Device(0);
    const std::string hostAddress = "fd00:bac0::1", devAddress = "fd00:bac0::11";
    for (const auto& [node, address] : {std::make_pair(lab.Host(), hostAddress), std::make_pair(dev, devAddress)}) {
        ChildProcess add({"ip", "-n", node.ns, "addr", "add", address + "/64", "dev", "eth0", "nodad"});
        ASSERT_EQ(add.Wait(10s), 0) << add.Stderr();
    }
    ChildProcess sim(NetLab::In(dev, {SimulatorPath(), "--host", devAddress, "--port", "47808", "--duration", "60",
                                      "--device-instance", "4306", "--log", "-"}));
    ASSERT_TRUE(sim.WaitForStdout([](const std::string& out) { return out.find("READY ") != std::string::npos; }, 10s))
        << sim.Stderr();
    EXPECT_EQ(sim.Stderr().find("not joined"), std::string::npos) << sim.Stderr();

    TempWorkDir work;
    const std::string config = (work.Path() / "site.json").string();
    const std::string out =
        Found(lab.Host(), {"--ipv6", "--interface", "eth0", "--timeout", "2", "--config-out", config});
    EXPECT_EQ(DeviceBlock(out, 4306).rfind("device 4306 at [" + devAddress +
                                               "]:47808 vmac 0004d2: max APDU 1476, segmentation none, vendor 999\n"
                                               "  name \"bacnet-sim\" (read with ReadPropertyMultiple)\n",
                                           0),
              0u)
        << out << sim.Stdout();
    EXPECT_TRUE(sim.WaitForStdout([](const std::string& log) { return log.find("WHOIS ") != std::string::npos; }, 5s))
        << sim.Stdout();

    // The written settings are those a device reads the simulator with.
    const std::string text = ReadFile(config);
    EXPECT_NE(text.find("\"ip\" : \"" + devAddress + "\""), std::string::npos) << text;
    ChildProcess read(
        NetLab::In(lab.Host(), {HostExe(), "read", "--ip", devAddress, "--vmac", "0004d2", "--instance", "22220"}));
    EXPECT_EQ(read.Wait(30s), 0) << read.Stdout() << read.Stderr();
}

// A command in `node`'s namespace to its end, in `cwd`.
Result RunIn(const NetLab::Node& node, const std::vector<std::string>& argv, const std::string& cwd = "") {
    ChildProcess p(NetLab::In(node, argv), cwd);
    Result r;
    r.code = p.Wait(60s);
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

// The README's commissioning recipe, word for word but for the address, against bacnet-stack's
// server, which answers the unicast Who-Is with a broadcast I-Am: on BACnet/IP to its subnet's
// broadcast address, on BACnet/IPv6 to the site-local group ff05::bac0. Its nine analog inputs are
// made with bacnet-stack's own CreateObject client; discover, check and the signal map follow.
TEST(NetLab, TheCommissioningRecipeHearsBacnetStacksBroadcastIAmOverIpAndIpv6) {
    SKIP_WITHOUT_LAN();
    const BacnetStackBip& stack = BuiltBacnetStackBip();
    if (!stack.skip.empty()) GTEST_SKIP() << stack.skip;
    const BacnetStackBip& stack6 = BuiltBacnetStackBip6();
    NetLab lab("recipe", 2);
    const std::string host6 = "fd00:bac1::1", device6 = "fd00:bac1::12";
    for (const auto& [node, address] : {std::make_pair(lab.Host(), host6), std::make_pair(lab.Device(1), device6)}) {
        ChildProcess add({"ip", "-n", node.ns, "addr", "add", address + "/64", "dev", "eth0", "nodad"});
        ASSERT_EQ(add.Wait(10s), 0) << add.Stderr();
    }
    struct Peer {
        const BacnetStackBip* stack;
        const NetLab::Node* node;
        std::string address;  // discover's --target
        uint32_t instance;
    };
    std::vector<Peer> peers = {{&stack, &lab.Device(0), lab.Device(0).address, 4311}};
    if (stack6.skip.empty()) {
        peers.push_back({&stack6, &lab.Device(1), device6, 4312});
    } else {
        std::cout << "BACnet/IPv6 peer skipped: " << stack6.skip << std::endl;
    }
    const std::vector<std::string> env = {"/usr/bin/env", "BACNET_IFACE=eth0", "BACNET_IP_PORT=47808"};
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (const Peer& p : peers) {
        SCOPED_TRACE(p.address);
        std::vector<std::string> argv = env;
        argv.insert(argv.end(), {"timeout", "120", p.stack->apps + "/server/bacserv", std::to_string(p.instance)});
        servers.push_back(std::make_unique<ChildProcess>(NetLab::In(*p.node, argv)));
        std::this_thread::sleep_for(1s);  // it prints nothing once bound
        for (unsigned instance = 22220; instance <= 22244; instance += 3) {
            std::vector<std::string> create = env;
            create.insert(create.end(), {"timeout", "20", p.stack->apps + "/create-object/bacco",
                                         std::to_string(p.instance), "analog-input", std::to_string(instance)});
            const Result co = RunIn(lab.Host(), create);
            ASSERT_EQ(co.code, 0) << "bacco analog-input " << instance << ": " << co.out << co.err
                                  << servers.back()->Stderr();
        }
    }
    for (const Peer& p : peers) {
        SCOPED_TRACE(p.address);
        TempWorkDir site;
        const Result found = RunIn(
            lab.Host(), {HostExe(), "discover", "--target", p.address, "--config-out", "site.json", "--ini-out", "ini"},
            site.Path().string());
        std::cout << found.out << found.err;
        ASSERT_EQ(found.code, 0) << found.out << found.err;
        const std::string at =
            p.address.find(':') != std::string::npos ? "[" + p.address + "]:47808" : p.address + ":47808";
        const std::string block = DeviceBlock(found.out, p.instance);
        EXPECT_EQ(block.rfind("device " + std::to_string(p.instance) + " at " + at, 0), 0u) << found.out;
        EXPECT_NE(block.find("  analog-input 22244: \""), std::string::npos) << block;
        EXPECT_EQ(block.find("missing"), std::string::npos) << block;
        EXPECT_NE(found.out.find("1 device answered"), std::string::npos) << found.out;
        const std::string config = ReadFile((site.Path() / "site.json").string());
        EXPECT_NE(config.find("\"ip\" : \"" + p.address + "\""), std::string::npos) << config;
        EXPECT_TRUE(std::filesystem::exists(site.Path() / "ini" / (std::to_string(p.instance) + ".ini")));
        const Result check = RunIn(lab.Host(), {HostExe(), "check", "--config", "site.json"}, site.Path().string());
        EXPECT_EQ(check.code, 0) << check.out << check.err;
        EXPECT_NE(
            check.out.find("as discover wrote them from device " + std::to_string(p.instance) + "'s object-names"),
            std::string::npos)
            << check.out;
    }
}

// A BBMD on another subnet: bacnet-stack's server, a BBMD as built, and a second one as the
// device, both on a subnet of their own that the host reaches by route only. A broadcast from the
// host's subnet finds neither; --bbmd registers with the BBMD, whose broadcast on its subnet the
// device answers, and the I-Am it forwards names the device, which is then read at its address.
TEST(NetLab, ABbmdOnAnotherSubnetFindsTheDeviceThere) {
    SKIP_WITHOUT_LAN();
    const BacnetStackBip& stack = BuiltBacnetStackBip();
    if (!stack.skip.empty()) GTEST_SKIP() << stack.skip;
    NetLab lab("bbmd", 2);
    const std::string hostSubnet = lab.Host().address.substr(0, lab.Host().address.rfind('.')) + ".0/24";
    const std::string bbmd = "10.214.0.11", device = "10.214.0.12";
    for (const auto& [node, address] : {std::make_pair(lab.Device(0), bbmd), std::make_pair(lab.Device(1), device)}) {
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"addr", "flush", "dev", "eth0"},
              std::vector<std::string>{"addr", "add", address + "/24", "dev", "eth0"},
              std::vector<std::string>{"route", "add", hostSubnet, "dev", "eth0"}}) {
            std::vector<std::string> argv = {"ip", "-n", node.ns};
            argv.insert(argv.end(), step.begin(), step.end());
            ChildProcess p(argv);
            ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();
        }
    }
    ChildProcess route({"ip", "-n", lab.Host().ns, "route", "add", "10.214.0.0/24", "dev", "eth0"});
    ASSERT_EQ(route.Wait(10s), 0) << route.Stderr();
    const std::vector<std::string> env = {"/usr/bin/env", "BACNET_IFACE=eth0", "BACNET_IP_PORT=47808", "timeout", "90"};
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (const auto& [node, instance] :
         {std::make_pair(lab.Device(0), "4331"), std::make_pair(lab.Device(1), "4332")}) {
        std::vector<std::string> argv = env;
        argv.insert(argv.end(), {stack.apps + "/server/bacserv", instance});
        servers.push_back(std::make_unique<ChildProcess>(NetLab::In(node, argv)));
    }
    std::this_thread::sleep_for(1s);  // they print nothing once bound

    const std::string subnet = lab.Host().address.substr(0, lab.Host().address.rfind('.')) + ".255";
    const Result alone = DiscoverIn(lab.Host(), {"--broadcast", subnet, "--timeout", "2", "--no-objects"});
    EXPECT_EQ(alone.code, 1) << alone.out;
    EXPECT_EQ(alone.out.find("device 4332"), std::string::npos) << alone.out;

    const Result through = DiscoverIn(lab.Host(), {"--bbmd", bbmd, "--timeout", "4", "--apdu-timeout", "1000"});
    std::cout << through.out << through.err;
    EXPECT_EQ(through.code, 0) << through.out << through.err << servers[0]->Stderr();
    const std::string block = DeviceBlock(through.out, 4332);
    EXPECT_EQ(block.rfind("device 4332 at " + device + ":47808: ", 0), 0u) << through.out;
    EXPECT_NE(block.find("  name \""), std::string::npos) << block;
}

// A device behind an independent router: bacnet-stack's router between the host's BACnet/IP
// network (1) and a BACnet/IPv6 one (2), with its server on the far side. The broadcast Who-Is
// goes to every network, so the router passes it on; the I-Am it passes back names network 2 and
// the device's VMAC there; the reads go through the router; the config carries network and mac.
TEST(NetLab, DiscoverFindsAndReadsADeviceBehindAnIndependentRouter) {
    SKIP_WITHOUT_LAN();
    const BacnetStackBip& router = BuiltBacnetStackRouter();
    if (!router.skip.empty()) GTEST_SKIP() << router.skip;
    const BacnetStackBip& stack6 = BuiltBacnetStackBip6();
    if (!stack6.skip.empty()) GTEST_SKIP() << stack6.skip;
    NetLab lab("routed", 2);
    for (const auto& [node, address] : {std::make_pair(lab.Device(0), std::string("fd00:bac2::11")),
                                        std::make_pair(lab.Device(1), std::string("fd00:bac2::12"))}) {
        ChildProcess add({"ip", "-n", node.ns, "addr", "add", address + "/64", "dev", "eth0", "nodad"});
        ASSERT_EQ(add.Wait(10s), 0) << add.Stderr();
    }
    // The IPv6 side on a port of its own, beside the IPv4 side's 47808 on the same interface.
    ChildProcess between(
        NetLab::In(lab.Device(0), {"/usr/bin/env", "BACNET_IFACE=eth0", "BACNET_IP_PORT=47808",
                                   "BACNET_BIP6_IFACE=eth0", "BACNET_BIP6_PORT=47809", "BACNET_IP_NET=1",
                                   "BACNET_IP6_NET=2", "timeout", "90", router.apps + "/router-ipv6/router-ipv6"}));
    ChildProcess server(NetLab::In(lab.Device(1), {"/usr/bin/env", "BACNET_IFACE=eth0", "BACNET_BIP6_PORT=47809",
                                                   "timeout", "90", stack6.apps + "/server/bacserv", "4341"}));
    std::this_thread::sleep_for(2s);  // neither prints when it is ready

    TempWorkDir site;
    const std::string subnet = lab.Host().address.substr(0, lab.Host().address.rfind('.')) + ".255";
    const Result found = RunIn(lab.Host(),
                               {HostExe(), "discover", "--broadcast", subnet, "--timeout", "4", "--apdu-timeout",
                                "1500", "--config-out", "site.json", "--keep-lacking"},
                               site.Path().string());
    std::cout << found.out << found.err;
    ASSERT_EQ(found.code, 0) << found.out << found.err << between.Stderr() << server.Stderr();
    const std::string block = DeviceBlock(found.out, 4341);
    const std::string at = "device 4341 at " + lab.Device(0).address + ":47808 network 2 mac ";
    EXPECT_EQ(block.rfind(at, 0), 0u) << found.out;
    EXPECT_NE(block.find("  name \"SimpleServer\" (read with ReadPropertyMultiple)"), std::string::npos) << block;
    const std::string config = ReadFile((site.Path() / "site.json").string());
    EXPECT_NE(config.find("\"network\" : 2"), std::string::npos) << config;
    EXPECT_NE(config.find("\"ip\" : \"" + lab.Device(0).address + "\""), std::string::npos) << config;
}
