// BACnet/IPv6 against what does not share our codec: Wireshark's own dissector (tshark) reading
// a capture of bacnet-sim and the client on [::1] (as root), and the bacnet-stack device server
// built for BACnet/IPv6 (BACDL=bip6) from shared/peers, read over [::1].
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FixedPort.h"
#include "NodePeers.h"
#include "TempDir.h"
#include "bacnet/ReadProperty.h"
#include "framework/standin/BacnetClient.h"
#include "oskvel_facts.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using oskvel_facts::kInstances;
constexpr const float (&kBuiltIn)[9] = oskvel_facts::kSimulatorValues;

bool HaveIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

bacnet::ClientConfig Config6(uint16_t port, uint32_t localVmac) {
    bacnet::ClientConfig c;
    c.address = "::1";
    c.port = port;
    c.apduTimeoutMs = 2000;
    c.localVmac = localVmac;
    return c;
}

// The BVLL fields tshark decodes for each IPv6 frame of a capture: "type function source dest".
// Another test's IPv4 socket may hold the same port number, so the capture may hold its frames.
std::vector<std::string> BvllFields(const std::string& pcap, int port) {
    ChildProcess t({"env", peers::TsharkSettings::Env(), peers::OnPath("tshark"), "-r", pcap, "-Y", "ipv6", "-d", "udp.port==" + std::to_string(port) + ",bvlc", "-T",
                    "fields", "-E", "separator= ", "-e", "bvlc.type", "-e", "bvlc.function_ipv6", "-e",
                    "bvlc.virtual_source", "-e", "bvlc.virtual_dest"});
    t.Wait(60s);
    std::vector<std::string> lines;
    std::istringstream in(t.Stdout());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace

TEST(WireIpv6, TsharkDecodesSimAndClientCleanlyWithTheVmacsAsMeant) {
    const std::string why = peers::WireCheckUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    TempWorkDir dir;
    // The simulator binds first and says its port; the capture starts before any request.
    ChildProcess sim({BACNET_SIM, "--host", "::1", "--port", "0", "--vmac", "0a0b0c", "--duration", "30"});
    ASSERT_TRUE(
        sim.WaitForStdout([](const std::string& o) { return o.find("READY [::1]:") != std::string::npos; }, 10s))
        << sim.Stdout() << sim.Stderr();
    const uint16_t port = static_cast<uint16_t>(
        std::atoi(sim.Stdout().c_str() + sim.Stdout().find("READY [::1]:") + std::strlen("READY [::1]:")));
    ASSERT_NE(port, 0) << sim.Stdout();
    const std::string pcap = (dir.Path() / "ipv6.pcapng").string();
    peers::WireCapture capture(port, 6, pcap, "ipv6");
    ASSERT_TRUE(capture.Started()) << capture.Output();
    {
        bacnet::ReadPropertyClient client(Config6(port, 0x123456));
        for (int i = 0; i < 9; ++i) {
            float v = 0;
            ASSERT_TRUE(client.Send(0, kInstances[i], 85, bacnet::kArrayAll) && client.Receive(v)) << kInstances[i];
            EXPECT_EQ(v, kBuiltIn[i]);
        }
    }
    sim.Signal(SIGTERM);
    sim.Wait(10s);

    const peers::WireResult r = capture.Finish();
    ASSERT_TRUE(r.code) << r.text;
    EXPECT_EQ(*r.code, 0) << r.text;
    EXPECT_EQ(r.summary.at("confirmed_req"), 9) << r.text;
    EXPECT_EQ(r.summary.at("complex_ack"), 9) << r.text;
    EXPECT_EQ(r.summary.at("malformed"), 0) << r.text;
    EXPECT_EQ(r.summary.at("expert_errors"), 0) << r.text;
    EXPECT_EQ(r.summary.at("mismatch"), 0) << r.text;
    ASSERT_EQ(r.apdus.size(), 18u) << r.text;
    for (std::size_t k = 0; k < 18; ++k) {
        EXPECT_EQ(r.apdus[k].obj, "0:" + std::to_string(kInstances[k / 2])) << k;
    }

    // Virtual-Address-Resolution from us, its ACK back to us, then request and ACK in turn.
    std::vector<std::string> expected = {"0x82 0x06 1193046 ", "0x82 0x07 658188 1193046"};
    for (int i = 0; i < 9; ++i) {
        expected.push_back("0x82 0x01 1193046 658188");
        expected.push_back("0x82 0x01 658188 1193046");
    }
    EXPECT_EQ(BvllFields(pcap, port), expected);
}

namespace {

// bacnet-stack's device server built for BACnet/IPv6 once per build tree; the path, or why not.
struct Bacserv6 {
    std::string path, skip;
};

const Bacserv6& BuiltBacserv6() {
    static const Bacserv6 built = [] {
        Bacserv6 b;
        const fs::path tarball = peers::PeersDir() / "bacnet-stack" / "bacnet-stack.tar.gz";
        if (!fs::exists(tarball)) {
            b.skip = "no " + tarball.string();
            return b;
        }
        const char* buildDir = std::getenv("OSKVEL_BUILD_DIR");
        const fs::path root = fs::path(buildDir ? buildDir : fs::temp_directory_path().string()) / "peers-bip6";
        const fs::path exe = root / "bacnet-stack" / "apps" / "server" / "bacserv";
        if (!fs::exists(exe)) {
            fs::create_directories(root);
            ChildProcess make({"/bin/sh", "-c",
                               "tar xzf \"$0\" -C \"$1\" && make -C \"$1/bacnet-stack\" BACDL=bip6 -s -j4 server",
                               tarball.string(), root.string()});
            const auto code = make.Wait(300s);
            if (!code || *code != 0 || !fs::exists(exe)) {
                b.skip = "bacnet-stack does not build with BACDL=bip6 here: " +
                         make.Stderr().substr(make.Stderr().size() > 600 ? make.Stderr().size() - 600 : 0);
                return b;
            }
        }
        b.path = exe.string();
        return b;
    }();
    return built;
}

}  // namespace

// bacserv's VMAC is its device instance; it learns ours from our first unicast. Its analog
// input 1 exists from the start with present-value 0; analog input 0 does not.
TEST(BacnetStackIpv6, ReadsFromBacservOverIpv6) {
    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    const Bacserv6& b = BuiltBacserv6();
    if (!b.skip.empty()) GTEST_SKIP() << b.skip;
    const uint16_t port = PortBelowEphemeralRange();
    ChildProcess serv({"/usr/bin/env", "BACNET_IFACE=lo", "BACNET_BIP6_PORT=" + std::to_string(port), "timeout", "60",
                       b.path, "1234"});
    // It prints nothing once bound: the socket table says when.
    ASSERT_TRUE(WaitUntilUdpBound(serv.Pid(), port, 15s)) << serv.Stdout() << serv.Stderr();

    bacnet::ReadPropertyClient client(Config6(port, 0x2A2A2A));
    bool ok = false;
    float v = -1;
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
        ok = client.Send(0, 1, 85, bacnet::kArrayAll) && client.Receive(v);
    }
    ASSERT_TRUE(ok) << serv.Stdout() << serv.Stderr();
    EXPECT_EQ(v, 0.0f);
    for (int i = 0; i < 3; ++i) {
        v = -1;
        EXPECT_TRUE(client.Send(0, 1, 85, bacnet::kArrayAll) && client.Receive(v));
        EXPECT_EQ(v, 0.0f);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Send(0, 0, 85, bacnet::kArrayAll) && client.Receive(v));  // an Error, not a timeout
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    serv.Signal(SIGTERM);
    serv.Wait(10s);
}
