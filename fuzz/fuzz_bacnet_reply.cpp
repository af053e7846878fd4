// Fuzz target: what the ReadProperty client does with a received datagram (envelope, then the
// reply classified against an invoke id and matched to the request), with the input also taken
// as a bare APDU.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Datagram.h"
#include "bacnet/Envelope.h"
#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"

using namespace bacnet;

namespace {

// PDU header (3) + [0] object id (5) + [1] property (2) + [3] opening (1) + REAL (5) + closing (1).
constexpr std::size_t kMinimalRealAck = 17;
// The same without a value between the [3] tags.
constexpr std::size_t kMinimalAck = 12;

using fuzz::SameBits;
using fuzz::Within;

// The fields a reply of its kind carries.
bool Same(const ReadPropertyReply& a, const ReadPropertyReply& b) {
    if (a.kind != b.kind || a.invokeId != b.invokeId) return false;
    switch (a.kind) {
        case ReplyKind::Ack:
            return a.objectType == b.objectType && a.instance == b.instance && a.property == b.property &&
                   a.arrayIndex == b.arrayIndex && a.value.isReal == b.value.isReal &&
                   SameBits(a.value.real, b.value.real) && a.value.firstTag == b.value.firstTag &&
                   a.value.elements == b.value.elements;
        case ReplyKind::Error:
            return a.errorClass == b.errorClass && a.errorCode == b.errorCode;
        case ReplyKind::Reject:
        case ReplyKind::Abort:
            return a.reason == b.reason && a.server == b.server;
        default:
            return true;
    }
}

// Which request a reply answers: an ACK only the one about its object, property and index;
// Error, Reject, Abort and a segmented ACK any request of their invoke id; nothing else any.
void CheckAnswers(const ReadPropertyReply& reply) {
    ReadPropertyRequest request;
    request.invokeId = reply.invokeId;
    request.objectType = reply.objectType;
    request.instance = reply.instance;
    request.property = reply.property;
    request.arrayIndex = reply.arrayIndex;
    ReadPropertyRequest otherId = request;
    otherId.invokeId = static_cast<uint8_t>(reply.invokeId ^ 0x5A);
    ReadPropertyRequest otherProperty = request;
    otherProperty.property = reply.property ^ 1u;
    switch (reply.kind) {
        case ReplyKind::Ack:
            FUZZ_CHECK(AnswersRequest(reply, request) && !AnswersRequest(reply, otherProperty));
            FUZZ_CHECK(ReplyCause(reply).empty() == reply.value.isReal);
            break;
        case ReplyKind::Error:
        case ReplyKind::Reject:
        case ReplyKind::Abort:
        case ReplyKind::SegmentedAck:
            FUZZ_CHECK(AnswersRequest(reply, request) && AnswersRequest(reply, otherProperty));
            FUZZ_CHECK(!ReplyCause(reply).empty());
            break;
        case ReplyKind::Unrelated:
        case ReplyKind::Malformed:
            FUZZ_CHECK(!AnswersRequest(reply, request));
            FUZZ_CHECK(ReplyCause(reply).empty());
            break;
    }
    FUZZ_CHECK(!AnswersRequest(reply, otherId));
}

// No truncated copy of an answer reads as that answer. (A segmented ACK's segment is not read.)
void CheckPrefixes(const ReadPropertyReply& reply, ByteSpan apdu) {
    if (reply.kind == ReplyKind::Unrelated || reply.kind == ReplyKind::Malformed ||
        reply.kind == ReplyKind::SegmentedAck) {
        return;
    }
    fuzz::CheckPrefixes(
        apdu.data, apdu.size,
        [&](ByteSpan s) { return std::optional<ReadPropertyReply>(DecodeReadPropertyReply(s, reply.invokeId)); },
        [&](const ReadPropertyReply& r) { return Same(r, reply); });
}

// A decoded answer, encoded again and framed the way a device sends it, must decode to itself.
void CheckReencoded(const ReadPropertyReply& reply) {
    uint8_t apdu[64];
    std::size_t n = 0;
    switch (reply.kind) {
        case ReplyKind::Ack: {
            if (!reply.value.isReal) return;
            ReadPropertyRequest answered;
            answered.invokeId = reply.invokeId;
            answered.objectType = reply.objectType;
            answered.instance = reply.instance;
            answered.property = reply.property;
            answered.arrayIndex = reply.arrayIndex;
            n = EncodeReadPropertyAckReal(apdu, sizeof apdu, answered, reply.value.real);
            break;
        }
        case ReplyKind::Error:
            n = EncodeErrorPdu(apdu, sizeof apdu, reply.invokeId, kServiceReadProperty, reply.errorClass,
                               reply.errorCode);
            break;
        case ReplyKind::Reject:
            n = EncodeRejectPdu(apdu, sizeof apdu, reply.invokeId, reply.reason);
            break;
        case ReplyKind::Abort:
            n = EncodeAbortPdu(apdu, sizeof apdu, reply.invokeId, reply.reason, reply.server);
            break;
        default:
            return;
    }
    FUZZ_CHECK(n > 0);

    uint8_t frame[kUnicastHeaderSize + sizeof apdu];
    const std::size_t f = EncodeUnicastFrame(frame, sizeof frame, false, ByteSpan{apdu, n});
    FUZZ_CHECK(f == kUnicastHeaderSize + n);
    const auto env = DecodeEnvelope(ByteSpan{frame, f});
    FUZZ_CHECK(env.has_value());
    FUZZ_CHECK(env->apdu.size == n && std::memcmp(env->apdu.data, apdu, n) == 0);

    const ReadPropertyReply again = DecodeReadPropertyReply(env->apdu, reply.invokeId);
    FUZZ_CHECK(again.kind == reply.kind);
    FUZZ_CHECK(again.invokeId == reply.invokeId);
    switch (reply.kind) {
        case ReplyKind::Ack:
            FUZZ_CHECK(again.value.isReal && SameBits(again.value.real, reply.value.real));
            FUZZ_CHECK(again.objectType == reply.objectType && again.instance == reply.instance);
            FUZZ_CHECK(again.property == reply.property && again.arrayIndex == reply.arrayIndex);
            break;
        case ReplyKind::Error:
            FUZZ_CHECK(again.errorClass == reply.errorClass && again.errorCode == reply.errorCode);
            break;
        default:
            FUZZ_CHECK(again.reason == reply.reason && again.server == reply.server);
            break;
    }
}

void CheckReply(ByteSpan apdu, uint8_t invokeId) {
    ReadPropertyReply reply;
    {
        fuzz::AllocationScope scope;
        reply = DecodeReadPropertyReply(apdu, invokeId);
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(apdu.size));
    }
    switch (reply.kind) {
        case ReplyKind::Ack:
            FUZZ_CHECK(apdu.size >= kMinimalAck);
            FUZZ_CHECK(reply.objectType <= kMaxObjectType && reply.instance <= kMaxInstance);
            if (reply.value.isReal) {
                FUZZ_CHECK(apdu.size >= kMinimalRealAck);
                FUZZ_CHECK(reply.value.elements == 1 && reply.value.firstTag == tag::kReal);
            }
            [[fallthrough]];
        case ReplyKind::Error:
        case ReplyKind::Reject:
        case ReplyKind::Abort:
        case ReplyKind::SegmentedAck:
            // Only a PDU that names this exchange is an answer to it.
            FUZZ_CHECK(reply.invokeId == invokeId);
            FUZZ_CHECK(apdu.size >= 3);
            FUZZ_CHECK(apdu.data[1] == invokeId);
            break;
        case ReplyKind::Unrelated:
        case ReplyKind::Malformed:
            break;
    }
    CheckReencoded(reply);
    CheckAnswers(reply);
    CheckPrefixes(reply, apdu);
}

