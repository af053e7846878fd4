// The simulator's first standard-output line, "READY ADDR:PORT rcvbuf=BYTES", read in one place
// for every test that starts it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

struct SimReady {
    std::string address;  // "127.0.0.1" or "[::1]"
    uint16_t port = 0;
    unsigned long rcvbuf = 0;  // the receive buffer the kernel granted
};

// The READY line in `output`, once it is there in full; nothing before that or for another line.
inline std::optional<SimReady> ParseReady(const std::string& output) {
    const std::size_t start = output.find("READY ");
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = output.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    const std::string line = output.substr(start + 6, end - start - 6);
    const std::size_t space = line.find(' ');
    const std::string endpoint = line.substr(0, space);
    // The port follows the endpoint's last colon, which for IPv6 follows the bracket.
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const char* digits = endpoint.c_str() + colon + 1;
    char* stop = nullptr;
    const unsigned long port = std::strtoul(digits, &stop, 10);
    if (stop == digits || *stop != '\0' || port > 65535) return std::nullopt;
    SimReady r;
    r.address = endpoint.substr(0, colon);
    r.port = static_cast<uint16_t>(port);
    const std::string key = " rcvbuf=";
    const std::size_t at = space == std::string::npos ? std::string::npos : line.find(key, space);
    if (at != std::string::npos) r.rcvbuf = std::strtoul(line.c_str() + at + key.size(), nullptr, 10);
    return r;
}
