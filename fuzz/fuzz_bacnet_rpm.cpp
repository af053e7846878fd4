// Fuzz target: ReadPropertyMultiple, the request as the simulator takes it and the ACK, with a
// value or an error per property, as discover takes it; the same bytes as either APDU.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Services.h"

using namespace bacnet;

namespace {

// Compares field by field and in order, so the same accesses in another sequence count as
// different. Each size test comes before the loop that indexes b with a's bounds; without it, a
// shorter b would be read past its end.
bool Same(const ReadPropertyMultipleRequest& a, const ReadPropertyMultipleRequest& b) {
    if (a.invokeId != b.invokeId || a.accesses.size() != b.accesses.size()) return false;
    for (std::size_t i = 0; i < a.accesses.size(); ++i) {
        const ReadAccess& x = a.accesses[i];
        const ReadAccess& y = b.accesses[i];
        if (x.objectType != y.objectType || x.instance != y.instance || x.properties.size() != y.properties.size()) {
            return false;
        }
        for (std::size_t j = 0; j < x.properties.size(); ++j) {
            if (x.properties[j].property != y.properties[j].property ||
                x.properties[j].arrayIndex != y.properties[j].arrayIndex) {
                return false;
            }
        }
    }
    return true;
}

// No invoke id is compared here, since the ACK decoder takes it as an argument and the results do
// not carry it. As above, equal sizes are settled before any shared index is used.
bool Same(const std::vector<ReadAccessResult>& a, const std::vector<ReadAccessResult>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].objectType != b[i].objectType || a[i].instance != b[i].instance ||
            a[i].results.size() != b[i].results.size()) {
            return false;
        }
        for (std::size_t j = 0; j < a[i].results.size(); ++j) {
            const PropertyResult& x = a[i].results[j];
            const PropertyResult& y = b[i].results[j];
            // Error class and code are compared even when neither side is an error, so an entry
            // holding a value must also come back with the same class and code after a round trip.
            if (x.property != y.property || x.arrayIndex != y.arrayIndex || x.error != y.error || x.value != y.value ||
                x.errorClass != y.errorClass || x.errorCode != y.errorCode) {
                return false;
            }
        }
    }
    return true;
}

// Takes both outcomes of the decoder: a refusal is judged by its reject reason alone, an accepted
// request goes on to the limits, the round trip and the prefixes.
void CheckRequest(const ReadPropertyMultipleRequestOrReject& decoded, const uint8_t* data, std::size_t size) {
    namespace e = errors;
    // The braced list holds the reject reasons accepted for this service; a decoder change that
    // gives a new reason has to extend it. The returned header is dereferenced only after the
    // early return below, so an accepted request relies on it being present.
    const auto header = fuzz::CheckVerdict(
        ByteSpan{data, size}, kServiceReadPropertyMultiple, decoded.request.has_value(), decoded.rejectReason,
        {e::kRejectMissingRequiredParameter, e::kRejectInvalidTag, e::kRejectParameterOutOfRange});
    if (!decoded.request) return;
    const ReadPropertyMultipleRequest& request = *decoded.request;
    FUZZ_CHECK(request.invokeId == header->invokeId);
    FUZZ_CHECK(!request.accesses.empty());
    for (const ReadAccess& access : request.accesses) {
        FUZZ_CHECK(access.objectType <= kMaxObjectType && access.instance <= kMaxInstance);
        // An access that names no property must not be accepted. CheckAck makes no such demand of
        // a result list.
        FUZZ_CHECK(!access.properties.empty());
    }

    // The round trip compares decoded structures, not octets, so an input may be encoded
    // differently from what the encoder writes as long as both decode alike.
    const fuzz::Bytes again = EncodeReadPropertyMultipleRequest(request);
    FUZZ_CHECK(!again.empty());
    const auto redecoded = DecodeReadPropertyMultipleRequestOrReject(fuzz::Span(again));
    FUZZ_CHECK(redecoded.request && Same(*redecoded.request, request));

    fuzz::CheckPrefixes(
        data, size, [](ByteSpan s) { return DecodeReadPropertyMultipleRequestOrReject(s).request; },
        [&](const ReadPropertyMultipleRequest& r) { return Same(r, request); });
}

void CheckAck(const std::vector<ReadAccessResult>& results, uint8_t invokeId, const uint8_t* data, std::size_t size) {
    // The size test has to come first, as it guards the three reads. The whole first octet is
    // compared, so a Complex-ACK with any of its low four bits set, such as the segmented flag,
    // must not have been decoded.
    FUZZ_CHECK(size >= 3 && data[0] == (pdu::kComplexAck << 4) && data[1] == invokeId &&
               data[2] == kServiceReadPropertyMultiple);
    FUZZ_CHECK(!results.empty());
    std::size_t valueBytes = 0;
    for (const ReadAccessResult& access : results) {
        FUZZ_CHECK(access.objectType <= kMaxObjectType && access.instance <= kMaxInstance);
        for (const PropertyResult& r : access.results) {
            // One direction only: an error carries no value, but an entry without an error may
            // still have an empty one.
            FUZZ_CHECK(!r.error || r.value.empty());
            valueBytes += r.value.size();
        }
    }
    // The values are copies of what lay inside the [4] tags.
    FUZZ_CHECK(valueBytes <= size);
    // Only the invoke id asked for.
    FUZZ_CHECK(!DecodeReadPropertyMultipleAck(ByteSpan{data, size}, static_cast<uint8_t>(invokeId ^ 0x5A)));

    const fuzz::Bytes again = EncodeReadPropertyMultipleAck(invokeId, results);
    FUZZ_CHECK(!again.empty());
    const auto redecoded = DecodeReadPropertyMultipleAck(fuzz::Span(again), invokeId);
    FUZZ_CHECK(redecoded && Same(*redecoded, results));

    fuzz::CheckPrefixes(
        data, size, [&](ByteSpan s) { return DecodeReadPropertyMultipleAck(s, invokeId); },
        [&](const std::vector<ReadAccessResult>& r) { return Same(r, results); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const ByteSpan apdu{data, size};
    // The invoke id is taken from the input itself, so a mismatch never hides the rest of the ACK
    // decoder from the fuzzer. An input shorter than two octets uses 0.
    const uint8_t invokeId = size > 1 ? data[1] : 0;
    ReadPropertyMultipleRequestOrReject request;
    std::optional<std::vector<ReadAccessResult>> ack;
    {
        // The scope closes before the checks below, so their own encoding and decoding do not
        // count against the budget. The results are declared outside it because they are used
        // afterwards.
        fuzz::AllocationScope scope;
        request = DecodeReadPropertyMultipleRequestOrReject(apdu);
        ack = DecodeReadPropertyMultipleAck(apdu, invokeId);
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    // The PDU type in the first octet is either a request or an ACK, so both decoders accepting
    // the same bytes means one ignored it.
    FUZZ_CHECK(!(request.request && ack));
    CheckRequest(request, data, size);
    if (ack) CheckAck(*ack, invokeId, data, size);
    return 0;
}
