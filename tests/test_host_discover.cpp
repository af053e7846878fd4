// `oskvel-host discover` run as a separate process on loopback: against bacnet-sim by --target
// (BACnet/IP and BACnet/IPv6), against a scripted device that refuses ReadPropertyMultiple and
// answers twice, and the config it writes as `check` takes it.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "BacnetServices.h"
#include "HostHarness.h"
#include "LoopbackSocket.h"
#include "TempDir.h"
#include "oskvel_facts.h"

namespace {

using namespace std::chrono_literals;
using harness::Lines;

// Short waits unless the case gives its own.
harness::Result Discover(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"discover"};
    for (const auto& [option, value] : {std::make_pair("--timeout", "0.5"), std::make_pair("--apdu-timeout", "1000")}) {
        if (std::find(args.begin(), args.end(), option) == args.end()) argv.insert(argv.end(), {option, value});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::RunHost(argv, "");
}

Json::Value ReadJson(const std::string& path) {
    Json::Value root;
    std::string errors;
    std::istringstream in(harness::ReadFile(path));
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;
    return root;
}

// What the simulator says of the nine with an objects file naming the first.
std::vector<std::string> SimulatorLines(const std::string& deviceLine) {
    std::vector<std::string> lines = {deviceLine, "  name \"AHU-1\" (read with ReadPropertyMultiple)",
                                      "  analog-input 22220: \"Supply air\", units degrees-celsius"};
    for (std::size_t i = 1; i < std::size(oskvel_facts::kInstances); ++i) {
        const std::string n = std::to_string(oskvel_facts::kInstances[i]);
        lines.push_back("  analog-input " + n + ": \"Analog input " + n + "\", units no-units");
    }
    return lines;
}

// `check` in a site folder with the example signal map, as the walk-through has it.
harness::Result CheckIn(const TempWorkDir& dir, const std::string& config) {
    std::filesystem::create_directories(dir.Path() / "ini");
    std::filesystem::copy_file(harness::ExampleIni(), dir.Path() / "ini" / "oskvel.ini",
                               std::filesystem::copy_options::overwrite_existing);
    return harness::RunHost({"check", "--config", config}, dir.Path().string());
}

TEST(HostDiscover, FindsTheSimulatorByTargetOverBothLinksAndCheckTakesTheConfig) {
    TempWorkDir dir;
    dir.Write("objects.txt", "22220 62 Supply air\n");
    const std::string objects = (dir.Path() / "objects.txt").string();
    struct Link {
        const char* host;
        std::string target;  // with the port appended
        std::string at;      // as the device line names it
        const char* vmac;    // in the config, or empty
    };
    for (const Link& l :
         {Link{"127.0.0.1", "127.0.0.1:", "127.0.0.1:", ""}, Link{"::1", "[::1]:", "[::1]:", "0004d2"}}) {
        SCOPED_TRACE(l.host);
        harness::Simulator sim(
            {"--host", l.host, "--device-instance", "4321", "--name", "AHU-1", "--objects", objects});
        const std::string port = std::to_string(sim.Port());
        const std::string config = (dir.Path() / "site.json").string();
        const auto r = Discover({"--target", l.target + port, "--config-out", config});
        ASSERT_EQ(r.code, 0) << r.err;
        std::vector<std::string> want =
            SimulatorLines("device 4321 at " + l.at + port + (*l.vmac ? std::string(" vmac ") + l.vmac : "") +
                           ": max APDU 1476, segmentation none, vendor 999");
        want.push_back("1 device answered; config written to " + config);
        EXPECT_EQ(Lines(r.out), want);
        EXPECT_EQ(r.err, "");

        const Json::Value written = ReadJson(config);
        ASSERT_EQ(written["devices"].size(), 1u);
        const Json::Value& d = written["devices"][0];
        EXPECT_EQ(d["id"].asUInt(), 4321u);
        EXPECT_EQ(d["settings"]["ip"].asString(), l.host);
        EXPECT_EQ(d["settings"]["port"].asInt(), sim.Port());
        EXPECT_EQ(d["settings"].isMember("vmac"), *l.vmac != '\0');
        if (*l.vmac) {
            EXPECT_EQ(d["settings"]["vmac"].asString(), l.vmac);
        }

        const auto check = CheckIn(dir, config);
        EXPECT_EQ(check.code, 0) << check.out << check.err;
        EXPECT_NE(check.out.find("-- result:  ok"), std::string::npos) << check.out;
    }
}

// A range is the device's to apply: one that leaves it out gets no I-Am, and the message says
// what was sent where.
TEST(HostDiscover, RangesAndWhatNoAnswerSays) {
    harness::Simulator sim({"--device-instance", "4321"});
    const std::string target = "127.0.0.1:" + std::to_string(sim.Port());
    struct Row {
        const char* range;
        bool found;
    };
    for (const Row& r : {Row{"4321", true}, Row{"4000-4999", true}, Row{"0-4194303", true}, Row{"4322-4400", false},
                         Row{"1-10", false}}) {
        SCOPED_TRACE(r.range);
        const auto d = Discover({"--target", target, "--range", r.range, "--no-objects"});
        if (r.found) {
            EXPECT_EQ(d.code, 0) << d.err;
            EXPECT_EQ(Lines(d.out), (std::vector<std::string>{"device 4321 at " + target +
                                                                  ": max APDU 1476, segmentation none, vendor 999",
                                                              "1 device answered"}));
            continue;
        }
        EXPECT_EQ(d.code, 1);
        EXPECT_EQ(d.out, "");
        const std::string start =
            std::string("oskvel-host: discover: no I-Am within 0.5 s to the Who-Is for instances ") +
            (std::string(r.range).find('-') != std::string::npos ? r.range : "") + " sent to " + target + " from port ";
        EXPECT_EQ(d.err.rfind(start, 0), 0u) << d.err;
        // A unicast Who-Is is answered to its port: no hint about 47808.
        EXPECT_EQ(d.err.find("47808"), std::string::npos) << d.err;
    }
}

// Said before anything is sent, with exit code 5: a discovery is not spent on a file that
// would not be written.
TEST(HostDiscover, AConfigThatCannotBeWrittenIsExitFive) {
    harness::Simulator sim;
    TempWorkDir dir;
    const std::string config = (dir.Path() / "no-such-dir" / "site.json").string();
    const auto r =
        Discover({"--target", "127.0.0.1:" + std::to_string(sim.Port()), "--no-objects", "--config-out", config});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "oskvel-host: discover: cannot write the config " + config + ": no such folder " +
                         (dir.Path() / "no-such-dir").string() + "\n");
    EXPECT_EQ(r.out, "");
}

