// Fuzz target: a BACnet/IPv6 datagram, as the client takes it (Original-Unicast-NPDU,
// Virtual-Address-Resolution and its ACK, BVLC-Result), as a node being found takes it
// (Address-Resolution, Original-Broadcast-NPDU), and as DecodeDatagram reads any of them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Datagram.h"
#include "bacnet/Envelope6.h"

using namespace bacnet;

namespace {

bool Same(const Bvll6& a, const Bvll6& b) {
    if (a.function != b.function || a.source != b.source || a.destination != b.destination ||
        a.resultCode != b.resultCode || a.envelope.has_value() != b.envelope.has_value()) {
        return false;
    }
    return !a.envelope || fuzz::SameEnvelope(*a.envelope, *b.envelope);
}

// Lengths are compared first, so memcmp never reads past the shorter buffer. An encoder that
// returns 0 fails here against any non-empty datagram.
bool SameBytes(const uint8_t* a, std::size_t n, const uint8_t* b, std::size_t m) {
    return n == m && std::memcmp(a, b, n) == 0;
}

void CheckHeader(const Bvll6& m, const uint8_t* data, std::size_t size) {
    // The size test comes first, so data[0] and data[1] are read only when present; the 3 added
    // octets are the source VMAC.
    FUZZ_CHECK(size >= kBvlcHeaderSize + 3 && data[0] == kBvlcTypeBip6 && data[1] == m.function);
    // The length field counts the whole datagram, header included: a 7-octet
    // Virtual-Address-Resolution carries 7 here.
    FUZZ_CHECK(Read16(data + 2) == size);
    FUZZ_CHECK(m.source <= kMaxVmac && (!m.destination || *m.destination <= kMaxVmac));
    if (m.envelope) fuzz::CheckEnvelopeSpans(*m.envelope, data, size);
}

void CheckLink(const Bvll6& m, const uint8_t* data, std::size_t size) {
    CheckHeader(m, data, size);
    // A 16-bit length ends at 65535, so 65536 octets hold any datagram that passed CheckHeader.
    // The buffer is static and keeps octets of earlier inputs, so only the length an encoder
    // returns marks what is valid.
    static uint8_t again[0x10000];
    switch (m.function) {
        case bvlc6::kResult:
            FUZZ_CHECK(!m.destination && !m.envelope);
            FUZZ_CHECK(SameBytes(again, EncodeResult6(again, sizeof again, m.source, m.resultCode), data, size));
            break;
        case bvlc6::kVirtualAddressResolution:
            FUZZ_CHECK(!m.destination && !m.envelope);
            FUZZ_CHECK(SameBytes(again, EncodeVirtualAddressResolution(again, sizeof again, m.source), data, size));
            break;
        case bvlc6::kVirtualAddressResolutionAck:
            FUZZ_CHECK(m.destination && !m.envelope);
            FUZZ_CHECK(SameBytes(
                again, EncodeVirtualAddressResolutionAck(again, sizeof again, m.source, *m.destination), data, size));
            break;
        case bvlc6::kOriginalUnicastNpdu: {
            FUZZ_CHECK(m.destination && m.envelope);
            const Envelope& env = *m.envelope;
            const fuzz::RouteOf r(env);
            const std::size_t n =
                EncodeUnicastFrame6(again, sizeof again, m.source, *m.destination, env.expectingReply, env.apdu, r.route);
            // The encoder is given no priority, so a datagram with a non-zero one cannot come back
            // unchanged. A routed NPDU is held only to the field comparison below, because its hop
            // count is written afresh.
            if (r.Local() && env.priority == 0) FUZZ_CHECK(SameBytes(again, n, data, size));
            if (n > 0 && env.priority == 0) {
                const auto redecoded = DecodeBvll6(ByteSpan{again, n});
                FUZZ_CHECK(redecoded && Same(*redecoded, m));
            }
            break;
        }
        default:
            // Reached only if DecodeBvll6 returns a function without a case above, so a function
            // added to that decoder needs its own case here.
            FUZZ_FAIL("a function DecodeBvll6 does not take");
    }
    // A shortened copy keeps the old length field, so it must not decode to m: 7 octets cut to 6
    // still announce 7.
    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeBvll6(s); }, [&](const Bvll6& n) { return Same(n, m); }, true);
}

