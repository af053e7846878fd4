// Fuzz target: a BACnet/IP datagram as far as its BVLC goes (BVLC-Result, Register-Foreign-Device,
// Forwarded-NPDU, Distribute-Broadcast-To-Network, Original-Unicast-NPDU and
// Original-Broadcast-NPDU), the envelope the client and the simulator take, the one decoder every
// caller reads a datagram with (DecodeDatagram) against them, and the datagram as the BBMD's answer
// to a foreign-device registration.
#include <arpa/inet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Datagram.h"
#include "bacnet/Envelope.h"
#include "framework/standin/BacnetForeign.h"

using namespace bacnet;

namespace {

bool Same(const Bvlc& a, const Bvlc& b) {
    return a.function == b.function && a.resultCode == b.resultCode && a.timeToLive == b.timeToLive &&
           std::memcmp(a.originator.ip, b.originator.ip, 4) == 0 && a.originator.port == b.originator.port &&
           fuzz::SameBytes(a.npdu, b.npdu);
}

bool SameBytes(const uint8_t* a, std::size_t n, const uint8_t* b, std::size_t m) {
    return n == m && std::memcmp(a, b, n) == 0;
}

// Written again by the codec's encoder for its function, the datagram reads the same: the
// fixed-length functions and a Forwarded-NPDU byte for byte, the others from their NPDU.
void CheckReencoded(const Bvlc& m, const uint8_t* data, std::size_t size) {
    static uint8_t again[0x10000];
    switch (m.function) {
        case bvlc::kResult:
            FUZZ_CHECK(SameBytes(again, EncodeBvlcResult(again, sizeof again, m.resultCode), data, size));
            return;
        case bvlc::kRegisterForeignDevice:
            // A time-to-live of 0 is read but never written.
            if (m.timeToLive == 0) return;
            FUZZ_CHECK(
                SameBytes(again, EncodeRegisterForeignDevice(again, sizeof again, m.timeToLive), data, size));
            return;
        case bvlc::kForwardedNpdu:
            FUZZ_CHECK(SameBytes(again, EncodeForwardedNpdu(again, sizeof again, m.originator, m.npdu), data, size));
            return;
        default:
            break;
    }
    const auto env = DecodeNpdu(m.npdu);
    if (!env || env->priority != 0) return;
    const fuzz::RouteOf r(*env);
    const NpduRoute& route = r.route;
    std::size_t n = 0;
    if (m.function == bvlc::kOriginalUnicastNpdu) {
        n = EncodeUnicastFrame(again, sizeof again, env->expectingReply, env->apdu, route);
    } else if (env->expectingReply) {
        return;  // a broadcast is written expecting no reply
    } else if (m.function == bvlc::kOriginalBroadcastNpdu) {
        n = EncodeBroadcastFrame(again, sizeof again, env->apdu, route);
    } else {
        n = EncodeDistributeBroadcastFrame(again, sizeof again, env->apdu, route);
    }
    if (r.Local()) FUZZ_CHECK(SameBytes(again, n, data, size));
    if (n == 0) return;
    const auto redecoded = DecodeBvlc(ByteSpan{again, n});
    FUZZ_CHECK(redecoded && redecoded->function == m.function);
    const auto renpdu = DecodeNpdu(redecoded->npdu);
    FUZZ_CHECK(renpdu && fuzz::SameEnvelope(*renpdu, *env));
}

void CheckBvlc(const Bvlc& m, const uint8_t* data, std::size_t size) {
    FUZZ_CHECK(size >= kBvlcHeaderSize && data[0] == kBvlcTypeBip && data[1] == m.function);
    FUZZ_CHECK(Read16(data + 2) == size);
    FUZZ_CHECK(fuzz::Within(m.npdu, data, size));
    switch (m.function) {
        case bvlc::kResult:
        case bvlc::kRegisterForeignDevice:
            FUZZ_CHECK(size == 6 && m.npdu.size == 0);
            break;
        case bvlc::kForwardedNpdu:
        case bvlc::kDistributeBroadcastToNetwork:
        case bvlc::kOriginalUnicastNpdu:
        case bvlc::kOriginalBroadcastNpdu:
            FUZZ_CHECK(m.npdu.size > 0 && m.npdu.data + m.npdu.size == data + size);
            break;
        default:
            FUZZ_FAIL("a function the decoder does not take");
    }
    CheckReencoded(m, data, size);

    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeBvlc(s); }, [&](const Bvlc& n) { return Same(n, m); }, true);
}

// The envelope of an Original-Unicast-NPDU is the NPDU the BVLC carries.
void CheckEnvelope(const std::optional<Bvlc>& m, const uint8_t* data, std::size_t size) {
    std::optional<Envelope> env;
    {
        fuzz::AllocationScope scope;
        env = DecodeEnvelope(ByteSpan{data, size});
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    const auto inner = m && m->function == bvlc::kOriginalUnicastNpdu ? DecodeNpdu(m->npdu) : std::nullopt;
    FUZZ_CHECK(env.has_value() == inner.has_value());
    if (!env) return;
    FUZZ_CHECK(fuzz::SameEnvelope(*env, *inner));
    fuzz::CheckEnvelopeSpans(*env, data, size);
    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeEnvelope(s); },
        [&](const Envelope& e) { return fuzz::SameEnvelope(e, *env); }, true);
}

