// What the client tests and the simulator's tests share: a client configuration for loopback,
// one timed present-value read, comparing floats bit for bit, and bytes written as hex.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "bacnet/Envelope6.h"
#include "bacnet/ReadProperty.h"
#include "framework/standin/BacnetClient.h"

inline bacnet::ClientConfig Config(uint16_t port, unsigned timeoutMs, const std::string& address = "127.0.0.1") {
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

inline Read ReadPv(bacnet::ReadPropertyClient& client, uint32_t instance) {
    Read r;
    const auto start = std::chrono::steady_clock::now();
    if (client.Send(0, instance, 85, bacnet::kArrayAll)) r.ok = client.Receive(r.value);
    r.tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return r;
}


inline bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A B/IPv6 client on [::1] with its own VMAC.
inline bacnet::ClientConfig Config6(uint16_t port, unsigned timeoutMs, bacnet::Vmac ours) {
    bacnet::ClientConfig c = Config(port, timeoutMs, "::1");
    c.localVmac = ours;
    return c;
}

using Bytes = std::vector<uint8_t>;

// "81 0a 00 11": two hex digits a byte.
inline Bytes HexBytes(const std::string& text) { return testbytes::Hex(text); }

// Whether this machine has an IPv6 loopback to bind.
inline bool HaveIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}