// The invoke id the APDU names, and one it does not.
void CheckBothIds(ByteSpan apdu) {
    const uint8_t named = apdu.size > 1 ? apdu.data[1] : 0;
    CheckReply(apdu, named);
    const ReadPropertyReply other = DecodeReadPropertyReply(apdu, static_cast<uint8_t>(named ^ 0x5A));
    if (apdu.size > 1) {
        FUZZ_CHECK(other.kind == ReplyKind::Unrelated || other.kind == ReplyKind::Malformed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CheckBothIds(ByteSpan{data, size});

    // The datagram as a client reads it (DecodeDatagram, either link; the foreign-device and
    // router messages among it): every span inside the datagram, an NPDU its tail, carrying an
    // APDU or a network-layer message, never both; a BACnet/IP unicast's APDU DecodeEnvelope's.
    const auto env = DecodeEnvelope(ByteSpan{data, size});
    if (const auto d = DecodeDatagram(ByteSpan{data, size})) {
        FUZZ_CHECK(size >= kBvlcHeaderSize && ((data[2] << 8) | data[3]) == static_cast<int>(size));
        if (d->npdu.size > 0) {
            FUZZ_CHECK(Within(d->npdu, data, size) && d->npdu.data + d->npdu.size == data + size);
            FUZZ_CHECK(!(d->envelope && d->networkMessage));
            if (const auto& m = d->networkMessage) {
                FUZZ_CHECK(Within(m->body, data, size) && Within(m->sourceAddress, data, size) &&
                           Within(m->destinationAddress, data, size));
                FUZZ_CHECK(!DecodeNpdu(d->npdu));
            }
            if (d->envelope) FUZZ_CHECK(Within(d->envelope->apdu, data, size));
        } else {
            FUZZ_CHECK(!d->envelope && !d->networkMessage);
        }
        const bool unicast = d->link == Link::Ip && d->kind == DatagramKind::Unicast && d->envelope;
        FUZZ_CHECK(env.has_value() == unicast);
        if (unicast) FUZZ_CHECK(env->apdu.data == d->envelope->apdu.data && env->apdu.size == d->envelope->apdu.size);
    } else {
        FUZZ_CHECK(!env);
    }

    if (!env) return 0;
    FUZZ_CHECK(size > kUnicastHeaderSize);
    FUZZ_CHECK(((data[2] << 8) | data[3]) == static_cast<int>(size));
    // The APDU is the datagram's tail, and the address fields lie between the header and it.
    FUZZ_CHECK(env->apdu.size > 0 && Within(env->apdu, data, size));
    FUZZ_CHECK(env->apdu.data + env->apdu.size == data + size);
    FUZZ_CHECK(Within(env->sourceAddress, data, size) && Within(env->destinationAddress, data, size));
    FUZZ_CHECK(env->sourceNetwork.has_value() == (env->sourceAddress.size > 0));
    if (!env->destinationNetwork) FUZZ_CHECK(env->destinationAddress.size == 0);
    FUZZ_CHECK(env->priority <= 3);
    if (size < kUnicastHeaderSize + kMinimalRealAck) {
        FUZZ_CHECK(!DecodeReadPropertyReply(env->apdu, env->apdu.size > 1 ? env->apdu.data[1] : 0).value.isReal);
    }

    // A local frame at normal priority is exactly what the encoder writes for its APDU.
    if (!env->sourceNetwork && !env->destinationNetwork && env->priority == 0) {
        static uint8_t frame[0x10000];
        const std::size_t n = EncodeUnicastFrame(frame, sizeof frame, env->expectingReply, env->apdu);
        FUZZ_CHECK(n == size && std::memcmp(frame, data, size) == 0);
    }

    CheckBothIds(env->apdu);
    return 0;
}
