// oskvel-host across routers and subnets of the test LAN (scripts/netlab.sh), against
// independent peers from bacnet-stack: its router-ipv6 (BACnet/IP network 1 to BACnet/IPv6
// network 2) with a bacserv built for BACnet/IPv6 behind it, and a bacserv built as a BBMD on a
// second subnet behind an IP router. Root only; elsewhere, or where bacnet-stack does not build,
// each test says why and skips.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FixedPort.h"
#include "HostHarness.h"
#include "NetLab.h"
#include "NodePeers.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// bacnet-stack's programs these tests run, each built once per build tree in a tree of its own
// (a build for one datalink rebuilds the library the others use), one after the other.
struct RouteStack {
    std::string router, server6, bbmd, createObject, skip;
};

const RouteStack& BuiltRouteStack() {
    static const RouteStack built = [] {
        RouteStack s;
        const fs::path tarball = peers::PeersDir() / "bacnet-stack" / "bacnet-stack.tar.gz";
        if (!fs::exists(tarball)) {
            s.skip = "no " + tarball.string();
            return s;
        }
        const fs::path root = fs::path(harness::Env("OSKVEL_BUILD_DIR")) / "peers-routes";
        struct Part {
            const char* tree;
            const char* make;
            const char* exe;
            std::string* path;
        } parts[] = {
            {"router", "router-ipv6", "apps/router-ipv6/router-ipv6", &s.router},
            {"bip6", "BACDL=bip6 server", "apps/server/bacserv", &s.server6},
            {"bbmd", "BACDL=bip BBMD=server server", "apps/server/bacserv", &s.bbmd},
            {"bip", "BACDL=bip create-object", "apps/create-object/bacco", &s.createObject},
        };
        for (const Part& p : parts) {
            const fs::path tree = root / p.tree;
            const fs::path exe = tree / "bacnet-stack" / p.exe;
            if (!fs::exists(exe)) {
                fs::create_directories(tree);
                ChildProcess make({"/bin/sh", "-c", "tar xzf \"$0\" -C \"$1\" && make -C \"$1/bacnet-stack\" -s -j4 $2",
                                   tarball.string(), tree.string(), p.make});
                const auto code = make.Wait(300s);
                if (code != 0 || !fs::exists(exe)) {
                    const std::string& e = make.Stderr();
                    s.skip = std::string("bacnet-stack's ") + p.make + " does not build here: " +
                             e.substr(e.size() > 600 ? e.size() - 600 : 0);
                    return s;
                }
            }
            *p.path = exe.string();
        }
        return s;
    }();
    return built;
}

std::string SkipReason() {
    std::string why = NetLab::Unavailable();
    if (why.empty()) why = BuiltRouteStack().skip;
    return why;
}

#define SKIP_WITHOUT_ROUTES()                  \
    do {                                       \
        const std::string why = SkipReason();  \
        if (!why.empty()) GTEST_SKIP() << why; \
    } while (false)

struct Ran {
    std::optional<int> code;
    std::string out, err;
};

// oskvel-host in the namespace of `node`, from `cwd`.
Ran Host(const NetLab::Node& node, const std::vector<std::string>& args, const std::string& cwd = "",
         std::chrono::seconds limit = 60s) {
    std::vector<std::string> argv = {harness::HostExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(NetLab::In(node, argv), cwd);
    Ran r;
    r.code = p.Wait(limit);
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

// A peer program in a namespace, ended with the test.
std::unique_ptr<ChildProcess> Peer(const NetLab::Node& node, const std::vector<std::string>& env,
                                   const std::vector<std::string>& program) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"timeout", "120"});
    argv.insert(argv.end(), program.begin(), program.end());
    return std::make_unique<ChildProcess>(NetLab::In(node, argv));
}

// "analog-input 22220: 0, name ... (0.3 ms)": the lines of stdout that start so.
std::size_t ValueLines(const std::string& out, const std::string& value) {
    std::size_t n = 0;
    for (const std::string& l : harness::Lines(out)) {
        n += l.rfind("analog-input ", 0) == 0 && l.find(": " + value) != std::string::npos;
    }
    return n;
}

}  // namespace