TEST(HostDiscover, RefusedCommandLines) {
    struct Row {
        std::vector<std::string> args;
        std::string says;
    };
    const Row rows[] = {
        {{"--target", "localhost"}, "--target needs an address literal with an optional :PORT, not 'localhost'"},
        {{"--range", "9-1"}, "--range needs LOW-HIGH"},
        {{"--ipv6"}, "--ipv6 needs --interface IF"},
        {{"--interface", "lo"}, "--interface needs --ipv6"},
        {{"--target", "127.0.0.1", "--broadcast", "127.255.255.255"}, "do not go together"},
        {{"--target", "::1", "--ipv6", "--interface", "lo"}, "--ipv6 and --target do not go together"},
        {{"--target", "127.0.0.1", "--port", "47809"}, "--port and --target do not go together"},
        {{"--timeout", "3601"}, "--timeout needs at most 3600 seconds"},
        {{"--broadcast", "ff02::1"}, "--broadcast needs an IPv4 broadcast address"},
        {{"--ipv6", "--interface", "no-such-if0"}, "discover: --interface: no interface \"no-such-if0\" here"},
        {{"--target", "[fe80::1%no-such-if0]"}, "no interface \"no-such-if0\" here"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.front());
        const auto d = Discover(r.args);
        EXPECT_EQ(d.code, 2) << d.err;
        EXPECT_NE(d.err.find(r.says), std::string::npos) << d.err;
        EXPECT_EQ(d.out, "");
    }
}

// A device of the tests' own: answers each Who-Is with two I-Ams, refuses ReadPropertyMultiple,
// and answers ReadProperty of its Device object's name and of analog input 22220 only.
class ScriptedDevice {
public:
    static constexpr uint32_t kInstance = 77;

    ScriptedDevice() : thread_([this] { Serve(); }) {}
    ~ScriptedDevice() {
        stop_ = true;
        thread_.join();
    }
    uint16_t Port() const { return socket_.Port(); }
    unsigned ReadPropertyMultiples() const { return rpm_; }

private:
    void Serve() {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{socket_.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[1500];
            LoopbackSocket::Endpoint from;
            from.size = sizeof from.storage;
            const ssize_t n = ::recvfrom(socket_.Fd(), buf, sizeof buf, 0, from.Addr(), &from.size);
            if (n <= 0) continue;
            const auto env = bacnet::DecodeEnvelope({buf, static_cast<std::size_t>(n)});
            if (!env) continue;
            for (const std::vector<uint8_t>& apdu : Answers(env->apdu)) {
                uint8_t frame[1500];
                const std::size_t size =
                    bacnet::EncodeUnicastFrame(frame, sizeof frame, false, {apdu.data(), apdu.size()});
                ::sendto(socket_.Fd(), frame, size, 0, from.Addr(), from.size);
            }
        }
    }

