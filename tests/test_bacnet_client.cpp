// The BACnet/IP ReadProperty client against a loopback responder that misbehaves on request,
// through the host's BACnet device base, and against the bacnet-sim tool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BacnetClient.h"
#include "FreePort.h"
#include "BacnetEnvelope.h"
#include "BacnetReadProperty.h"
#include "LoopbackResponder.h"
#include "QVXBacNetDevice.h"
#include "RecordingController.h"
#include "TargetCommand.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Plan = LoopbackResponder::Plan;
using Answer = LoopbackResponder::Answer;

namespace {

const uint32_t kInstances[9] = {22220, 22223, 22226, 22229, 22232, 22235, 22238, 22241, 22244};
const float kValues[9] = {20.5f, -3.25f, 12.5f, 0.0f, 1013.25f, 99.875f, -40.0f, 21.7f, 65535.5f};

bacnet::ClientConfig Config(uint16_t port, unsigned timeoutMs, const std::string& address = "127.0.0.1") {
    bacnet::ClientConfig c;
    c.address = address;
    c.port = port;
    c.apduTimeoutMs = timeoutMs;
    return c;
}

struct Read {
    bool ok = false;
    float value = 0.0f;
    long long tookMs = 0;
};

Read ReadPv(bacnet::ReadPropertyClient& client, uint32_t instance) {
    Read r;
    const Clock::time_point start = Clock::now();
    if (client.Send(0, instance, 85, bacnet::kArrayAll)) r.ok = client.Receive(r.value);
    r.tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return r;
}


bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(BacnetClient, ReadsTheNineAnalogInputs) {
    LoopbackResponder dev;
    bacnet::ReadPropertyClient client(Config(dev.Port(), 2000));
    for (int i = 0; i < 9; ++i) {
        const Read r = ReadPv(client, kInstances[i]);
        ASSERT_TRUE(r.ok) << kInstances[i];
        EXPECT_TRUE(SameBits(r.value, kValues[i])) << kInstances[i] << ": " << r.value;
    }
    const auto requests = dev.Requests();
    ASSERT_EQ(requests.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(requests[i].invokeId, i);
        EXPECT_EQ(requests[i].objectType, 0u);
        EXPECT_EQ(requests[i].instance, kInstances[i]);
        EXPECT_EQ(requests[i].property, 85u);
        EXPECT_EQ(requests[i].arrayIndex, bacnet::kArrayAll);
    }
    EXPECT_EQ(dev.OtherCount(), 0u);
}

TEST(BacnetClient, InvokeIdsIncrementAndWrap) {
    LoopbackResponder dev;
    bacnet::ReadPropertyClient client(Config(dev.Port(), 2000));
    for (int i = 0; i < 260; ++i) ASSERT_TRUE(ReadPv(client, 22226).ok) << i;
    const auto requests = dev.Requests();
    ASSERT_EQ(requests.size(), 260u);
    for (int i = 0; i < 260; ++i) ASSERT_EQ(requests[i].invokeId, i % 256) << i;
}

// Each case misbehaves on the first request only; the second read must then get its own value,
// whatever the first left behind (duplicates, a late reply).
TEST(BacnetClient, MisbehavingDevice) {
    constexpr int kTimeoutMs = 1000;
    auto plan = [](auto edit) {
        Plan p;
        edit(p);
        return p;
    };
    struct Case {
        const char* name;
        Plan plan;
        bool ok;
        bool waitsForTimeout;
        bool removeObject = false;
    } cases[] = {
        {"plain reply", Plan{}, true, false},
        {"Error", plan([](Plan& p) { p.answer = Answer::Error; }), false, false},
        {"Reject", plan([](Plan& p) { p.answer = Answer::Reject; }), false, false},
        {"Abort", plan([](Plan& p) { p.answer = Answer::Abort; }), false, false},
        {"Unsigned instead of REAL", plan([](Plan& p) { p.answer = Answer::OtherType; }), false, false},
        {"segmented ACK", plan([](Plan& p) { p.answer = Answer::SegmentedAck; }), false, false},
        {"unknown object", Plan{}, false, false, true},
        {"dropped", plan([](Plan& p) { p.answer = Answer::Drop; }), false, true},
        {"answered from another port only", plan([](Plan& p) { p.answerFromOtherPort = true; }), false, true},
        {"too late", plan([](Plan& p) { p.delayMs = 1300; }), false, true},
        {"a little late", plan([](Plan& p) { p.delayMs = 150; }), true, false},
        {"spoofed reply first", plan([](Plan& p) { p.spoofed = true; }), true, false},
        {"old invoke id first", plan([](Plan& p) { p.oldInvokeId = true; }), true, false},
        {"ACK about another object first", plan([](Plan& p) { p.otherObject = true; }), true, false},
        {"garbage first", plan([](Plan& p) { p.garbage = 40; }), true, false},
        {"truncated copies first", plan([](Plan& p) { p.truncated = true; }), true, false},
        {"oversized datagrams first", plan([](Plan& p) { p.oversized = true; }), true, false},
        {"duplicated reply", plan([](Plan& p) { p.duplicates = 3; }), true, false},
        {"everything at once", plan([](Plan& p) {
             p.spoofed = p.oldInvokeId = p.otherObject = p.truncated = p.oversized = true;
             p.garbage = 10;
             p.duplicates = 2;
         }),
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackResponder dev;
        dev.SetPlanFor(1, c.plan);
        if (c.removeObject) dev.RemoveObject(22220);
        bacnet::ReadPropertyClient client(Config(dev.Port(), kTimeoutMs));

        const Read first = ReadPv(client, 22220);
        EXPECT_EQ(first.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(first.value, 20.5f);
        }
        if (c.waitsForTimeout) {
            EXPECT_GE(first.tookMs, kTimeoutMs);
        } else {
            EXPECT_LT(first.tookMs, kTimeoutMs * 7 / 10) << "should not wait for the timeout";
        }

        const Read second = ReadPv(client, 22223);
        EXPECT_TRUE(second.ok);
        EXPECT_EQ(second.value, -3.25f);
        EXPECT_EQ(dev.RequestCount(), 2u);
    }
}

TEST(BacnetClient, SegmentedAckIsAbortedTowardsTheDevice) {
    LoopbackResponder dev;
    Plan p;
    p.answer = Answer::SegmentedAck;
    dev.SetPlan(p);
    bacnet::ReadPropertyClient client(Config(dev.Port(), 1000));
    EXPECT_FALSE(ReadPv(client, 22220).ok);
    for (int i = 0; i < 200 && dev.OtherCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dev.OtherCount(), 1u);
}

// Strays that keep coming must not push the deadline out.
TEST(BacnetClient, TimeoutIsOneDeadlineNotPerDatagram) {
    LoopbackResponder dev;
    Plan p;
    p.answer = Answer::Drop;
    dev.SetPlan(p);
    bacnet::ReadPropertyClient client(Config(dev.Port(), 300));
    ASSERT_TRUE(client.Send(0, 22220, 85, bacnet::kArrayAll));
    ASSERT_TRUE(dev.WaitForRequests(1, 2s));
    const uint16_t clientPort = dev.Requests()[0].sourcePort;

    std::atomic<bool> done{false};
    std::thread strays([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(clientPort);
        const uint8_t junk[] = {0x81, 0x0a, 0x00, 0x05, 0x01};
        for (int i = 0; i < 500 && !done; ++i) {
            ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
    });
    float value = 0;
    const Clock::time_point start = Clock::now();
    const bool ok = client.Receive(value);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    done = true;
    strays.join();
    EXPECT_FALSE(ok);
    EXPECT_GE(tookMs, 300);
    EXPECT_LT(tookMs, 2500) << "the strays kept the wait open";
}

TEST(BacnetClient, ReceiveAnswersOnlyAnOutstandingRequest) {
    LoopbackResponder dev;
    Plan p;
    p.duplicates = 2;
    dev.SetPlan(p);
    bacnet::ReadPropertyClient client(Config(dev.Port(), 1000));
    float value = 0;
    EXPECT_FALSE(client.Receive(value));  // nothing sent yet
    ASSERT_TRUE(ReadPv(client, 22226).ok);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.Receive(value));  // answered already; the duplicates do not count
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(BacnetClient, AddressesThatDoNotParseNeverSend) {
    for (const char* address : {"not-an-address", "localhost", "127.0.0.1:47808", "[::1]", "999.1.1.1", " 127.0.0.1"}) {
        SCOPED_TRACE(address);
        bacnet::ReadPropertyClient client(Config(47808, 100, address));
        EXPECT_FALSE(client.Send(0, 22220, 85, bacnet::kArrayAll));
        EXPECT_FALSE(client.Send(0, 22220, 85, bacnet::kArrayAll));
        float value = 0;
        EXPECT_FALSE(client.Receive(value));
    }
    LoopbackResponder dev;
    bacnet::ReadPropertyClient client(Config(dev.Port(), 100));
    EXPECT_FALSE(client.Send(bacnet::kMaxObjectType + 1, 1, 85, bacnet::kArrayAll));  // cannot be encoded
    EXPECT_EQ(dev.RequestCount(), 0u);
}

// Nothing listens there: a port-unreachable from the kernel must neither end the wait in an
// error loop nor break the socket for the next request.
TEST(BacnetClient, ClosedPortWaitsOutTheTimeout) {
    bacnet::ReadPropertyClient client(Config(FreePort(), 300));
    for (int i = 0; i < 2; ++i) {
        const Read r = ReadPv(client, 22220);
        EXPECT_FALSE(r.ok);
        EXPECT_GE(r.tookMs, 300);
    }
}

TEST(BacnetClient, BindsTheConfiguredLocalPortAndRetriesWhenItWasBusy) {
    LoopbackResponder dev;
    bacnet::ClientConfig c = Config(dev.Port(), 1000);
    c.localPort = FreePort();
    auto first = std::make_unique<bacnet::ReadPropertyClient>(c);
    ASSERT_TRUE(ReadPv(*first, 22220).ok);
    EXPECT_EQ(dev.Requests().at(0).sourcePort, c.localPort);

    bacnet::ReadPropertyClient second(c);
    EXPECT_FALSE(second.Send(0, 22220, 85, bacnet::kArrayAll));  // the port is taken
    first.reset();
    const Read r = ReadPv(second, 22223);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, -3.25f);
    EXPECT_EQ(dev.Requests().back().sourcePort, c.localPort);
}

TEST(BacnetClient, SpeaksIPv6) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread device([fd] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return;
        uint8_t buf[1500];
        sockaddr_in6 from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) return;
        auto env = bacnet::DecodeEnvelope(bacnet::ByteSpan{buf, static_cast<std::size_t>(n)});
        auto rp = env ? bacnet::DecodeReadPropertyRequest(env->apdu) : std::nullopt;
        if (!rp) return;
        uint8_t apdu[64], frame[80];
        const std::size_t an = bacnet::EncodeReadPropertyAckReal(apdu, sizeof apdu, *rp, 42.25f);
        const std::size_t fn = bacnet::EncodeUnicastFrame(frame, sizeof frame, false, bacnet::ByteSpan{apdu, an});
        ::sendto(fd, frame, fn, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    });
    bacnet::ReadPropertyClient client(Config(ntohs(a.sin6_port), 3000, "::1"));
    const Read r = ReadPv(client, 22220);
    device.join();
    ::close(fd);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, 42.25f);
}

