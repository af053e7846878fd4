// BACnet/IP and BACnet/IPv6 ReadProperty client over one UDP socket. An exchange costs what the
// network needs and no more: one send, and one blocking receive whose timeout (SO_RCVTIMEO) is
// what is left of the APDU timeout, so stray datagrams never extend it. The owner's
// LinkInterrupt shuts the socket down, which ends a blocked receive at once. Datagrams that were
// queued before the request went out are told apart by their kernel receive time
// (SO_TIMESTAMP), not drained with a read before each send.
#include "framework/standin/BacnetClient.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "framework/standin/InvokeIds.h"
#include "framework/standin/LinkSettings.h"

namespace bacnet {

void LinkInterrupt::Interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_.store(true, std::memory_order_release);
    // On an unconnected UDP socket this reports ENOTCONN, yet wakes every waiter and makes each
    // later receive return at once.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void LinkInterrupt::Watch(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(fd);
    if (set_.load(std::memory_order_relaxed)) ::shutdown(fd, SHUT_RDWR);
}

void LinkInterrupt::Unwatch(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

namespace {

using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;

// Big enough for any UDP datagram, so nothing arrives truncated and a lying BVLC length is
// always seen for what it is.
constexpr std::size_t kReceiveBufferSize = 65536;

// The receive timeout is set again only when the wait's deadline is this much nearer than it.
constexpr std::chrono::microseconds kTimeoutSlack{1000};

// How far a renewed request's id skips ahead: past what another process on the port may have
// taken ahead of the clock (InvokeIds: up to 46), and a random part more, so that two processes
// that met the same memory do not skip to the same ids.
constexpr unsigned kStaleSkip = 46;
constexpr unsigned kStaleSkipSpread = 32;

// Objects remembered per local port; one more starts a new round.
constexpr std::size_t kMaxObjectsPerPort = 256;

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

std::string VmacText(Vmac v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(v));
    return text;
}

// What an ICMP error queued on the socket says about the destination, or empty when it is not
// a destination unreachable.
std::string UnreachableText(const sock_extended_err& e) {
    if (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == 3) {
        if (e.ee_code == 3) return "ICMP port unreachable";
        if (e.ee_code == 1) return "ICMP host unreachable";
        if (e.ee_code == 0) return "ICMP network unreachable";
        return "ICMP destination unreachable, code " + std::to_string(e.ee_code);
    }
    if (e.ee_origin == SO_EE_ORIGIN_ICMP6 && e.ee_type == 1) {
        if (e.ee_code == 4) return "ICMP port unreachable";
        if (e.ee_code == 3) return "ICMP host unreachable";
        if (e.ee_code == 0) return "ICMP no route";
        return "ICMP destination unreachable, code " + std::to_string(e.ee_code);
    }
    return "";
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

// The wall clock in microseconds, the clock of SO_TIMESTAMP.
int64_t RealtimeMicros() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

constexpr const char* kInterruptedCause = "interrupted (the device is stopping)";

// What a datagram or a wait came to.
enum class Verdict {
    Stray,         // a datagram that settles nothing: wait on
    Value,         // the answer, with its value (resolving: the device's VMAC)
    Refused,       // the answer, without a value; the cause says why
    TimedOut,      // nothing settled it by the deadline
    SendFailed,    // the request could not be sent, and is not tried again
    Interrupted,   // the owner is stopping
    SocketFailed,  // the socket could not be read
    Stale,         // an ACK to our invoke id about another object: a device's earlier reply to that id
};

// Times one request is sent again with a new invoke id because the device answered the old one
// from its memory of an earlier request; past that the wait goes on as for a stray.
constexpr unsigned kMostRenewals = 2;

// What one send came to.
enum class Sent { Yes, Failed, Interrupted };

struct Object {
    uint32_t type, instance, property, arrayIndex;
    bool operator==(const Object& o) const {
        return type == o.type && instance == o.instance && property == o.property && arrayIndex == o.arrayIndex;
    }
};

}  // namespace

struct ReadPropertyClient::Impl {
    ClientConfig config;
    int fd = -1;
    std::optional<udp::endpoint> device;  // nothing when the address does not parse
    std::string addressCause;             // why it does not
    Exchange last;
    bool ipv6 = false;
    Vmac localVmac = 0;
    std::optional<Vmac> deviceVmac;  // BACnet/IPv6: configured, or learned by resolution
    std::optional<NetworkAddress> route;  // the device behind a router; its MAC in config.mac
    std::optional<ForeignRegistration> registration;  // with a BBMD
    std::string reportedRegistration;                 // its status as last told in an Exchange
    std::optional<ApplicationValue> lastValue;        // of the ACK that settled the last Receive
    // The ids of our local socket: the fixed port's, shared with every client of the process
    // that sends from it, or our own.
    std::shared_ptr<InvokeIds> ids;
    std::optional<ReadPropertyRequest> outstanding;
    // How often the outstanding request was renewed, and the id it had before the last renewal.
    std::minstd_rand random{std::random_device{}()};
    unsigned renewals = 0;
    std::optional<uint8_t> renewedFrom;
    bool resolving = false;  // the outstanding request waits for the device's VMAC
    std::array<uint8_t, kMaxRequestApdu> requestApdu{};
    std::size_t requestApduSize = 0;
    int64_t sentAtMicros = 0;                    // wall clock of the outstanding request's first send
    std::chrono::microseconds receiveTimeout{};  // the socket's SO_RCVTIMEO; 0: not set
    std::vector<Object> asked;                   // objects requested from the current local port
    // The tries of the outstanding request whose datagram did not go out, and why the last did not.
    unsigned failedSends = 0;
    bool lastSendFailed = false;
    std::string sendError;
    // What the wire said about the outstanding request besides a reply: an ICMP unreachable for
    // a datagram to the device, an answer to our invoke id from the device's address with another
    // VMAC, a reply to the request timed out before this one (its lateness).
    std::string unreachable;
    bool unreachableNow = false;  // and that ICMP error was about the datagram last sent
    std::vector<uint8_t> sentFrame;  // the datagram last sent to the device
    std::string otherVmac;
    std::optional<int64_t> lateMs;
    // The last request that got no reply, and the wall clock of its first send: its reply may
    // still come, queued on the socket before the next request or among its strays.
    std::optional<ReadPropertyRequest> timedOut;
    int64_t timedOutSentAtMicros = 0;
    bool lastTimedOut = false;  // the last Receive ran to its timeout, and no Send came since
    bool awaitingLate = false;  // AwaitLateReply's wait: its reply, once seen, ends it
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
        ids = config.localPort != 0 ? InvokeIds::ForPort(ipv6 ? AF_INET6 : AF_INET, config.localPort)
                                    : std::make_shared<InvokeIds>(RandomInvokeId());
        localVmac = config.localVmac ? *config.localVmac & kMaxVmac : RandomVmac();
        if (config.vmac) deviceVmac = *config.vmac & kMaxVmac;
        if (config.network) route = NetworkAddress{*config.network, ByteSpan{config.mac.data(), config.mac.size()}};
        if (config.bbmd && !ipv6) {
            registration.emplace(*config.bbmd, std::chrono::milliseconds(config.apduTimeoutMs));
        }
    }

    ~Impl() {
        Settle();
        Close();
    }

    // The outstanding request is over: its invoke id is free again.
    void Settle() {
        if (outstanding) ids->Release(outstanding->invokeId);
        outstanding.reset();
        renewals = 0;
        renewedFrom.reset();
    }

    bool IsInterrupted() const { return config.interrupt != nullptr && config.interrupt->IsSet(); }

    // Opens the socket on first use, and again after a failed attempt, so a local port that is
    // busy for a while does not disable the device for good. An ephemeral port is bound by the
    // first send.
    bool EnsureOpen() {
        if (!device) return Failed(addressCause);
        if (fd >= 0) return true;
        const int family = ipv6 ? AF_INET6 : AF_INET;
        const int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return Failed(std::string("cannot open a UDP socket: ") + std::strerror(errno));
        if (config.localPort != 0) {
            const udp::endpoint local(ipv6 ? udp::v6() : udp::v4(), config.localPort);
            if (::bind(s, local.data(), static_cast<socklen_t>(local.size())) != 0) {
                const int error = errno;
                ::close(s);
                return Failed("cannot bind local port " + std::to_string(config.localPort) + ": " +
                              std::strerror(error));
            }
        }
        // Without receive times every queued datagram is judged as if it came after the request.
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
        // ICMP errors queued even though the socket is not connected: they tell a closed port or
        // an absent host from a silent device.
        if (ipv6) {
            ::setsockopt(s, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        } else {
            ::setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        }
        fd = s;
        receiveTimeout = std::chrono::microseconds{0};
        if (config.interrupt) config.interrupt->Watch(fd);
        return true;
    }

    void Close() {
        if (fd < 0) return;
        if (config.interrupt) config.interrupt->Unwatch(fd);
        ::close(fd);
        fd = -1;
        asked.clear();  // the next socket has a port of its own
    }

    // With an ephemeral port, a request for an object already asked for from this port starts
    // a new round, from a fresh port: dissolving the socket's (absent) association gives back a
    // port the socket did not bind itself, and the next send draws another. What the old port
    // still has queued is older than the new request and passed over.
    void StartRoundIfRepeated(const Object& o) {
        if (std::find(asked.begin(), asked.end(), o) == asked.end() && asked.size() < kMaxObjectsPerPort) {
            asked.push_back(o);
            return;
        }
        asked.assign(1, o);
        // The BBMD knows us by our port: a registered client keeps it.
        if (config.localPort != 0 || registration || fd < 0) return;
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        if (::connect(fd, &unspecified, sizeof unspecified) != 0) Close();  // the next send opens another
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
        last.registration.clear();
        lastValue.reset();
    }

    // An APDU in the link's framing, through the router to the device behind it when there is
    // one; on IPv6 the device's (or router's) VMAC must be known.
    std::size_t Frame(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu) const {
        NpduRoute r;
        if (route) r.destination = &*route;
        if (!ipv6) return EncodeUnicastFrame(buf, size, expectingReply, apdu, r);
        return deviceVmac ? EncodeUnicastFrame6(buf, size, localVmac, *deviceVmac, expectingReply, apdu, r) : 0;
    }

    // Whether an NPDU from the device's address comes from the device: from behind the router on
    // its network and MAC when it is routed, as the router passes its replies on.
    bool FromDevice(const Envelope& env) const {
        if (!route) return true;
        return env.sourceNetwork && *env.sourceNetwork == route->network && env.sourceAddress.size == route->mac.size &&
               std::equal(env.sourceAddress.data, env.sourceAddress.data + env.sourceAddress.size, route->mac.data);
    }

    // A router's refusal to pass our request on to the device's network, as the exchange's cause.
    std::optional<std::string> RouterRefusal(std::size_t length) const {
        if (!route || ipv6) return std::nullopt;
        const std::optional<Bvlc> m = DecodeBvlc(ByteSpan{rx.get(), length});
        if (!m || m->function != bvlc::kOriginalUnicastNpdu) return std::nullopt;
        const std::optional<NetworkMessage> n = DecodeNetworkMessage(m->npdu);
        if (!n || n->type != netmsg::kRejectMessageToNetwork) return std::nullopt;
        return "the router at " + Endpoint(*device) + " cannot reach network " + std::to_string(n->network) + ": " +
               NetworkRejectReasonName(n->rejectReason) + " (Reject-Message-To-Network)";
    }

    // One datagram to the device, without waiting; for messages nobody waits on.
    void SendNow(const uint8_t* frame, std::size_t n) const {
        if (n != 0) ::sendto(fd, frame, n, MSG_DONTWAIT | MSG_NOSIGNAL, device->data(), DeviceSize());
    }

    socklen_t DeviceSize() const { return static_cast<socklen_t>(device->size()); }

    std::string SendCause() const { return "send to " + Endpoint(*device) + " failed: " + sendError; }

    // Sends one datagram to the device, waiting for room in the socket until the deadline; the
    // frame is the exchange's request. A failure leaves its reason in sendError.
    Sent SendFrame(const uint8_t* frame, std::size_t n, Clock::time_point deadline) {
        last.request.assign(frame, frame + n);
        sentFrame.assign(frame, frame + n);
        for (;;) {
            if (IsInterrupted()) return Sent::Interrupted;
            if (::sendto(fd, frame, n, MSG_DONTWAIT | MSG_NOSIGNAL, device->data(), DeviceSize()) >= 0) {
                return Sent::Yes;
            }
            if (errno == EINTR) continue;
            // The pending error of an ICMP that came after the last wait, not this send's.
            if (IsIcmpErrno(errno) && ReadErrors() != 0) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                sendError = std::strerror(errno);
                return Sent::Failed;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                sendError = "no room in the socket within " + std::to_string(config.apduTimeoutMs) + " ms";
                return Sent::Failed;
            }
            // Shutting the socket down wakes this poll too (POLLHUP).
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (r < 0 && errno != EINTR) {
                sendError = std::strerror(errno);
                return Sent::Failed;
            }
            if (r > 0 && !(p.revents & POLLOUT) && !IsInterrupted()) {
                sendError = "the socket reports an error";
                return Sent::Failed;
            }
        }
    }

    // A registration (or renewal) that is due goes out first.
    void KeepRegistered() {
        if (!registration || fd < 0) return;
        const Clock::time_point now = Clock::now();
        if (const std::optional<std::vector<uint8_t>> frame = registration->Due(now)) {
            const sockaddr_in& to = registration->Bbmd();
            ::sendto(fd, frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
        }
        NoteRegistration();
    }

    void NoteRegistration() {
        if (!registration || !registration->Settled()) return;
        const std::string status = registration->Status();
        if (status == reportedRegistration) return;
        reportedRegistration = status;
        last.registration = status;
    }

    // One try of the outstanding request.
    Sent SendRequest(Clock::time_point deadline) {
        std::array<uint8_t, kUnicast6HeaderSize + kMaxNpduHeaderSize + kMaxRequestApdu> frame{};
        const std::size_t n = Frame(frame.data(), frame.size(), true, ByteSpan{requestApdu.data(), requestApduSize});
        if (n == 0) {
            sendError = "cannot frame the request";
            return Sent::Failed;
        }
        const Sent sent = SendFrame(frame.data(), n, deadline);
        lastSendFailed = sent == Sent::Failed;
        if (lastSendFailed) ++failedSends;
        return sent;
    }

    // Tells a device that insists on segmenting that we cannot take it.
    void SendAbortSegmentation(uint8_t invokeId) {
        uint8_t apdu[3];
        uint8_t frame[kUnicast6HeaderSize + kMaxNpduHeaderSize + sizeof apdu];
        const std::size_t a =
            EncodeAbortPdu(apdu, sizeof apdu, invokeId, errors::kAbortSegmentationNotSupported, false);
        SendNow(frame, Frame(frame, sizeof frame, false, ByteSpan{apdu, a}));
    }

    // A B/IPv6 node answers a Virtual-Address-Resolution addressed to it with its own VMAC.
    void AnswerResolution(Vmac asker) {
        uint8_t frame[bvlc6::kVirtualAddressResolutionAckSize];
        SendNow(frame, EncodeVirtualAddressResolutionAck(frame, sizeof frame, localVmac, asker));
    }

    // While resolving: the device's Virtual-Address-Resolution-ACK to us gives its VMAC.
    Verdict JudgeResolution(std::size_t length, const udp::endpoint& from) {
        if (from != *device) return Verdict::Stray;
        const std::optional<Bvll6> m = DecodeBvll6(ByteSpan{rx.get(), length});
        if (!m) return Verdict::Stray;
        switch (m->function) {
            case bvlc6::kVirtualAddressResolution:
                AnswerResolution(m->source);
                return Verdict::Stray;
            case bvlc6::kVirtualAddressResolutionAck:
                if (*m->destination != localVmac) return Verdict::Stray;
                deviceVmac = m->source;
                return Verdict::Value;
            case bvlc6::kResult:
                if (m->resultCode != bvlc6::kVirtualAddressResolutionNak) return Verdict::Stray;
                return Refused("IPv6 address resolution refused (Virtual-Address-Resolution NAK)");
            default:
                return Verdict::Stray;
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
        if (*m->destination != localVmac) return std::nullopt;
        if (m->source != *deviceVmac) {
            const ReplyKind kind = m->envelope ? DecodeReadPropertyReply(m->envelope->apdu, outstanding->invokeId).kind
                                               : ReplyKind::Malformed;
            if (kind != ReplyKind::Unrelated && kind != ReplyKind::Malformed) {
                otherVmac = "reply from VMAC " + VmacText(m->source) + ", not the device's VMAC " +
                            VmacText(*deviceVmac) + " (at " + Endpoint(from) + ")";
            }
            return std::nullopt;
        }
        return m->envelope;
    }

    Verdict Refused(std::string cause) {
        last.cause = std::move(cause);
        return Verdict::Refused;
    }

    Verdict Judge(std::size_t length, const udp::endpoint& from, float& value) {
        const std::optional<Envelope> env = Unwrap(length, from);
        if (!env && from == *device) {
            if (const auto refusal = RouterRefusal(length)) return Refused(*refusal);
        }
        // One routed to another network is not for us, whatever it says; nor one that is not the
        // device's, when the router at the address stands for several.
        if (!env || !ForLocalNetwork(*env) || !FromDevice(*env)) return Verdict::Stray;
        // The id the request had before it was renewed still gets its answer, should it come.
        ReadPropertyRequest req = *outstanding;
        ReadPropertyReply reply = DecodeReadPropertyReply(env->apdu, req.invokeId);
        if (reply.kind == ReplyKind::Unrelated && renewedFrom) {
            req.invokeId = *renewedFrom;
            reply = DecodeReadPropertyReply(env->apdu, req.invokeId);
        }
        if (!AnswersRequest(reply, req)) {
            // Our id, about another object: the device answers an earlier request with that id
            // (from this port, maybe by a process before us) from its duplicate cache.
            const bool stale = reply.kind == ReplyKind::Ack && reply.invokeId == outstanding->invokeId &&
                               renewals < kMostRenewals;
            return stale ? Verdict::Stale : Verdict::Stray;
        }
        switch (reply.kind) {
            case ReplyKind::Unrelated:
            case ReplyKind::Malformed:
                return Verdict::Stray;
            case ReplyKind::Ack:
                lastValue = DecodeReadPropertyAckValue(env->apdu);
                if (!reply.value.isReal) return Refused(ReplyCause(reply));
                value = reply.value.real;
                return Verdict::Value;
            case ReplyKind::Abort:
                // An abort from the client side of a transaction is about the device's own request.
                return reply.server ? Refused(ReplyCause(reply)) : Verdict::Stray;
            case ReplyKind::SegmentedAck:
                SendAbortSegmentation(req.invokeId);
                return Refused(ReplyCause(reply));
            case ReplyKind::Error:
            case ReplyKind::Reject:
                return Refused(ReplyCause(reply));
        }
        return Verdict::Stray;
    }

    // The socket's receive timeout, never shorter than what is left of the wait and set again
    // only when that is more than the slack shorter: a wait without strays sets nothing.
    bool TimeoutFor(std::chrono::microseconds left) {
        if (left <= receiveTimeout && left + kTimeoutSlack > receiveTimeout) return true;
        left = std::chrono::ceil<std::chrono::milliseconds>(left);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
        receiveTimeout = left;
        return true;
    }

    struct Datagram {
        ssize_t length = -1;  // -1: nothing, errno says why
        udp::endpoint from;
        bool queuedBefore = false;  // received before the outstanding request was first sent
        int64_t atMicros = 0;       // wall clock of its arrival
    };

    // The BBMD's answer to our registration: taken, and told once when it settles. Never a stray.
    bool TakeRegistration(const Datagram& d) {
        if (!registration || d.length < 0 || !d.from.address().is_v4()) return false;
        const sockaddr_in* from = reinterpret_cast<const sockaddr_in*>(d.from.data());
        if (!registration->Take(ByteSpan{rx.get(), static_cast<std::size_t>(d.length)}, *from, Clock::now())) {
            return false;
        }
        NoteRegistration();
        return true;
    }

    // One blocking receive, up to the socket's timeout.
    Datagram ReceiveOne() {
        Datagram d;
        iovec io{rx.get(), kReceiveBufferSize};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timeval))];
        msghdr m{};
        m.msg_name = d.from.data();
        m.msg_namelen = static_cast<socklen_t>(d.from.capacity());
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        d.length = ::recvmsg(fd, &m, 0);
        if (d.length < 0) return d;
        d.from.resize(m.msg_namelen);
        d.atMicros = RealtimeMicros();
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
            timeval at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            d.atMicros = static_cast<int64_t>(at.tv_sec) * 1000000 + at.tv_usec;
            d.queuedBefore = d.atMicros < sentAtMicros;
        }
        return d;
    }

    // Reads datagrams until `judge` settles or the deadline passes. The datagram that settles is
    // the exchange's reply; the others are strays.
    template <typename Judgement>
    Verdict Await(Clock::time_point deadline, const char* waited, Judgement judge) {
        for (;;) {
            if (IsInterrupted()) return Interrupted();
            const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) return TimedOut(waited);
            if (!TimeoutFor(left)) return SocketFailed("setting the receive timeout failed: ");
            const Datagram d = ReceiveOne();
            if (d.length >= 0) {
                // A shut-down socket reads as empty datagrams: the interrupt, seen at the top.
                if (d.length == 0 && IsInterrupted()) continue;
                if (TakeRegistration(d)) continue;
                if (d.queuedBefore) {
                    NoteIfLate(d);
                    continue;
                }
                const Verdict v = judge(static_cast<std::size_t>(d.length), d.from);
                if (v == Verdict::Stale) {
                    ++last.strays;
                    return v;
                }
                // The late reply is named by itself, not counted among the strays.
                if (v == Verdict::Stray) {
                    if (!NoteIfLate(d)) {
                        ++last.strays;
                    } else if (awaitingLate) {
                        return Verdict::Value;
                    }
                    continue;
                }
                last.reply.assign(rx.get(), rx.get() + d.length);
                return v;
            }
            // A timeout is told by the clock at the top. An ICMP error surfaces as its errno; what
            // it was about is on the error queue.
            if (IsIcmpErrno(errno)) {
                ReadErrors();
                // Nobody listens where the request went: waiting longer brings nothing.
                if (unreachableNow && !awaitingLate) {
                    last.cause = "nobody listening at " + Endpoint(*device) + " (" + unreachable + ")" +
                                 RetriesNote(last.retries);
                    return Verdict::Refused;
                }
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return SocketFailed("receiving the reply failed: ");
        }
    }

    static bool IsIcmpErrno(int e) {
        return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN;
    }

    // Reads the ICMP errors queued on the socket (a bounded few) and keeps what the last one
    // about the device says. Returns how many were read.
    unsigned ReadErrors() {
        const int saved = errno;
        unsigned read = 0;
        for (; read < 16; ++read) {
            udp::endpoint to;
            alignas(cmsghdr) uint8_t control[512];
            uint8_t payload[64];
            iovec io{payload, sizeof payload};
            msghdr m{};
            m.msg_name = to.data();
            m.msg_namelen = static_cast<socklen_t>(to.capacity());
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (n < 0) break;
            to.resize(m.msg_namelen);
            // The error carries the datagram it is about: ours now, or one sent before.
            const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof payload);
            const bool aboutThisRequest = shown > 0 && shown <= sentFrame.size() &&
                                          std::equal(payload, payload + shown, sentFrame.begin());
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
                const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
                if (!(v4 || v6) || to != *device) continue;
                sock_extended_err e{};
                std::memcpy(&e, CMSG_DATA(c), sizeof e);
                const std::string text = UnreachableText(e);
                if (text.empty()) continue;
                unreachable = text;
                unreachableNow = unreachableNow || aboutThisRequest;
            }
        }
        errno = saved;
        return read;
    }

    // A reply to the request that timed out before, come too late: how late it was.
    bool NoteIfLate(const Datagram& d) {
        if (!timedOut || d.from != *device) return false;
        const ByteSpan frame{rx.get(), static_cast<std::size_t>(d.length)};
        std::optional<Envelope> env;
        if (!ipv6) {
            env = DecodeEnvelope(frame);
        } else if (const std::optional<Bvll6> m = DecodeBvll6(frame)) {
            if (m->function == bvlc6::kOriginalUnicastNpdu && *m->destination == localVmac) env = m->envelope;
        }
        if (!env || !FromDevice(*env)) return false;
        const ReadPropertyReply reply = DecodeReadPropertyReply(env->apdu, timedOut->invokeId);
        if (!AnswersRequest(reply, *timedOut)) return false;
        lateMs = std::max<int64_t>(0, d.atMicros - timedOutSentAtMicros) / 1000;
        timedOut.reset();
        return true;
    }

    Verdict Interrupted() {
        last.cause = kInterruptedCause;
        last.interrupted = true;
        return Verdict::Interrupted;
    }

    Verdict SocketFailed(const char* what) {
        last.cause = what + std::string(std::strerror(errno));
        return Verdict::SocketFailed;
    }

    // The cause of a wait that ended at its deadline: the last try's failed send if it failed,
    // else the missing reply, with the sends that failed before it.
    Verdict TimedOut(const char* waited) {
        std::string sends;
        if (failedSends != 0 && !lastSendFailed) {
            sends = " (" + std::to_string(failedSends) + (failedSends == 1 ? " send" : " sends") +
                    " failed: " + sendError + ")";
        }
        const std::string timeout = std::to_string(config.apduTimeoutMs) + " ms";
        std::string what = std::string(waited) + " within " + timeout;
        if (lastSendFailed) {
            what = SendCause();
        } else if (!unreachable.empty()) {
            what = "nobody listening at " + Endpoint(*device) + " (" + unreachable + ")";
        } else if (lateMs) {
            what = "reply came " + std::to_string(*lateMs) + " ms after the request, after the " + timeout +
                   " timeout (raise apduTimeoutMs)";
        } else if (!otherVmac.empty()) {
            what = std::string(waited) + " within " + timeout + ": " + otherVmac;
        }
        last.cause = what + RetriesNote(last.retries) + sends + StraysNote(last.strays);
        return Verdict::TimedOut;
    }

    // The outstanding request again, with a new invoke id well past the stale one.
    Sent Renew() {
        ++renewals;
        renewedFrom = outstanding->invokeId;
        ids->Release(outstanding->invokeId);
        ids->SkipAhead(kStaleSkip + std::uniform_int_distribution<unsigned>(0, kStaleSkipSpread - 1)(random));
        outstanding->invokeId = ids->Take();
        requestApdu[2] = outstanding->invokeId;  // the invoke id of a confirmed request
        return SendRequest(Clock::now() + std::chrono::milliseconds(config.apduTimeoutMs));
    }

    bool SendReadProperty(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex);
    bool ReceiveValue(float& value);
};

