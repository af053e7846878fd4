// BACnet/IPv6 BVLL codec: Original-Unicast-NPDU, Virtual-Address-Resolution(-ACK), BVLC-Result,
// and what discovery sends; the datagrams are read by DecodeDatagram (Datagram.h).
#include "bacnet/Envelope6.h"

#include "bacnet/Datagram.h"

namespace bacnet {

namespace {

void Write24(uint8_t* p, Vmac v) {
    p[0] = static_cast<uint8_t>((v >> 16) & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[2] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

std::size_t EncodeUnicastFrame6(uint8_t* buf, std::size_t size, Vmac source, Vmac destination, bool expectingReply,
                                ByteSpan apdu, const NpduRoute& route) {
    if (buf == nullptr || apdu.data == nullptr || apdu.size == 0) return 0;
    if (source > kMaxVmac || destination > kMaxVmac) return 0;
    if (size < bvlc6::kUnicastHeaderSize) return 0;
    const std::size_t npdu =
        EncodeNpdu(buf + bvlc6::kUnicastHeaderSize, size - bvlc6::kUnicastHeaderSize, expectingReply, apdu, route);
    if (npdu == 0 || npdu > 0xFFFF - bvlc6::kUnicastHeaderSize) return 0;

    EncodeBvlcHeader(buf, size, kBvlcTypeBip6, bvlc6::kOriginalUnicastNpdu, bvlc6::kUnicastHeaderSize + npdu);
    Write24(buf + 4, source);       // Source-Virtual-Address
    Write24(buf + 7, destination);  // Destination-Virtual-Address
    return bvlc6::kUnicastHeaderSize + npdu;
}

std::size_t EncodeVirtualAddressResolution(uint8_t* buf, std::size_t size, Vmac source) {
    if (buf == nullptr || source > kMaxVmac || size < bvlc6::kVirtualAddressResolutionSize) return 0;
    EncodeBvlcHeader(buf, size, kBvlcTypeBip6, bvlc6::kVirtualAddressResolution, bvlc6::kVirtualAddressResolutionSize);
    Write24(buf + 4, source);  // Source-Virtual-Address
    return bvlc6::kVirtualAddressResolutionSize;
}

std::size_t EncodeVirtualAddressResolutionAck(uint8_t* buf, std::size_t size, Vmac source, Vmac destination) {
    if (buf == nullptr || source > kMaxVmac || destination > kMaxVmac) return 0;
    if (size < bvlc6::kVirtualAddressResolutionAckSize) return 0;
    EncodeBvlcHeader(buf, size, kBvlcTypeBip6, bvlc6::kVirtualAddressResolutionAck,
                     bvlc6::kVirtualAddressResolutionAckSize);
    Write24(buf + 4, source);       // Source-Virtual-Address
    Write24(buf + 7, destination);  // Destination-Virtual-Address
    return bvlc6::kVirtualAddressResolutionAckSize;
}

std::size_t EncodeResult6(uint8_t* buf, std::size_t size, Vmac source, uint16_t resultCode) {
    if (buf == nullptr || source > kMaxVmac || size < bvlc6::kResultSize) return 0;
    EncodeBvlcHeader(buf, size, kBvlcTypeBip6, bvlc6::kResult, bvlc6::kResultSize);
    Write24(buf + 4, source);                          // Source-Virtual-Address
    buf[7] = static_cast<uint8_t>(resultCode >> 8);    // Result Code, high octet
    buf[8] = static_cast<uint8_t>(resultCode & 0xFF);  // Result Code, low octet
    return bvlc6::kResultSize;
}

namespace {

std::size_t EncodeTwoVmacs(uint8_t* buf, std::size_t size, uint8_t function, Vmac first, Vmac second) {
    if (buf == nullptr || first > kMaxVmac || second > kMaxVmac || size < bvlc6::kAddressResolutionSize) return 0;
    EncodeBvlcHeader(buf, size, kBvlcTypeBip6, function, bvlc6::kAddressResolutionSize);
    Write24(buf + 4, first);
    Write24(buf + 7, second);
    return bvlc6::kAddressResolutionSize;
}

}  // namespace

std::size_t EncodeAddressResolution(uint8_t* buf, std::size_t size, Vmac source, Vmac target) {
    return EncodeTwoVmacs(buf, size, bvlc6::kAddressResolution, source, target);  // source, target VMAC
}

std::size_t EncodeAddressResolutionAck(uint8_t* buf, std::size_t size, Vmac source, Vmac destination) {
    return EncodeTwoVmacs(buf, size, bvlc6::kAddressResolutionAck, source, destination);
}

std::size_t EncodeBroadcastFrame6(uint8_t* buf, std::size_t size, Vmac source, ByteSpan apdu) {
    if (buf == nullptr || apdu.data == nullptr || apdu.size == 0 || source > kMaxVmac) return 0;
    const std::size_t total = bvlc6::kBroadcastHeaderSize + kLocalNpduHeaderSize + apdu.size;
    if (total > 0xFFFF || total > size) return 0;
    EncodeBvlcHeader(buf, size, kBvlcTypeBip6, bvlc6::kOriginalBroadcastNpdu, total);
    Write24(buf + 4, source);  // Source-Virtual-Address
    return bvlc6::kBroadcastHeaderSize +
           EncodeNpdu(buf + bvlc6::kBroadcastHeaderSize, size - bvlc6::kBroadcastHeaderSize, false, apdu);
}

namespace {

// A datagram DecodeDatagram took, as these decoders give it; an NPDU-carrying one only with an APDU.
std::optional<Bvll6> Bvll6Of(const std::optional<Datagram>& d) {
    if (!d || d->link != Link::Ip6) return std::nullopt;
    const bool carriesNpdu = d->kind == DatagramKind::Unicast || d->kind == DatagramKind::Broadcast;
    if (carriesNpdu && !d->envelope) return std::nullopt;
    Bvll6 m;
    m.function = d->function;
    m.source = d->sourceVmac;
    m.destination = d->destinationVmac;
    m.resultCode = d->resultCode;
    if (carriesNpdu) m.envelope = d->envelope;
    return m;
}

}  // namespace

std::optional<Bvll6> DecodeBvll6Discovery(ByteSpan datagram) {
    const std::optional<Datagram> d = DecodeDatagram(datagram);
    if (!d || (d->kind != DatagramKind::AddressResolution && d->kind != DatagramKind::Broadcast)) return std::nullopt;
    return Bvll6Of(d);
}

std::optional<Bvll6> DecodeBvll6(ByteSpan datagram) {
    const std::optional<Datagram> d = DecodeDatagram(datagram);
    if (!d) return std::nullopt;
    switch (d->kind) {
        case DatagramKind::Result:
        case DatagramKind::VirtualAddressResolution:
        case DatagramKind::VirtualAddressResolutionAck:
        case DatagramKind::Unicast:
            return Bvll6Of(d);
        default:
            return std::nullopt;
    }
}

}  // namespace bacnet
