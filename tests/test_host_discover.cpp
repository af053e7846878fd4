// `oskvel-host discover` run as a separate process on loopback: against bacnet-sim by --target
// (BACnet/IP and BACnet/IPv6), against a scripted device that refuses ReadPropertyMultiple and
// answers twice, and the config it writes as `check` takes it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "BacklogDrops.h"
#include "HostHarness.h"
#include "LoopbackBbmd.h"
#include "LoopbackSocket.h"
#include "TempDir.h"
#include "bacnet/Services.h"
#include "oskvel_facts.h"

namespace {

using namespace std::chrono_literals;
using harness::Lines;

// Short waits unless the case gives its own, long enough for an I-Am sent at once on a loaded machine.
harness::Result Discover(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"discover"};
    for (const auto& [option, value] : {std::make_pair("--timeout", "1.5"), std::make_pair("--apdu-timeout", "1000")}) {
        if (std::find(args.begin(), args.end(), option) == args.end()) argv.insert(argv.end(), {option, value});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::RunHost(argv, "");
}

// A parse failure is recorded without stopping the test; the caller then goes on with whatever
// root holds.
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
    // Starts at 1 because the first instance is the one the objects file names. The others show
    // the simulator's own names and no units.
    for (std::size_t i = 1; i < std::size(oskvel_facts::kInstances); ++i) {
        const std::string n = std::to_string(oskvel_facts::kInstances[i]);
        lines.push_back("  analog-input " + n + ": \"Analog input " + n + "\", units no-units");
    }
    return lines;
}

// `check` in a site folder with the example signal map, as the walk-through has it.
harness::Result CheckIn(const TempWorkDir& dir, const std::string& config) {
    std::filesystem::create_directories(dir.Path() / "ini");
    // Overwriting is needed because one test calls this twice with the same folder, once per link.
    std::filesystem::copy_file(harness::ExampleIni(), dir.Path() / "ini" / "oskvel.ini",
                               std::filesystem::copy_options::overwrite_existing);
    return harness::RunHost({"check", "--config", config}, dir.Path().string());
}

