// BACnet/IP and BACnet/IPv6 ReadProperty client over a Boost.Asio UDP socket. The socket is
// non-blocking and each wait is a poll() on it against one deadline, so stray datagrams never
// extend it. An interruptible wait polls in slices of 100 ms and looks at its owner's flag
// between them: no descriptor beside the device's one socket, and no signal handler in the
// host's process; the price is ten wake-ups a second, only while a device keeps us waiting.
#include "BacnetClient.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio.hpp>

#include "BacnetEnvelope.h"
#include "BacnetEnvelope6.h"
#include "BacnetNames.h"
#include "BacnetReadProperty.h"
#include "LinkSettings.h"

namespace bacnet {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::udp;

// Big enough for any UDP datagram, so nothing arrives truncated and a lying BVLC length is
// always seen for what it is.
constexpr std::size_t kReceiveBufferSize = 65536;

enum class Wait { Ready, Timeout, Failed, Interrupted };

constexpr long long kInterruptSliceMs = 100;

bool IsSet(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_relaxed); }

// Waits until the socket has something for `events`, the deadline passes or `interrupted` is
// set (seen within one slice).
Wait WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* interrupted) {
    const long long sliceMs = interrupted ? kInterruptSliceMs : 60000;
    for (;;) {
        if (IsSet(interrupted)) return Wait::Interrupted;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int timeoutMs = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), sliceMs)) : 0;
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

std::string Endpoint(const udp::endpoint& e) {
    const std::string address = e.address().to_string();
    const std::string port = std::to_string(e.port());
    return e.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// " (2 stray datagrams ignored)", or nothing without strays.
std::string StraysNote(unsigned strays) {
    if (strays == 0) return "";
    return " (" + std::to_string(strays) + (strays == 1 ? " stray datagram ignored)" : " stray datagrams ignored)");
}

// " after 3 retries", or nothing without retries.
std::string RetriesNote(unsigned retries) {
    if (retries == 0) return "";
    return " after " + std::to_string(retries) + (retries == 1 ? " retry" : " retries");
}

// A VMAC in the range of device instances, below the 0x3FFFFF that means "not configured".
Vmac RandomVmac() {
    std::random_device seed;
    return std::uniform_int_distribution<Vmac>(0, 0x3FFFFE)(seed);
}

// Where a client's invoke ids start: a forger who cannot see our requests has to guess.
uint8_t RandomInvokeId() {
    std::random_device seed;
    return static_cast<uint8_t>(std::uniform_int_distribution<unsigned>(0, 255)(seed));
}

constexpr const char* kInterruptedCause = "interrupted (the device is stopping)";

}  // namespace

struct ReadPropertyClient::Impl {
    ClientConfig config;
    udp::socket socket{SharedContext()};
    std::optional<udp::endpoint> device;  // nothing when the address does not parse
    std::string addressCause;             // why it does not
    Exchange last;
    bool ipv6 = false;
    Vmac localVmac = 0;
    std::optional<Vmac> deviceVmac;  // BACnet/IPv6: configured, or learned by resolution
    uint8_t nextInvokeId = RandomInvokeId();
    std::optional<ReadPropertyRequest> outstanding;
    bool resolving = false;  // the outstanding request waits for the device's VMAC
    std::array<uint8_t, 32> requestApdu{};
    std::size_t requestApduSize = 0;
    // Left uninitialised: only the pages a datagram touches become resident.
    std::unique_ptr<uint8_t[]> rx{new uint8_t[kReceiveBufferSize]};

    explicit Impl(ClientConfig c) : config(std::move(c)) {
        boost::system::error_code ec;
        // The parser stops at a NUL, which would let "127.0.0.1\0x" pass as 127.0.0.1.
        const boost::asio::ip::address address = boost::asio::ip::make_address(config.address, ec);
        if (!ec && config.address.find('\0') == std::string::npos) {
            device = udp::endpoint(address, config.port);
        } else {
            const std::string hint = AddressLiteralHint(config.address);
            addressCause =
                "address " + QuoteText(config.address) + " does not parse" + (hint.empty() ? "" : " (" + hint + ")");
        }
        ipv6 = device && address.is_v6();
        localVmac = config.localVmac ? *config.localVmac & kMaxVmac : RandomVmac();
        if (config.vmac) deviceVmac = *config.vmac & kMaxVmac;
    }

