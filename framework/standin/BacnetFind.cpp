// One ranged Who-Is on a socket of its own, and the I-Am that answers it.
#include "framework/standin/BacnetFind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "bacnet/Datagram.h"
#include "bacnet/Envelope.h"
#include "os/UniqueFd.h"

namespace bacnet {

namespace {

using Clock = std::chrono::steady_clock;

// The text starts as "?", which is what gets printed if inet_ntop cannot convert the address; the
// port is kept in network byte order and turned round here.
std::string Endpoint(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// A filter without state: FindDevice hands it each datagram it receives, and nothing returned
// means keep listening. A datagram counts only if it decodes as BACnet/IP, carries an I-Am and
// names exactly the wanted instance, so I-Ams of other devices are passed over.
std::optional<FoundDevice> FoundIn(ByteSpan datagram, const sockaddr_in& from, uint32_t instance) {
    const std::optional<Datagram> m = DecodeDatagram(datagram);
    if (!m || m->link != Link::Ip) return std::nullopt;
    const std::optional<IAm> iAm = IAmIn(*m);
    if (!iAm || iAm->instance != instance) return std::nullopt;
    const Envelope* env = &*m->envelope;
    sockaddr_in at = from;
    if (m->originator) {
        // Passed on by a BBMD: the device is the originator it names.
        std::memcpy(&at.sin_addr, m->originator->ip, 4);
        // The originator's port is in host order, while `at` keeps the network order of a socket
        // address.
        at.sin_port = htons(m->originator->port);
    }
    // No address to read a device at (0.0.0.0, a broadcast, port 0, ...), as discover says too.
    BipAddress where;
    std::memcpy(where.ip, &at.sin_addr, 4);
    where.port = ntohs(at.sin_port);
    // The check answers with a text, and an empty one means the address can be used.
    if (!UnusableOriginator(where).empty()) return std::nullopt;
    FoundDevice d;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
    d.address = text;
    d.port = ntohs(at.sin_port);
    if (env->sourceNetwork) {
        d.network = *env->sourceNetwork;
        // The MAC must be copied: the span points into the caller's receive buffer, which the next
        // datagram overwrites.
        d.mac.assign(env->sourceAddress.data, env->sourceAddress.data + env->sourceAddress.size);
    }
    d.iAm = *iAm;
    return d;
}

// Blocks the caller. With a BBMD it can wait twice, up to timeoutMs for the registration and again
// for the I-Am; without one it waits only for the I-Am. Each failure comes back as a cause, not as
// an exception of its own.
FindResult FindDevice(const FindRequest& request) {
    FindResult result;
    // Fills in the shared result and returns a copy, so a registration status stored earlier goes
    // out together with the cause.
    const auto fail = [&](std::string cause) {
        result.cause = std::move(cause);
        return result;
    };
    in_addr broadcast{};
    if (request.broadcast.find('\0') != std::string::npos || inet_pton(AF_INET, request.broadcast.c_str(), &broadcast) != 1) {
        return fail("the Who-Is address \"" + request.broadcast + "\" is not an IPv4 address literal");
    }
    const os::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail(std::string("cannot open a UDP socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // The zeroed sin_addr is INADDR_ANY, so the socket hears unicast and broadcast answers on
    // every interface. This one socket both registers and listens, because the BBMD forwards
    // broadcasts to the address and port that registered.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(request.localPort);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return fail("cannot bind local port " + std::to_string(request.localPort) + ": " + std::strerror(errno));
    }

    const auto timeout = std::chrono::milliseconds(request.timeoutMs);
    WhoIs whoIs;
    // Equal limits narrow the range to one device: 4001 to 4001 asks only device 4001 to answer.
    whoIs.low = request.instance;
    whoIs.high = request.instance;
    const std::vector<uint8_t> apdu = EncodeWhoIs(whoIs);
    if (apdu.empty()) return fail("device instance " + std::to_string(request.instance) + " is out of range");
    // To every network: a router passes a global broadcast on, and the devices behind it answer.
    const NetworkAddress everywhere{kGlobalBroadcastNetwork, {}};
    NpduRoute global;
    // Only a pointer is stored, so `everywhere` has to live until the frame is encoded.
    global.destination = &everywhere;

    std::optional<ForeignRegistration> registration;
    std::vector<uint8_t> frame;
    sockaddr_in to{};
    std::string sentTo;
    if (request.bbmd) {
        registration.emplace(*request.bbmd, timeout);
        if (!registration->Usable()) return fail(registration->Status());
        registration->RegisterNow(socket.get(), Clock::now() + timeout);
        result.registration = registration->Status();
        // Without an accepted registration the search stops here, before a Who-Is is sent.
        if (registration->Current() != ForeignRegistration::State::Registered) return fail(result.registration);
        frame = registration->Broadcast(ByteSpan{apdu.data(), apdu.size()}, global);
        to = registration->Bbmd();
        sentTo = "distributed by BBMD " + Endpoint(to);
    } else {
        frame.resize(kBvlcHeaderSize + kMaxNpduHeaderSize + apdu.size());
        // The buffer is first made large enough for the longest header, then cut to the bytes the
        // encoder reports.
        frame.resize(EncodeBroadcastFrame(frame.data(), frame.size(), ByteSpan{apdu.data(), apdu.size()}, global));
        to.sin_family = AF_INET;
        to.sin_addr = broadcast;
        to.sin_port = htons(request.port);
        sentTo = "sent to " + Endpoint(to);
    }
    if (::sendto(socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0) {
        return fail("the Who-Is to " + Endpoint(to) + " could not be sent: " + std::strerror(errno));
    }

    std::vector<uint8_t> buf(kMaxApdu + 64);
    // The clock starts after the send, so time spent on registering does not shorten the wait for
    // the I-Am.
    const Clock::time_point deadline = Clock::now() + timeout;
    sockaddr_in from{};
    while (const std::optional<std::size_t> n = ReceiveBefore(socket.get(), deadline, buf, from)) {
        const ByteSpan datagram{buf.data(), *n};
        // A NAK from the BBMD means the Who-Is went nowhere, so the search ends at once instead of
        // running to the deadline.
        if (registration) {
            const std::optional<Datagram> m = DecodeDatagram(datagram);
            if (m && m->link == Link::Ip && m->kind == DatagramKind::Result &&
                from.sin_addr.s_addr == to.sin_addr.s_addr && m->resultCode == bvlc::kDistributeBroadcastToNetworkNak) {
                return fail("BBMD " + Endpoint(to) + " refused to distribute the Who-Is (Distribute-Broadcast-To-Network NAK)");
            }
        }
        if (auto found = FoundIn(datagram, from, request.instance)) {
            result.found = std::move(found);
            return result;
        }
    }
    std::string cause = "no I-Am from device " + std::to_string(request.instance) + " within " +
                        std::to_string(request.timeoutMs) + " ms to a Who-Is " + sentTo;
    // With localPort 0 and port 47808, say, a unicast I-Am still arrives, but one broadcast to
    // 47808 does not reach the ephemeral port. The hint is left out when the ports match or a BBMD
    // was used.
    if (!request.bbmd && request.localPort != request.port) {
        cause += " (a device that answers with a broadcast I-Am is heard only on port " + std::to_string(request.port) +
                 ": give that local port; one on another subnet only through its BBMD)";
    }
    return fail(cause);
}

}  // namespace bacnet
