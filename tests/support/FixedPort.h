// A port number for the peers that cannot bind port 0 and say what they got (the npm simulator,
// bacserv), for a local port a setting names, and for a target where nobody listens at all.
// It comes from below the kernel's ephemeral range, where no port-0 bind (every other socket of
// the tests) ever lands, and is drawn at random so that two tests rarely draw the same one.
#pragma once

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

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
