// A UDP socket bound on a loopback address and closed with the object: the one socket set-up
// of the tests' peers, relays and sinks (and the benchmarks' responder).
//
//   LoopbackSocket s;                          // 127.0.0.1, an ephemeral port
//   LoopbackSocket other("127.0.0.2", s.Port()); // another address, the same port number
//   LoopbackSocket slow("127.0.0.1", 0, 50);   // each blocking receive ends after 50 ms
//   ::sendto(s.Fd(), ..., LoopbackSocket::To(port).Addr(), ...);
//
// Throws std::runtime_error naming the address and the system's reason when it cannot bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

class LoopbackSocket {
public:
    // An endpoint: an IPv4 or IPv6 address literal and a port.
    struct Endpoint {
        sockaddr_storage storage{};
        socklen_t size = 0;
        const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
        sockaddr* Addr() { return reinterpret_cast<sockaddr*>(&storage); }
    };

    static Endpoint To(uint16_t port, const std::string& address = "127.0.0.1") {
        Endpoint e;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&e.storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            e.size = sizeof(sockaddr_in);
        } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            e.size = sizeof(sockaddr_in6);
        } else {
            throw std::runtime_error("LoopbackSocket: not an address literal: " + address);
        }
        return e;
    }

    // port 0: an ephemeral one; receiveTimeoutMs 0: receives block until something comes.
    explicit LoopbackSocket(const std::string& address = "127.0.0.1", uint16_t port = 0,
                            unsigned receiveTimeoutMs = 0) {
        Endpoint local = To(port, address);
        fd_ = ::socket(local.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) Fail("socket", address, port);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(receiveTimeoutMs / 1000);
        tv.tv_usec = static_cast<suseconds_t>((receiveTimeoutMs % 1000) * 1000);
        if (::bind(fd_, local.Addr(), local.size) != 0) Fail("bind", address, port);
        if (receiveTimeoutMs > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            Fail("SO_RCVTIMEO", address, port);
        }
        if (::getsockname(fd_, local.Addr(), &local.size) != 0) Fail("getsockname", address, port);
        port_ = ntohs(local.storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local.storage)->sin_port
                                                         : reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_port);
    }
    ~LoopbackSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int Fd() const { return fd_; }
    uint16_t Port() const { return port_; }

private:
    [[noreturn]] void Fail(const char* step, const std::string& address, uint16_t port) {
        const std::string reason = std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("LoopbackSocket: " + std::string(step) + " " + address + " port " +
                                 std::to_string(port) + ": " + reason);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
};
