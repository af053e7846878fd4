// BACnet/IP envelope codec: BVLC Original-Unicast-NPDU and the NPDU header.
#include "BacnetEnvelope.h"

#include <cstring>

namespace bacnet {

// Builds the NPDU for a peer on the same network: neither address bit is set in the control octet,
// so the APDU starts at octet 2. The unicast and broadcast frame encoders call it for the part
// after their link header.
std::size_t EncodeNpdu(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu) {
    if (buf == nullptr || apdu.data == nullptr || apdu.size == 0) return 0;
    // The first test keeps the subtraction from wrapping. With an 8-byte APDU, a 10-byte buffer
    // leaves exactly the 2 header bytes needed, while a 9-byte one leaves 1 and gives 0.
    if (apdu.size > size || size - apdu.size < kLocalNpduHeaderSize) return 0;
    buf[0] = kNpduVersion;                                // NPDU protocol version
    buf[1] = expectingReply ? npdu::kExpectingReply : 0;  // NPDU control: local, normal priority
    std::memcpy(buf + kLocalNpduHeaderSize, apdu.data, apdu.size);
    return kLocalNpduHeaderSize + apdu.size;
}

std::size_t EncodeBvlcHeader(uint8_t* buf, std::size_t size, uint8_t type, uint8_t function, std::size_t total) {
    // `total` counts this header too, hence the lower bound of 4. Only room for the header is
    // checked here; the callers compare `total` with the buffer.
    if (buf == nullptr || size < kBvlcHeaderSize || total < kBvlcHeaderSize || total > 0xFFFF) return 0;
    buf[0] = type;                                // BVLC type
    buf[1] = function;                            // BVLC function
    // Big-endian, as Read16 reads it back: a total of 300 becomes 0x01, 0x2C.
    buf[2] = static_cast<uint8_t>(total >> 8);    // BVLC length, high octet
    buf[3] = static_cast<uint8_t>(total & 0xFF);  // BVLC length, low octet
    return kBvlcHeaderSize;
}

std::size_t EncodeUnicastFrame(uint8_t* buf, std::size_t size, bool expectingReply, ByteSpan apdu) {
    if (buf == nullptr || apdu.data == nullptr || apdu.size == 0) return 0;
    if (apdu.size > 0xFFFF - kUnicastHeaderSize) return 0;
    const std::size_t total = kUnicastHeaderSize + apdu.size;
    if (total > size) return 0;

    // The result can be ignored because the checks above already guarantee a total within 16 bits
    // and a buffer that holds it.
    EncodeBvlcHeader(buf, size, kBvlcTypeBip, kBvlcOriginalUnicastNpdu, total);
    // For a 20-byte APDU this is 4 + 22 = 26, the same value as `total`.
    return kBvlcHeaderSize + EncodeNpdu(buf + kBvlcHeaderSize, size - kBvlcHeaderSize, expectingReply, apdu);
}

std::optional<Envelope> DecodeEnvelope(ByteSpan datagram) {
    const uint8_t* p = datagram.data;
    const std::size_t n = datagram.size;
    if (p == nullptr || n < kBvlcHeaderSize) return std::nullopt;

    if (p[0] != kBvlcTypeBip || p[1] != kBvlcOriginalUnicastNpdu) return std::nullopt;
    if (Read16(p + 2) != n) return std::nullopt;  // BVLC length must be the datagram's
    return DecodeNpdu(ByteSpan{p + kBvlcHeaderSize, n - kBvlcHeaderSize});
}

// DecodeNpdu does not apply this test, so a caller has to ask separately. No destination network
// at all counts as local.
bool ForLocalNetwork(const Envelope& envelope) {
    return !envelope.destinationNetwork || *envelope.destinationNetwork == 0xFFFF;
}

std::optional<Envelope> DecodeNpdu(ByteSpan npduBytes) {
    const uint8_t* p = npduBytes.data;
    const std::size_t n = npduBytes.size;
    if (p == nullptr || n < kLocalNpduHeaderSize) return std::nullopt;

    std::size_t at = 0;
    if (p[at++] != kNpduVersion) return std::nullopt;
    const uint8_t control = p[at++];
    if (control & (npdu::kNetworkMessage | npdu::kReserved)) return std::nullopt;

    Envelope env;
    env.expectingReply = (control & npdu::kExpectingReply) != 0;
    env.priority = control & npdu::kPriorityMask;

    if (control & npdu::kDestination) {
        // `at` never passes n, so n - at cannot wrap. The 3 octets are the network number and the
        // address length.
        if (n - at < 3) return std::nullopt;
        env.destinationNetwork = Read16(p + at);  // DNET
        const std::size_t dlen = p[at + 2];       // DLEN; 0 is a broadcast on DNET
        at += 3;
        if (n - at < dlen) return std::nullopt;
        env.destinationAddress = ByteSpan{p + at, dlen};  // DADR
        at += dlen;
    }
    if (control & npdu::kSource) {
        if (n - at < 3) return std::nullopt;
        const uint16_t snet = Read16(p + at);  // SNET
        const std::size_t slen = p[at + 2];    // SLEN
        at += 3;
        if (snet == 0xFFFF || slen == 0) return std::nullopt;  // a source is never a broadcast
        if (n - at < slen) return std::nullopt;
        env.sourceNetwork = snet;
        env.sourceAddress = ByteSpan{p + at, slen};  // SADR
        at += slen;
    }
    // The hop count belongs to the destination but comes after the source fields, so it is skipped
    // only here. For 01 20 FF FF 00 FF the APDU starts at offset 6.
    if (control & npdu::kDestination) {
        if (n - at < 1) return std::nullopt;
        ++at;  // hop count
    }

    // Keeps the promise that an Envelope's apdu is never empty.
    if (at >= n) return std::nullopt;  // no APDU
    env.apdu = ByteSpan{p + at, n - at};
    return env;
}

}  // namespace bacnet
