// oskvel-host across a real (virtual) network: the host in one namespace, bacnet-sim devices each
// in their own, joined by a bridge (scripts/netlab.sh), with loss, a partition and delay on the
// device links. Root only; elsewhere each test says why and skips. The figures each test prints
// are measured; what it asserts is the behaviour, with room for chance.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "NetLab.h"
#include "NodePeers.h"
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

#define SKIP_WITHOUT_LAN()                                       \
    do {                                                         \
        const std::string why = SkipReason();                    \
        if (!why.empty()) GTEST_SKIP() << why;                   \
    } while (false)

// bacnet-sim on a device's own address and the standard port, until the test ends it.
class LanDevice {
public:
    explicit LanDevice(const NetLab::Node& node) {
        process_ = std::make_unique<ChildProcess>(
            NetLab::In(node, {SimulatorPath(), "--host", node.address, "--port", "47808", "--duration", "300"}));
        const std::string ready = "READY " + node.address + ":47808";
        if (!process_->WaitForStdout([&](const std::string& out) { return out.find(ready) != std::string::npos; }, 10s)) {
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

// Rounds that ran to an end; one cut short by the host's own end does not count.
Tally Count(const std::vector<Round>& rounds) {
    Tally t;
    for (const Round& r : rounds) {
        if (r.outcome == Round::Unfinished) continue;
        ++t.started;
        t.published += r.outcome == Round::Published;
        t.failed += r.outcome == Round::Failed;
    }
    return t;
}

// oskvel-host in the LAN's host namespace with one device, in a directory of its own.
class LanHost {
public:
    LanHost(const TempWorkDir& work, const NetLab& lab, const NetLab::Node& device, unsigned retries,
            unsigned timeoutMs, unsigned seconds, const std::string& dirName) {
        const std::string dir = dirName + "/";
        work.Write(dir + "ini/oskvel.ini", ReadFile(ExampleIni()));
        work.Write(dir + "config.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"" + device.address +
                                            "\", \"port\": 47808, \"apduTimeoutMs\": " + std::to_string(timeoutMs) +
                                            ", \"apduRetries\": " + std::to_string(retries) +
                                            ", \"appSetting\": {\"b_mode\": 1}}}]}");
        process_ = std::make_unique<ChildProcess>(
            NetLab::In(lab.Host(), {HostExe(), "--config", "config.json", "--db", "h.db", "--seconds", std::to_string(seconds)}),
            (work.Path() / dirName).string());
    }
    ChildProcess& Process() { return *process_; }
    // Waits for its own end (--seconds), at most `timeout`.
    void Finish(std::chrono::seconds timeout) {
        const auto code = process_->Wait(timeout);
        EXPECT_EQ(code, 0) << process_->Stderr();
    }
    // Reads what it has written so far, for `d`.
    void Pump(std::chrono::milliseconds d) {
        process_->WaitForStdout([](const std::string&) { return false; }, d);
    }

private:
    std::unique_ptr<ChildProcess> process_;
};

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
        hosts[i]->Finish(60s);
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
    ASSERT_TRUE(cut.Process().WaitForStdout([](const std::string& out) { return out.find("rvSize is ") != std::string::npos; }, 10s))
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
        capture.emplace(NetLab::In(lab.Device(0), {"bash", "-c", "exec tshark -i eth0 -f 'udp port 47808' -a duration:15 -q -w \"$0\" 2>&1", pcap}));
        ASSERT_TRUE(capture->WaitForStdout([](const std::string& out) { return out.find("Capturing on") != std::string::npos; }, 20s))
            << capture->Stdout();
        std::this_thread::sleep_for(1s);  // tshark says so a moment before it really captures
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
    ChildProcess read(NetLab::In(lab.Host(), {HostExe(), "read", "--ip", lab.Device(0).address, "--timeout", "500",
                                              "--instance", "22220"}));
    ASSERT_EQ(read.Wait(10s), 0) << read.Stdout() << read.Stderr();
    const std::string line = read.Stdout();
    const std::size_t open = line.rfind('(');
    ASSERT_NE(open, std::string::npos) << line;
    const double ms = std::stod(line.substr(open + 1));
    std::cout << "delay 20 ms +- 5 ms: one round trip " << ms << " ms" << std::endl;
    EXPECT_GE(ms, 28.0) << line;

    if (!capture) return;
    ASSERT_EQ(capture->Wait(30s), 0) << capture->Stdout();
    ChildProcess check({"bash", (peers::PeersDir() / "tshark-check.sh").string(), "47808", "0", pcap});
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
    // The three rounds' 27 requests and 27 answers at least, and the read's.
    const auto acks = summary.find(" complex_ack=");
    ASSERT_NE(acks, std::string::npos) << summary;
    EXPECT_GE(std::atoi(summary.c_str() + acks + 13), 27) << summary;
}