ReadPropertyClient::ReadPropertyClient(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

ReadPropertyClient::~ReadPropertyClient() = default;

uint32_t ReadPropertyClient::LocalVmac() const { return impl_->localVmac; }

bool ReadPropertyClient::Register() {
    Impl& d = *impl_;
    d.Begin();
    if (!d.registration) return false;
    if (!d.EnsureOpen()) return false;
    d.registration->RegisterNow(d.fd, Clock::now() + std::chrono::milliseconds(d.config.apduTimeoutMs));
    d.NoteRegistration();
    return d.registration->Current() == ForeignRegistration::State::Registered;
}

std::string ReadPropertyClient::Registration() const {
    return impl_->registration ? impl_->registration->Status() : "";
}

const Exchange& ReadPropertyClient::Last() const { return impl_->last; }

const std::optional<ApplicationValue>& ReadPropertyClient::LastValue() const { return impl_->lastValue; }

bool ReadPropertyClient::AwaitLateReply(std::chrono::milliseconds grace) {
    Impl& d = *impl_;
    if (!d.lastTimedOut || !d.timedOut || d.fd < 0 || !d.unreachable.empty()) return false;
    d.lastTimedOut = false;
    // The exchange's own strays and cause stand unless the reply comes.
    const unsigned strays = d.last.strays;
    const std::string cause = d.last.cause;
    d.lateMs.reset();
    d.awaitingLate = true;
    const Verdict v =
        d.Await(Clock::now() + grace, "no reply", [](std::size_t, const udp::endpoint&) { return Verdict::Stray; });
    d.awaitingLate = false;
    d.last.strays = strays;
    if (v != Verdict::Value || !d.lateMs) {
        d.last.cause = cause;
        return false;
    }
    d.TimedOut("no reply");
    return true;
}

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
    Settle();
    resolving = false;
    lastTimedOut = false;
    failedSends = 0;
    lastSendFailed = false;
    unreachable.clear();
    unreachableNow = false;
    otherVmac.clear();
    lateMs.reset();
    if (IsInterrupted()) {
        Interrupted();
        return false;
    }
    if (!device) return Failed(addressCause);

    ReadPropertyRequest request;
    request.invokeId = ids->Take();
    request.objectType = objectType;
    request.instance = instance;
    request.property = property;
    request.arrayIndex = arrayIndex;
    requestApduSize = EncodeReadPropertyRequest(requestApdu.data(), requestApdu.size(), request);
    // Held from here until the request is settled; one that never goes out gives it back.
    outstanding = request;
    const auto unsent = [this](std::string cause) {
        Settle();
        return Failed(std::move(cause));
    };
    if (requestApduSize == 0) {
        return unsent("cannot encode a request for object type " + std::to_string(objectType) + " instance " +
                      std::to_string(instance) + " (out of range)");
    }
    StartRoundIfRepeated(Object{objectType, instance, property, arrayIndex});
    if (!EnsureOpen()) {
        Settle();
        return false;
    }
    KeepRegistered();

    sentAtMicros = RealtimeMicros();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(config.apduTimeoutMs);
    if (ipv6 && !deviceVmac) {
        uint8_t frame[bvlc6::kVirtualAddressResolutionSize];
        const std::size_t n = EncodeVirtualAddressResolution(frame, sizeof frame, localVmac);
        if (n == 0) return unsent("cannot frame the address resolution");
        const Sent sent = SendFrame(frame, n, deadline);
        if (sent == Sent::Interrupted) Interrupted();
        if (sent == Sent::Failed) Failed(SendCause());
        if (sent != Sent::Yes) {
            Settle();
            return false;
        }
        resolving = true;
    } else {
        const Sent sent = SendRequest(deadline);
        if (sent == Sent::Interrupted) {
            Settle();
            Interrupted();
            return false;
        }
        // With retries a try that did not go out is one without a reply: Receive tries again.
        if (sent == Sent::Failed && config.apduRetries == 0) return unsent(SendCause());
    }
    return true;
}

