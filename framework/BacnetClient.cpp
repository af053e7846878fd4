// BACnet/IP ReadProperty client over a Boost.Asio UDP socket. The socket is non-blocking and
// the reply wait is a poll() on it against one deadline, so stray datagrams never extend it.
#include "BacnetClient.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio.hpp>

#include "BacnetEnvelope.h"
#include "BacnetReadProperty.h"

namespace bacnet {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::udp;

// Big enough for any UDP datagram, so nothing arrives truncated and a lying BVLC length is
// always seen for what it is.
constexpr std::size_t kReceiveBufferSize = 65536;

enum class Wait { Ready, Timeout, Failed };

// Waits until the socket has something for `events` or the deadline passes.
Wait WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int timeoutMs = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 60000)) : 0;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) return Wait::Ready;
        if (r < 0 && errno != EINTR) return Wait::Failed;
        if (r == 0 && Clock::now() >= deadline) return Wait::Timeout;
    }
}

// One context for every client of the process: the sockets are only used synchronously, and a
// context per device would cost three descriptors more each (epoll, eventfd, timerfd). Never
// destroyed, so no socket outlives it at exit.
boost::asio::io_context& SharedContext() {
    static boost::asio::io_context* context = new boost::asio::io_context;
    return *context;
}

}  // namespace

struct ReadPropertyClient::Impl {
    ClientConfig config;
    udp::socket socket{SharedContext()};
    std::optional<udp::endpoint> device;  // nothing when the address does not parse
    uint8_t nextInvokeId = 0;
    std::optional<ReadPropertyRequest> outstanding;
    // Left uninitialised: only the pages a datagram touches become resident.
    std::unique_ptr<uint8_t[]> rx{new uint8_t[kReceiveBufferSize]};

    explicit Impl(ClientConfig c) : config(std::move(c)) {
        boost::system::error_code ec;
        const boost::asio::ip::address address = boost::asio::ip::make_address(config.address, ec);
        if (!ec) device = udp::endpoint(address, config.port);
    }

    // Opens and binds the socket on first use, and again after a failed attempt, so a local
    // port that is busy for a while does not disable the device for good.
    bool EnsureOpen() {
        if (!device) return false;
        if (socket.is_open()) return true;
        boost::system::error_code ec;
        const udp protocol = device->address().is_v6() ? udp::v6() : udp::v4();
        socket.open(protocol, ec);
        if (!ec) socket.bind(udp::endpoint(protocol, config.localPort), ec);
        if (!ec) socket.non_blocking(true, ec);
        if (ec) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return false;
        }
        return true;
    }

    // Discards whatever is queued: late replies to earlier requests have nothing to say now.
    void Drain() {
        boost::system::error_code ec;
        udp::endpoint from;
        for (int i = 0; i < 1024; ++i) {
            socket.receive_from(boost::asio::buffer(rx.get(), kReceiveBufferSize), from, 0, ec);
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return;
            if (ec && ec != boost::asio::error::connection_refused && ec != boost::asio::error::message_size) return;
        }
    }

    // Tells a device that insists on segmenting that we cannot take it.
    void SendAbortSegmentation(uint8_t invokeId) {
        uint8_t apdu[3];
        uint8_t frame[kUnicastHeaderSize + sizeof apdu];
        const std::size_t a = EncodeAbortPdu(apdu, sizeof apdu, invokeId, errors::kAbortSegmentationNotSupported, false);
        const std::size_t n = EncodeUnicastFrame(frame, sizeof frame, false, ByteSpan{apdu, a});
        boost::system::error_code ec;
        if (n) socket.send_to(boost::asio::buffer(frame, n), *device, 0, ec);
    }

    enum class Verdict { Ignore, Value, Fail };

    Verdict Judge(std::size_t length, const udp::endpoint& from, float& value) {
        if (from != *device) return Verdict::Ignore;
        const std::optional<Envelope> env = DecodeEnvelope(ByteSpan{rx.get(), length});
        if (!env) return Verdict::Ignore;
        const ReadPropertyRequest& req = *outstanding;
        const ReadPropertyReply reply = DecodeReadPropertyReply(env->apdu, req.invokeId);
        switch (reply.kind) {
            case ReplyKind::Unrelated:
            case ReplyKind::Malformed:
                return Verdict::Ignore;
            case ReplyKind::Ack:
                // An ACK about another object is a stale reply whose invoke id came round again.
                if (reply.objectType != req.objectType || reply.instance != req.instance ||
                    reply.property != req.property || reply.arrayIndex != req.arrayIndex) {
                    return Verdict::Ignore;
                }
                if (!reply.value.isReal) return Verdict::Fail;
                value = reply.value.real;
                return Verdict::Value;
            case ReplyKind::Abort:
                // An abort from the client side of a transaction is about the device's own request.
                return reply.server ? Verdict::Fail : Verdict::Ignore;
            case ReplyKind::SegmentedAck:
                SendAbortSegmentation(req.invokeId);
                return Verdict::Fail;
            case ReplyKind::Error:
            case ReplyKind::Reject:
                return Verdict::Fail;
        }
        return Verdict::Ignore;
    }
};

ReadPropertyClient::ReadPropertyClient(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

ReadPropertyClient::~ReadPropertyClient() = default;

bool ReadPropertyClient::Send(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex) {
    Impl& d = *impl_;
    d.outstanding.reset();
    if (!d.EnsureOpen()) return false;

    ReadPropertyRequest request;
    request.invokeId = d.nextInvokeId++;
    request.objectType = objectType;
    request.instance = instance;
    request.property = property;
    request.arrayIndex = arrayIndex;

    std::array<uint8_t, 32> apdu{};
    std::array<uint8_t, kUnicastHeaderSize + apdu.size()> frame{};
    const std::size_t a = EncodeReadPropertyRequest(apdu.data(), apdu.size(), request);
    const std::size_t n = a ? EncodeUnicastFrame(frame.data(), frame.size(), true, ByteSpan{apdu.data(), a}) : 0;
    if (n == 0) return false;

    d.Drain();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(d.config.apduTimeoutMs);
    for (;;) {
        boost::system::error_code ec;
        d.socket.send_to(boost::asio::buffer(frame.data(), n), *d.device, 0, ec);
        if (!ec) break;
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return false;
        if (WaitFor(d.socket.native_handle(), POLLOUT, deadline) != Wait::Ready) return false;
    }
    d.outstanding = request;
    return true;
}

bool ReadPropertyClient::Receive(float& value) {
    Impl& d = *impl_;
    if (!d.outstanding || !d.socket.is_open()) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(d.config.apduTimeoutMs);
    for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t length = d.socket.receive_from(boost::asio::buffer(d.rx.get(), kReceiveBufferSize), from, 0, ec);
        if (!ec) {
            switch (d.Judge(length, from, value)) {
                case Impl::Verdict::Ignore:
                    // A steady stream of strays must not hold the wait open past its deadline.
                    if (Clock::now() < deadline) continue;
                    d.outstanding.reset();
                    return false;
                case Impl::Verdict::Value:
                    d.outstanding.reset();
                    return true;
                case Impl::Verdict::Fail:
                    d.outstanding.reset();
                    return false;
            }
        }
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            if (WaitFor(d.socket.native_handle(), POLLIN, deadline) == Wait::Ready) continue;
        } else if (ec == boost::asio::error::connection_refused || ec == boost::asio::error::message_size ||
                   ec == boost::asio::error::interrupted) {
            // A port unreachable may surface here. The read consumed it, so waiting on cannot spin.
            if (Clock::now() < deadline) continue;
        }
        d.outstanding.reset();
        return false;
    }
}

}  // namespace bacnet
