// Fuzz target: what a BACnet server here does with a received datagram (envelope, confirmed
// request header, ReadProperty request, and AnswerReadProperty, the one answer bacnet-sim and the
// test and benchmark responders give), and the client's view of that answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Envelope.h"
#include "bacnet/ReadProperty.h"

using namespace bacnet;

namespace {

// Most instances are known, with a value of their own.
std::optional<float> Lookup(uint32_t instance) {
    if (instance % 5 == 4) return std::nullopt;
    return static_cast<float>(instance) * 0.25f - 1000.0f;
}

using fuzz::SameBits;

bool Same(const ReadPropertyRequest& a, const ReadPropertyRequest& b) {
    return a.invokeId == b.invokeId && a.objectType == b.objectType && a.instance == b.instance &&
           a.property == b.property && a.arrayIndex == b.arrayIndex;
}

// The server's answer: there exactly for a confirmed request, for its invoke id, of the kind its
// fields call for, and read by the client as that kind with the same fields.
void CheckAnswer(ByteSpan apdu, const std::optional<ConfirmedRequestHeader>& header,
                 const std::optional<ReadPropertyRequest>& request) {
    uint8_t out[kMaxAnswerApdu];
    const ReadPropertyAnswer answer = AnswerReadProperty(apdu, Lookup, out, sizeof out);
    if (!header) {
        FUZZ_CHECK(answer.kind == AnswerKind::None && answer.size == 0 && !answer.request);
        return;
    }
    FUZZ_CHECK(answer.kind != AnswerKind::None);
    FUZZ_CHECK(answer.size > 0 && answer.size <= sizeof out);
    FUZZ_CHECK(answer.invokeId == header->invokeId && answer.service == header->service);
    FUZZ_CHECK(answer.request.has_value() == request.has_value());

    const ReadPropertyReply reply = DecodeReadPropertyReply(ByteSpan{out, answer.size}, header->invokeId);
    FUZZ_CHECK(reply.invokeId == header->invokeId);
    if (header->service != kServiceReadProperty) {
        FUZZ_CHECK(answer.kind == AnswerKind::Reject && answer.reason == errors::kRejectUnrecognizedService);
        FUZZ_CHECK(reply.kind == ReplyKind::Reject && reply.reason == answer.reason);
        return;
    }
    if (header->segmented) {
        FUZZ_CHECK(answer.kind == AnswerKind::Abort && answer.reason == errors::kAbortSegmentationNotSupported);
        FUZZ_CHECK(reply.kind == ReplyKind::Abort && reply.server && reply.reason == answer.reason);
        return;
    }
    if (!request) {
        // The decoder's reason, and one a ReadProperty request can be refused for.
        const uint8_t reason = DecodeReadPropertyRequestOrReject(apdu).rejectReason;
        FUZZ_CHECK(answer.kind == AnswerKind::Reject && answer.reason == reason);
        FUZZ_CHECK(reason == errors::kRejectInvalidTag || reason == errors::kRejectMissingRequiredParameter ||
                   reason == errors::kRejectParameterOutOfRange || reason == errors::kRejectTooManyArguments);
        FUZZ_CHECK(reply.kind == ReplyKind::Reject && reply.reason == answer.reason);
        return;
    }
    FUZZ_CHECK(answer.request->invokeId == request->invokeId && answer.request->instance == request->instance);
    FUZZ_CHECK(answer.request->objectType == request->objectType && answer.request->property == request->property);
    FUZZ_CHECK(answer.request->arrayIndex == request->arrayIndex);

    const std::optional<float> value =
        request->objectType == kObjectAnalogInput ? Lookup(request->instance) : std::nullopt;
    uint32_t errorClass = 0, errorCode = 0;
    if (!value) {
        errorClass = errors::kClassObject;
        errorCode = errors::kCodeUnknownObject;
    } else if (request->property != kPropertyPresentValue) {
        errorClass = errors::kClassProperty;
        errorCode = errors::kCodeUnknownProperty;
    } else if (request->arrayIndex != kArrayAll) {
        errorClass = errors::kClassProperty;
        errorCode = errors::kCodePropertyIsNotAnArray;
    }
    if (errorClass != 0) {
        FUZZ_CHECK(answer.kind == AnswerKind::Error);
        FUZZ_CHECK(answer.errorClass == errorClass && answer.errorCode == errorCode);
        FUZZ_CHECK(reply.kind == ReplyKind::Error && reply.errorClass == errorClass && reply.errorCode == errorCode);
        return;
    }
    // The ACK echoes the object and property and carries the lookup's REAL, bit for bit.
    FUZZ_CHECK(answer.kind == AnswerKind::Ack && SameBits(answer.value, *value));
    FUZZ_CHECK(reply.kind == ReplyKind::Ack && reply.value.isReal && SameBits(reply.value.real, *value));
    FUZZ_CHECK(reply.objectType == request->objectType && reply.instance == request->instance);
    FUZZ_CHECK(reply.property == request->property && reply.arrayIndex == kArrayAll);

    // In a frame, as the responders send it, the client reads the same.
    uint8_t frame[kUnicastHeaderSize + sizeof out];
    const std::size_t f = EncodeUnicastFrame(frame, sizeof frame, false, ByteSpan{out, answer.size});
    const auto env = DecodeEnvelope(ByteSpan{frame, f});
    FUZZ_CHECK(env.has_value());
    const ReadPropertyReply framed = DecodeReadPropertyReply(env->apdu, request->invokeId);
    FUZZ_CHECK(framed.kind == ReplyKind::Ack && SameBits(framed.value.real, *value));
}

void CheckApdu(ByteSpan apdu) {
    std::optional<ConfirmedRequestHeader> header;
    std::optional<ReadPropertyRequest> request;
    {
        fuzz::AllocationScope scope;
        header = DecodeConfirmedRequestHeader(apdu);
        request = DecodeReadPropertyRequest(apdu);
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(apdu.size));
    }
    if (header) {
        // The service request is the APDU's tail after a header of 4 octets, or 6 when segmented.
        const std::size_t headerSize = header->segmented ? 6 : 4;
        FUZZ_CHECK(apdu.size >= headerSize);
        FUZZ_CHECK(header->serviceRequest.size == apdu.size - headerSize);
        FUZZ_CHECK(header->serviceRequest.size == 0 || header->serviceRequest.data == apdu.data + headerSize);
        FUZZ_CHECK(header->invokeId == apdu.data[2]);
        FUZZ_CHECK(header->maxSegments <= 7 && header->maxApduCode <= 15);
        FUZZ_CHECK(!header->moreFollows || header->segmented);
    }
    CheckAnswer(apdu, header, request);
    if (!request) return;
    FUZZ_CHECK(header && !header->segmented && header->service == kServiceReadProperty);
    FUZZ_CHECK(request->invokeId == header->invokeId);
    FUZZ_CHECK(request->objectType <= kMaxObjectType && request->instance <= kMaxInstance);