namespace {

class BacnetProbe : public QVXBacNetDevice {
public:
    int process_data(int, unsigned char*, int) override { return 0; }
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    using QVXBacNetDevice::receivedValue_;
    using QVXBacNetDevice::remoteAddress_;
};

}  // namespace

TEST(BacnetDeviceBase, SettingsChooseTheDeviceAndTheExchangeFillsReceivedValue) {
    LoopbackResponder dev;
    auto controller = std::make_shared<RecordingController>();

    BacnetProbe probe;
    Json::Value s(Json::objectValue);
    s["ip"] = dev.Address();
    s["port"] = dev.Port();
    s["apduTimeoutMs"] = 1000;
    probe.Init(controller, 7, s);
    EXPECT_EQ(probe.remoteAddress_, "127.0.0.1");
    ASSERT_NE(probe.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 22226, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL), 0);
    ASSERT_NE(probe.Receive(), 0);
    EXPECT_EQ(probe.receivedValue_, 12.5f);

    // An Error leaves the last value alone.
    ASSERT_NE(probe.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL), 0);
    EXPECT_EQ(probe.Receive(), 0);
    EXPECT_EQ(probe.receivedValue_, 12.5f);

    Json::Value bad(Json::objectValue);
    bad["ip"] = "plc-7.local";
    probe.Init(controller, 7, bad);
    EXPECT_EQ(probe.remoteAddress_, "plc-7.local");
    EXPECT_EQ(probe.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 22220, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL), 0);
    EXPECT_EQ(probe.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 22220, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL), 0);
    EXPECT_EQ(probe.Receive(), 0);

    probe.Init(controller, 7, Json::Value(Json::objectValue));
    EXPECT_EQ(probe.remoteAddress_, "");
    EXPECT_EQ(probe.Send_Read_Property_Request_Address(OBJECT_ANALOG_INPUT, 22220, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL), 0);
    EXPECT_EQ(dev.RequestCount(), 2u);
}

