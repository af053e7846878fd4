// BACnet/IP envelope: the BVLC header (Original-Unicast-NPDU) and the NPDU header around an APDU.
// Pure encode/decode, no I/O.
//
// Promises: encoders write into the caller's buffer and return the bytes written, 0 when the
// result does not fit; decoders return nothing for a datagram that is short, long or odd and
// never read outside the span they were given. Spans in a decoded result point into the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace bacnet {

// A read-only view of bytes owned by someone else.
struct ByteSpan {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

constexpr uint8_t kBvlcTypeBip = 0x81;
constexpr uint8_t kBvlcOriginalUnicastNpdu = 0x0A;
constexpr uint8_t kNpduVersion = 0x01;
constexpr std::size_t kBvlcHeaderSize = 4;
// An NPDU with neither destination nor source network.
constexpr std::size_t kLocalNpduHeaderSize = 2;
// BVLC plus that NPDU.
constexpr std::size_t kUnicastHeaderSize = kBvlcHeaderSize + kLocalNpduHeaderSize;
// The largest APDU a BACnet/IP device may send (max-APDU-length-accepted code 5).
constexpr std::size_t kMaxApdu = 1476;

// NPDU control octet.
namespace npdu {
constexpr uint8_t kNetworkMessage = 0x80;  // bit 7: network-layer message, not an APDU
constexpr uint8_t kReserved = 0x50;        // bits 6 and 4: must be zero
constexpr uint8_t kDestination = 0x20;     // bit 5: DNET, DLEN, DADR and hop count present
constexpr uint8_t kSource = 0x08;          // bit 3: SNET, SLEN, SADR present
constexpr uint8_t kExpectingReply = 0x04;  // bit 2
constexpr uint8_t kPriorityMask = 0x03;    // bits 1-0: network priority
}  // namespace npdu

struct Envelope {
    bool expectingReply = false;
    uint8_t priority = 0;
    // Set when a router forwarded the message from another network.
    std::optional<uint16_t> sourceNetwork;
    ByteSpan sourceAddress;  // SADR; empty without a source network
    std::optional<uint16_t> destinationNetwork;
    ByteSpan destinationAddress;  // DADR; empty for a broadcast or without a destination
    ByteSpan apdu;                // never empty
};

// Writes BVLC Original-Unicast-NPDU and a local NPDU, then copies the APDU after them.
// The APDU may not overlap buf.
std::size_t EncodeUnicastFrame(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu);

// Decodes a whole UDP datagram. Refuses another BVLC type or function, a BVLC length that is
// not the datagram's, and whatever DecodeNpdu refuses.
std::optional<Envelope> DecodeEnvelope(ByteSpan datagram);

// False for an NPDU addressed to a network other than ours (a DNET other than the global
// broadcast 0xFFFF): a router's to pass on, and nothing a device that routes nothing may take.
bool ForLocalNetwork(const Envelope& envelope);

// The link-independent part, shared with BACnet/IPv6 (BacnetEnvelope6).
// The four octets every BVLC message starts with, BACnet/IP and BACnet/IPv6 alike: type,
// function, and `total` (the whole message) as the length; 0 when the header does not fit or
// `total` does not fit 16 bits.
std::size_t EncodeBvlcHeader(uint8_t* buf, std::size_t size, uint8_t type, uint8_t function, std::size_t total);
// A big-endian 16-bit field.
inline uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// A local NPDU (version 1, no network addresses) followed by the APDU.
std::size_t EncodeNpdu(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu);
// An NPDU that fills the span. Refuses another NPDU version, reserved bits, network-layer
// messages, address fields that run past the end and an empty APDU.
std::optional<Envelope> DecodeNpdu(ByteSpan npdu);

}  // namespace bacnet