    std::vector<std::vector<uint8_t>> Answers(bacnet::ByteSpan apdu) {
        if (bacnet::DecodeWhoIs(apdu)) {
            const auto iAm = bacnet::EncodeIAm({kInstance, 480, 3, 7});
            return {iAm, iAm};
        }
        const auto header = bacnet::DecodeConfirmedRequestHeader(apdu);
        if (!header) return {};
        uint8_t out[256];
        if (header->service == bacnet::kServiceReadPropertyMultiple) {
            ++rpm_;
            return {{out, out + bacnet::EncodeRejectPdu(out, sizeof out, header->invokeId,
                                                        bacnet::errors::kRejectUnrecognizedService)}};
        }
        const auto rq = bacnet::DecodeReadPropertyRequest(apdu);
        if (!rq) return {};
        std::vector<uint8_t> value;
        if (rq->objectType == bacnet::kObjectDevice && rq->instance == kInstance && rq->property == 77) {
            bacnet::AppendCharacterString(value, "Scripted");
        } else if (rq->objectType == 0 && rq->instance == 22220 && rq->property == 77) {
            bacnet::AppendCharacterString(value, "Supply air");
        } else if (rq->objectType == 0 && rq->instance == 22220 && rq->property == 117) {
            bacnet::AppendEnumerated(value, 62);
        } else {
            return {{out,
                     out + bacnet::EncodeErrorPdu(out, sizeof out, rq->invokeId, bacnet::kServiceReadProperty, 1, 31)}};
        }
        return {{out, out + bacnet::EncodeReadPropertyAck(out, sizeof out, *rq, {value.data(), value.size()})}};
    }

    LoopbackSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> rpm_{0};
    std::thread thread_;
};

TEST(HostDiscover, ADeviceWithoutReadPropertyMultipleIsReadPropertyByPropertyAndCountedOnce) {
    ScriptedDevice device;
    const std::string target = "127.0.0.1:" + std::to_string(device.Port());
    const auto r = Discover({"--target", target});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> want = {
        "device 77 at " + target + ": max APDU 480, segmentation none, vendor 7",
        "  name \"Scripted\" (read with ReadProperty: ReadPropertyMultiple got Reject unrecognized-service)",
        "  analog-input 22220: \"Supply air\", units degrees-celsius"};
    for (std::size_t i = 1; i < std::size(oskvel_facts::kInstances); ++i) {
        want.push_back("  analog-input " + std::to_string(oskvel_facts::kInstances[i]) +
                       ": missing (Error object/unknown-object)");
    }
    want.push_back("1 device answered (1 duplicate I-Am counted once)");
    EXPECT_EQ(Lines(r.out), want);
    EXPECT_EQ(device.ReadPropertyMultiples(), 1u);
}

// A device that announces itself and then answers nothing is listed, its objects not read, and
// after one wait only.
TEST(HostDiscover, ADeviceThatAnswersNoReadIsListedWithoutObjects) {
    LoopbackSocket device;
    std::thread answer([&device] {
        pollfd p{device.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return;
        uint8_t buf[1500];
        LoopbackSocket::Endpoint from;
        from.size = sizeof from.storage;
        if (::recvfrom(device.Fd(), buf, sizeof buf, 0, from.Addr(), &from.size) <= 0) return;
        const auto iAm = bacnet::EncodeIAm({9, 1476, 3, 0});
        uint8_t frame[64];
        const std::size_t n = bacnet::EncodeUnicastFrame(frame, sizeof frame, false, {iAm.data(), iAm.size()});
        ::sendto(device.Fd(), frame, n, 0, from.Addr(), from.size);
    });
    const std::string target = "127.0.0.1:" + std::to_string(device.Port());
    const auto started = std::chrono::steady_clock::now();
    const auto r = Discover({"--target", target, "--apdu-timeout", "200"});
    answer.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "device 9 at " + target + ": max APDU 1476, segmentation none, vendor 0",
                                "  name (no reply within 200 ms) (read with ReadProperty: ReadPropertyMultiple got no "
                                "reply within 200 ms)",
                                "  objects not read: the device answers no ReadProperty", "1 device answered"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
