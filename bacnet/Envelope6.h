// BACnet/IPv6 link layer (BVLL type 0x82): the Original-Unicast-NPDU that carries an NPDU
// between two virtual MAC addresses, Virtual-Address-Resolution and its ACK that learn a peer's
// VMAC, and BVLC-Result. Pure encode/decode, no I/O; the NPDU inside is Envelope.h's.
//
// Promises: as Envelope.h's. Encoders return the bytes written, 0 when the result does not
// fit or a VMAC has more than 24 bits; the decoder returns nothing for a datagram that is short,
// long, of another BVLL type or of a function it does not know, and never reads outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bacnet/Envelope.h"

namespace bacnet {

// A B/IPv6 virtual MAC address: 3 octets, most significant first.
using Vmac = uint32_t;
constexpr Vmac kMaxVmac = 0xFFFFFF;

constexpr uint8_t kBvlcTypeBip6 = 0x82;

// A big-endian 24-bit field: a VMAC.
inline Vmac Read24(const uint8_t* p) { return (Vmac{p[0]} << 16) | (Vmac{p[1]} << 8) | Vmac{p[2]}; }

// BVLC functions for BACnet/IPv6.
namespace bvlc6 {
constexpr uint8_t kResult = 0x00;
constexpr uint8_t kOriginalUnicastNpdu = 0x01;
constexpr uint8_t kVirtualAddressResolution = 0x06;
constexpr uint8_t kVirtualAddressResolutionAck = 0x07;
constexpr uint8_t kOriginalBroadcastNpdu = 0x02;
constexpr uint8_t kAddressResolution = 0x03;
constexpr uint8_t kAddressResolutionAck = 0x05;

// BVLC-Result codes.
constexpr uint16_t kSuccessfulCompletion = 0x0000;
constexpr uint16_t kAddressResolutionNak = 0x0030;
constexpr uint16_t kVirtualAddressResolutionNak = 0x0060;
constexpr uint16_t kRegisterForeignDeviceNak = 0x0090;
constexpr uint16_t kDeleteForeignDeviceNak = 0x00A0;
constexpr uint16_t kDistributeBroadcastToNetworkNak = 0x00C0;

// Whole-message sizes of the fixed-length functions, and the unicast header.
constexpr std::size_t kResultSize = 9;
constexpr std::size_t kVirtualAddressResolutionSize = 7;
constexpr std::size_t kVirtualAddressResolutionAckSize = 10;
constexpr std::size_t kUnicastHeaderSize = 10;
constexpr std::size_t kAddressResolutionSize = 10;
constexpr std::size_t kAddressResolutionAckSize = 10;
constexpr std::size_t kBroadcastHeaderSize = 7;
}  // namespace bvlc6

// BVLL header, both VMACs, and a local NPDU header.
constexpr std::size_t kUnicast6HeaderSize = bvlc6::kUnicastHeaderSize + kLocalNpduHeaderSize;

struct Bvll6 {
    uint8_t function = 0;
    Vmac source = 0;                   // every function here carries one
    std::optional<Vmac> destination;   // Original-Unicast-NPDU and Virtual-Address-Resolution-ACK
    uint16_t resultCode = 0;           // BVLC-Result
    std::optional<Envelope> envelope;  // Original-Unicast-NPDU
};

// Original-Unicast-NPDU from `source` to `destination` with an NPDU around the APDU: local, or
// with the address fields of `route` (a device behind a router at `destination`).
std::size_t EncodeUnicastFrame6(uint8_t* buf, std::size_t size, Vmac source, Vmac destination, bool expectingReply,
                                ByteSpan apdu, const NpduRoute& route = {});
std::size_t EncodeVirtualAddressResolution(uint8_t* buf, std::size_t size, Vmac source);
// The answer to a Virtual-Address-Resolution: `source` is the answering node's VMAC,
// `destination` the asker's.
std::size_t EncodeVirtualAddressResolutionAck(uint8_t* buf, std::size_t size, Vmac source, Vmac destination);
std::size_t EncodeResult6(uint8_t* buf, std::size_t size, Vmac source, uint16_t resultCode);

// What a node is asked when it is to be found: Address-Resolution (the VMAC looked for in
// `destination`) and Original-Broadcast-NPDU (its NPDU in `envelope`), to the multicast group or
// unicast. The answer to Address-Resolution: `source` the answering node's VMAC, `destination`
// the asker's.
std::optional<Bvll6> DecodeBvll6Discovery(ByteSpan datagram);
std::size_t EncodeAddressResolution(uint8_t* buf, std::size_t size, Vmac source, Vmac target);
std::size_t EncodeAddressResolutionAck(uint8_t* buf, std::size_t size, Vmac source, Vmac destination);
std::size_t EncodeBroadcastFrame6(uint8_t* buf, std::size_t size, Vmac source, ByteSpan apdu);

// Decodes a whole UDP datagram: BVLL type 0x82, a BVLC length that is the datagram's, one of
// the four functions above at exactly its size (an Original-Unicast-NPDU with an NPDU that
// DecodeNpdu takes).
std::optional<Bvll6> DecodeBvll6(ByteSpan datagram);

}  // namespace bacnet
