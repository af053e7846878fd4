// Fuzz target: bacnet-sim from a received datagram to its answer, without its sockets
// (SimServer.h): the envelope, Who-Is, ReadProperty, ReadPropertyMultiple and WriteProperty, the
// BACnet/IPv6 address resolutions, its place behind a router and its memory of requests. One
// simulator takes the datagrams of an input in turn, so a write is read back by what follows.
//
// Input: one octet of set-up (bit 0: BACnet/IPv6; bit 1: behind a router, on network 5 with MAC
// 07, BACnet/IP only; bit 2: it remembers requests), then datagrams of a 16-bit length each.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "FuzzBacnet.h"
#include "SimServer.h"
#include "bacnet/Datagram.h"
#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"

using namespace bacnet;

namespace {

constexpr uint16_t kNetwork = 5;
constexpr uint8_t kMac = 0x07;

sockaddr_storage Sender(bool ipv6) {
    sockaddr_storage s{};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8::7", &a->sin6_addr);
        a->sin6_port = htons(47809);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.7", &a->sin_addr);
        a->sin_port = htons(47809);
    }
    return s;
}

struct Setup {
    bool ipv6 = false, routed = false, remembers = false;
};

// What the simulator was asked, as a peer on its link reads the datagram.
struct Asked {
    std::optional<Envelope> env;
    bool forwarded = false;
    BipAddress originator;
    bool confirmed = false;  // a confirmed request, with its header
    ConfirmedRequestHeader header;
};

Asked EnvelopeOf(const fuzz::Bytes& d, const Setup& s, Vmac ownVmac);

Asked Read(const fuzz::Bytes& d, const Setup& s, Vmac ownVmac) {
    Asked a = EnvelopeOf(d, s, ownVmac);
    if (a.env) {
        if (const auto h = DecodeConfirmedRequestHeader(a.env->apdu)) {
            a.confirmed = true;
            a.header = *h;
        }
    }
    return a;
}

Asked EnvelopeOf(const fuzz::Bytes& d, const Setup& s, Vmac ownVmac) {
    Asked a;
    const auto m = DecodeDatagram(fuzz::Span(d));
    if (!m || (m->link == Link::Ip6) != s.ipv6) return a;
    switch (m->kind) {
        case DatagramKind::Forwarded:
            a.forwarded = true;
            a.originator = *m->originator;
            a.env = m->envelope;
            break;
        case DatagramKind::Broadcast:
            a.env = m->envelope;
            break;
        case DatagramKind::Unicast:
            if (const Envelope* env = UnicastFor(*m, ownVmac)) a.env = *env;
            break;
        default:
            break;
    }
    return a;
}

// The APDU of the simulator's reply, and the address fields it came with.
std::optional<Envelope> ReplyEnvelope(const std::vector<uint8_t>& reply, const Setup& s, Vmac ownVmac) {
    const auto m = DecodeDatagram(ByteSpan{reply.data(), reply.size()});
    FUZZ_CHECK(m && (m->link == Link::Ip6) == s.ipv6);
    if (!s.ipv6) {
        FUZZ_CHECK(m->kind == DatagramKind::Unicast);
        if (const auto& message = m->networkMessage) {
            // A router's refusal of a request for another network.
            FUZZ_CHECK(s.routed && message->type == netmsg::kRejectMessageToNetwork);
            return std::nullopt;
        }
        FUZZ_CHECK(m->envelope.has_value());
        return m->envelope;
    }
    FUZZ_CHECK(m->sourceVmac == ownVmac);
    if (m->kind == DatagramKind::AddressResolutionAck || m->kind == DatagramKind::VirtualAddressResolutionAck) {
        return std::nullopt;
    }
    FUZZ_CHECK(m->kind == DatagramKind::Unicast && m->envelope);
    return m->envelope;
}

// A confirmed request gets the reply of its invoke id, of the kind its service allows.
void CheckConfirmedReply(const ConfirmedRequestHeader& h, ByteSpan request, ByteSpan reply, bool fresh) {
    FUZZ_CHECK(reply.size >= 3 && reply.data[1] == h.invokeId);
    const uint8_t type = reply.data[0] >> 4;
    FUZZ_CHECK(type == pdu::kSimpleAck || type == pdu::kComplexAck || type == pdu::kError || type == pdu::kReject ||
               type == pdu::kAbort);
    if (!fresh) return;  // a remembered reply answers whatever came under the same invoke id
    const ReadPropertyReply generic = DecodeReadPropertyReply(reply, h.invokeId);
    const bool served = h.service == kServiceReadProperty || h.service == kServiceReadPropertyMultiple ||
                        h.service == kServiceWriteProperty;
    if (!served) {
        FUZZ_CHECK(generic.kind == ReplyKind::Reject && generic.reason == errors::kRejectUnrecognizedService);
        return;
    }
    // A request of a service it serves, in segments it cannot take.
    if (h.segmented) {
        FUZZ_CHECK(generic.kind == ReplyKind::Abort && generic.reason == errors::kAbortSegmentationNotSupported);
        return;
    }
    switch (h.service) {
        case kServiceReadProperty:
            FUZZ_CHECK(generic.kind == ReplyKind::Ack || generic.kind == ReplyKind::Error ||
                       generic.kind == ReplyKind::Reject || generic.kind == ReplyKind::Abort);
            break;
        case kServiceReadPropertyMultiple: {
            const auto results = DecodeReadPropertyMultipleAck(reply, h.invokeId);
            const auto asked = DecodeReadPropertyMultipleRequestOrReject(request);
            if (results) {
                FUZZ_CHECK(asked.request && results->size() == asked.request->accesses.size());
            } else {
                FUZZ_CHECK(type == pdu::kReject || type == pdu::kAbort);
                if (type == pdu::kReject) FUZZ_CHECK(!asked.request && reply.data[2] == asked.rejectReason);
            }
            break;
        }
        case kServiceWriteProperty: {
            const auto asked = DecodeWritePropertyRequestOrReject(request);
            if (asked.request) {
                FUZZ_CHECK(IsSimpleAck(reply, h.invokeId, kServiceWriteProperty) ||
                           (type == pdu::kError && reply.data[2] == kServiceWriteProperty));
            } else {
                FUZZ_CHECK(type == pdu::kReject && reply.data[2] == asked.rejectReason);
            }
            break;
        }
        default:
            break;
    }
}