// bacnet-stack's router between BACnet/IP (network 1, the host's side) and BACnet/IPv6 (network
// 2), and its bacserv 4001 on the IPv6 side (its VMAC is its instance, 00:0f:a1), given the nine
// analog inputs by bacnet-stack's CreateObject client through the router. The device is read by
// network and MAC, found by instance alone, told apart from another instance, and run.
TEST(NetLabRoutes, ADeviceBehindAnIndependentRouterIsFoundReadAndRun) {
    SKIP_WITHOUT_ROUTES();
    const RouteStack& stack = BuiltRouteStack();
    NetLab lab("route", 2);
    const NetLab::Node& router = lab.Device(0);
    const auto routerProcess = Peer(router,
                                    {"BACNET_IFACE=eth0", "BACNET_BIP6_IFACE=eth0", "BACNET_IP_NET=1",
                                     "BACNET_IP6_NET=2"},
                                    {stack.router});
    const auto server = Peer(lab.Device(1), {"BACNET_BIP6_IFACE=eth0"}, {stack.server6, "4001"});
    // Neither says when it is bound: their namespaces' socket tables do.
    ASSERT_TRUE(WaitUntilUdpBound(routerProcess->Pid(), 47808, 15s, true, AF_INET) &&
                WaitUntilUdpBound(routerProcess->Pid(), 47808, 15s, true, AF_INET6))
        << routerProcess->Stderr();
    ASSERT_TRUE(WaitUntilUdpBound(server->Pid(), 47808, 15s, true, AF_INET6)) << server->Stderr();
    // Bound is not yet routed: the device is found through the router once the router has its
    // networks up. A Who-Is for it by instance until its I-Am comes back (bounded).
    const std::string subnet = router.address.substr(0, router.address.rfind('.')) + ".255";
    bool routed = false;
    std::string asked;
    for (int attempt = 0; attempt < 15 && !routed; ++attempt) {
        const Ran probe = Host(lab.Host(), {"read", "--device-instance", "4001", "--broadcast", subnet, "--instance",
                                            "22220", "--timeout", "1000"});
        asked = probe.out + probe.err;
        routed = probe.err.find("read: device 4001 answers at ") != std::string::npos;
    }
    ASSERT_TRUE(routed) << "bacserv was never found through the router: " << asked << routerProcess->Stderr()
                        << server->Stderr();
    for (unsigned instance = 22220; instance <= 22244; instance += 3) {
        ChildProcess co(NetLab::In(lab.Host(), {"/usr/bin/env", "BACNET_IFACE=eth0", stack.createObject, "4001",
                                                "analog-input", std::to_string(instance)}));
        ASSERT_EQ(co.Wait(20s), 0) << "bacco analog-input " << instance << ": " << co.Stdout() << co.Stderr()
                                   << routerProcess->Stderr() << server->Stderr();
    }
    const std::vector<std::string> at = {"--ip", router.address, "--network", "2", "--mac", "00:0f:a1"};

    std::vector<std::string> args = {"read"};
    args.insert(args.end(), at.begin(), at.end());
    args.push_back("--names");
    const Ran read = Host(lab.Host(), args);
    EXPECT_EQ(read.code, 0) << read.out << read.err;
    EXPECT_EQ(ValueLines(read.out, "0, name \""), 9u) << read.out;

    const std::string broadcast = router.address.substr(0, router.address.rfind('.')) + ".255";
    const Ran found = Host(lab.Host(), {"read", "--device-instance", "4001", "--broadcast", broadcast, "--instance",
                                        "22244"});
    EXPECT_EQ(found.code, 0) << found.out << found.err;
    EXPECT_EQ(found.err, "read: device 4001 answers at " + router.address + ":47808 network 2 MAC 00:0f:a1\n");
    EXPECT_EQ(ValueLines(found.out, "0"), 1u) << found.out;

    args = {"read"};
    args.insert(args.end(), at.begin(), at.end());
    args.insert(args.end(), {"--device-instance", "4002", "--instance", "22220"});
    const Ran other = Host(lab.Host(), args);
    EXPECT_EQ(other.code, 1) << other.out << other.err;
    EXPECT_EQ(other.err, "read: problem: the device at " + router.address +
                             ":47808 network 2 MAC 00:0f:a1 is device 4001, not device 4002 (--device-instance)\n");

    TempWorkDir work;
    work.Write("site.json", "{\"devices\": [{\"id\": 4001, \"settings\": {\"ip\": \"" + router.address +
                                "\", \"network\": 2, \"mac\": \"00:0f:a1\", \"deviceInstance\": 4001, "
                                "\"apduTimeoutMs\": 2000, \"appSetting\": {\"b_mode\": 3}}}]}");
    const Ran run = Host(lab.Host(), {"--config", "site.json", "--db", "h.db", "--rounds", "2", "--seconds", "40"},
                         work.Path().string(), 90s);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("problem"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find(router.address + " get 0 22244 value:0"), std::string::npos) << run.out;
}

