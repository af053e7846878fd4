// BACnet/IP and BACnet/IPv6 ReadProperty client over one UDP socket: the exchange (socket, send,
// wait, match). An exchange costs what the network needs and no more: one send, and one blocking
// receive whose timeout (SO_RCVTIMEO) is what is left of the APDU timeout, so stray datagrams
// never extend it. The owner's LinkInterrupt shuts the socket down, which ends a blocked receive
// at once. Datagrams that were queued before the request went out are told apart by their kernel
// receive time (SO_TIMESTAMP), not drained with a read before each send. Why an exchange failed,
// and every cause in words, is LinkDiagnosis's.
#include "framework/standin/BacnetClient.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "bacnet/Datagram.h"
#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"
#include "framework/standin/InvokeIds.h"
#include "framework/standin/LinkDiagnosis.h"
#include "os/UniqueFd.h"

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
constexpr Clock::duration kTimeoutSlack = std::chrono::microseconds{1000};

// How far a renewed request's id skips ahead: past what another process on the port may have
// taken ahead of the clock (InvokeIds: up to 46), and a random part more, so that two processes
// that met the same memory do not skip to the same ids.
constexpr unsigned kStaleSkip = 46;
constexpr unsigned kStaleSkipSpread = 32;

// Objects remembered per local port; one more starts a new round.
constexpr std::size_t kMaxObjectsPerPort = 256;

// Room for a request of another confirmed service (a ReadPropertyMultiple of the nine inputs'
// names and units takes about 110 bytes).
constexpr std::size_t kMaxConfirmedApdu = 480;
// Not an object type: the object a request of another service is remembered as, by service.
constexpr uint32_t kServiceRequest = 0xFFFFFFFF;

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

// What a wait came to.
enum class Verdict {
    Value,         // the answer, with its value (resolving: the device's VMAC; a late wait: the late reply)
    Refused,       // the answer, without a value; the cause says why
    TimedOut,      // nothing settled it by the deadline
    SendFailed,    // the request could not be sent, and is not tried again
    Interrupted,   // the owner is stopping
    SocketFailed,  // the socket could not be read
    Stale,         // an ACK to our invoke id about another object: a device's earlier reply to that id
};

// What a wait is for: the device's VMAC, the reply to the outstanding request, or only the late
// reply to the request that timed out before.
enum class Awaiting { Resolution, Reply, LateReply };

