// BACnet/IP envelope codec: the BVLC functions a client and a foreign device use, and the NPDU
// header with and without network addresses.
#include "bacnet/Envelope.h"

#include <cstring>

namespace bacnet {

namespace {

// What may go in an NPDU's address fields: a destination network 1..65535 whose MAC fits (none on
// the global broadcast), a source network 1..65534 with a MAC of one octet at least.
bool Writable(const NpduRoute& route) {
    if (const NetworkAddress* d = route.destination) {
        if (d->network == 0 || d->mac.size > kMaxMacSize || (d->mac.size > 0 && d->mac.data == nullptr)) return false;
        if (d->network == kGlobalBroadcastNetwork && d->mac.size != 0) return false;
    }
    if (const NetworkAddress* s = route.source) {
        if (s->network == 0 || s->network == kGlobalBroadcastNetwork) return false;
        if (s->mac.size == 0 || s->mac.size > kMaxMacSize || s->mac.data == nullptr) return false;
    }
    return true;
}

std::size_t HeaderSize(const NpduRoute& route) {
    std::size_t n = kLocalNpduHeaderSize;
    if (route.destination) n += 3 + route.destination->mac.size + 1;
    if (route.source) n += 3 + route.source->mac.size;
    return n;
}

// Version, control and the address fields of `route`; the caller has checked the room.
std::size_t PutHeader(uint8_t* buf, uint8_t control, const NpduRoute& route) {
    std::size_t at = 0;
    buf[at++] = kNpduVersion;
    if (route.destination) control |= npdu::kDestination;
    if (route.source) control |= npdu::kSource;
    buf[at++] = control;
    const auto put = [&](const NetworkAddress& a) {
        buf[at++] = static_cast<uint8_t>(a.network >> 8);      // DNET / SNET
        buf[at++] = static_cast<uint8_t>(a.network & 0xFF);
        buf[at++] = static_cast<uint8_t>(a.mac.size);          // DLEN / SLEN
        if (a.mac.size > 0) std::memcpy(buf + at, a.mac.data, a.mac.size);  // DADR / SADR
        at += a.mac.size;
    };
    if (route.destination) put(*route.destination);
    if (route.source) put(*route.source);
    if (route.destination) buf[at++] = kHopCount;
    return at;
}

// The address fields of an NPDU, shared by APDUs and network-layer messages.
struct Header {
    uint8_t control = 0;
    std::optional<uint16_t> sourceNetwork, destinationNetwork;
    ByteSpan sourceAddress, destinationAddress;
    std::size_t size = 0;  // octets up to the APDU or message type
};

std::optional<Header> ReadHeader(ByteSpan npduBytes) {
    const uint8_t* p = npduBytes.data;
    const std::size_t n = npduBytes.size;
    if (p == nullptr || n < kLocalNpduHeaderSize) return std::nullopt;

    std::size_t at = 0;
    if (p[at++] != kNpduVersion) return std::nullopt;
    Header h;
    h.control = p[at++];
    if (h.control & npdu::kReserved) return std::nullopt;

    if (h.control & npdu::kDestination) {
        if (n - at < 3) return std::nullopt;
        h.destinationNetwork = Read16(p + at);  // DNET
        const std::size_t dlen = p[at + 2];     // DLEN; 0 is a broadcast on DNET
        at += 3;
        if (n - at < dlen) return std::nullopt;
        h.destinationAddress = ByteSpan{p + at, dlen};  // DADR
        at += dlen;
    }
    if (h.control & npdu::kSource) {
        if (n - at < 3) return std::nullopt;
        const uint16_t snet = Read16(p + at);  // SNET
        const std::size_t slen = p[at + 2];    // SLEN
        at += 3;
        if (snet == 0 || snet == kGlobalBroadcastNetwork || slen == 0) return std::nullopt;  // never a broadcast
        if (n - at < slen) return std::nullopt;
        h.sourceNetwork = snet;
        h.sourceAddress = ByteSpan{p + at, slen};  // SADR
        at += slen;
    }
    if (h.control & npdu::kDestination) {
        if (n - at < 1) return std::nullopt;
        ++at;  // hop count
    }
    h.size = at;
    return h;
}

std::size_t FrameAround(uint8_t* buf, std::size_t size, uint8_t function, bool expectingReply, ByteSpan apdu,
                        const NpduRoute& route) {
    if (buf == nullptr || apdu.data == nullptr || apdu.size == 0 || !Writable(route)) return 0;
    const std::size_t header = kBvlcHeaderSize + HeaderSize(route);
    if (apdu.size > 0xFFFF - header) return 0;
    const std::size_t total = header + apdu.size;
    if (total > size) return 0;
    EncodeBvlcHeader(buf, size, kBvlcTypeBip, function, total);
    return kBvlcHeaderSize + EncodeNpdu(buf + kBvlcHeaderSize, size - kBvlcHeaderSize, expectingReply, apdu, route);
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

std::size_t EncodeNpdu(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu, const NpduRoute& route) {
    if (buf == nullptr || apdu.data == nullptr || apdu.size == 0 || !Writable(route)) return 0;
    const std::size_t header = HeaderSize(route);
    if (apdu.size > size || size - apdu.size < header) return 0;
    // Normal priority.
    const std::size_t at = PutHeader(buf, expectingReply ? npdu::kExpectingReply : 0, route);
    std::memcpy(buf + at, apdu.data, apdu.size);
    return at + apdu.size;
}

std::size_t EncodeBvlcHeader(uint8_t* buf, std::size_t size, uint8_t type, uint8_t function, std::size_t total) {
    if (buf == nullptr || size < kBvlcHeaderSize || total < kBvlcHeaderSize || total > 0xFFFF) return 0;
    buf[0] = type;                                // BVLC type
    buf[1] = function;                            // BVLC function
    buf[2] = static_cast<uint8_t>(total >> 8);    // BVLC length, high octet
    buf[3] = static_cast<uint8_t>(total & 0xFF);  // BVLC length, low octet
    return kBvlcHeaderSize;
}

std::size_t EncodeUnicastFrame(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu,
                               const NpduRoute& route) {
    return FrameAround(buf, size, kBvlcOriginalUnicastNpdu, expectingReply, apdu, route);
}

std::size_t EncodeBroadcastFrame(uint8_t* buf, std::size_t size, ByteSpan apdu, const NpduRoute& route) {
    return FrameAround(buf, size, bvlc::kOriginalBroadcastNpdu, false, apdu, route);
}

std::size_t EncodeDistributeBroadcastFrame(uint8_t* buf, std::size_t size, ByteSpan apdu, const NpduRoute& route) {
    return FrameAround(buf, size, bvlc::kDistributeBroadcastToNetwork, false, apdu, route);
}

std::size_t EncodeRegisterForeignDevice(uint8_t* buf, std::size_t size, uint16_t timeToLiveSeconds) {
    if (timeToLiveSeconds == 0 || size < bvlc::kRegisterForeignDeviceSize) return 0;
    if (EncodeBvlcHeader(buf, size, kBvlcTypeBip, bvlc::kRegisterForeignDevice, bvlc::kRegisterForeignDeviceSize) == 0)
        return 0;
    Put16(buf + kBvlcHeaderSize, timeToLiveSeconds);  // Time-to-Live
    return bvlc::kRegisterForeignDeviceSize;
}

std::size_t EncodeBvlcResult(uint8_t* buf, std::size_t size, uint16_t resultCode) {
    if (size < bvlc::kResultSize) return 0;
    if (EncodeBvlcHeader(buf, size, kBvlcTypeBip, bvlc::kResult, bvlc::kResultSize) == 0) return 0;
    Put16(buf + kBvlcHeaderSize, resultCode);  // Result Code
    return bvlc::kResultSize;
}

std::size_t EncodeForwardedNpdu(uint8_t* buf, std::size_t size, const BipAddress& originator, ByteSpan npdu) {
    if (buf == nullptr || npdu.data == nullptr || npdu.size == 0) return 0;
    if (npdu.size > 0xFFFF - bvlc::kForwardedHeaderSize) return 0;
    const std::size_t total = bvlc::kForwardedHeaderSize + npdu.size;
    if (total > size) return 0;
    EncodeBvlcHeader(buf, size, kBvlcTypeBip, bvlc::kForwardedNpdu, total);
    std::memcpy(buf + kBvlcHeaderSize, originator.ip, 4);  // B/IP address of the originator
    Put16(buf + kBvlcHeaderSize + 4, originator.port);
    std::memcpy(buf + bvlc::kForwardedHeaderSize, npdu.data, npdu.size);
    return total;
}

std::string UnusableOriginator(const BipAddress& originator) {
    const uint8_t* a = originator.ip;
    if (a[0] == 0) return a[1] == 0 && a[2] == 0 && a[3] == 0 ? "the unspecified address" : "an address of network 0";
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return "the broadcast address";
    if (a[0] >= 224 && a[0] <= 239) return "a multicast address";
    if (a[0] >= 240) return "a reserved address";
    if (originator.port == 0) return "port 0";
    return "";
}

std::optional<Bvlc> DecodeBvlc(ByteSpan datagram) {
    const uint8_t* p = datagram.data;
    const std::size_t n = datagram.size;
    if (p == nullptr || n < kBvlcHeaderSize || p[0] != kBvlcTypeBip || Read16(p + 2) != n) return std::nullopt;
    Bvlc m;
    m.function = p[1];
    std::size_t npduAt = kBvlcHeaderSize;
    switch (m.function) {
        case bvlc::kResult:
            if (n != bvlc::kResultSize) return std::nullopt;
            m.resultCode = Read16(p + kBvlcHeaderSize);
            return m;
        case bvlc::kRegisterForeignDevice:
            if (n != bvlc::kRegisterForeignDeviceSize) return std::nullopt;
            m.timeToLive = Read16(p + kBvlcHeaderSize);
            return m;
        case bvlc::kForwardedNpdu:
            if (n <= bvlc::kForwardedHeaderSize) return std::nullopt;
            std::memcpy(m.originator.ip, p + kBvlcHeaderSize, 4);
            m.originator.port = Read16(p + kBvlcHeaderSize + 4);
            npduAt = bvlc::kForwardedHeaderSize;
            break;
        case bvlc::kDistributeBroadcastToNetwork:
        case bvlc::kOriginalUnicastNpdu:
        case bvlc::kOriginalBroadcastNpdu:
            if (n <= kBvlcHeaderSize) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    m.npdu = ByteSpan{p + npduAt, n - npduAt};
    return m;
}

std::optional<Envelope> DecodeEnvelope(ByteSpan datagram) {
    const uint8_t* p = datagram.data;
    const std::size_t n = datagram.size;
    if (p == nullptr || n < kBvlcHeaderSize) return std::nullopt;

    if (p[0] != kBvlcTypeBip || p[1] != kBvlcOriginalUnicastNpdu) return std::nullopt;
    if (Read16(p + 2) != n) return std::nullopt;  // BVLC length must be the datagram's
    return DecodeNpdu(ByteSpan{p + kBvlcHeaderSize, n - kBvlcHeaderSize});
}

bool ForLocalNetwork(const Envelope& envelope) {
    return !envelope.destinationNetwork || *envelope.destinationNetwork == kGlobalBroadcastNetwork;
}

std::optional<Envelope> DecodeNpdu(ByteSpan npduBytes) {
    const std::optional<Header> h = ReadHeader(npduBytes);
    if (!h || (h->control & npdu::kNetworkMessage)) return std::nullopt;
    if (h->size >= npduBytes.size) return std::nullopt;  // no APDU
    Envelope env;
    env.expectingReply = (h->control & npdu::kExpectingReply) != 0;
    env.priority = h->control & npdu::kPriorityMask;
    env.sourceNetwork = h->sourceNetwork;
    env.sourceAddress = h->sourceAddress;
    env.destinationNetwork = h->destinationNetwork;
    env.destinationAddress = h->destinationAddress;
    env.apdu = ByteSpan{npduBytes.data + h->size, npduBytes.size - h->size};
    return env;
}

std::optional<NetworkMessage> DecodeNetworkMessage(ByteSpan npduBytes) {
    const std::optional<Header> h = ReadHeader(npduBytes);
    if (!h || !(h->control & npdu::kNetworkMessage) || h->size >= npduBytes.size) return std::nullopt;
    const uint8_t* p = npduBytes.data + h->size;
    std::size_t left = npduBytes.size - h->size;
    NetworkMessage m;
    m.sourceNetwork = h->sourceNetwork;
    m.sourceAddress = h->sourceAddress;
    m.destinationNetwork = h->destinationNetwork;
    m.destinationAddress = h->destinationAddress;
    m.type = *p++;
    --left;
    if (m.type >= 0x80) {  // proprietary: the vendor id comes first
        if (left < 2) return std::nullopt;
        p += 2;
        left -= 2;
    }
    m.body = ByteSpan{p, left};
    switch (m.type) {
        case netmsg::kRejectMessageToNetwork:
            if (left != 3) return std::nullopt;
            m.rejectReason = p[0];
            m.network = Read16(p + 1);
            break;
        case netmsg::kRouterBusyToNetwork:
        case netmsg::kRouterAvailableToNetwork:
        case netmsg::kIAmRouterToNetwork:
            if (left % 2 != 0) return std::nullopt;  // a list of networks
            if (left >= 2) m.network = Read16(p);
            break;
        default:
            break;
    }
    return m;
}

std::size_t EncodeRejectMessageToNetwork(uint8_t* buf, std::size_t size, uint8_t reason, uint16_t network,
                                         const NetworkAddress* destination) {
    NpduRoute route;
    route.destination = destination;
    if (buf == nullptr || !Writable(route)) return 0;
    const std::size_t total = HeaderSize(route) + 4;
    if (size < total) return 0;
    std::size_t at = PutHeader(buf, npdu::kNetworkMessage, route);
    buf[at++] = netmsg::kRejectMessageToNetwork;
    buf[at++] = reason;
    Put16(buf + at, network);
    return at + 2;
}

}  // namespace bacnet