namespace {

// bacnet-sim as a child process, with its standard output on a pipe; SIGTERM on the way out.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args, bool captureStderr = false) {
        args.insert(args.begin(), BACNET_SIM);
        args = TargetCommand(std::move(args));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (captureStderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        if (rc != 0) {
            ::close(out_);
            throw std::runtime_error("cannot start bacnet-sim");
        }
    }
    ~SimProcess() {
        if (pid_ > 0) Stop();
        ::close(out_);
    }

    // Reads standard output until it holds `text` or 10 s pass.
    bool WaitFor(const std::string& text) {
        const Clock::time_point end = Clock::now() + 10s;
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    uint16_t Port() {
        if (!WaitFor("\n")) return 0;
        const std::size_t colon = output_.find("READY 127.0.0.1:");
        return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(output_.substr(colon + 16)));
    }
    // Exit status after SIGTERM (or after the child ended by itself).
    int Stop() {
        ::kill(pid_, SIGTERM);
        WaitFor("\x04");  // drain until end of file
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    int Wait() {
        WaitFor("\x04");
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    const std::string& Output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// One ReadProperty exchange with raw sockets, to see exactly which reply comes back.
bacnet::ReadPropertyReply RawRead(uint16_t port, const bacnet::ReadPropertyRequest& rq) {
    bacnet::ReadPropertyReply none;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    uint8_t apdu[32], frame[48], buf[1500];
    const std::size_t an = bacnet::EncodeReadPropertyRequest(apdu, sizeof apdu, rq);
    const std::size_t fn = bacnet::EncodeUnicastFrame(frame, sizeof frame, true, bacnet::ByteSpan{apdu, an});
    ::sendto(fd, frame, fn, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 3000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
    ::close(fd);
    if (n <= 0) return none;
    auto env = bacnet::DecodeEnvelope(bacnet::ByteSpan{buf, static_cast<std::size_t>(n)});
    return env ? bacnet::DecodeReadPropertyReply(env->apdu, rq.invokeId) : none;
}

}  // namespace

TEST(BacnetSim, ServesTheNineValuesAndErrorsOnAFreePort) {
    TempWorkDir dir;
    SimProcess sim({"--port", "0", "--duration", "60", "--value", "22229=7.25", "--ready-file", "port.txt", "--log",
                    "sim.log"});
    const uint16_t port = sim.Port();
    ASSERT_NE(port, 0) << sim.Output();
    std::ifstream ready(dir.Path() / "port.txt");
    unsigned fromFile = 0;
    ready >> fromFile;
    EXPECT_EQ(fromFile, port);

    bacnet::ReadPropertyClient client(Config(port, 2000));
    for (int i = 0; i < 9; ++i) {
        const Read r = ReadPv(client, kInstances[i]);
        ASSERT_TRUE(r.ok) << kInstances[i];
        EXPECT_TRUE(SameBits(r.value, i == 3 ? 7.25f : kValues[i])) << kInstances[i];
    }

    bacnet::ReadPropertyRequest rq;
    rq.invokeId = 9;
    rq.instance = 22221;
    rq.property = 85;
    bacnet::ReadPropertyReply r = RawRead(port, rq);
    EXPECT_EQ(r.kind, bacnet::ReplyKind::Error);
    EXPECT_EQ(r.errorClass, bacnet::errors::kClassObject);
    EXPECT_EQ(r.errorCode, bacnet::errors::kCodeUnknownObject);
    rq.instance = 22220;
    rq.property = 77;
    r = RawRead(port, rq);
    EXPECT_EQ(r.kind, bacnet::ReplyKind::Error);
    EXPECT_EQ(r.errorClass, bacnet::errors::kClassProperty);
    EXPECT_EQ(r.errorCode, bacnet::errors::kCodeUnknownProperty);

    const int status = sim.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(sim.Output().find("STOP rp=11 replied=9 dropped=0 errors=2 other=0"), std::string::npos) << sim.Output();
    std::ifstream log(dir.Path() / "sim.log");
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    EXPECT_EQ(lines, 11);
}

TEST(BacnetSim, DropsAndRefusesWhatItShould) {
    {
        SimProcess sim({"--port", "0", "--duration", "30", "--drop-every", "2"});
        const uint16_t port = sim.Port();
        ASSERT_NE(port, 0) << sim.Output();
        bacnet::ReadPropertyClient client(Config(port, 300));
        EXPECT_TRUE(ReadPv(client, 22220).ok);
        EXPECT_FALSE(ReadPv(client, 22220).ok);
        EXPECT_TRUE(ReadPv(client, 22220).ok);
    }
    for (const char* host : {"10.1.2.3", "0.0.0.0", "::", "localhost"}) {
        SCOPED_TRACE(host);
        SimProcess sim({"--host", host, "--port", "0"}, true);
        const int status = sim.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(sim.Output().find("loopback"), std::string::npos) << sim.Output();
        EXPECT_EQ(sim.Output().find("READY"), std::string::npos);
    }
}

TEST(BacnetSim, EndsByItselfAfterItsDuration) {
    SimProcess sim({"--port", "0", "--duration", "0.3"});
    ASSERT_NE(sim.Port(), 0);
    const int status = sim.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(sim.Output().find("STOP rp=0"), std::string::npos) << sim.Output();
}

