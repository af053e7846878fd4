// A UDP relay on 127.0.0.1 between one client and an upstream device, for tests that need a
// third-party device to see a slightly different request: each datagram from the client may be
// rewritten before it goes on; the answers come back unchanged. Its thread stops by itself after
// `maxLifetime` and in the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

class UdpRelay {
public:
    // Called with the number of the datagram from the client (1 for the first) and its bytes.
    using Rewrite = std::function<void(unsigned number, std::vector<uint8_t>& datagram)>;

    UdpRelay(uint16_t upstreamPort, Rewrite rewrite,
             std::chrono::milliseconds maxLifetime = std::chrono::seconds(60))
        : rewrite_(std::move(rewrite)), deadline_(std::chrono::steady_clock::now() + maxLifetime) {
        upstream_.sin_family = AF_INET;
        upstream_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        upstream_.sin_port = htons(upstreamPort);
        front_ = Open(port_);
        uint16_t ignored = 0;
        try {
            back_ = Open(ignored);
        } catch (...) {
            ::close(front_);
            throw;
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~UdpRelay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Where the client sends.
    uint16_t Port() const { return port_; }

private:
    static int Open(uint16_t& port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("UdpRelay: socket failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            throw std::runtime_error("UdpRelay: bind failed");
        }
        port = ntohs(a.sin_port);
        return fd;
    }

    static ssize_t Read(int fd, std::vector<uint8_t>& buf, sockaddr_in& from) {
        socklen_t len = sizeof from;
        return ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
    static void SendTo(int fd, const uint8_t* data, std::size_t n, const sockaddr_in& to) {
        ::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void Run() {
        std::vector<uint8_t> buf(65536);
        sockaddr_in client{};
        bool haveClient = false;
        unsigned number = 0;
        while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                const ssize_t n = Read(front_, buf, from);
                if (n > 0) {
                    client = from;
                    haveClient = true;
                    std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
                    if (rewrite_) rewrite_(++number, d);
                    SendTo(back_, d.data(), d.size(), upstream_);
                }
            }
            if (p[1].revents & POLLIN) {
                sockaddr_in from{};
                const ssize_t n = Read(back_, buf, from);
                if (n > 0 && haveClient) SendTo(front_, buf.data(), static_cast<std::size_t>(n), client);
            }
        }
    }

    Rewrite rewrite_;
    const std::chrono::steady_clock::time_point deadline_;
    sockaddr_in upstream_{};
    int front_ = -1, back_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
