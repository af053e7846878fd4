// Helpers of the BACnet fuzz targets: spans checked against the input, decoded messages compared
// field by field (spans by their bytes), truncated copies of an input, and an input split into
// several datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "FuzzCheck.h"
#include "bacnet/Envelope.h"
#include "bacnet/ReadProperty.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// An empty span may point anywhere; any other lies wholly inside [data, data + size).
inline bool Within(bacnet::ByteSpan inner, const uint8_t* data, std::size_t size) {
    if (inner.size == 0) return true;
    return data != nullptr && inner.data >= data && inner.size <= size &&
           static_cast<std::size_t>(inner.data - data) <= size - inner.size;
}

inline bool SameBytes(bacnet::ByteSpan a, bacnet::ByteSpan b) {
    return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

inline bacnet::ByteSpan Span(const Bytes& b) { return bacnet::ByteSpan{b.data(), b.size()}; }
inline Bytes Copy(bacnet::ByteSpan s) { return s.size == 0 ? Bytes{} : Bytes(s.data, s.data + s.size); }

inline bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool SameEnvelope(const bacnet::Envelope& a, const bacnet::Envelope& b) {
    return a.expectingReply == b.expectingReply && a.priority == b.priority && a.sourceNetwork == b.sourceNetwork &&
           SameBytes(a.sourceAddress, b.sourceAddress) && a.destinationNetwork == b.destinationNetwork &&
           SameBytes(a.destinationAddress, b.destinationAddress) && SameBytes(a.apdu, b.apdu);
}

// The spans of an envelope decoded from `data`: inside it, the APDU its tail.
inline void CheckEnvelopeSpans(const bacnet::Envelope& env, const uint8_t* data, std::size_t size) {
    FUZZ_CHECK(env.apdu.size > 0 && Within(env.apdu, data, size));
    FUZZ_CHECK(env.apdu.data + env.apdu.size == data + size);
    FUZZ_CHECK(Within(env.sourceAddress, data, size) && Within(env.destinationAddress, data, size));
    FUZZ_CHECK(env.sourceNetwork.has_value() == (env.sourceAddress.size > 0));
    if (!env.destinationNetwork) FUZZ_CHECK(env.destinationAddress.size == 0);
    FUZZ_CHECK(env.priority <= 3);
}

// The address fields of a decoded envelope, as the route to write it again with.
struct RouteOf {
    bacnet::NetworkAddress destination, source;
    bacnet::NpduRoute route;
    explicit RouteOf(const bacnet::Envelope& env) {
        if (env.destinationNetwork) {
            destination = bacnet::NetworkAddress{*env.destinationNetwork, env.destinationAddress};
            route.destination = &destination;
        }
        if (env.sourceNetwork) {
            source = bacnet::NetworkAddress{*env.sourceNetwork, env.sourceAddress};
            route.source = &source;
        }
    }
    RouteOf(const RouteOf&) = delete;
    RouteOf& operator=(const RouteOf&) = delete;
    bool Local() const { return route.destination == nullptr && route.source == nullptr; }
};

// A server-side decoder's verdict on an APDU: an unsegmented confirmed request of `service` is
// taken, or refused with one of `reasons`; anything else is neither, with reason other. The
// request's header when it is one of that service.
inline std::optional<bacnet::ConfirmedRequestHeader> CheckVerdict(bacnet::ByteSpan apdu, uint8_t service,
                                                                  bool taken, uint8_t reason,
                                                                  std::initializer_list<uint8_t> reasons) {
    auto header = bacnet::DecodeConfirmedRequestHeader(apdu);
    if (!header || header->segmented || header->service != service) {
        FUZZ_CHECK(!taken && reason == bacnet::errors::kRejectOther);
        return std::nullopt;
    }
    if (!taken) {
        bool known = false;
        for (uint8_t r : reasons) known = known || r == reason;
        FUZZ_CHECK(known);
    }
    return header;
}

// The lengths of the truncated copies to try of an input of `size` bytes: every one of a short
// input; of a long one the last few and an even spread, so one input stays cheap.
inline std::vector<std::size_t> PrefixLengths(std::size_t size) {
    std::vector<std::size_t> out;
    if (size <= 128) {
        for (std::size_t k = 0; k < size; ++k) out.push_back(k);
        return out;
    }
    for (std::size_t k = 0; k < 32; ++k) out.push_back(k * size / 32);
    for (std::size_t k = size - 32; k < size; ++k) out.push_back(k);
    return out;
}

// The first `length` bytes in a buffer of their own, exactly as long, so that the sanitizer sees
// any read past the end the truncation made.
inline Bytes Prefix(const uint8_t* data, std::size_t length) { return Bytes(data, data + length); }

// The same, with the BVLC length field (octets 2 and 3) saying `length`, as a sender that cut a
// message short and counted what was left would send it.
inline Bytes PrefixWithBvlcLength(const uint8_t* data, std::size_t length) {
    Bytes out = Prefix(data, length);
    if (length >= bacnet::kBvlcHeaderSize) {
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length & 0xFF);
    }
    return out;
}

// No truncated copy of the input decodes to what it does: `decode` takes a span and gives an
// optional result, `same` compares one with the whole's. With `bvlcLength` each copy is tried
// with its BVLC length field cut to match as well.
template <class Decode, class Same>
void CheckPrefixes(const uint8_t* data, std::size_t size, Decode decode, Same same, bool bvlcLength = false) {
    for (std::size_t k : PrefixLengths(size)) {
        const Bytes cut = Prefix(data, k);
        const auto shorter = decode(Span(cut));
        FUZZ_CHECK(!shorter || !same(*shorter));
        if (!bvlcLength) continue;
        const Bytes counted = PrefixWithBvlcLength(data, k);
        const auto counterfeit = decode(Span(counted));
        FUZZ_CHECK(!counterfeit || !same(*counterfeit));
    }
}

// An input taken as several datagrams: each a 16-bit big-endian length and that many bytes; the
// last takes what is left when its length runs past the end.
inline std::vector<Bytes> Datagrams(const uint8_t* data, std::size_t size, std::size_t most) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (at + 2 <= size && out.size() < most) {
        std::size_t n = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        out.emplace_back(data + at, data + at + n);
        at += n;
    }
    return out;
}

}  // namespace fuzz
