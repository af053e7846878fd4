// The one decoder of a received datagram, whichever link it came on: BACnet/IP (BVLL 0x81) or
// BACnet/IPv6 (0x82), unicast, broadcast or passed on by a BBMD, its NPDU local or routed. It says
// what kind of message the datagram is, who sent the NPDU in it (the originator a Forwarded-NPDU
// names; a BACnet/IPv6 source VMAC) and the NPDU's network fields with the APDU. The client, the
// simulator, discover, finding a device by its instance and the foreign-device registration all
// take datagrams through it and switch on its kind; none of them reads BVLC functions itself.
//
// Promises: as Envelope.h's. Nothing for a datagram whose BVLC does not decode (another type, a
// BVLC length that is not the datagram's, a function not listed below, a fixed-size message of
// another size, an NPDU-carrying message without an NPDU octet); spans point into the input.
#pragma once

#include <cstdint>
#include <optional>

#include "bacnet/Envelope.h"
#include "bacnet/Envelope6.h"
#include "bacnet/Services.h"

namespace bacnet {

enum class Link {
    Ip,   // BACnet/IP, BVLL type 0x81
    Ip6,  // BACnet/IPv6, BVLL type 0x82
};

// What a datagram is, on either link.
enum class DatagramKind {
    Unicast,               // Original-Unicast-NPDU: to one node
    Broadcast,             // Original-Broadcast-NPDU: to every node of the link (B/IPv6: the multicast group)
    Forwarded,             // Forwarded-NPDU (B/IP): a BBMD passing on a broadcast from `originator`
    DistributeBroadcast,   // Distribute-Broadcast-To-Network (B/IP): a foreign device's, for a BBMD to pass on
    Result,                // BVLC-Result, with `resultCode`
    RegisterForeignDevice, // (B/IP) with `timeToLive`
    AddressResolution,     // (B/IPv6) who has VMAC `destinationVmac`
    AddressResolutionAck,  // (B/IPv6) its answer: `sourceVmac` has it, `destinationVmac` asked
    VirtualAddressResolution,     // (B/IPv6) the VMAC of the node at this address, asked by `sourceVmac`
    VirtualAddressResolutionAck,  // (B/IPv6) its answer: `sourceVmac` is the node's, `destinationVmac` the asker's
};

struct Datagram {
    Link link = Link::Ip;
    DatagramKind kind = DatagramKind::Unicast;
    uint8_t function = 0;  // the BVLC function as written (of bvlc:: or bvlc6:: by `link`)
    // Who sent the NPDU, where the datagram names it: the originator of a Forwarded-NPDU (on
    // BACnet/IP otherwise the datagram's UDP sender, which only the socket knows).
    std::optional<BipAddress> originator;
    // BACnet/IPv6: the sending node's VMAC (every message carries one), and the VMAC the message
    // is for (a unicast, a resolution's ACK) or asks about (Address-Resolution).
    Vmac sourceVmac = 0;
    std::optional<Vmac> destinationVmac;
    uint16_t resultCode = 0;  // Result
    uint16_t timeToLive = 0;  // RegisterForeignDevice
    // The NPDU of Unicast, Broadcast, Forwarded and DistributeBroadcast; never empty then.
    ByteSpan npdu;
    // That NPDU decoded: with an APDU (its network fields and the APDU), or a network-layer message;
    // neither for an NPDU that DecodeNpdu and DecodeNetworkMessage both refuse.
    std::optional<Envelope> envelope;
    std::optional<NetworkMessage> networkMessage;
};

std::optional<Datagram> DecodeDatagram(ByteSpan datagram);

// The APDU's envelope when the datagram is an Original-Unicast-NPDU for this node: on BACnet/IPv6
// addressed to `localVmac`. Nothing for any other kind, another VMAC, or no APDU.
const Envelope* UnicastFor(const Datagram& datagram, Vmac localVmac);

// The I-Am a node sent, to one node, to all or through a BBMD (Unicast, Broadcast, Forwarded; on
// BACnet/IPv6 whatever VMAC it is addressed to), on this network or passed on by a router (the
// device's network and MAC are then the envelope's source). Nothing for anything else.
std::optional<IAm> IAmIn(const Datagram& datagram);

}  // namespace bacnet