bool ReadPropertyClient::Impl::ReceiveValue(float& value) {
    lastTimedOut = false;
    if (!outstanding || fd < 0) return Failed("no request to answer");
    const auto timeout = std::chrono::milliseconds(config.apduTimeoutMs);
    Verdict v = Verdict::TimedOut;
    if (resolving) {
        resolving = false;
        v = Await(Clock::now() + timeout, "no reply to the IPv6 address resolution",
                  [&](std::size_t n, const udp::endpoint& from) { return JudgeResolution(n, from); });
        if (v == Verdict::Value) {
            // The answer to the resolution is not the reply to the request.
            last.reply.clear();
            const Sent sent = SendRequest(Clock::now() + timeout);
            if (sent == Sent::Interrupted) v = Interrupted();
            if (sent == Sent::Failed && config.apduRetries == 0) {
                last.cause = SendCause();
                v = Verdict::SendFailed;
            }
        }
        if (v != Verdict::Value) {
            Settle();
            return false;
        }
    }
    // Every try carries the same invoke id, so a late reply to an earlier one is still the answer.
    for (unsigned attempt = 0;; ++attempt) {
        v = Await(Clock::now() + timeout, "no reply",
                  [&](std::size_t n, const udp::endpoint& from) { return Judge(n, from, value); });
        if (v == Verdict::Stale) {
            // Asked again at once, under an id past those the device may remember; not a retry.
            if (Renew() == Sent::Interrupted) {
                v = Interrupted();
                break;
            }
            --attempt;
            continue;
        }
        if (v != Verdict::TimedOut || attempt == config.apduRetries) break;
        ++last.retries;
        last.cause.clear();
        if (SendRequest(Clock::now() + timeout) == Sent::Interrupted) {
            v = Interrupted();
            break;
        }
    }
    if (v == Verdict::TimedOut) {
        timedOut = outstanding;
        timedOutSentAtMicros = sentAtMicros;
        lastTimedOut = true;
    }
    Settle();
    // No answer at all may mean the device came back with another VMAC: ask again next time.
    if (v == Verdict::TimedOut && ipv6 && !config.vmac) deviceVmac.reset();
    return v == Verdict::Value;
}

}  // namespace bacnet