    // Opens and binds the socket on first use, and again after a failed attempt, so a local
    // port that is busy for a while does not disable the device for good.
    bool EnsureOpen() {
        if (!device) return Failed(addressCause);
        if (socket.is_open()) return true;
        boost::system::error_code ec;
        const udp protocol = ipv6 ? udp::v6() : udp::v4();
        std::string cause;
        socket.open(protocol, ec);
        if (ec) cause = "cannot open a UDP socket: " + ec.message();
        if (!ec) {
            socket.bind(udp::endpoint(protocol, config.localPort), ec);
            if (ec) cause = "cannot bind local port " + std::to_string(config.localPort) + ": " + ec.message();
        }
        if (!ec) {
            socket.non_blocking(true, ec);
            if (ec) cause = "cannot make the UDP socket non-blocking: " + ec.message();
        }
        if (ec) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return Failed(cause);
        }
        return true;
    }

    bool Failed(std::string cause) {
        last.cause = std::move(cause);
        return false;
    }

    void Begin() {
        last.request.clear();
        last.reply.clear();
        last.cause.clear();
        last.strays = 0;
        last.retries = 0;
        last.micros = 0;
        last.interrupted = false;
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

    // An APDU in the link's framing; on IPv6 the device's VMAC must be known.
    std::size_t Frame(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu) const {
        if (!ipv6) return EncodeUnicastFrame(buf, size, expectingReply, apdu);
        return deviceVmac ? EncodeUnicastFrame6(buf, size, localVmac, *deviceVmac, expectingReply, apdu) : 0;
    }

    // Sends one datagram to the device, waiting for room in the socket until the deadline; the
    // frame is the exchange's request.
    bool SendFrame(const uint8_t* frame, std::size_t n, Clock::time_point deadline) {
        last.request.assign(frame, frame + n);
        for (;;) {
            boost::system::error_code ec;
            socket.send_to(boost::asio::buffer(frame, n), *device, 0, ec);
            if (!ec) return true;
            if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
                return Failed("send to " + Endpoint(*device) + " failed: " + ec.message());
            }
            const Wait w = WaitFor(socket.native_handle(), POLLOUT, deadline, config.interrupted);
            if (w == Wait::Interrupted) {
                Interrupted();
                return false;
            }
            if (w == Wait::Timeout) {
                return Failed("send to " + Endpoint(*device) + " failed: no room in the socket within " +
                              std::to_string(config.apduTimeoutMs) + " ms");
            }
            if (w == Wait::Failed) return Failed("send to " + Endpoint(*device) + " failed: " + std::strerror(errno));
        }
    }

    bool SendRequest(Clock::time_point deadline) {
        std::array<uint8_t, kUnicast6HeaderSize + sizeof requestApdu> frame{};
        const std::size_t n = Frame(frame.data(), frame.size(), true, ByteSpan{requestApdu.data(), requestApduSize});
        if (n == 0) return Failed("cannot frame the request");
        return SendFrame(frame.data(), n, deadline);
    }

    // Tells a device that insists on segmenting that we cannot take it.
    void SendAbortSegmentation(uint8_t invokeId) {
        uint8_t apdu[3];
        uint8_t frame[kUnicast6HeaderSize + sizeof apdu];
        const std::size_t a =
            EncodeAbortPdu(apdu, sizeof apdu, invokeId, errors::kAbortSegmentationNotSupported, false);
        const std::size_t n = Frame(frame, sizeof frame, false, ByteSpan{apdu, a});
        boost::system::error_code ec;
        if (n) socket.send_to(boost::asio::buffer(frame, n), *device, 0, ec);
    }

    // A B/IPv6 node answers a Virtual-Address-Resolution addressed to it with its own VMAC.
    void AnswerResolution(Vmac asker) {
        uint8_t frame[bvlc6::kVirtualAddressResolutionAckSize];
        const std::size_t n = EncodeVirtualAddressResolutionAck(frame, sizeof frame, localVmac, asker);
        boost::system::error_code ec;
        if (n) socket.send_to(boost::asio::buffer(frame, n), *device, 0, ec);
    }

    enum class Verdict { Ignore, Value, Fail };

    // While resolving: the device's Virtual-Address-Resolution-ACK to us gives its VMAC.
    Verdict JudgeResolution(std::size_t length, const udp::endpoint& from) {
        if (from != *device) return Verdict::Ignore;
        const std::optional<Bvll6> m = DecodeBvll6(ByteSpan{rx.get(), length});
        if (!m) return Verdict::Ignore;
        switch (m->function) {
            case bvlc6::kVirtualAddressResolution:
                AnswerResolution(m->source);
                return Verdict::Ignore;
            case bvlc6::kVirtualAddressResolutionAck:
                if (*m->destination != localVmac) return Verdict::Ignore;
                deviceVmac = m->source;
                return Verdict::Value;
            case bvlc6::kResult:
                if (m->resultCode != bvlc6::kVirtualAddressResolutionNak) return Verdict::Ignore;
                return Refused("IPv6 address resolution refused (Virtual-Address-Resolution NAK)");
            default:
                return Verdict::Ignore;
        }
    }

    // The NPDU of a datagram from the device addressed to us, or nothing.
    std::optional<Envelope> Unwrap(std::size_t length, const udp::endpoint& from) {
        if (from != *device) return std::nullopt;
        if (!ipv6) return DecodeEnvelope(ByteSpan{rx.get(), length});
        const std::optional<Bvll6> m = DecodeBvll6(ByteSpan{rx.get(), length});
        if (!m) return std::nullopt;
        if (m->function == bvlc6::kVirtualAddressResolution) AnswerResolution(m->source);
        if (m->function != bvlc6::kOriginalUnicastNpdu) return std::nullopt;
        if (*m->destination != localVmac || m->source != *deviceVmac) return std::nullopt;
        return m->envelope;
    }

    Verdict Refused(std::string cause) {
        last.cause = std::move(cause);
        return Verdict::Fail;
    }

    Verdict Judge(std::size_t length, const udp::endpoint& from, float& value) {
        const std::optional<Envelope> env = Unwrap(length, from);
        // One routed to another network is not for us, whatever it says.
        if (!env || !ForLocalNetwork(*env)) return Verdict::Ignore;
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
                if (!reply.value.isReal) return Refused(ReplyCause(reply));
                value = reply.value.real;
                return Verdict::Value;
            case ReplyKind::Abort:
                // An abort from the client side of a transaction is about the device's own request.
                return reply.server ? Refused(ReplyCause(reply)) : Verdict::Ignore;
            case ReplyKind::SegmentedAck:
                SendAbortSegmentation(req.invokeId);
                return Refused(ReplyCause(reply));
            case ReplyKind::Error:
            case ReplyKind::Reject:
                return Refused(ReplyCause(reply));
        }
        return Verdict::Ignore;
    }

    // Reads datagrams until `judge` settles or the deadline passes (Ignore then, with `waited`
    // saying what for). The datagram that settles is the exchange's reply; the others are strays.
    template <typename Judgement>
    Verdict Await(Clock::time_point deadline, const char* waited, Judgement judge) {
        for (;;) {
            if (IsSet(config.interrupted)) return Interrupted();
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t length =
                socket.receive_from(boost::asio::buffer(rx.get(), kReceiveBufferSize), from, 0, ec);
            if (!ec) {
                const Verdict v = judge(length, from);
                if (v != Verdict::Ignore) {
                    last.reply.assign(rx.get(), rx.get() + length);
                    return v;
                }
                ++last.strays;
                // A steady stream of strays must not hold the wait open past its deadline.
                if (Clock::now() < deadline) continue;
                return TimedOut(waited);
            }
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                const Wait w = WaitFor(socket.native_handle(), POLLIN, deadline, config.interrupted);
                if (w == Wait::Ready) continue;
                if (w == Wait::Interrupted) return Interrupted();
                if (w == Wait::Timeout) return TimedOut(waited);
                last.cause = std::string("waiting for the reply failed: ") + std::strerror(errno);
                return Verdict::Ignore;
            }
            if (ec == boost::asio::error::connection_refused || ec == boost::asio::error::message_size ||
                ec == boost::asio::error::interrupted) {
                // A port unreachable may surface here. The read consumed it, so waiting on cannot spin.
                if (Clock::now() < deadline) continue;
                return TimedOut(waited);
            }
            last.cause = "receiving the reply failed: " + ec.message();
            return Verdict::Ignore;
        }
    }

    Verdict Interrupted() {
        last.cause = kInterruptedCause;
        last.interrupted = true;
        return Verdict::Ignore;
    }

    Verdict TimedOut(const char* waited) {
        last.cause = std::string(waited) + " within " + std::to_string(config.apduTimeoutMs) + " ms" +
                     RetriesNote(last.retries) + StraysNote(last.strays);
        timedOut = true;
        return Verdict::Ignore;
    }

    bool timedOut = false;  // the last Await ended at its deadline, not on a socket error


    bool SendReadProperty(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex);
    bool ReceiveValue(float& value);
};