// DecodeDatagram, the decoder every caller reads datagrams with, says of a BACnet/IP datagram what
// DecodeBvlc says, with its NPDU decoded: its kind for its function, the originator of a
// Forwarded-NPDU, the NPDU and what DecodeNpdu or else DecodeNetworkMessage make of it.
void CheckDatagram(const std::optional<Bvlc>& m, const uint8_t* data, std::size_t size) {
    std::optional<Datagram> d;
    {
        fuzz::AllocationScope scope;
        d = DecodeDatagram(ByteSpan{data, size});
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    if (size > 0 && data[0] != kBvlcTypeBip) return;  // another link's, or nothing
    FUZZ_CHECK(d.has_value() == m.has_value());
    if (!d) return;
    FUZZ_CHECK(d->link == Link::Ip && d->function == m->function && fuzz::SameBytes(d->npdu, m->npdu));
    FUZZ_CHECK(d->resultCode == m->resultCode && d->timeToLive == m->timeToLive);
    FUZZ_CHECK(d->originator.has_value() == (m->function == bvlc::kForwardedNpdu));
    if (d->originator) {
        FUZZ_CHECK(std::memcmp(d->originator->ip, m->originator.ip, 4) == 0 && d->originator->port == m->originator.port);
    }
    const auto env = m->npdu.size > 0 ? DecodeNpdu(m->npdu) : std::nullopt;
    FUZZ_CHECK(d->envelope.has_value() == env.has_value());
    if (env) FUZZ_CHECK(fuzz::SameEnvelope(*d->envelope, *env));
    FUZZ_CHECK(d->networkMessage.has_value() == (!env && m->npdu.size > 0 && DecodeNetworkMessage(m->npdu)));
    const bool broadcast = d->kind == DatagramKind::Broadcast || d->kind == DatagramKind::Forwarded ||
                           d->kind == DatagramKind::DistributeBroadcast;
    FUZZ_CHECK(broadcast == (m->function == bvlc::kOriginalBroadcastNpdu || m->function == bvlc::kForwardedNpdu ||
                             m->function == bvlc::kDistributeBroadcastToNetwork));
}

// The datagram as the BBMD's answer to a registration of ours: only a BVLC-Result from the BBMD
// is its answer, a success registers, a Register-Foreign-Device NAK refuses, and the same answer
// again (to nothing outstanding) changes nothing.
void CheckRegistration(const std::optional<Bvlc>& m, const uint8_t* data, std::size_t size) {
    using Clock = ForeignRegistration::Clock;
    ForeignRegistration registration(BbmdConfig{"192.0.2.1", 47808, 60}, std::chrono::milliseconds(3000));
    const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
    FUZZ_CHECK(registration.Due(start).has_value());
    sockaddr_in bbmd = registration.Bbmd();
    sockaddr_in other = bbmd;
    other.sin_port = htons(47809);

    const ByteSpan datagram{data, size};
    const Clock::time_point answered = start + std::chrono::milliseconds(20);
    FUZZ_CHECK(!registration.Take(datagram, other, answered));
    FUZZ_CHECK(registration.Current() == ForeignRegistration::State::Waiting);
    const bool taken = registration.Take(datagram, bbmd, answered);
    const bool result = m && m->function == bvlc::kResult;
    if (!result) FUZZ_CHECK(!taken);
    if (result && m->resultCode == bvlc::kSuccessfulCompletion) {
        FUZZ_CHECK(taken && registration.Current() == ForeignRegistration::State::Registered);
        FUZZ_CHECK(registration.Standing(answered));
    } else if (result && m->resultCode == bvlc::kRegisterForeignDeviceNak) {
        FUZZ_CHECK(taken && registration.Current() == ForeignRegistration::State::Refused);
    } else {
        FUZZ_CHECK(registration.Current() == ForeignRegistration::State::Waiting);
    }
    FUZZ_CHECK(!registration.Status().empty());

    const ForeignRegistration::State before = registration.Current();
    const unsigned changes = registration.Changes();
    FUZZ_CHECK(registration.Take(datagram, bbmd, answered) == taken);
    if (before != ForeignRegistration::State::Waiting) {
        FUZZ_CHECK(registration.Current() == before && registration.Changes() == changes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::optional<Bvlc> m;
    {
        fuzz::AllocationScope scope;
        m = DecodeBvlc(ByteSpan{data, size});
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    if (m) CheckBvlc(*m, data, size);
    CheckEnvelope(m, data, size);
    CheckDatagram(m, data, size);
    CheckRegistration(m, data, size);
    return 0;
}
