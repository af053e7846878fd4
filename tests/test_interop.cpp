// oskvel-host against a BACnet/IP device simulator built on an independent BACnet stack from
// the npm registry, with Wireshark's own dissector (tshark) reading every packet of the run
// when this runs as root: the values arrive bit for bit, an Error PDU, a slow reply and a lost
// one have the documented results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "HostHarness.h"
#include "NodePeers.h"
#include "TempDir.h"
#include "UdpRelay.h"
#include "bacnet/Envelope.h"
#include "bacnet/ReadProperty.h"
#include "oskvel_facts.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr const float (&kBuiltIn)[9] = oskvel_facts::kSimulatorValues;
const char* const kBuiltInText[9] = {"20.5", "-3.25", "12.5", "0", "1013.25", "99.875", "-40", "21.7", "65535.5"};
using oskvel_facts::kInstances;

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        const peers::Install& p = peers::Prepared();
        if (!p.skip.empty()) GTEST_SKIP() << p.skip;
        ASSERT_TRUE(p.error.empty()) << p.error;
        dir_ = p.dir;
    }

    // oskvel-host with one device, id 42, reading 127.0.0.1:port until it has published
    // `rounds` records. Without the names read at start: the wire counts are the rounds' own.
    Result RunHostOn(int port, unsigned timeoutMs, int rounds) {
        work_.Write("ini/oskvel.ini", ReadFile(ExampleIni()));
        work_.Write("config.json", "{\"devices\": [{\"id\": 42, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": " +
                                       std::to_string(port) + ", \"apduTimeoutMs\": " + std::to_string(timeoutMs) +
                                       "}}]}");
        return RunHost({"--config", "config.json", "--db", "h.db", "--no-names", "--trace", "t.jsonl", "--rounds",
                        std::to_string(rounds), "--seconds", "60"},
                       work_.Path(), 90s);
    }
    std::string Path(const std::string& name) const { return (work_.Path() / name).string(); }

    std::string dir_;
    TempWorkDir work_;
};

std::string ValuesHex(const float (&v)[9]) {
    std::vector<unsigned char> bytes(36);
    std::memcpy(bytes.data(), v, 36);  // the record is little-endian, as the machines that run this
    return Hex(bytes);
}

// The plug-in's standard output without the lines settings loading writes.
std::vector<std::string> RoundLines(const std::string& out) {
    std::vector<std::string> lines;
    for (const std::string& l : Lines(out)) {
        bool loading = l == "AI 42";
        for (const char* prefix : {"parse ini/yaml filename:", "alarmSignalIdMap_ ", "first:"}) {
            loading = loading || l.rfind(prefix, 0) == 0;
        }
        if (!loading) lines.push_back(l);
    }
    return lines;
}

std::vector<std::string> Round(int values, const char* last) {
    std::vector<std::string> lines{"oskvel::RefreshStatus"};
    for (int i = 0; i < values; ++i) {
        lines.push_back("127.0.0.1 get 0 " + std::to_string(kInstances[i]) + " value:" + kBuiltInText[i]);
    }
    lines.push_back(last);
    return lines;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Every record the device published and saved carries the nine built-in values, bit for bit.
void ExpectBuiltInRecords(const std::string& tracePath, const std::string& dbPath, std::size_t count) {
    const std::vector<Json::Value> trace = ReadTrace(tracePath);
    const auto published = CallsOf(trace, "SendSP", 42);
    const auto saved = CallsOf(trace, "SaveDeviceHistory", 42);
    ASSERT_EQ(published.size(), count);
    ASSERT_EQ(saved.size(), count);
    const std::vector<HistoryRow> rows = Db(dbPath).History();
    ASSERT_EQ(rows.size(), count);
    for (std::size_t k = 0; k < count; ++k) {
        SCOPED_TRACE("record " + std::to_string(k + 1));
        const std::string hex = published[k]["hex"].asString();
        ASSERT_EQ(hex.size(), 94u);
        EXPECT_EQ(hex.substr(0, 8), "2a000000");
        EXPECT_EQ(hex.substr(8, 72), ValuesHex(kBuiltIn));
        EXPECT_EQ(saved[k]["hex"].asString(), hex);
        EXPECT_EQ(Hex(rows[k].record), hex);
        for (int i = 0; i < 9; ++i) {
            ASSERT_TRUE(rows[k].values[i].has_value());
            EXPECT_EQ(*rows[k].values[i], static_cast<double>(kBuiltIn[i])) << "value" << i;
        }
    }
}

// The request log's ReadProperty lines.
std::vector<peers::SimLogLine> Requests(const peers::NodeSim& sim) {
    std::vector<peers::SimLogLine> rp;
    for (auto& l : sim.Log()) {
        if (l.kind == "RP") rp.push_back(l);
    }
    return rp;
}

bool SameNumber(const std::string& text, float expected) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return false;
    const double e = static_cast<double>(expected);
    return std::fabs(v - e) <= 1e-12 * std::max(1.0, std::fabs(e));
}

