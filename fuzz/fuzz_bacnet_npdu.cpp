// Fuzz target: the NPDU inside every BACnet/IP and BACnet/IPv6 datagram, local or routed
// (destination network and MAC with the hop count, source network and MAC), and the
// network-layer messages a router answers with (Reject-Message-To-Network among them).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Envelope.h"

using namespace bacnet;

namespace {

bool Same(const NetworkMessage& a, const NetworkMessage& b) {
    return a.sourceNetwork == b.sourceNetwork && fuzz::SameBytes(a.sourceAddress, b.sourceAddress) &&
           a.destinationNetwork == b.destinationNetwork &&
           fuzz::SameBytes(a.destinationAddress, b.destinationAddress) && a.type == b.type &&
           fuzz::SameBytes(a.body, b.body) && a.rejectReason == b.rejectReason && a.network == b.network;
}

void CheckEnvelope(const Envelope& env, const uint8_t* data, std::size_t size) {
    fuzz::CheckEnvelopeSpans(env, data, size);
    FUZZ_CHECK(data[0] == kNpduVersion && !(data[1] & (npdu::kNetworkMessage | npdu::kReserved)));
    // A source is one device: never a broadcast, never without a MAC.
    if (env.sourceNetwork) FUZZ_CHECK(*env.sourceNetwork != kGlobalBroadcastNetwork && env.sourceAddress.size > 0);

    // Written again with the same address fields (the codec writes normal priority and a fresh
    // hop count), it reads the same; a local NPDU at normal priority, byte for byte.
    const fuzz::RouteOf r(env);
    static uint8_t again[0x10000];
    const std::size_t n = EncodeNpdu(again, sizeof again, env.expectingReply, env.apdu, r.route);
    if (r.Local() && env.priority == 0) FUZZ_CHECK(n == size && std::memcmp(again, data, size) == 0);
    if (n > 0) {
        const auto redecoded = DecodeNpdu(ByteSpan{again, n});
        FUZZ_CHECK(redecoded.has_value());
        Envelope expected = env;
        expected.priority = 0;
        FUZZ_CHECK(fuzz::SameEnvelope(*redecoded, expected));
    }

    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeNpdu(s); },
        [&](const Envelope& e) { return fuzz::SameEnvelope(e, env); });
}

void CheckMessage(const NetworkMessage& m, const uint8_t* data, std::size_t size) {
    FUZZ_CHECK(data[0] == kNpduVersion && (data[1] & npdu::kNetworkMessage));
    FUZZ_CHECK(fuzz::Within(m.sourceAddress, data, size) && fuzz::Within(m.destinationAddress, data, size));
    FUZZ_CHECK(fuzz::Within(m.body, data, size));
    if (m.body.size > 0) FUZZ_CHECK(m.body.data + m.body.size == data + size);
    if (m.sourceNetwork) FUZZ_CHECK(*m.sourceNetwork != kGlobalBroadcastNetwork && m.sourceAddress.size > 0);

    if (m.type == netmsg::kRejectMessageToNetwork && !m.sourceNetwork) {
        NetworkAddress destination;
        if (m.destinationNetwork) destination = NetworkAddress{*m.destinationNetwork, m.destinationAddress};
        uint8_t again[64];
        const std::size_t n = EncodeRejectMessageToNetwork(again, sizeof again, m.rejectReason, m.network,
                                                           m.destinationNetwork ? &destination : nullptr);
        if (n > 0) {
            const auto redecoded = DecodeNetworkMessage(ByteSpan{again, n});
            FUZZ_CHECK(redecoded && redecoded->type == m.type && redecoded->rejectReason == m.rejectReason);
            FUZZ_CHECK(redecoded->network == m.network && redecoded->destinationNetwork == m.destinationNetwork);
            FUZZ_CHECK(fuzz::SameBytes(redecoded->destinationAddress, m.destinationAddress));
        }
    }

    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeNetworkMessage(s); },
        [&](const NetworkMessage& n) { return Same(n, m); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const ByteSpan npduBytes{data, size};
    std::optional<Envelope> env;
    std::optional<NetworkMessage> message;
    {
        fuzz::AllocationScope scope;
        env = DecodeNpdu(npduBytes);
        message = DecodeNetworkMessage(npduBytes);
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    // The control octet says which of the two an NPDU carries.
    FUZZ_CHECK(!(env && message));
    if (env) CheckEnvelope(*env, data, size);
    if (message) CheckMessage(*message, data, size);
    return 0;
}