// A device on another subnet, behind an IP router, where broadcasts do not reach: not found
// from the host's subnet alone; found through bacnet-stack's BBMD there after a foreign-device
// registration, read and run; a BBMD address where nothing answers the registration is said.
TEST(NetLabRoutes, ABbmdOnAnotherSubnetFindsTheDeviceThere) {
    SKIP_WITHOUT_ROUTES();
    const RouteStack& stack = BuiltRouteStack();
    NetLab lab("bbmd", 1, 2);
    const NetLab::Node& bbmdNode = lab.Far(0);
    const NetLab::Node& deviceNode = lab.Far(1);
    const auto bbmd = Peer(bbmdNode, {"BACNET_IFACE=eth0"}, {stack.bbmd, "4100"});
    ChildProcess sim(NetLab::In(deviceNode, {harness::SimulatorPath(), "--host", deviceNode.address, "--port", "47808",
                                             "--device-instance", "4242", "--duration", "120"}));
    ASSERT_TRUE(sim.WaitForStdout([](const std::string& out) { return out.find("READY") != std::string::npos; }, 10s))
        << sim.Stderr();
    // The BBMD says nothing once bound: its namespace's socket table does.
    ASSERT_TRUE(WaitUntilUdpBound(bbmd->Pid(), 47808, 15s, true, AF_INET)) << bbmd->Stderr();

    const Ran alone = Host(lab.Host(), {"read", "--device-instance", "4242", "--instance", "22220", "--timeout", "1000"});
    EXPECT_EQ(alone.code, 1) << alone.out << alone.err;
    EXPECT_EQ(alone.err.rfind("read: no I-Am from device 4242 within 1000 ms", 0), 0u) << alone.err;

    const Ran found = Host(lab.Host(), {"read", "--device-instance", "4242", "--bbmd", bbmdNode.address, "--instance",
                                        "22220"});
    EXPECT_EQ(found.code, 0) << found.out << found.err;
    EXPECT_EQ(found.err, "read: device 4242 answers at " + deviceNode.address +
                             ":47808\nread: registered as a foreign device with BBMD " + bbmdNode.address +
                             ":47808 for 300 s\n");
    EXPECT_EQ(ValueLines(found.out, "20.5"), 1u) << found.out;

    const Ran silent = Host(lab.Host(), {"read", "--ip", deviceNode.address, "--bbmd", deviceNode.address, "--instance",
                                         "22220", "--timeout", "500"});
    EXPECT_EQ(silent.code, 0) << silent.err;
    EXPECT_EQ(silent.err, "read: BBMD " + deviceNode.address +
                              ":47808 did not answer the foreign-device registration within 500 ms\n");

    TempWorkDir work;
    work.Write("site.json", "{\"devices\": [{\"id\": 4242, \"settings\": {\"ip\": \"" + deviceNode.address +
                                "\", \"bbmd\": \"" + bbmdNode.address +
                                "\", \"deviceInstance\": 4242, \"appSetting\": {\"b_mode\": 3}}}]}");
    const Ran run = Host(lab.Host(), {"--config", "site.json", "--db", "h.db", "--rounds", "2", "--seconds", "40"},
                         work.Path().string(), 90s);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("device 4242: registered as a foreign device with BBMD " + bbmdNode.address + ":47808"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("problem"), std::string::npos) << run.err;
}