void CheckDiscovery(const Bvll6& m, const uint8_t* data, std::size_t size) {
    CheckHeader(m, data, size);
    static uint8_t again[0x10000];
    switch (m.function) {
        case bvlc6::kAddressResolution:
            FUZZ_CHECK(m.destination && !m.envelope);
            FUZZ_CHECK(
                SameBytes(again, EncodeAddressResolution(again, sizeof again, m.source, *m.destination), data, size));
            break;
        case bvlc6::kOriginalBroadcastNpdu: {
            FUZZ_CHECK(!m.destination && m.envelope);
            const Envelope& env = *m.envelope;
            // EncodeBroadcastFrame6 takes no route, priority or expecting-reply flag, so bytes can
            // match only when all three are at their defaults. Other broadcasts get just the
            // header, span and prefix checks.
            if (fuzz::RouteOf(env).Local() && env.priority == 0 && !env.expectingReply) {
                FUZZ_CHECK(SameBytes(again, EncodeBroadcastFrame6(again, sizeof again, m.source, env.apdu), data, size));
            }
            break;
        }
        default:
            FUZZ_FAIL("a function DecodeBvll6Discovery does not take");
    }
    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeBvll6Discovery(s); }, [&](const Bvll6& n) { return Same(n, m); },
        true);
}

// DecodeDatagram, which the two above are views of and every caller reads datagrams with: each
// message they take is its, with the same fields; what they leave is an Address-Resolution-ACK
// (written again byte for byte) or a message whose NPDU carries no APDU.
void CheckDatagram(const std::optional<Bvll6>& taken, const uint8_t* data, std::size_t size) {
    // Declared outside the block so the result outlives the AllocationScope, which measures the
    // decode alone and not the checks after it.
    std::optional<Datagram> d;
    {
        fuzz::AllocationScope scope;
        d = DecodeDatagram(ByteSpan{data, size});
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    if (size > 0 && data[0] != kBvlcTypeBip6) return;  // another link's, or nothing
    if (taken) {
        FUZZ_CHECK(d && d->link == Link::Ip6 && d->function == taken->function && d->sourceVmac == taken->source &&
                   d->destinationVmac == taken->destination && d->resultCode == taken->resultCode);
        FUZZ_CHECK(d->envelope.has_value() == taken->envelope.has_value());
        if (d->envelope) FUZZ_CHECK(fuzz::SameEnvelope(*d->envelope, *taken->envelope));
        return;
    }
    // Refusal is a valid outcome here, since neither link decoder took the datagram either.
    if (!d) return;
    FUZZ_CHECK(d->link == Link::Ip6 && !d->originator);
    // The NPDU must run to the datagram's last octet and start after its first, as a BVLC header
    // precedes it.
    if (d->npdu.size > 0) FUZZ_CHECK(d->npdu.data + d->npdu.size == data + size && d->npdu.data > data);
    if (d->kind == DatagramKind::AddressResolutionAck) {
        // The buffer is exactly one Address-Resolution-ACK long, so a datagram of any other size
        // fails the comparison.
        static uint8_t again[bvlc6::kAddressResolutionAckSize];
        const std::size_t n = EncodeAddressResolutionAck(again, sizeof again, d->sourceVmac, *d->destinationVmac);
        FUZZ_CHECK(SameBytes(again, n, data, size));
        return;
    }
    // A unicast or broadcast with a readable envelope would have been taken by one of the two link
    // decoders, so none may be present here.
    FUZZ_CHECK((d->kind == DatagramKind::Unicast || d->kind == DatagramKind::Broadcast) && !d->envelope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const ByteSpan datagram{data, size};
    std::optional<Bvll6> link, discovery;
    {
        fuzz::AllocationScope scope;
        link = DecodeBvll6(datagram);
        discovery = DecodeBvll6Discovery(datagram);
        // One budget, set by the input size, covers both decodes together.
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    // The two take different functions.
    FUZZ_CHECK(!(link && discovery));
    if (link) CheckLink(*link, data, size);
    if (discovery) CheckDiscovery(*discovery, data, size);
    // Runs for refused input as well, passing an empty optional, so DecodeDatagram is also checked
    // on what both decoders turned down.
    CheckDatagram(link ? link : discovery, data, size);
    return 0;
}