// What tshark made of request k (0-based) of a run that reads the nine inputs in order, and
// of its answer: the right PDU types, service, invoke id, object and property, and the value.
void ExpectExchange(const peers::Apdu& request, const peers::Apdu& reply, int slot, int invoke, int port) {
    SCOPED_TRACE("invoke id " + std::to_string(invoke) + ", request hex " + request.hex + ", reply hex " + reply.hex);
    const std::string device = "127.0.0.1:" + std::to_string(port);
    const std::string object = "0:" + std::to_string(kInstances[slot]);
    EXPECT_EQ(request.type, 0);      // Confirmed-REQ
    EXPECT_EQ(request.service, 12);  // readProperty
    EXPECT_EQ(request.invoke, std::to_string(invoke));
    EXPECT_EQ(request.obj, object);
    EXPECT_EQ(request.prop, "85");
    EXPECT_EQ(request.dst, device);
    EXPECT_EQ(reply.src, device);
    EXPECT_EQ(reply.dst, request.src);
    EXPECT_EQ(reply.invoke, request.invoke);
    EXPECT_EQ(reply.service, 12);
    if (reply.type == 3) {  // Complex-ACK
        EXPECT_EQ(reply.obj, object);
        EXPECT_EQ(reply.prop, "85");
        EXPECT_TRUE(SameNumber(reply.real, kBuiltIn[slot])) << reply.real;
    }
}

void ExpectCleanWire(const peers::WireResult& wire) {
    EXPECT_EQ(wire.code, 0) << wire.text;
    for (const char* counter : {"malformed", "expert_errors", "incomplete", "mismatch", "duplicate", "unsolicited"}) {
        EXPECT_EQ(wire.summary.count(counter) ? wire.summary.at(counter) : -1, 0) << counter << "\n" << wire.text;
    }
}

}  // namespace

TEST_F(Interop, TheNineValuesArriveExactly) {
    peers::NodeSim sim(dir_, Path("sim.log"));
    const std::string noWire = peers::WireCheckUnavailable();
    std::optional<peers::WireCapture> wire;
    if (noWire.empty()) {
        wire.emplace(sim.Port(), 16, Path("wire.pcapng"), "ip");  // two rounds and a slow start, with room
        ASSERT_TRUE(wire->Started()) << wire->Output();
    }

    const Result r = RunHostOn(sim.Port(), 2000, 2);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RoundLines(r.out), Concat({Round(9, "rvSize is 0"), Round(9, "rvSize is 0")}));
    ExpectBuiltInRecords(Path("t.jsonl"), Path("h.db"), 2);

    // The simulator saw eighteen plain requests, each round's nine from one port and the second
    // round's from another (a fresh ephemeral port per round), invoke ids counting up from the
    // client's random start.
    auto rp = Requests(sim);
    ASSERT_EQ(rp.size(), 18u);
    const auto address = [](const std::string& src) { return src.substr(0, src.rfind(':')); };
    EXPECT_NE(rp[0].fields["src"], rp[9].fields["src"]) << "the same port drawn twice: 1 in 28,000";
    for (std::size_t k = 0; k < rp.size(); ++k) {
        SCOPED_TRACE(rp[k].text);
        EXPECT_EQ(rp[k].fields["src"], rp[k < 9 ? 0 : 9].fields["src"]);
        EXPECT_EQ(address(rp[k].fields["src"]), address(rp[0].fields["src"]));
        EXPECT_EQ(rp[k].fields["invoke"], std::to_string((std::stoul(rp[0].fields["invoke"]) + k) % 256));
        EXPECT_EQ(rp[k].fields["type"], "0");
        EXPECT_EQ(rp[k].fields["instance"], std::to_string(kInstances[k % 9]));
        EXPECT_EQ(rp[k].fields["property"], "85");
        EXPECT_EQ(rp[k].fields["index"], "none");
        EXPECT_EQ(rp[k].fields["action"], "reply");
    }
    EXPECT_NE(sim.Stop().find("rp=18 replied=18 dropped=0 errors=0 other=0"), std::string::npos);

    if (!wire) {
        std::cout << "wire check skipped: " << noWire << std::endl;
        return;
    }
    peers::WireResult w = wire->Finish();
    ExpectCleanWire(w);
    EXPECT_EQ(w.summary["confirmed_req"], 18);
    EXPECT_EQ(w.summary["complex_ack"], 18);
    EXPECT_EQ(w.summary["answered"], 18);
    ASSERT_EQ(w.apdus.size(), 36u) << w.text;
    const int first = std::stoi(w.apdus[0].invoke);  // the client draws where it starts
    for (int k = 0; k < 18; ++k) {
        EXPECT_EQ(w.apdus[2 * k + 1].type, 3) << w.text;
        ExpectExchange(w.apdus[2 * k], w.apdus[2 * k + 1], k % 9, (first + k) % 256, sim.Port());
    }
}

