// What the machine's receive backlogs dropped, before any socket saw it: a test that floods a
// socket on loopback tells those apart from the socket's own drops.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// The sum over CPUs of the second column of /proc/net/softnet_stat.
inline uint64_t BacklogDrops() {
    std::ifstream in("/proc/net/softnet_stat");
    uint64_t total = 0;
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::string processed, dropped;
        if (words >> processed >> dropped) total += std::stoull(dropped, nullptr, 16);
    }
    return total;
}