// True when the reply answered a confirmed request with an APDU (which the simulator then remembers).
bool CheckExchange(const fuzz::Bytes& d, const std::vector<uint8_t>& reply, const sockaddr_storage& from,
                   const sockaddr_storage& replyTo, const Setup& s, const bacnet_sim::Options& o,
                   const std::optional<fuzz::Bytes>& earlier) {
    const Asked asked = Read(d, s, o.vmac);
    // The answer to a Forwarded-NPDU goes to the device the BBMD names, any other to the sender.
    if (asked.forwarded && !reply.empty() && asked.env) {
        const auto* to = reinterpret_cast<const sockaddr_in*>(&replyTo);
        FUZZ_CHECK(to->sin_family == AF_INET && std::memcmp(&to->sin_addr, asked.originator.ip, 4) == 0);
        FUZZ_CHECK(ntohs(to->sin_port) == asked.originator.port);
    } else if (!asked.forwarded) {
        FUZZ_CHECK(std::memcmp(&replyTo, &from, sizeof from) == 0);
    }
    // One datagram, as a device that does not segment sends it.
    FUZZ_CHECK(reply.size() <= kUnicast6HeaderSize + kMaxNpduHeaderSize + kMaxApdu);

    const bool local = asked.env && ForLocalNetwork(*asked.env);
    // A device on the local network answers every confirmed request that reaches it.
    if (asked.confirmed && local && !s.routed) FUZZ_CHECK(!reply.empty());
    if (reply.empty()) return false;

    const auto env = ReplyEnvelope(reply, s, o.vmac);
    if (!env) return false;
    FUZZ_CHECK(asked.env.has_value());
    if (s.routed) {
        FUZZ_CHECK(env->sourceNetwork == kNetwork && env->sourceAddress.size == 1 && env->sourceAddress.data[0] == kMac);
    } else {
        FUZZ_CHECK(!env->sourceNetwork && !env->destinationNetwork);
    }
    if (asked.confirmed) {
        const bool fresh = !earlier;
        CheckConfirmedReply(asked.header, asked.env->apdu, env->apdu, fresh);
        if (earlier) FUZZ_CHECK(reply == *earlier);
        return true;
    }
    // Else it was a Who-Is that covers the device.
    const auto whoIs = DecodeWhoIs(asked.env->apdu);
    FUZZ_CHECK(whoIs && WhoIsCovers(*whoIs, static_cast<uint32_t>(o.deviceInstance)));
    const auto iAm = DecodeIAm(env->apdu);
    FUZZ_CHECK(iAm && iAm->instance == o.deviceInstance);
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Setup s;
    s.ipv6 = (data[0] & 1) != 0;
    s.routed = !s.ipv6 && (data[0] & 2) != 0;
    s.remembers = (data[0] & 4) != 0;

    bacnet_sim::Options o;
    if (s.routed) {
        o.network = kNetwork;
        o.mac = {kMac};
    }
    // Long enough that nothing is forgotten within one input.
    if (s.remembers) o.duplicateCacheMs = 3600 * 1000;
    bacnet_sim::Log log("");
    bacnet_sim::Simulator sim(o, log, s.ipv6);
    const sockaddr_storage from = Sender(s.ipv6);

    // The replies the simulator has sent, by invoke id, as it remembers them.
    std::optional<fuzz::Bytes> sent[256];
    for (const fuzz::Bytes& d : fuzz::Datagrams(data + 1, size - 1, 32)) {
        sockaddr_storage replyTo = from;
        const std::vector<uint8_t> reply = sim.Handle(fuzz::Span(d), from, replyTo);
        const Asked asked = Read(d, s, o.vmac);
        std::optional<fuzz::Bytes> earlier;
        if (s.remembers && asked.confirmed) earlier = sent[asked.header.invokeId];
        const bool answered = CheckExchange(d, reply, from, replyTo, s, o, earlier);
        if (s.remembers && answered && !earlier) sent[asked.header.invokeId] = reply;
    }
    FUZZ_CHECK(sim.Counters().replied <= sim.Counters().rp);
    return 0;
}
