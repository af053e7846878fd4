// The one decoder of a received datagram: the BVLC of either link, then the NPDU inside it.
#include "bacnet/Datagram.h"

namespace bacnet {

namespace {

void DecodeNpduOf(Datagram& d) {
    if (d.npdu.size == 0) return;
    d.envelope = DecodeNpdu(d.npdu);
    if (!d.envelope) d.networkMessage = DecodeNetworkMessage(d.npdu);
}

std::optional<Datagram> DecodeIp(ByteSpan datagram) {
    const std::optional<Bvlc> m = DecodeBvlc(datagram);
    if (!m) return std::nullopt;
    Datagram d;
    d.link = Link::Ip;
    d.function = m->function;
    switch (m->function) {
        case bvlc::kResult:
            d.kind = DatagramKind::Result;
            d.resultCode = m->resultCode;
            break;
        case bvlc::kRegisterForeignDevice:
            d.kind = DatagramKind::RegisterForeignDevice;
            d.timeToLive = m->timeToLive;
            break;
        case bvlc::kForwardedNpdu:
            d.kind = DatagramKind::Forwarded;
            d.originator = m->originator;
            break;
        case bvlc::kDistributeBroadcastToNetwork:
            d.kind = DatagramKind::DistributeBroadcast;
            break;
        case bvlc::kOriginalBroadcastNpdu:
            d.kind = DatagramKind::Broadcast;
            break;
        default:  // DecodeBvlc takes no other function
            d.kind = DatagramKind::Unicast;
            break;
    }
    d.npdu = m->npdu;
    DecodeNpduOf(d);
    return d;
}

std::optional<Datagram> DecodeIp6(ByteSpan datagram) {
    const uint8_t* p = datagram.data;
    const std::size_t n = datagram.size;
    // The header and a source VMAC; the BVLC length must be the datagram's.
    if (n < kBvlcHeaderSize + 3 || Read16(p + 2) != n) return std::nullopt;
    Datagram d;
    d.link = Link::Ip6;
    d.function = p[1];
    d.sourceVmac = Read24(p + 4);  // Source-Virtual-Address
    std::size_t npduAt = 0;
    switch (d.function) {
        case bvlc6::kResult:
            if (n != bvlc6::kResultSize) return std::nullopt;
            d.kind = DatagramKind::Result;
            d.resultCode = Read16(p + 7);  // Result Code
            return d;
        case bvlc6::kVirtualAddressResolution:
            if (n != bvlc6::kVirtualAddressResolutionSize) return std::nullopt;
            d.kind = DatagramKind::VirtualAddressResolution;
            return d;
        case bvlc6::kVirtualAddressResolutionAck:
            if (n != bvlc6::kVirtualAddressResolutionAckSize) return std::nullopt;
            d.kind = DatagramKind::VirtualAddressResolutionAck;
            d.destinationVmac = Read24(p + 7);  // Destination-Virtual-Address
            return d;
        case bvlc6::kAddressResolution:
            if (n != bvlc6::kAddressResolutionSize) return std::nullopt;
            d.kind = DatagramKind::AddressResolution;
            d.destinationVmac = Read24(p + 7);  // Target-Virtual-Address
            return d;
        case bvlc6::kAddressResolutionAck:
            if (n != bvlc6::kAddressResolutionAckSize) return std::nullopt;
            d.kind = DatagramKind::AddressResolutionAck;
            d.destinationVmac = Read24(p + 7);  // Destination-Virtual-Address
            return d;
        case bvlc6::kOriginalUnicastNpdu:
            if (n <= bvlc6::kUnicastHeaderSize) return std::nullopt;
            d.kind = DatagramKind::Unicast;
            d.destinationVmac = Read24(p + 7);  // Destination-Virtual-Address
            npduAt = bvlc6::kUnicastHeaderSize;
            break;
        case bvlc6::kOriginalBroadcastNpdu:
            if (n <= bvlc6::kBroadcastHeaderSize) return std::nullopt;
            d.kind = DatagramKind::Broadcast;
            npduAt = bvlc6::kBroadcastHeaderSize;
            break;
        default:
            return std::nullopt;
    }
    d.npdu = ByteSpan{p + npduAt, n - npduAt};
    DecodeNpduOf(d);
    return d;
}

}  // namespace

std::optional<Datagram> DecodeDatagram(ByteSpan datagram) {
    if (datagram.data == nullptr || datagram.size < kBvlcHeaderSize) return std::nullopt;
    if (datagram.data[0] == kBvlcTypeBip) return DecodeIp(datagram);
    if (datagram.data[0] == kBvlcTypeBip6) return DecodeIp6(datagram);
    return std::nullopt;
}

const Envelope* UnicastFor(const Datagram& datagram, Vmac localVmac) {
    if (datagram.kind != DatagramKind::Unicast || !datagram.envelope) return nullptr;
    if (datagram.link == Link::Ip6 && datagram.destinationVmac != localVmac) return nullptr;
    return &*datagram.envelope;
}

std::optional<IAm> IAmIn(const Datagram& datagram) {
    const bool sent = datagram.kind == DatagramKind::Unicast || datagram.kind == DatagramKind::Broadcast ||
                      datagram.kind == DatagramKind::Forwarded;
    if (!sent || !datagram.envelope || !ForLocalNetwork(*datagram.envelope)) return std::nullopt;
    return DecodeIAm(datagram.envelope->apdu);
}

}  // namespace bacnet
