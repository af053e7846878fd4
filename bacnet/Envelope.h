// BACnet/IP envelope: the BVLC header (Original-Unicast-NPDU and the foreign-device messages)
// and the NPDU header around an APDU, local or routed. Pure encode/decode, no I/O.
//
// Promises: encoders write into the caller's buffer and return the bytes written, 0 when the
// result does not fit; decoders return nothing for a datagram that is short, long or odd and
// never read outside the span they were given. Spans in a decoded result point into the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bacnet {

// A read-only view of bytes owned by someone else.
struct ByteSpan {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

constexpr uint8_t kBvlcTypeBip = 0x81;
constexpr uint8_t kBvlcOriginalUnicastNpdu = 0x0A;

// BVLC functions of BACnet/IP besides Original-Unicast-NPDU, and the BVLC-Result codes.
namespace bvlc {
constexpr uint8_t kResult = 0x00;
constexpr uint8_t kForwardedNpdu = 0x04;
constexpr uint8_t kRegisterForeignDevice = 0x05;
constexpr uint8_t kDistributeBroadcastToNetwork = 0x09;
constexpr uint8_t kOriginalUnicastNpdu = kBvlcOriginalUnicastNpdu;
constexpr uint8_t kOriginalBroadcastNpdu = 0x0B;

constexpr uint16_t kSuccessfulCompletion = 0x0000;
constexpr uint16_t kWriteBroadcastDistributionTableNak = 0x0010;
constexpr uint16_t kReadBroadcastDistributionTableNak = 0x0020;
constexpr uint16_t kRegisterForeignDeviceNak = 0x0030;
constexpr uint16_t kReadForeignDeviceTableNak = 0x0040;
constexpr uint16_t kDeleteForeignDeviceTableEntryNak = 0x0050;
constexpr uint16_t kDistributeBroadcastToNetworkNak = 0x0060;

// Whole-message sizes of the fixed-length functions, and the head of a Forwarded-NPDU (the
// originator's address and port follow the BVLC header).
constexpr std::size_t kResultSize = 6;
constexpr std::size_t kRegisterForeignDeviceSize = 6;
constexpr std::size_t kForwardedHeaderSize = 10;
}  // namespace bvlc
constexpr uint8_t kNpduVersion = 0x01;
constexpr std::size_t kBvlcHeaderSize = 4;
// An NPDU with neither destination nor source network.
constexpr std::size_t kLocalNpduHeaderSize = 2;
// BVLC plus that NPDU.
constexpr std::size_t kUnicastHeaderSize = kBvlcHeaderSize + kLocalNpduHeaderSize;
// The largest APDU a BACnet/IP device may send (max-APDU-length-accepted code 5).
constexpr std::size_t kMaxApdu = 1476;

// The longest MAC address of a device behind a router this codec writes or takes (an MS/TP
// address is one octet, a BACnet/IP one six, a BACnet/IPv6 VMAC three).
constexpr std::size_t kMaxMacSize = 7;
// Largest NPDU header: version, control, DNET/DLEN/DADR, SNET/SLEN/SADR, hop count.
constexpr std::size_t kMaxNpduHeaderSize = 2 + (3 + kMaxMacSize) * 2 + 1;
// The hop count a request starts out with.
constexpr uint8_t kHopCount = 0xFF;
constexpr uint16_t kGlobalBroadcastNetwork = 0xFFFF;

// NPDU control octet.
namespace npdu {
constexpr uint8_t kNetworkMessage = 0x80;  // bit 7: network-layer message, not an APDU
constexpr uint8_t kReserved = 0x50;        // bits 6 and 4: must be zero
constexpr uint8_t kDestination = 0x20;     // bit 5: DNET, DLEN, DADR and hop count present
constexpr uint8_t kSource = 0x08;          // bit 3: SNET, SLEN, SADR present
constexpr uint8_t kExpectingReply = 0x04;  // bit 2
constexpr uint8_t kPriorityMask = 0x03;    // bits 1-0: network priority
}  // namespace npdu

// A network number and the MAC address on it: a device behind a router. An empty MAC, as a
// destination, is a broadcast on that network.
struct NetworkAddress {
    uint16_t network = 0;
    ByteSpan mac;
};

// The address fields of an NPDU to write: none for the local network.
struct NpduRoute {
    const NetworkAddress* destination = nullptr;  // DNET, DLEN, DADR and hop count kHopCount
    const NetworkAddress* source = nullptr;       // SNET, SLEN, SADR: a router's, passing a reply on
};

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

// Writes BVLC Original-Unicast-NPDU and an NPDU, local unless `route` says otherwise, then copies
// the APDU after them. The APDU may not overlap buf.
std::size_t EncodeUnicastFrame(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu,
                               const NpduRoute& route = {});
// Original-Broadcast-NPDU, and Distribute-Broadcast-To-Network (what a foreign device sends a
// BBMD to have it broadcast), around an NPDU that expects no reply.
std::size_t EncodeBroadcastFrame(uint8_t* buf, std::size_t size, ByteSpan apdu, const NpduRoute& route = {});
std::size_t EncodeDistributeBroadcastFrame(uint8_t* buf, std::size_t size, ByteSpan apdu, const NpduRoute& route = {});
// Register-Foreign-Device with its time-to-live in seconds (0 is refused: the standard gives it
// no meaning), and the BVLC-Result a BBMD answers with.
std::size_t EncodeRegisterForeignDevice(uint8_t* buf, std::size_t size, uint16_t timeToLiveSeconds);
std::size_t EncodeBvlcResult(uint8_t* buf, std::size_t size, uint16_t resultCode);

// An IPv4 address and UDP port as a Forwarded-NPDU names its originator (B/IP-address).
struct BipAddress {
    uint8_t ip[4] = {};
    uint16_t port = 0;
};
// Why an originator a Forwarded-NPDU names can be no device's address ("" when it can): the
// unspecified 0.0.0.0, an address of network 0, the broadcast, a multicast or reserved address,
// or port 0. The one rule of discover and of finding a device by its instance.
std::string UnusableOriginator(const BipAddress& originator);
// Forwarded-NPDU: a BBMD passing on `npdu` from `originator`.
std::size_t EncodeForwardedNpdu(uint8_t* buf, std::size_t size, const BipAddress& originator, ByteSpan npdu);

// One BACnet/IP datagram of the functions above, decoded as far as the BVLC goes.
struct Bvlc {
    uint8_t function = 0;
    uint16_t resultCode = 0;     // BVLC-Result
    uint16_t timeToLive = 0;     // Register-Foreign-Device
    BipAddress originator;       // Forwarded-NPDU
    ByteSpan npdu;               // every function that carries one; never empty then
};
// A whole datagram: BVLC type 0x81, a BVLC length that is the datagram's, one of BVLC-Result and
// Register-Foreign-Device at exactly their size, or Forwarded-NPDU, Distribute-Broadcast-To-Network,
// Original-Unicast-NPDU or Original-Broadcast-NPDU with at least one NPDU octet. Nothing for any
// other function (the BBMD table messages among them). The NPDU is not looked into.
std::optional<Bvlc> DecodeBvlc(ByteSpan datagram);

// Decodes a whole UDP datagram. Refuses another BVLC type or function, a BVLC length that is
// not the datagram's, and whatever DecodeNpdu refuses.
std::optional<Envelope> DecodeEnvelope(ByteSpan datagram);

// False for an NPDU addressed to a network other than ours (a DNET other than the global
// broadcast 0xFFFF): a router's to pass on, and nothing a device that routes nothing may take.
bool ForLocalNetwork(const Envelope& envelope);

// The link-independent part, shared with BACnet/IPv6 (bacnet/Envelope6.h).
// The four octets every BVLC message starts with, BACnet/IP and BACnet/IPv6 alike: type,
// function, and `total` (the whole message) as the length; 0 when the header does not fit or
// `total` does not fit 16 bits.
std::size_t EncodeBvlcHeader(uint8_t* buf, std::size_t size, uint8_t type, uint8_t function, std::size_t total);
// A big-endian 16-bit field.
inline uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// An NPDU (version 1; local, or with the address fields of `route`) followed by the APDU. 0 also
// for a route that cannot be written: a destination network 0, a source network 0 or 0xFFFF, an
// empty source MAC, a MAC longer than kMaxMacSize, a destination MAC on the global broadcast.
std::size_t EncodeNpdu(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu,
                       const NpduRoute& route = {});
// An NPDU that fills the span. Refuses another NPDU version, reserved bits, network-layer
// messages, address fields that run past the end and an empty APDU.
std::optional<Envelope> DecodeNpdu(ByteSpan npdu);

// Network-layer messages a router sends a client: which kind, and for Reject-Message-To-Network
// why and about which network.
namespace netmsg {
constexpr uint8_t kWhoIsRouterToNetwork = 0x00;
constexpr uint8_t kIAmRouterToNetwork = 0x01;
constexpr uint8_t kRejectMessageToNetwork = 0x03;
constexpr uint8_t kRouterBusyToNetwork = 0x04;
constexpr uint8_t kRouterAvailableToNetwork = 0x05;
// Reject-Message-To-Network reasons.
constexpr uint8_t kRejectOther = 0;
constexpr uint8_t kRejectNoRoute = 1;  // not directly connected to DNET, no router to it found
constexpr uint8_t kRejectRouterBusy = 2;
constexpr uint8_t kRejectUnknownMessageType = 3;
constexpr uint8_t kRejectMessageTooLong = 4;
constexpr uint8_t kRejectSecurityError = 5;
constexpr uint8_t kRejectAddressingError = 6;
}  // namespace netmsg

struct NetworkMessage {
    std::optional<uint16_t> sourceNetwork;
    ByteSpan sourceAddress;
    std::optional<uint16_t> destinationNetwork;
    ByteSpan destinationAddress;
    uint8_t type = 0;
    ByteSpan body;  // what follows the message type (and vendor id, for a proprietary one)
    // Reject-Message-To-Network, and Router-Busy/Available with one network listed.
    uint8_t rejectReason = 0;
    uint16_t network = 0;
};
// An NPDU with the network-layer message bit set that fills the span; a Reject-Message-To-Network
// must be exactly reason and DNET. Nothing for an APDU-carrying NPDU.
std::optional<NetworkMessage> DecodeNetworkMessage(ByteSpan npdu);
// A Reject-Message-To-Network NPDU as a router sends it, to `destination` when given.
std::size_t EncodeRejectMessageToNetwork(uint8_t* buf, std::size_t size, uint8_t reason, uint16_t network,
                                         const NetworkAddress* destination = nullptr);

}  // namespace bacnet