// The simulator knows only the nine inputs and the device asks for nothing else, so a relay
// asks it for analog-input 22230 in place of the round's fourth object: the Error PDU the
// independent stack sends back ends the round with "receive failed", and the next round
// publishes the nine values.
TEST_F(Interop, AnUnknownObjectGivesReceiveFailed) {
    peers::NodeSim sim(dir_, Path("sim.log"));
    UdpRelay relay(static_cast<uint16_t>(sim.Port()), [](unsigned number, std::vector<uint8_t>& d) {
        if (number != 4) return;
        const auto env = bacnet::DecodeEnvelope(bacnet::ByteSpan{d.data(), d.size()});
        auto rq = env ? bacnet::DecodeReadPropertyRequest(env->apdu) : std::nullopt;
        if (!rq) return;
        rq->instance = 22230;
        d.resize(bacnet::kMaxRequestFrame);
        d.resize(bacnet::EncodeReadPropertyRequestFrame(d.data(), d.size(), *rq));
    });
    const std::string noWire = peers::WireCheckUnavailable();
    std::optional<peers::WireCapture> wire;
    if (noWire.empty()) {
        wire.emplace(relay.Port(), 16, Path("wire.pcapng"), "ip");  // the device's side of the relay, two rounds with room
        ASSERT_TRUE(wire->Started()) << wire->Output();
    }

    const Result r = RunHostOn(relay.Port(), 2000, 1);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RoundLines(r.out), Concat({Round(3, "receive failed"), Round(9, "rvSize is 0")}));
    ExpectBuiltInRecords(Path("t.jsonl"), Path("h.db"), 1);

    auto rp = Requests(sim);
    ASSERT_EQ(rp.size(), 13u);
    EXPECT_EQ(rp[3].fields["instance"], "22230");
    EXPECT_EQ(rp[3].fields["action"], "error:unknown-object");
    EXPECT_NE(sim.Stop().find("rp=13 replied=12 dropped=0 errors=1"), std::string::npos);

    if (!wire) {
        std::cout << "wire check skipped: " << noWire << std::endl;
        return;
    }
    peers::WireResult w = wire->Finish();
    ExpectCleanWire(w);
    ASSERT_EQ(w.apdus.size(), 26u) << w.text;
    const int first = std::stoi(w.apdus[0].invoke);
    for (int k = 0; k < 13; ++k) {
        const peers::Apdu& reply = w.apdus[2 * k + 1];
        // The device asked for 22229; the simulator answered the relay's 22230 with an Error.
        ExpectExchange(w.apdus[2 * k], reply, k < 4 ? k : k - 4, (first + k) % 256, relay.Port());
        EXPECT_EQ(reply.type, k == 3 ? 5 : 3) << w.text;
        if (k == 3) {
            EXPECT_EQ(reply.err, "1:31");  // object / unknown-object
        }
    }
}

// Every reply 300 ms late with a 1000 ms APDU timeout, and the 13th request dropped: round 1
// takes the slow replies, round 2 loses its fourth and ends after the timeout, round 3 recovers.
TEST_F(Interop, ASlowReplyIsTakenALostOneFailsTheRoundAndTheNextRecovers) {
    peers::NodeSim sim(dir_, Path("sim.log"), {"--delay-ms", "300", "--drop-every", "13"});
    const Result r = RunHostOn(sim.Port(), 1000, 2);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RoundLines(r.out),
              Concat({Round(9, "rvSize is 0"), Round(3, "receive failed"), Round(9, "rvSize is 0")}));
    ExpectBuiltInRecords(Path("t.jsonl"), Path("h.db"), 2);

    auto rp = Requests(sim);
    ASSERT_EQ(rp.size(), 22u);
    for (std::size_t k = 0; k < rp.size(); ++k) {
        SCOPED_TRACE(rp[k].text);
        EXPECT_EQ(rp[k].fields["action"], k == 12 ? "drop" : "reply");
        EXPECT_EQ(rp[k].fields["instance"], std::to_string(kInstances[k <= 12 ? k % 9 : (k - 13) % 9]));
        if (k == 0 || k == 9 || k == 13) continue;
        // Within a round the next request waits for the slow reply.
        EXPECT_GE(rp[k].ms - rp[k - 1].ms, 295);
    }
    EXPECT_EQ(rp[12].fields["instance"], "22229");
    // After the lost reply: the timeout, then the 5-second pause (a pause without the timeout
    // would be 5 s; the half second is the simulator's own time to take a request, under load).
    const long long gap = rp[13].ms - rp[12].ms;
    EXPECT_GE(gap, 1000 + 5000 - 500);
    EXPECT_LE(gap, 1000 + 5000 + 1500);
}