TEST(HostDiscover, FindsTheSimulatorByTargetOverBothLinksAndCheckTakesTheConfig) {
    TempWorkDir dir;
    // The fields are instance, units number and name; units 62 is printed as degrees-celsius.
    dir.Write("objects.txt", "22220 62 Supply air\n");
    const std::string objects = (dir.Path() / "objects.txt").string();
    struct Link {
        const char* host;
        std::string target;  // with the port appended
        std::string at;      // as the device line names it
        const char* vmac;    // in the config, or empty
    };
    // The IPv6 vmac 0004d2 is hexadecimal for 1234, not for the device instance 4321, so it cannot
    // be worked out from the instance and the config has to carry it.
    for (const Link& l :
         {Link{"127.0.0.1", "127.0.0.1:", "127.0.0.1:", ""}, Link{"::1", "[::1]:", "[::1]:", "0004d2"}}) {
        SCOPED_TRACE(l.host);
        harness::Simulator sim(
            {"--host", l.host, "--device-instance", "4321", "--name", "AHU-1", "--objects", objects});
        // The simulator is given no port, so the one it uses has to be asked for once it is
        // running.
        const std::string port = std::to_string(sim.Port());
        const std::string config = (dir.Path() / "site.json").string();
        const auto r = Discover({"--target", l.target + port, "--config-out", config});
        ASSERT_EQ(r.code, 0) << r.err;
        // The vmac part is added only where the link has one, so the IPv4 line must not mention
        // it.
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
        // For IPv4 the member must be absent altogether, not present and empty.
        EXPECT_EQ(d["settings"].isMember("vmac"), *l.vmac != '\0');
        if (*l.vmac) {
            EXPECT_EQ(d["settings"]["vmac"].asString(), l.vmac);
        }

        // Feeds the written file straight to the host's own check, so discover and check have to
        // agree on the config format.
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
            std::string("oskvel-host: discover: no I-Am within 1.5 s to the Who-Is for instances ") +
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
        {{"--timeout", "3601s"}, "--timeout needs a time from 1ms to 3600s such as 500ms or 3s, not '3601s'"},
        // What read's --timeout means by it: 3000 ms, not 50 minutes.
        {{"--timeout", "3000"},
         "--timeout '3000' has no unit, and 3000 could be seconds or milliseconds: write 3000ms or 3000s (without a "
         "unit --timeout counts seconds, up to 60)"},
        {{"--apdu-timeout", "3"}, "write 3ms or 3s (without a unit --apdu-timeout counts milliseconds, from 100)"},
        {{"--keep-lacking"}, "--keep-lacking needs --config-out FILE"},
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

// A device of the tests' own: answers each Who-Is with two I-Ams (unicast to the asker, or as
// many real devices do, broadcast to its own port), refuses ReadPropertyMultiple, and answers
// ReadProperty of its Device object's name and of analog input 22220 only, or of all nine.
// Serves `socket` until `stop` or `most` has passed: each BACnet/IP datagram that decodes goes to
// `handle` with its sender.
void ServeDatagrams(const LoopbackSocket& socket, const std::atomic<bool>& stop, std::chrono::seconds most,
                    const std::function<void(const bacnet::Envelope*, const LoopbackSocket::Endpoint&)>& handle) {
    const auto end = std::chrono::steady_clock::now() + most;
    while (!stop && std::chrono::steady_clock::now() < end) {
        pollfd p{socket.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[1500];
        LoopbackSocket::Endpoint from;
        from.size = sizeof from.storage;
        const ssize_t n = ::recvfrom(socket.Fd(), buf, sizeof buf, 0, from.Addr(), &from.size);
        const auto env = n > 0 ? bacnet::DecodeEnvelope({buf, static_cast<std::size_t>(n)}) : std::nullopt;
        if (env) handle(&*env, from);
    }
}

// What a scripted device answers a confirmed request with: Reject for ReadPropertyMultiple,
// and for ReadProperty its Device object's name and analog input 22220's name and units, or
// those of all nine; Error object/unknown-object for any other.
std::vector<std::vector<uint8_t>> DeviceAnswers(bacnet::ByteSpan apdu, uint32_t deviceInstance, bool allNine,
                                                std::atomic<unsigned>& rpm) {
    const auto header = bacnet::DecodeConfirmedRequestHeader(apdu);
    if (!header) return {};
    uint8_t out[256];
    if (header->service == bacnet::kServiceReadPropertyMultiple) {
        ++rpm;
        return {{out, out + bacnet::EncodeRejectPdu(out, sizeof out, header->invokeId,
                                                    bacnet::errors::kRejectUnrecognizedService)}};
    }
    const auto rq = bacnet::DecodeReadPropertyRequest(apdu);
    if (!rq) return {};
    const bool known = std::find(std::begin(oskvel_facts::kInstances), std::end(oskvel_facts::kInstances),
                                 rq->instance) != std::end(oskvel_facts::kInstances);
    std::vector<uint8_t> value;
    if (rq->objectType == bacnet::kObjectDevice && rq->instance == deviceInstance && rq->property == 77) {
        bacnet::AppendCharacterString(value, "Scripted");
    } else if (rq->objectType == 0 && rq->instance == 22220 && rq->property == 77) {
        bacnet::AppendCharacterString(value, "Supply air");
    } else if (rq->objectType == 0 && allNine && known && rq->property == 77) {
        bacnet::AppendCharacterString(value, "Input " + std::to_string(rq->instance));
    } else if (rq->objectType == 0 && (rq->instance == 22220 || (allNine && known)) && rq->property == 117) {
        bacnet::AppendEnumerated(value, 62);
    } else {
        return {
            {out, out + bacnet::EncodeErrorPdu(out, sizeof out, rq->invokeId, bacnet::kServiceReadProperty, 1, 31)}};
    }
    return {{out, out + bacnet::EncodeReadPropertyAck(out, sizeof out, *rq, {value.data(), value.size()})}};
}

struct Script {
    bool broadcastIAm = false;
    bool allNine = false;
};

class ScriptedDevice {
public:
    // The same number as the object-name property tested in Answers; the two have nothing to do
    // with each other.
    static constexpr uint32_t kInstance = 77;

    explicit ScriptedDevice(Script script = {}) : script_(script), thread_([this] { Serve(); }) {}
    ~ScriptedDevice() {
        stop_ = true;
        thread_.join();
    }
    uint16_t Port() const { return socket_.Port(); }
    unsigned ReadPropertyMultiples() const { return rpm_; }

private:
    void Serve() {
        const int on = 1;
        ::setsockopt(socket_.Fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        ServeDatagrams(socket_, stop_, 30s, [&](const bacnet::Envelope* env, const LoopbackSocket::Endpoint& from) {
            if (bacnet::DecodeWhoIs(env->apdu)) {
                const auto iAm = bacnet::EncodeIAm({kInstance, 480, 3, 7});
                const LoopbackSocket::Endpoint all = LoopbackSocket::To(Port(), "127.255.255.255");
                for (int twice = 0; twice < 2; ++twice) {
                    if (script_.broadcastIAm) {
                        std::vector<uint8_t> frame = {0x81, 0x0B, 0, 0, 0x01, 0x00};
                        frame.insert(frame.end(), iAm.begin(), iAm.end());
                        frame[3] = static_cast<uint8_t>(frame.size());
                        ::sendto(socket_.Fd(), frame.data(), frame.size(), 0, all.Addr(), all.size);
                    } else {
                        Send(iAm, from);
                    }
                }
                return;
            }
            for (const std::vector<uint8_t>& apdu : Answers(env->apdu)) Send(apdu, from);
        });
    }

    void Send(const std::vector<uint8_t>& apdu, const LoopbackSocket::Endpoint& to) {
        uint8_t frame[1500];
        const std::size_t size = bacnet::EncodeUnicastFrame(frame, sizeof frame, false, {apdu.data(), apdu.size()});
        ::sendto(socket_.Fd(), frame, size, 0, to.Addr(), to.size);
    }

    std::vector<std::vector<uint8_t>> Answers(bacnet::ByteSpan apdu) {
        return DeviceAnswers(apdu, kInstance, script_.allNine, rpm_);
    }

    const Script script_;
    LoopbackSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> rpm_{0};
    std::thread thread_;
};

// The README's recipe, discover --target ADDR --config-out site.json, against a device that
// answers the unicast Who-Is with a broadcast I-Am to its port: heard without --local-port,
// read, written and checked.
TEST(HostDiscover, TheRecipeHearsADeviceThatAnswersWithABroadcast) {
    ScriptedDevice device({true, true});
    TempWorkDir dir;
    const std::string target = "127.0.0.1:" + std::to_string(device.Port());
    const std::string config = (dir.Path() / "site.json").string();
    const auto r = Discover({"--target", target, "--config-out", config});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.front(), "device 77 at " + target + ": max APDU 480, segmentation none, vendor 7");
    EXPECT_EQ(lines[1],
              "  name \"Scripted\" (read with ReadProperty: ReadPropertyMultiple got Reject "
              "unrecognized-service)");
    EXPECT_EQ(lines.back(), "1 device answered (1 duplicate I-Am counted once); config written to " + config);
    const Json::Value written = ReadJson(config);
    ASSERT_EQ(written["devices"].size(), 1u);
    EXPECT_EQ(written["devices"][0]["settings"]["port"].asInt(), device.Port());
    const auto check = CheckIn(dir, config);
    EXPECT_EQ(check.code, 0) << check.out << check.err;
}

// The devices' port held by a program that does not share it: said at once, with what is
// missed; one that shares it (as bacnet-stack's programs do) leaves discover its broadcasts.
TEST(HostDiscover, ADevicesPortHeldByAnotherProgramIsNamed) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "held");
        const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(holder, 0);
        const int on = 1;
        if (shared) ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t length = sizeof any;
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length), 0);
        const std::string port = std::to_string(ntohs(any.sin_port));
        const auto r = Discover({"--broadcast", "127.255.255.255", "--port", port, "--timeout", "0.3"});
        ::close(holder);
        EXPECT_EQ(r.code, 1);
        const std::vector<std::string> err = Lines(r.err);
        ASSERT_FALSE(err.empty());
        const std::string held = "oskvel-host: discover: UDP port " + port +
                                 " is held by another program on this machine that does not share it (ss -ulpn "
                                 "'sport = :" +
                                 port + "' names it): I-Ams that devices broadcast to port " + port +
                                 " are missed; those sent to our port ";
        EXPECT_EQ(err.front().rfind(held, 0) == 0, !shared) << r.err;
        EXPECT_EQ(err.back().find("not on port " + port + ", which another program holds") != std::string::npos,
                  !shared)
            << r.err;
        EXPECT_EQ(err.back().find("for broadcasts to port " + port + " on 127.255.255.255") != std::string::npos,
                  shared)
            << r.err;
    }
}