ReadPropertyClient::ReadPropertyClient(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

ReadPropertyClient::~ReadPropertyClient() = default;

uint32_t ReadPropertyClient::LocalVmac() const { return impl_->localVmac; }

const Exchange& ReadPropertyClient::Last() const { return impl_->last; }

namespace {

uint64_t MicrosSince(Clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

}  // namespace

bool ReadPropertyClient::Send(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex) {
    Impl& d = *impl_;
    const Clock::time_point start = Clock::now();
    d.Begin();
    const bool sent = d.SendReadProperty(objectType, instance, property, arrayIndex);
    d.last.micros = MicrosSince(start);
    return sent;
}

bool ReadPropertyClient::Receive(float& value) {
    Impl& d = *impl_;
    const Clock::time_point start = Clock::now();
    d.Begin();
    const bool received = d.ReceiveValue(value);
    d.last.micros = MicrosSince(start);
    return received;
}

bool ReadPropertyClient::Impl::SendReadProperty(uint32_t objectType, uint32_t instance, uint32_t property,
                                                uint32_t arrayIndex) {
    outstanding.reset();
    resolving = false;
    if (IsSet(config.interrupted)) {
        Interrupted();
        return false;
    }
    if (!EnsureOpen()) return false;

    ReadPropertyRequest request;
    request.invokeId = nextInvokeId++;
    request.objectType = objectType;
    request.instance = instance;
    request.property = property;
    request.arrayIndex = arrayIndex;
    requestApduSize = EncodeReadPropertyRequest(requestApdu.data(), requestApdu.size(), request);
    if (requestApduSize == 0) {
        return Failed("cannot encode a request for object type " + std::to_string(objectType) + " instance " +
                      std::to_string(instance) + " (out of range)");
    }

    Drain();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(config.apduTimeoutMs);
    if (ipv6 && !deviceVmac) {
        uint8_t frame[bvlc6::kVirtualAddressResolutionSize];
        const std::size_t n = EncodeVirtualAddressResolution(frame, sizeof frame, localVmac);
        if (n == 0) return Failed("cannot frame the address resolution");
        if (!SendFrame(frame, n, deadline)) return false;
        resolving = true;
    } else if (!SendRequest(deadline)) {
        return false;
    }
    outstanding = request;
    return true;
}

bool ReadPropertyClient::Impl::ReceiveValue(float& value) {
    if (!outstanding || !socket.is_open()) return Failed("no request to answer");
    const auto timeout = std::chrono::milliseconds(config.apduTimeoutMs);
    if (resolving) {
        resolving = false;
        const Clock::time_point deadline = Clock::now() + timeout;
        const Verdict v = Await(deadline, "no reply to the IPv6 address resolution",
                                [&](std::size_t n, const udp::endpoint& from) { return JudgeResolution(n, from); });
        if (v != Verdict::Value || !SendRequest(Clock::now() + timeout)) {
            outstanding.reset();
            return false;
        }
        // The answer to the resolution is not the reply to the request.
        last.reply.clear();
    }
    // Every try carries the same invoke id, so a late reply to an earlier one is still the answer.
    Verdict v = Verdict::Ignore;
    for (unsigned attempt = 0;; ++attempt) {
        timedOut = false;
        v = Await(Clock::now() + timeout, "no reply",
                  [&](std::size_t n, const udp::endpoint& from) { return Judge(n, from, value); });
        if (v != Verdict::Ignore || !timedOut || attempt == config.apduRetries) break;
        ++last.retries;
        last.cause.clear();
        if (!SendRequest(Clock::now() + timeout)) break;
    }
    outstanding.reset();
    // No answer at all may mean the device came back with another VMAC: ask again next time.
    if (v == Verdict::Ignore && ipv6 && !config.vmac) deviceVmac.reset();
    return v == Verdict::Value;
}

}  // namespace bacnet