    // The request as the client would send it decodes to the same fields.
    uint8_t again[32];
    const std::size_t n = EncodeReadPropertyRequest(again, sizeof again, *request);
    FUZZ_CHECK(n > 0);
    const auto redecoded = DecodeReadPropertyRequest(ByteSpan{again, n});
    FUZZ_CHECK(redecoded.has_value());
    FUZZ_CHECK(redecoded->invokeId == request->invokeId && redecoded->objectType == request->objectType);
    FUZZ_CHECK(redecoded->instance == request->instance && redecoded->property == request->property);
    FUZZ_CHECK(redecoded->arrayIndex == request->arrayIndex);

    fuzz::CheckPrefixes(
        apdu.data, apdu.size, [](ByteSpan s) { return DecodeReadPropertyRequest(s); },
        [&](const ReadPropertyRequest& r) { return Same(r, *request); });

    // A REAL answer, whatever the object and index, is one the client accepts for exactly this
    // request.
    const float value = static_cast<float>(request->instance) * 0.5f;
    uint8_t ack[64];
    const std::size_t a = EncodeReadPropertyAckReal(ack, sizeof ack, *request, value);
    FUZZ_CHECK(a > 0);
    uint8_t frame[kUnicastHeaderSize + sizeof ack];
    const std::size_t f = EncodeUnicastFrame(frame, sizeof frame, false, ByteSpan{ack, a});
    const auto env = DecodeEnvelope(ByteSpan{frame, f});
    FUZZ_CHECK(env.has_value());
    const ReadPropertyReply reply = DecodeReadPropertyReply(env->apdu, request->invokeId);
    FUZZ_CHECK(reply.kind == ReplyKind::Ack && reply.value.isReal && reply.value.real == value);
    FUZZ_CHECK(reply.objectType == request->objectType && reply.instance == request->instance);
    FUZZ_CHECK(reply.property == request->property && reply.arrayIndex == request->arrayIndex);

    // Error, Reject and Abort answers are classified as such.
    uint8_t pdu[16];
    std::size_t p = EncodeErrorPdu(pdu, sizeof pdu, request->invokeId, kServiceReadProperty, errors::kClassObject,
                                   errors::kCodeUnknownObject);
    FUZZ_CHECK(DecodeReadPropertyReply(ByteSpan{pdu, p}, request->invokeId).kind == ReplyKind::Error);
    p = EncodeRejectPdu(pdu, sizeof pdu, request->invokeId, errors::kRejectInvalidTag);
    FUZZ_CHECK(DecodeReadPropertyReply(ByteSpan{pdu, p}, request->invokeId).kind == ReplyKind::Reject);
    p = EncodeAbortPdu(pdu, sizeof pdu, request->invokeId, errors::kAbortSegmentationNotSupported, true);
    const ReadPropertyReply abort = DecodeReadPropertyReply(ByteSpan{pdu, p}, request->invokeId);
    FUZZ_CHECK(abort.kind == ReplyKind::Abort && abort.server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CheckApdu(ByteSpan{data, size});
    const auto env = DecodeEnvelope(ByteSpan{data, size});
    if (env) CheckApdu(env->apdu);
    return 0;
}