TEST(HostDiscover, ADeviceWithoutReadPropertyMultipleIsReadPropertyByPropertyAndCountedOnce) {
    ScriptedDevice device;
    const std::string target = "127.0.0.1:" + std::to_string(device.Port());
    const auto r = Discover({"--target", target});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> want = {
        "device 77 at " + target + ": max APDU 480, segmentation none, vendor 7",
        "  name \"Scripted\" (read with ReadProperty: ReadPropertyMultiple got Reject unrecognized-service)",
        "  analog-input 22220: \"Supply air\", units degrees-celsius"};
    // The device knows only the first instance, so each of the others is listed as missing with
    // the error it returned.
    for (std::size_t i = 1; i < std::size(oskvel_facts::kInstances); ++i) {
        want.push_back("  analog-input " + std::to_string(oskvel_facts::kInstances[i]) +
                       ": missing (Error object/unknown-object)");
    }
    // Two I-Ams from one device count as one device and one duplicate.
    want.push_back("1 device answered (1 duplicate I-Am counted once)");
    EXPECT_EQ(Lines(r.out), want);
    // One refusal is enough: after it the host reads the name and all objects with ReadProperty
    // and does not try the refused service again.
    EXPECT_EQ(device.ReadPropertyMultiples(), 1u);
}

// A device that announces itself and then answers nothing is listed, its objects not read, and
// after one wait only.
TEST(HostDiscover, ADeviceThatAnswersNoReadIsListedWithoutObjects) {
    LoopbackSocket device;
    // Answers a single packet and ends, so the reads that follow reach an open socket that nobody
    // serves. It borrows the socket by reference and must be joined before the socket goes out of
    // scope.
    std::thread answer([&device] {
        pollfd p{device.Fd(), POLLIN, 0};
        // Five seconds at most, so the join below cannot hang if the Who-Is never arrives.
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
    // Passing its own APDU timeout keeps Discover from adding 1000; the 200 appears again in the
    // expected text.
    const auto r = Discover({"--target", target, "--apdu-timeout", "200"});
    answer.join();
    // The device did answer the Who-Is, so the run succeeds although none of its objects could be
    // read.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "device 9 at " + target + ": max APDU 1476, segmentation none, vendor 0",
                                "  name (no reply within 200 ms) (read with ReadProperty: ReadPropertyMultiple got no "
                                "reply within 200 ms)",
                                "  objects not read: the device answers no ReadProperty", "1 device answered"}));
    // A loose bound over the half-second Who-Is wait, the 200 ms read waits and the start of the
    // process, so a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Another process's scheduling state, from /proc: 'T' once a SIGSTOP has taken.