// What one datagram received while waiting is: exactly one of these, each acted on in one place.
enum class Heard {
    Registration,     // the BBMD's answer to our registration: the registration's
    Earlier,          // received before the request first went out
    Late,             // the reply to the request that timed out before
    Stale,            // an ACK to our invoke id about another object
    ResolutionAsked,  // a B/IPv6 node at the device's address asks for our VMAC
    OtherVmac,        // an answer to us from the device's address under another VMAC
    Answer,           // settles the wait with a value (the device's VMAC while resolving)
    Refusal,          // settles the wait without one; the cause says why
    Stray,            // anything else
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

// A call's duration in microseconds. A 64-bit division is a library call on a 32-bit CPU, and a
// call's nanoseconds nearly always fit in 32 bits (4.29 s).
uint64_t Micros(Clock::duration d) {
    const auto ns = d.count();
    if (ns <= 0) return 0;
    if (ns <= 0xFFFFFFFF) return static_cast<uint32_t>(ns) / 1000u;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

struct ReadPropertyClient::Impl {
    ClientConfig config;
    os::UniqueFd fd;
    std::optional<udp::endpoint> device;  // nothing when the address does not parse
    Exchange last;
    LinkDiagnosis diagnosis;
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
    // The outstanding request's service: ReadProperty, or another whose answer is kept whole.
    uint8_t service = kServiceReadProperty;
    std::vector<uint8_t> answer;  // the APDU that answered a request of another service
    bool resolving = false;       // the outstanding request waits for the device's VMAC
    std::array<uint8_t, kMaxConfirmedApdu> requestApdu{};
    std::size_t requestApduSize = 0;
    int64_t sentAtMicros = 0;                    // wall clock of the outstanding request's first send
    Clock::duration receiveTimeout{};            // the socket's SO_RCVTIMEO; 0: not set
    Clock::time_point callStart;                 // when the public call in progress began
    std::vector<Object> asked;                   // objects requested from the current local port
    bool lastTimedOut = false;  // the last Receive ran to its timeout, and no Send came since
    // Left uninitialised: only the pages a datagram touches become resident.
    std::unique_ptr<uint8_t[]> rx{new uint8_t[kReceiveBufferSize]};

    explicit Impl(ClientConfig c) : config(std::move(c)), diagnosis(config.apduTimeoutMs) {
        boost::system::error_code ec;
        // The parser stops at a NUL, which would let "127.0.0.1\0x" pass as 127.0.0.1.
        const boost::asio::ip::address address = boost::asio::ip::make_address(config.address, ec);
        if (!ec && config.address.find('\0') == std::string::npos) device = udp::endpoint(address, config.port);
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
        if (!device) return Failed(causes::AddressDoesNotParse(config.address));
        if (fd) return true;
        const int family = ipv6 ? AF_INET6 : AF_INET;
        os::UniqueFd s(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s) return Failed(causes::CannotOpenSocket(errno));
        if (config.localPort != 0) {
            const udp::endpoint local(ipv6 ? udp::v6() : udp::v4(), config.localPort);
            if (::bind(s.get(), local.data(), static_cast<socklen_t>(local.size())) != 0) {
                return Failed(causes::CannotBind(config.localPort, errno));
            }
        }
        // Without receive times every queued datagram is judged as if it came after the request.
        const int on = 1;
        ::setsockopt(s.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
        // ICMP errors queued even though the socket is not connected: they tell a closed port or
        // an absent host from a silent device.
        if (ipv6) {
            ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        } else {
            ::setsockopt(s.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        }
        fd = std::move(s);
        receiveTimeout = Clock::duration{0};
        if (config.interrupt) config.interrupt->Watch(fd.get());
        return true;
    }

    void Close() {
        if (!fd) return;
        if (config.interrupt) config.interrupt->Unwatch(fd.get());
        fd.Reset();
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
        if (config.localPort != 0 || registration || !fd) return;
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        if (::connect(fd.get(), &unspecified, sizeof unspecified) != 0) Close();  // the next send opens another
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

    // One datagram to the device, without waiting; for messages nobody waits on.
    void SendNow(const uint8_t* frame, std::size_t n) const {
        if (n != 0) ::sendto(fd.get(), frame, n, MSG_DONTWAIT | MSG_NOSIGNAL, device->data(), DeviceSize());
    }

    socklen_t DeviceSize() const { return static_cast<socklen_t>(device->size()); }

    // Sends one datagram to the device, waiting for room in the socket until the deadline; the
    // frame is the exchange's request. A failure leaves its reason with the diagnosis.
    Sent SendFrame(const uint8_t* frame, std::size_t n, Clock::time_point deadline) {
        last.request.assign(frame, frame + n);
        diagnosis.Sent(frame, n);
        for (;;) {
            if (IsInterrupted()) return Sent::Interrupted;
            if (::sendto(fd.get(), frame, n, MSG_DONTWAIT | MSG_NOSIGNAL, device->data(), DeviceSize()) >= 0) {
                return Sent::Yes;
            }
            if (errno == EINTR) continue;
            // The pending error of an ICMP that came after the last wait, not this send's.
            if (LinkDiagnosis::IsIcmpError(errno) && diagnosis.ReadIcmpErrors(fd.get()) != 0) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                diagnosis.SendError(std::strerror(errno));
                return Sent::Failed;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                diagnosis.SendError(causes::NoRoomInSocket(config.apduTimeoutMs));
                return Sent::Failed;
            }
            // Shutting the socket down wakes this poll too (POLLHUP).
            pollfd p{fd.get(), POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (r < 0 && errno != EINTR) {
                diagnosis.SendError(std::strerror(errno));
                return Sent::Failed;
            }
            if (r > 0 && !(p.revents & POLLOUT) && !IsInterrupted()) {
                diagnosis.SendError(causes::kSocketReportsError);
                return Sent::Failed;
            }
        }
    }

    // A registration (or renewal) that is due goes out first.
    void KeepRegistered() {
        if (!registration || !fd) return;
        const Clock::time_point now = Clock::now();
        if (const std::optional<std::vector<uint8_t>> frame = registration->Due(now)) {
            const sockaddr_in& to = registration->Bbmd();
            ::sendto(fd.get(), frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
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
        // Not zeroed: Frame writes every byte that goes out.
        std::array<uint8_t, kUnicast6HeaderSize + kMaxNpduHeaderSize + kMaxConfirmedApdu> frame;
        const std::size_t n = Frame(frame.data(), frame.size(), true, ByteSpan{requestApdu.data(), requestApduSize});
        if (n == 0) {
            diagnosis.SendError(causes::kCannotFrameRequest);
            return Sent::Failed;
        }
        const Sent sent = SendFrame(frame.data(), n, deadline);
        diagnosis.Try(sent != Sent::Failed);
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

    // The socket's receive timeout, never shorter than what is left of the wait and set again
    // only when that is more than the slack shorter: a wait without strays sets nothing.
    bool TimeoutFor(Clock::duration left) {
        if (left <= receiveTimeout && left + kTimeoutSlack > receiveTimeout) return true;
        const std::chrono::milliseconds ms = std::chrono::ceil<std::chrono::milliseconds>(left);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
        receiveTimeout = ms;
        return true;
    }

    struct Received {
        ssize_t length = -1;  // -1: nothing, errno says why
        udp::endpoint from;
        bool queuedBefore = false;  // received before the outstanding request was first sent
        int64_t atMicros = 0;       // wall clock of its arrival
    };

    // One blocking receive, up to the socket's timeout.
    Received ReceiveOne() {
        Received d;
        iovec io{rx.get(), kReceiveBufferSize};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timeval))];
        msghdr m{};
        m.msg_name = d.from.data();
        m.msg_namelen = static_cast<socklen_t>(d.from.capacity());
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        d.length = ::recvmsg(fd.get(), &m, 0);
        if (d.length < 0) return d;
        d.from.resize(m.msg_namelen);
        bool stamped = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
            timeval at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            d.atMicros = static_cast<int64_t>(at.tv_sec) * 1000000 + at.tv_usec;
            d.queuedBefore = d.atMicros < sentAtMicros;
            stamped = true;
        }
        if (!stamped) d.atMicros = RealtimeMicros();
        return d;
    }

    // What a received datagram, decoded once as `d`, is to this wait. A refusal's cause is in
    // last.cause, the answer's value in `value`.
    Heard Classify(const Received& r, const std::optional<Datagram>& d, Awaiting awaiting, float& value) {
        // The BBMD's answer to our registration is told once when it settles, never a stray.
        if (d && registration && r.from.address().is_v4() &&
            registration->Take(*d, *reinterpret_cast<const sockaddr_in*>(r.from.data()), Clock::now())) {
            NoteRegistration();
            return Heard::Registration;
        }
        if (r.queuedBefore) return IsLateReply(d, r) ? Heard::Late : Heard::Earlier;
        Heard h = Heard::Stray;
        if (d && r.from == *device) {
            if (awaiting == Awaiting::Resolution) h = FromDeviceWhileResolving(*d);
            if (awaiting == Awaiting::Reply) h = FromDeviceForReply(*d, value);
        }
        // The late reply is named by itself, not counted among the strays.
        const bool settles = h == Heard::Answer || h == Heard::Refusal || h == Heard::Stale;
        if (!settles && IsLateReply(d, r)) return Heard::Late;
        return h;
    }

    // While resolving: the device's Virtual-Address-Resolution-ACK to us gives its VMAC.
    Heard FromDeviceWhileResolving(const Datagram& d) {
        if (d.link != Link::Ip6) return Heard::Stray;
        switch (d.kind) {
            case DatagramKind::VirtualAddressResolution:
                return Heard::ResolutionAsked;
            case DatagramKind::VirtualAddressResolutionAck:
                if (*d.destinationVmac != localVmac) return Heard::Stray;
                deviceVmac = d.sourceVmac;
                return Heard::Answer;
            case DatagramKind::Result:
                if (d.resultCode != bvlc6::kVirtualAddressResolutionNak) return Heard::Stray;
                return Refused(causes::kResolutionRefused);
            default:
                return Heard::Stray;
        }
    }

    Heard Refused(std::string cause) {
        last.cause = std::move(cause);
        return Heard::Refusal;
    }

    // A datagram from the device's address while the outstanding request waits for its reply.
    Heard FromDeviceForReply(const Datagram& d, float& value) {
        if ((d.link == Link::Ip6) != ipv6) return Heard::Stray;
        if (ipv6 && d.kind == DatagramKind::VirtualAddressResolution) return Heard::ResolutionAsked;
        const Envelope* env = UnicastFor(d, localVmac);
        if (env == nullptr) {
            // A router's refusal to pass our request on to the device's network.
            const auto& refusal = d.networkMessage;
            if (route && !ipv6 && d.kind == DatagramKind::Unicast && refusal &&
                refusal->type == netmsg::kRejectMessageToNetwork) {
                return Refused(causes::RouterCannotReach(EndpointText(*device), refusal->network, refusal->rejectReason));
            }
            return Heard::Stray;
        }
        if (ipv6 && d.sourceVmac != *deviceVmac) {
            const ReplyKind kind = service == kServiceReadProperty
                                       ? DecodeReadPropertyReply(env->apdu, outstanding->invokeId).kind
                                       : ClassifyConfirmedReply(env->apdu, outstanding->invokeId, service).kind;
            if (kind == ReplyKind::Unrelated || kind == ReplyKind::Malformed) return Heard::Stray;
            diagnosis.OtherVmac(d.sourceVmac, *deviceVmac);
            return Heard::OtherVmac;
        }
        // One routed to another network is not for us, whatever it says; nor one that is not the
        // device's, when the router at the address stands for several.
        if (!ForLocalNetwork(*env) || !FromDevice(*env)) return Heard::Stray;
        if (service != kServiceReadProperty) return JudgeAnswer(*env);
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
            return stale ? Heard::Stale : Heard::Stray;
        }
        switch (reply.kind) {
            case ReplyKind::Ack:
                if (!reply.value.isReal) {
                    lastValue = DecodeReadPropertyAckValue(env->apdu);
                    return Refused(ReplyCause(reply));
                }
                // One REAL, as the reply's decoding found it: the round's every answer, not decoded twice.
                lastValue.emplace();
                lastValue->tag = tag::kReal;
                lastValue->real = reply.value.real;
                value = reply.value.real;
                return Heard::Answer;
            case ReplyKind::Abort:
                // An abort from the client side of a transaction is about the device's own request.
                return reply.server ? Refused(ReplyCause(reply)) : Heard::Stray;
            case ReplyKind::SegmentedAck:
                SendAbortSegmentation(req.invokeId);
                return Refused(ReplyCause(reply));
            case ReplyKind::Error:
            case ReplyKind::Reject:
                return Refused(ReplyCause(reply));
            case ReplyKind::Unrelated:
            case ReplyKind::Malformed:
                break;  // AnswersRequest takes neither
        }
        return Heard::Stray;
    }

    // The answer to a request of another service: its ACK whole, or the refusal in Receive's words.
    Heard JudgeAnswer(const Envelope& env) {
        const ReadPropertyReply reply = ClassifyConfirmedReply(env.apdu, outstanding->invokeId, service);
        switch (reply.kind) {
            case ReplyKind::Unrelated:
            case ReplyKind::Malformed:
                return Heard::Stray;
            case ReplyKind::Ack:
                answer.assign(env.apdu.data, env.apdu.data + env.apdu.size);
                return Heard::Answer;
            case ReplyKind::Abort:
                return reply.server ? Refused(ReplyCause(reply)) : Heard::Stray;
            case ReplyKind::SegmentedAck:
                SendAbortSegmentation(outstanding->invokeId);
                return Refused(ReplyCause(reply));
            case ReplyKind::Error:
            case ReplyKind::Reject:
                return Refused(ReplyCause(reply));
        }
        return Heard::Stray;
    }

    // Whether a datagram is the reply to the request that timed out before, come too late.
    bool IsLateReply(const std::optional<Datagram>& d, const Received& r) const {
        const std::optional<ReadPropertyRequest>& timedOut = diagnosis.TimedOutRequest();
        if (!d || !timedOut || r.from != *device) return false;
        const Envelope* env = UnicastFor(*d, localVmac);
        if (env == nullptr || !FromDevice(*env)) return false;
        return AnswersRequest(DecodeReadPropertyReply(env->apdu, timedOut->invokeId), *timedOut);
    }

    // Reads datagrams until one settles the wait or the deadline passes. The datagram that
    // settles is the exchange's reply; the others are strays. `now` is the clock as read for the
    // deadline: the first turn needs no other reading.
    Verdict Await(Clock::time_point now, Clock::time_point deadline, const char* waited, Awaiting awaiting,
                  float& value) {
        for (bool first = true;; first = false) {
            if (IsInterrupted()) return Interrupted();
            const Clock::duration left = deadline - (first ? now : Clock::now());
            if (left.count() <= 0) return TimedOut(waited);
            if (!TimeoutFor(left)) return SocketFailed(causes::kSettingTimeoutFailed);
            const Received r = ReceiveOne();
            if (r.length >= 0) {
                // A shut-down socket reads as empty datagrams: the interrupt, seen at the top.
                if (r.length == 0 && IsInterrupted()) continue;
                const std::optional<Datagram> d =
                    DecodeDatagram(ByteSpan{rx.get(), static_cast<std::size_t>(r.length)});
                switch (Classify(r, d, awaiting, value)) {
                    case Heard::Registration:
                    case Heard::Earlier:
                        continue;
                    case Heard::Late:
                        diagnosis.Late(r.atMicros);
                        if (awaiting == Awaiting::LateReply && !r.queuedBefore) return Verdict::Value;
                        continue;
                    case Heard::Stale:
                        ++last.strays;
                        return Verdict::Stale;
                    case Heard::ResolutionAsked:
                        AnswerResolution(d->sourceVmac);
                        ++last.strays;
                        continue;
                    case Heard::OtherVmac:
                    case Heard::Stray:
                        ++last.strays;
                        continue;
                    case Heard::Answer:
                        last.reply.assign(rx.get(), rx.get() + r.length);
                        return Verdict::Value;
                    case Heard::Refusal:
                        last.reply.assign(rx.get(), rx.get() + r.length);
                        return Verdict::Refused;
                }
            }
            // A timeout is told by the clock at the top. An ICMP error surfaces as its errno; what
            // it was about is on the error queue.
            if (LinkDiagnosis::IsIcmpError(errno)) {
                diagnosis.ReadIcmpErrors(fd.get());
                // Nobody listens where the request went: waiting longer brings nothing.
                if (diagnosis.UnreachableNow() && awaiting != Awaiting::LateReply) {
                    last.cause = diagnosis.NobodyListening(last.retries);
                    return Verdict::Refused;
                }
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return SocketFailed(causes::kReceivingFailed);
        }
    }

    Verdict Interrupted() {
        last.cause = causes::kInterrupted;
        last.interrupted = true;
        return Verdict::Interrupted;
    }

    Verdict SocketFailed(const char* what) {
        last.cause = what + std::string(std::strerror(errno));
        return Verdict::SocketFailed;
    }

    Verdict TimedOut(const char* waited) {
        last.cause = diagnosis.TimedOutCause(waited, last.retries, last.strays);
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

    // A new request: what the last one left is forgotten (its invoke id given back). False, with
    // the cause, when none can go.
    bool StartRequest() {
        Settle();
        resolving = false;
        lastTimedOut = false;
        if (IsInterrupted()) {
            Interrupted();
            return false;
        }
        if (!device) return Failed(causes::AddressDoesNotParse(config.address));
        diagnosis.NewRequest(*device);
        return true;
    }

    bool SendReadProperty(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex);
    bool SendOther(const std::vector<uint8_t>& apdu);
    // The outstanding request, encoded in requestApdu and holding its invoke id, on its way: the
    // round it belongs to, the socket, the device's VMAC if it is to be learnt first, the first
    // send; a request that never goes out gives its id back.
    bool SendPrepared(const Object& asking);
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
    d.registration->RegisterNow(d.fd.get(), Clock::now() + std::chrono::milliseconds(d.config.apduTimeoutMs));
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
    if (!d.lastTimedOut || !d.diagnosis.TimedOutRequest() || !d.fd || d.diagnosis.Unreachable()) return false;
    d.lastTimedOut = false;
    // The exchange's own strays and cause stand unless the reply comes.
    const unsigned strays = d.last.strays;
    const std::string cause = d.last.cause;
    d.diagnosis.ForgetLate();
    float unused = 0.0f;
    const Clock::time_point now = Clock::now();
    const Verdict v = d.Await(now, now + grace, causes::kNoReply, Awaiting::LateReply, unused);
    d.last.strays = strays;
    if (v != Verdict::Value || !d.diagnosis.SawLate()) {
        d.last.cause = cause;
        return false;
    }
    d.TimedOut(causes::kNoReply);
    return true;
}

bool ReadPropertyClient::Send(uint32_t objectType, uint32_t instance, uint32_t property, uint32_t arrayIndex) {
    Impl& d = *impl_;
    const Clock::time_point start = Clock::now();
    d.callStart = start;
    d.Begin();
    const bool sent = d.SendReadProperty(objectType, instance, property, arrayIndex);
    d.last.micros = Micros(Clock::now() - start);
    return sent;
}

bool ReadPropertyClient::Receive(float& value) {
    Impl& d = *impl_;
    const Clock::time_point start = Clock::now();
    d.callStart = start;
    d.Begin();
    // The answer to another service's request is ReceiveAnswer's.
    const bool received =
        d.service == kServiceReadProperty ? d.ReceiveValue(value) : d.Failed(causes::kNoRequest);
    d.last.micros = Micros(Clock::now() - start);
    return received;
}

bool ReadPropertyClient::SendConfirmed(const std::vector<uint8_t>& apdu) {
    Impl& d = *impl_;
    const Clock::time_point start = Clock::now();
    d.callStart = start;
    d.Begin();
    const bool sent = d.SendOther(apdu);
    d.last.micros = Micros(Clock::now() - start);
    return sent;
}

bool ReadPropertyClient::ReceiveAnswer(std::vector<uint8_t>& apdu) {
    Impl& d = *impl_;
    const Clock::time_point start = Clock::now();
    d.callStart = start;
    d.Begin();
    float unused = 0.0f;
    const bool received = d.service == kServiceReadProperty ? d.Failed(causes::kNoRequest) : d.ReceiveValue(unused);
    if (received) apdu = std::move(d.answer);
    d.answer.clear();
    d.last.micros = Micros(Clock::now() - start);
    return received;
}

bool ReadPropertyClient::Impl::SendReadProperty(uint32_t objectType, uint32_t instance, uint32_t property,
                                                uint32_t arrayIndex) {
    if (!StartRequest()) return false;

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
    if (requestApduSize == 0) return unsent(causes::CannotEncode(objectType, instance));
    service = kServiceReadProperty;
    return SendPrepared(Object{objectType, instance, property, arrayIndex});
}

bool ReadPropertyClient::Impl::SendOther(const std::vector<uint8_t>& apdu) {
    if (!StartRequest()) return false;
    // A confirmed request: PDU type and flags, max segments and APDU, invoke id, service choice.
    if (apdu.size() < 4 || (apdu[0] >> 4) != pdu::kConfirmedRequest || apdu.size() > requestApdu.size()) {
        return Failed(causes::CannotSendConfirmed(apdu.size()));
    }
    ReadPropertyRequest request;
    request.invokeId = ids->Take();
    std::copy(apdu.begin(), apdu.end(), requestApdu.begin());
    requestApdu[2] = request.invokeId;
    requestApduSize = apdu.size();
    service = apdu[3];
    // Held from here until the request is settled, as a ReadProperty's.
    outstanding = request;
    return SendPrepared(Object{kServiceRequest, service, 0, 0});
}

bool ReadPropertyClient::Impl::SendPrepared(const Object& asking) {
    const auto unsent = [this](std::string cause) {
        Settle();
        return Failed(std::move(cause));
    };
    StartRoundIfRepeated(asking);
    if (!EnsureOpen()) {
        Settle();
        return false;
    }
    KeepRegistered();

    sentAtMicros = RealtimeMicros();
    // From the call's start: a send that waits for room is over well within the APDU timeout.
    const Clock::time_point deadline = callStart + std::chrono::milliseconds(config.apduTimeoutMs);
    if (ipv6 && !deviceVmac) {
        uint8_t frame[bvlc6::kVirtualAddressResolutionSize];
        const std::size_t n = EncodeVirtualAddressResolution(frame, sizeof frame, localVmac);
        if (n == 0) return unsent(causes::kCannotFrameResolution);
        const Sent sent = SendFrame(frame, n, deadline);
        if (sent == Sent::Interrupted) Interrupted();
        if (sent == Sent::Failed) Failed(diagnosis.SendCause());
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
        if (sent == Sent::Failed && config.apduRetries == 0) return unsent(diagnosis.SendCause());
    }
    return true;
}

bool ReadPropertyClient::Impl::ReceiveValue(float& value) {
    lastTimedOut = false;
    if (!outstanding || !fd) return Failed(causes::kNoRequest);
    const auto timeout = std::chrono::milliseconds(config.apduTimeoutMs);
    Verdict v = Verdict::TimedOut;
    // The first wait for the reply starts with the call, as read then, unless a resolution came first.
    bool first = true;
    if (resolving) {
        resolving = false;
        first = false;
        const Clock::time_point now = Clock::now();
        v = Await(now, now + timeout, causes::kNoResolution, Awaiting::Resolution, value);
        if (v == Verdict::Value) {
            // The answer to the resolution is not the reply to the request.
            last.reply.clear();
            const Sent sent = SendRequest(Clock::now() + timeout);
            if (sent == Sent::Interrupted) v = Interrupted();
            if (sent == Sent::Failed && config.apduRetries == 0) {
                last.cause = diagnosis.SendCause();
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
        const Clock::time_point now = first ? callStart : Clock::now();
        first = false;
        v = Await(now, now + timeout, causes::kNoReply, Awaiting::Reply, value);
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
    // Only a ReadProperty's late reply is told apart from strays.
    if (v == Verdict::TimedOut && service == kServiceReadProperty) {
        diagnosis.TimedOut(*outstanding, sentAtMicros);
        lastTimedOut = true;
    }
    Settle();
    // No answer at all may mean the device came back with another VMAC: ask again next time.
    if (v == Verdict::TimedOut && ipv6 && !config.vmac) deviceVmac.reset();
    return v == Verdict::Value;
}

}  // namespace bacnet
