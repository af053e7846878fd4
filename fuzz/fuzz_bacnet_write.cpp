// Fuzz target: WriteProperty, the request as the simulator takes it, and the Simple-ACK that
// answers it, as bare APDUs.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Services.h"

using namespace bacnet;

namespace {

// An omitted priority is not equal to an explicit one, even 16, so the encoder must keep the
// difference. The value is compared as raw octets.
bool Same(const WritePropertyRequest& a, const WritePropertyRequest& b) {
    return a.invokeId == b.invokeId && a.objectType == b.objectType && a.instance == b.instance &&
           a.property == b.property && a.arrayIndex == b.arrayIndex && a.value == b.value && a.priority == b.priority;
}

void CheckRequest(const WritePropertyRequestOrReject& decoded, const uint8_t* data, std::size_t size) {
    namespace e = errors;
    // Compared with ReadPropertyMultiple, one more reject reason is accepted here, for too many
    // arguments.
    const auto header = fuzz::CheckVerdict(ByteSpan{data, size}, kServiceWriteProperty, decoded.request.has_value(),
                                           decoded.rejectReason,
                                           {e::kRejectMissingRequiredParameter, e::kRejectInvalidTag,
                                            e::kRejectParameterOutOfRange, e::kRejectTooManyArguments});
    if (!decoded.request) return;
    const WritePropertyRequest& request = *decoded.request;
    FUZZ_CHECK(request.invokeId == header->invokeId);
    FUZZ_CHECK(request.objectType <= kMaxObjectType && request.instance <= kMaxInstance);
    // Absent is allowed; when present, 1 and 16 pass while 0 and 17 fail.
    FUZZ_CHECK(!request.priority || (*request.priority >= 1 && *request.priority <= 16));
    // The value is a copy of what lay inside the [3] tags.
    FUZZ_CHECK(request.value.size() <= size);

    const fuzz::Bytes again = EncodeWritePropertyRequest(request);
    FUZZ_CHECK(!again.empty());
    const auto redecoded = DecodeWritePropertyRequestOrReject(fuzz::Span(again));
    FUZZ_CHECK(redecoded.request && Same(*redecoded.request, request));

    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeWritePropertyRequestOrReject(s).request; },
        [&](const WritePropertyRequest& r) { return Same(r, request); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const ByteSpan apdu{data, size};
    WritePropertyRequestOrReject request;
    {
        fuzz::AllocationScope scope;
        request = DecodeWritePropertyRequestOrReject(apdu);
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    // Called for a refused input too, since the reject reason is checked as well.
    CheckRequest(request, data, size);

    // A Simple-ACK is exactly what the encoder writes for its invoke id and service.
    if (size >= 3) {
        // The expected ACK is built from the input's own second and third octets, so only the
        // first octet and the length can make the two differ. Comparing sizes first keeps memcmp
        // inside both buffers.
        const fuzz::Bytes ack = EncodeSimpleAck(data[1], data[2]);
        const bool same = ack.size() == size && std::memcmp(ack.data(), data, size) == 0;
        FUZZ_CHECK(IsSimpleAck(apdu, data[1], data[2]) == same);
        // XOR with a nonzero constant always yields another id, for example 0x07 becomes 0x5D, so
        // a matching ACK must be refused under it.
        FUZZ_CHECK(!IsSimpleAck(apdu, static_cast<uint8_t>(data[1] ^ 0x5A), data[2]));
    } else {
        // Anything under three octets is too short for a Simple-ACK, whatever its contents; the
        // second octet is read only if it exists.
        FUZZ_CHECK(!IsSimpleAck(apdu, size > 1 ? data[1] : 0, kServiceWriteProperty));
    }
    return 0;
}