char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// A host that answers the Who-Is by flooding: discover is stopped (a CPU busy elsewhere, at its
// worst) while `send` pours datagrams at it, and `hold` longer, then let go.
struct Flooded {
    std::optional<int> code;
    std::string out, err;
    uint64_t backlogDrops = 0;
};
Flooded FloodWhileStopped(const std::vector<std::string>& extra, std::chrono::milliseconds hold,
                          const std::function<void(const LoopbackSocket&, const LoopbackSocket::Endpoint&)>& send) {
    LoopbackSocket device;
    std::vector<std::string> argv = {harness::HostExe(), "discover", "--target",
                                     "127.0.0.1:" + std::to_string(device.Port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess p(argv);
    Flooded f;
    pollfd poll1{device.Fd(), POLLIN, 0};
    if (::poll(&poll1, 1, 10000) == 1) {
        uint8_t buf[1500];
        LoopbackSocket::Endpoint from;
        from.size = sizeof from.storage;
        if (::recvfrom(device.Fd(), buf, sizeof buf, 0, from.Addr(), &from.size) > 0) {
            p.Signal(SIGSTOP);
            for (int i = 0; i < 2000 && ProcessState(p.Pid()) != 'T'; ++i) std::this_thread::sleep_for(1ms);
            const uint64_t before = BacklogDrops();
            send(device, from);
            f.backlogDrops = BacklogDrops() - before;
            std::this_thread::sleep_for(hold);
            p.Signal(SIGCONT);
        }
    }
    f.code = p.Wait(30s);
    f.out = p.Stdout();
    f.err = p.Stderr();
    return f;
}

std::vector<uint8_t> IAmFrame(uint32_t instance) {
    const auto iAm = bacnet::EncodeIAm({instance, 1476, 3, 7});
    std::vector<uint8_t> frame(64);
    frame.resize(bacnet::EncodeUnicastFrame(frame.data(), frame.size(), false, {iAm.data(), iAm.size()}));
    return frame;
}

// "the kernel dropped N datagrams" on stderr, or 0.
uint64_t DroppedSaid(const std::string& err) {
    const std::string words = "the kernel dropped ";
    const std::size_t at = err.find(words);
    return at == std::string::npos ? 0 : std::stoull(err.substr(at + words.size()));
}

// A thousand I-Ams in one burst while discover cannot run, until past its --timeout: its receive
// buffer keeps them all where the kernel grants it the room (root may take it past
// net.core.rmem_max), they are heard though read late, and whatever the kernel dropped is
// counted, said, and makes the exit 1.
TEST(HostDiscover, ABurstOfAThousandIAmsIsKeptOrWhatWasDroppedIsSaid) {
    if (std::getenv("OSKVEL_EMULATOR") != nullptr) GTEST_SKIP() << "the socket's drop counter is not emulated";
    constexpr uint32_t kBurst = 1000;
    const Flooded f = FloodWhileStopped({"--no-objects", "--timeout", "1s"}, 1500ms,
                                        [](const LoopbackSocket& from, const LoopbackSocket::Endpoint& to) {
                                            for (uint32_t i = 0; i < kBurst; ++i) {
                                                const auto frame = IAmFrame(10000 + i);
                                                ::sendto(from.Fd(), frame.data(), frame.size(), 0, to.Addr(), to.size);
                                            }
                                        });
    ASSERT_TRUE(f.code.has_value()) << f.err;
    std::size_t heard = 0;
    for (const std::string& l : Lines(f.out)) heard += l.rfind("device ", 0) == 0 ? 1 : 0;
    const uint64_t dropped = DroppedSaid(f.err);
    std::cout << heard << " heard, " << dropped << " dropped by the socket, " << f.backlogDrops
              << " by the machine's backlog" << std::endl;
    EXPECT_GE(heard + dropped + f.backlogDrops, kBurst) << f.err;
    EXPECT_EQ(*f.code, dropped == 0 ? 0 : 1) << f.err;
    if (::geteuid() == 0 && f.backlogDrops == 0) {
        EXPECT_EQ(heard, kBurst) << f.err;
    }
}

// A flood past any buffer: the kernel drops, and discover says so rather than exit 0.
TEST(HostDiscover, AFloodPastTheBufferIsNeverExitZero) {
    if (std::getenv("OSKVEL_EMULATOR") != nullptr) GTEST_SKIP() << "the socket's drop counter is not emulated";
    const Flooded f = FloodWhileStopped({"--no-objects", "--timeout", "2s"}, 0ms,
                                        [](const LoopbackSocket& from, const LoopbackSocket::Endpoint& to) {
                                            // Each queued datagram is charged its kernel bookkeeping too: 12000 of 1400
                                            // bytes are well past the 16 MiB the kernel grants at most here.
                                            const std::vector<uint8_t> junk(1400, 0x55);
                                            for (int i = 0; i < 12000; ++i)
                                                ::sendto(from.Fd(), junk.data(), junk.size(), 0, to.Addr(), to.size);
                                            const auto frame = IAmFrame(5);
                                            ::sendto(from.Fd(), frame.data(), frame.size(), 0, to.Addr(), to.size);
                                        });
    ASSERT_TRUE(f.code.has_value()) << f.err;
    EXPECT_EQ(*f.code, 1) << f.out << f.err;
    EXPECT_GT(DroppedSaid(f.err), 0u) << f.err;
    EXPECT_NE(f.err.find(" for want of room in a receive buffer of "), std::string::npos) << f.err;
}

// A host claiming two hundred instances that answer no read: up to 16 are read side by side,
// and --timeout ends the whole, reads included, each device saying its reads were cut.
TEST(HostDiscover, ManySilentDevicesAreReadSideBySideWithinTheTimeout) {
    constexpr uint32_t kClaimed = 200;
    LoopbackSocket device;
    std::set<uint32_t> asked;
    std::atomic<bool> done{false};
    std::thread host([&] {
        ServeDatagrams(device, done, 20s, [&](const bacnet::Envelope* env, const LoopbackSocket::Endpoint& from) {
            if (bacnet::DecodeWhoIs(env->apdu)) {
                for (uint32_t i = 0; i < kClaimed; ++i) {
                    const auto frame = IAmFrame(1000 + i);
                    ::sendto(device.Fd(), frame.data(), frame.size(), 0, from.Addr(), from.size);
                }
            } else if (const auto rpm = bacnet::DecodeReadPropertyMultipleRequestOrReject(env->apdu).request) {
                asked.insert(rpm->accesses.front().instance);
            } else if (const auto rp = bacnet::DecodeReadPropertyRequest(env->apdu)) {
                asked.insert(rp->instance);
            }
        });
    });
    const std::string target = "127.0.0.1:" + std::to_string(device.Port());
    const auto started = std::chrono::steady_clock::now();
    const auto r = Discover({"--target", target, "--timeout", "1.5", "--apdu-timeout", "1000"});
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    host.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(took, 10s);
    std::size_t listed = 0, cut = 0;
    for (const std::string& l : Lines(r.out)) {
        listed += l.rfind("device ", 0) == 0 && l.find(" at " + target + ": ") != std::string::npos ? 1 : 0;
        cut += l == "  objects not read: the --timeout of 1.5 s came first (give a longer --timeout)" ? 1 : 0;
    }
    EXPECT_GE(listed, kClaimed);  // some printed again above their read lines
    EXPECT_EQ(cut, kClaimed) << r.out;
    EXPECT_NE(r.out.find("\n200 devices answered\n"), std::string::npos) << r.out;
    EXPECT_GE(asked.size(), 1u);
    EXPECT_LE(asked.size(), 16u);
}

// Ctrl-C: the devices heard so far are listed and written, and the exit says it was a signal.
TEST(HostDiscover, ACtrlCWritesTheConfigOfWhatWasFound) {
    ScriptedDevice device({false, true});
    TempWorkDir dir;
    const std::string config = (dir.Path() / "site.json").string();
    ChildProcess p({harness::HostExe(), "discover", "--target", "127.0.0.1:" + std::to_string(device.Port()),
                    "--timeout", "60", "--apdu-timeout", "1000", "--config-out", config});
    ASSERT_TRUE(p.WaitForStdout(
        [](const std::string& out) { return out.find("analog-input 22244") != std::string::npos; }, 20s))
        << p.Stdout() << p.Stderr();
    p.Signal(SIGINT);
    const auto code = p.Wait(10s);
    EXPECT_EQ(code, 128 + SIGINT) << p.Stderr();
    EXPECT_NE(p.Stdout().find("1 device answered (1 duplicate I-Am counted once); config written to " + config),
              std::string::npos)
        << p.Stdout();
    EXPECT_NE(p.Stderr().find("oskvel-host: discover: interrupted by SIGINT after "), std::string::npos) << p.Stderr();
    const Json::Value written = ReadJson(config);
    ASSERT_EQ(written["devices"].size(), 1u);
    EXPECT_EQ(written["devices"][0]["id"].asUInt(), ScriptedDevice::kInstance);
}

// A device that lacks eight of the nine inputs cannot serve: no config of it alone, saying why;
// kept with --keep-lacking, check names what it lacks.
TEST(HostDiscover, ADeviceThatLacksInputsIsLeftOutOrKeptForCheckToReport) {
    ScriptedDevice device;
    TempWorkDir dir;
    const std::string target = "127.0.0.1:" + std::to_string(device.Port());
    const std::string config = (dir.Path() / "site.json").string();
    const auto out = Discover({"--target", target, "--config-out", config});
    EXPECT_EQ(out.code, 1);
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_NE(out.out.find("1 device answered (1 duplicate I-Am counted once); no config written: 1 device left out "
                           "for lacking analog inputs every round reads (77 lacks 8 of the nine; --keep-lacking keeps "
                           "them)"),
              std::string::npos)
        << out.out;

    const auto kept = Discover({"--target", target, "--config-out", config, "--keep-lacking"});
    EXPECT_EQ(kept.code, 0) << kept.err;
    const Json::Value written = ReadJson(config);
    ASSERT_EQ(written["devices"].size(), 1u);
    EXPECT_EQ(written["devices"][0]["discovered"]["missing"].size(), 8u);
    const auto check = CheckIn(dir, config);
    EXPECT_EQ(check.code, 1) << check.out;
    EXPECT_NE(check.out.find("-- problem: discover found the device lacking analog-input 22223, 22226, 22229, 22232, "
                             "22235, 22238, 22241, 22244 (\"discovered\".\"missing\"): every round fails at the first "
                             "of them"),
              std::string::npos)
        << check.out;
}

// --ini-out: one signal map per device, named by the object-names it gave, which check then
// says came from discover.
TEST(HostDiscover, TheSignalMapsDiscoverWritesNameTheValuesAndCheckSaysWhose) {
    ScriptedDevice device({false, true});
    TempWorkDir dir;
    const auto r = Discover({"--target", "127.0.0.1:" + std::to_string(device.Port()), "--config-out",
                             (dir.Path() / "site.json").string(), "--ini-out", (dir.Path() / "ini").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("; 1 signal map written to " + (dir.Path() / "ini").string() + "/\n"), std::string::npos)
        << r.out;
    const std::string map = harness::ReadFile((dir.Path() / "ini" / "77.ini").string());
    EXPECT_NE(map.find("value0 = 101-01-001,Supply air\n"), std::string::npos) << map;
    EXPECT_NE(map.find("value8 = 101-09-001,Input 22244\n"), std::string::npos) << map;
    const auto check = harness::RunHost({"check", "--config", "site.json"}, dir.Path().string());
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("-- file:    ./ini/77.ini\n-- loaded:  9 AI entries, 2 ALARM entries\n-- names:   "
                             "value0-value8 from ./ini/77.ini, as discover wrote them from device 77's object-names\n"),
              std::string::npos)
        << check.out;

    // A file where the folder should be is refused before anything is sent.
    dir.Write("taken", "");
    const auto refused = Discover({"--target", "127.0.0.1:1", "--ini-out", (dir.Path() / "taken").string()});
    EXPECT_EQ(refused.code, 5);
    EXPECT_NE(refused.err.find("--ini-out " + (dir.Path() / "taken").string() + " is not a folder"), std::string::npos)
        << refused.err;
}

// --bbmd: registered as a foreign device first, the Who-Is through the BBMD as
// Distribute-Broadcast-To-Network, a device on its subnet found by the I-Am it forwards and read
// at its own address; BACNET_BBMD_ADDRESS as bacnet-stack's tools take it; a NAK or a silent
// BBMD named, and no Who-Is sent.
TEST(HostDiscover, ABbmdFindsTheDevicesOfTheSubnetsItServes) {
    ScriptedDevice device({false, true});
    LoopbackBbmd bbmd;
    const uint16_t devicePort = device.Port();
    bbmd.OnBroadcast([devicePort](bacnet::ByteSpan npdu) {
        std::vector<std::vector<uint8_t>> out;
        const auto env = bacnet::DecodeNpdu(npdu);
        if (!env || !bacnet::DecodeWhoIs(env->apdu)) return out;
        const auto iAm = bacnet::EncodeIAm({ScriptedDevice::kInstance, 480, 3, 7});
        std::vector<uint8_t> inner(64);
        inner.resize(bacnet::EncodeNpdu(inner.data(), inner.size(), false, {iAm.data(), iAm.size()}));
        bacnet::BipAddress originator{{127, 0, 0, 1}, devicePort};
        std::vector<uint8_t> forwarded(128);
        forwarded.resize(
            bacnet::EncodeForwardedNpdu(forwarded.data(), forwarded.size(), originator, {inner.data(), inner.size()}));
        out.push_back(forwarded);
        return out;
    });
    const std::string at = "127.0.0.1:" + std::to_string(bbmd.Port());
    const std::string deviceLine =
        "device 77 at 127.0.0.1:" + std::to_string(devicePort) + ": max APDU 480, segmentation none, vendor 7";
    {
        const auto r = Discover({"--bbmd", at});
        ASSERT_EQ(r.code, 0) << r.err;
        // Another test's device broadcasting on this machine may be heard too.
        EXPECT_NE(r.out.find(deviceLine + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  analog-input 22244: \"Input 22244\", units degrees-celsius\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(bbmd.Broadcasts(), 1u);
        ASSERT_EQ(bbmd.Registrations().size(), 1u);
        EXPECT_EQ(bbmd.Registrations()[0].timeToLive, 300u);
    }
    {
        ::setenv("BACNET_BBMD_ADDRESS", "127.0.0.1", 1);
        ::setenv("BACNET_BBMD_PORT", std::to_string(bbmd.Port()).c_str(), 1);
        ::setenv("BACNET_BBMD_TTL", "60", 1);
        const auto r = Discover({"--no-objects"});
        ::unsetenv("BACNET_BBMD_ADDRESS");
        ::unsetenv("BACNET_BBMD_PORT");
        ::unsetenv("BACNET_BBMD_TTL");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(deviceLine + "\n"), std::string::npos) << r.out;
        ASSERT_EQ(bbmd.Registrations().size(), 2u);
        EXPECT_EQ(bbmd.Registrations()[1].timeToLive, 60u);
    }
    bbmd.SetAnswer(bacnet::bvlc::kRegisterForeignDeviceNak);
    const auto refused = Discover({"--bbmd", at});
    EXPECT_EQ(refused.code, 1);
    // The last line: another program on this machine may hold port 47808, which a line before says.
    EXPECT_EQ(Lines(refused.err).back(), "oskvel-host: discover: no Who-Is sent: BBMD " + at +
                                             " refused the foreign-device registration (Register-Foreign-Device NAK) "
                                             "(give the BBMD's address and port with --bbmd, and check that it takes "
                                             "foreign devices)");
    bbmd.SetSilent(true);
    const auto silent = Discover({"--bbmd", at, "--apdu-timeout", "200"});
    EXPECT_EQ(silent.code, 1);
    EXPECT_NE(
        silent.err.find("no Who-Is sent: BBMD " + at + " did not answer the foreign-device registration within 200 ms"),
        std::string::npos)
        << silent.err;
    EXPECT_EQ(bbmd.Broadcasts(), 2u);  // neither of these two sent one
}

// A BACnet router of the tests' own on loopback: devices 501 (network 5, MAC 0a) and 601
// (network 6, MAC 0b) announce themselves through it; it passes requests for network 5 on (the
// device there answers as a scripted one with all nine) and rejects those for network 6.
class ScriptedRouter {
public:
    ScriptedRouter() : thread_([this] { Serve(); }) {}
    ~ScriptedRouter() {
        stop_ = true;
        thread_.join();
    }
    uint16_t Port() const { return socket_.Port(); }

private:
    void Send(const std::vector<uint8_t>& apdu, const LoopbackSocket::Endpoint& to, uint16_t network, uint8_t mac) {
        const uint8_t macs[1] = {mac};
        const bacnet::NetworkAddress from{network, {macs, 1}};
        bacnet::NpduRoute route;
        route.source = &from;
        uint8_t frame[1500];
        const std::size_t n = bacnet::EncodeUnicastFrame(frame, sizeof frame, false, {apdu.data(), apdu.size()}, route);
        ::sendto(socket_.Fd(), frame, n, 0, to.Addr(), to.size);
    }

    void Serve() {
        ServeDatagrams(socket_, stop_, 30s, [&](const bacnet::Envelope* env, const LoopbackSocket::Endpoint& from) {
            if (bacnet::DecodeWhoIs(env->apdu)) {
                Send(bacnet::EncodeIAm({501, 480, 3, 7}), from, 5, 0x0a);
                Send(bacnet::EncodeIAm({601, 480, 3, 7}), from, 6, 0x0b);
            } else if (env->destinationNetwork == 5 && env->destinationAddress.size == 1 &&
                       env->destinationAddress.data[0] == 0x0a) {
                for (const auto& apdu : DeviceAnswers(env->apdu, 501, true, rpm_)) Send(apdu, from, 5, 0x0a);
            } else if (env->destinationNetwork) {
                uint8_t npdu[64];
                const std::size_t size = bacnet::EncodeRejectMessageToNetwork(
                    npdu, sizeof npdu, bacnet::netmsg::kRejectNoRoute, *env->destinationNetwork);
                std::vector<uint8_t> frame(4);
                bacnet::EncodeBvlcHeader(frame.data(), frame.size(), bacnet::kBvlcTypeBip,
                                         bacnet::kBvlcOriginalUnicastNpdu, 4 + size);
                frame.insert(frame.end(), npdu, npdu + size);
                ::sendto(socket_.Fd(), frame.data(), frame.size(), 0, from.Addr(), from.size);
            }
        });
    }

    LoopbackSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> rpm_{0};
    std::thread thread_;
};

// Devices behind a router: listed with their network and MAC, read through the router (a
// network it cannot reach named in its words), and written with "network" and "mac".
TEST(HostDiscover, DevicesBehindARouterAreListedReadAndWritten) {
    ScriptedRouter router;
    TempWorkDir dir;
    const std::string at = "127.0.0.1:" + std::to_string(router.Port());
    const std::string config = (dir.Path() / "site.json").string();
    const auto r = Discover({"--target", at, "--config-out", config, "--keep-lacking"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string out = r.out;
    EXPECT_NE(out.find("device 501 at " + at + " network 5 mac 0a: max APDU 480, segmentation none, vendor 7\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  analog-input 22244: \"Input 22244\", units degrees-celsius\n"), std::string::npos) << out;
    const std::string rejected = "router " + at + " rejected the request: no route to that network (network 6)";
    EXPECT_NE(out.find("device 601 at " + at + " network 6 mac 0b: max APDU 480, segmentation none, vendor 7\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  name (" + rejected + ") (read with ReadProperty: ReadPropertyMultiple got " + rejected + ")"),
              std::string::npos)
        << out;
    const Json::Value written = ReadJson(config);
    ASSERT_EQ(written["devices"].size(), 2u);
    const Json::Value& d = written["devices"][0]["settings"];
    EXPECT_EQ(d["ip"].asString(), "127.0.0.1");
    EXPECT_EQ(d["port"].asInt(), router.Port());
    EXPECT_EQ(d["network"].asInt(), 5);
    EXPECT_EQ(d["mac"].asString(), "0a");
    // As check takes it: the device behind the router, and the one it could not reach, named.
    const auto check = CheckIn(dir, config);
    EXPECT_NE(check.out.find("== device 501\n"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("is not a setting"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("-- note:    discover did not read its analog inputs (\"the device answered no read\")"),
              std::string::npos)
        << check.out;
}

}  // namespace
