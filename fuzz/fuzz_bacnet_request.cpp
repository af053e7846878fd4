// Fuzz target: what the BACnet simulator does with a received datagram (envelope, confirmed
// request header, ReadProperty request), and the client's view of the simulator's answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "BacnetEnvelope.h"
#include "BacnetReadProperty.h"
#include "FuzzCheck.h"

using namespace bacnet;

namespace {

void CheckApdu(ByteSpan apdu) {
    const auto header = DecodeConfirmedRequestHeader(apdu);
    const auto request = DecodeReadPropertyRequest(apdu);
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

    // The simulator's REAL answer is one the client accepts for exactly this request.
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

    // Its Error, Reject and Abort answers are classified as such.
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
