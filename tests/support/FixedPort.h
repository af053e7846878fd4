// A port number for the peers that cannot bind port 0 and say what they got (the npm simulator,
// bacserv), for a local port a setting names, and for a target where nobody listens at all.
// It comes from below the kernel's ephemeral range, where no port-0 bind (every other socket of
// the tests) ever lands, and is drawn at random so that two tests rarely draw the same one.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "LoopbackSocket.h"

// Unbound on 127.0.0.1 a moment ago; whoever binds it must still handle EADDRINUSE.
inline uint16_t PortBelowEphemeralRange() {
    unsigned low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    const unsigned first = 10000;
    if (low <= first + 1000) throw std::runtime_error("the ephemeral port range leaves no room below it");
    static std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(first, low - 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(draw));
        try {
            LoopbackSocket probe("127.0.0.1", port);
            return port;
        } catch (const std::runtime_error&) {
            // taken: draw again
        }
    }
    throw std::runtime_error("no unbound port below the ephemeral range after 50 draws");
}

// Whether a UDP socket is bound to `port` in the network namespace that process `pid` is in, as
// its /proc/PID/net tables show it: of the family given (AF_INET, AF_INET6), or of either (0).
inline bool UdpPortBound(pid_t pid, uint16_t port, int family = 0) {
    char tail[8];
    std::snprintf(tail, sizeof tail, ":%04X", static_cast<unsigned>(port));
    for (const char* table : {"/net/udp", "/net/udp6"}) {
        if (family != 0 && (family == AF_INET6) != (std::string(table) == "/net/udp6")) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local;
            words >> slot >> local;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, tail) == 0) return true;
        }
    }
    return false;
}

// Until a peer that says nothing once it is bound (bacserv) has bound `port`, at most `timeout`:
// looked up in the network namespace of `pid`, once that process has entered one other than the
// test's own when `otherNamespace` (`ip netns exec` enters it after it starts).
inline bool WaitUntilUdpBound(pid_t pid, uint16_t port, std::chrono::milliseconds timeout,
                              bool otherNamespace = false, int family = 0) {
    const auto namespaceOf = [](const std::string& proc) {
        char link[128] = {};
        const ssize_t n = ::readlink((proc + "/ns/net").c_str(), link, sizeof link - 1);
        return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
    };
    const std::string own = namespaceOf("/proc/self");
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string ns = namespaceOf(proc);
        if ((!otherNamespace || (!ns.empty() && ns != own)) && UdpPortBound(pid, port, family)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
