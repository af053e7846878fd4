// A UDP relay on 127.0.0.1 between one client and an upstream device, for tests that need a
// third-party device to see a slightly different request: each datagram from the client may be
// rewritten before it goes on; the answers come back unchanged. Its thread stops by itself after
// `maxLifetime` and in the destructor.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"

class UdpRelay {
public:
    // Called with the number of the datagram from the client (1 for the first) and its bytes.
    using Rewrite = std::function<void(unsigned number, std::vector<uint8_t>& datagram)>;

    UdpRelay(uint16_t upstreamPort, Rewrite rewrite, std::chrono::milliseconds maxLifetime = std::chrono::seconds(60))
        : rewrite_(std::move(rewrite)),
          deadline_(std::chrono::steady_clock::now() + maxLifetime),
          upstream_(LoopbackSocket::To(upstreamPort)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~UdpRelay() {
        stop_ = true;
        thread_.join();
    }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Where the client sends.
    uint16_t Port() const { return front_.Port(); }

private:
    static ssize_t Read(const LoopbackSocket& s, std::vector<uint8_t>& buf, LoopbackSocket::Endpoint& from) {
        from.size = sizeof from.storage;
        return ::recvfrom(s.Fd(), buf.data(), buf.size(), 0, from.Addr(), &from.size);
    }
    static void SendTo(const LoopbackSocket& s, const uint8_t* data, std::size_t n,
                       const LoopbackSocket::Endpoint& to) {
        ::sendto(s.Fd(), data, n, 0, to.Addr(), to.size);
    }

    void Run() {
        std::vector<uint8_t> buf(65536);
        LoopbackSocket::Endpoint client;
        bool haveClient = false;
        unsigned number = 0;
        while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
            pollfd p[2] = {{front_.Fd(), POLLIN, 0}, {back_.Fd(), POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                LoopbackSocket::Endpoint from;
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
                LoopbackSocket::Endpoint from;
                const ssize_t n = Read(back_, buf, from);
                if (n > 0 && haveClient) SendTo(front_, buf.data(), static_cast<std::size_t>(n), client);
            }
        }
    }

    Rewrite rewrite_;
    const std::chrono::steady_clock::time_point deadline_;
    const LoopbackSocket::Endpoint upstream_;
    LoopbackSocket front_, back_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
