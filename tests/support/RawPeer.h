// A scripted BACnet/IP peer for tests: a UDP socket on a loopback address that the test drives
// step by step (take the next request, then send exactly the chosen bytes from this address and
// port). Built on the project's codec: link `bacnet_codec`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BacnetEnvelope.h"
#include "BacnetReadProperty.h"

class RawPeer {
public:
    using Bytes = std::vector<uint8_t>;

    struct Got {
        bacnet::ReadPropertyRequest request;
        sockaddr_in from{};
    };

    // port 0: an ephemeral one.
    explicit RawPeer(const std::string& address = "127.0.0.1", uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("RawPeer: socket failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        socklen_t len = sizeof a;
        if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd_);
            throw std::runtime_error("RawPeer: cannot bind " + address + ":" + std::to_string(port));
        }
        port_ = ntohs(a.sin_port);
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t Port() const { return port_; }

    // The next ReadProperty request; other datagrams are skipped.
    std::optional<Got> NextRequest(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        uint8_t buf[2048];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            Got got;
            socklen_t len = sizeof got.from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&got.from), &len);
            if (n <= 0) continue;
            const auto env = bacnet::DecodeEnvelope(bacnet::ByteSpan{buf, static_cast<std::size_t>(n)});
            const auto rp = env ? bacnet::DecodeReadPropertyRequest(env->apdu) : std::nullopt;
            if (!rp) continue;
            got.request = *rp;
            return got;
        }
    }

    void Send(const Bytes& bytes, const sockaddr_in& to) const {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // BVLC and NPDU around an APDU, with the BVLC length telling the truth.
    static Bytes Frame(const Bytes& apdu) {
        Bytes frame(bacnet::kUnicastHeaderSize + apdu.size());
        frame.resize(bacnet::EncodeUnicastFrame(frame.data(), frame.size(), false,
                                                bacnet::ByteSpan{apdu.data(), apdu.size()}));
        return frame;
    }
    static Bytes AckApdu(const bacnet::ReadPropertyRequest& answered, float value) {
        Bytes apdu(64);
        apdu.resize(bacnet::EncodeReadPropertyAckReal(apdu.data(), apdu.size(), answered, value));
        return apdu;
    }
    static Bytes Ack(const bacnet::ReadPropertyRequest& answered, float value) {
        return Frame(AckApdu(answered, value));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
