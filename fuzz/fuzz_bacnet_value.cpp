// Fuzz target: application-tagged values of every tag the codec reads (Boolean, Unsigned,
// Enumerated, REAL, Character String of any character set, Bit String, Object Identifier) as
// discover and the names read at start take them; the same bytes as a ReadProperty Complex-ACK
// whose one value they read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzAlloc.h"
#include "FuzzBacnet.h"
#include "bacnet/Names.h"
#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"

using namespace bacnet;

namespace {

bool Same(const ApplicationValue& a, const ApplicationValue& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
        case tag::kBoolean:
            return a.boolean == b.boolean;
        case tag::kUnsigned:
        case tag::kEnumerated:
            return a.unsignedValue == b.unsignedValue;
        case tag::kReal:
            return fuzz::SameBits(a.real, b.real);
        case tag::kCharacterString:
            return a.characterSet == b.characterSet && a.text == b.text;
        case tag::kBitString:
            return a.bits == b.bits;
        case tag::kObjectIdentifier:
            return a.objectType == b.objectType && a.instance == b.instance;
        default:
            return false;
    }
}

// The value written again by the codec's own encoder for its tag; a character string as the
// UTF-8 text it read (nothing for a set it does not read).
std::optional<fuzz::Bytes> Reencoded(const ApplicationValue& v) {
    fuzz::Bytes out;
    switch (v.tag) {
        case tag::kBoolean:
            AppendBoolean(out, v.boolean);
            break;
        case tag::kUnsigned:
            AppendUnsigned(out, v.unsignedValue);
            break;
        case tag::kEnumerated:
            AppendEnumerated(out, v.unsignedValue);
            break;
        case tag::kReal:
            AppendReal(out, v.real);
            break;
        case tag::kCharacterString:
            if (!ReadableCharacterSet(v.characterSet)) return std::nullopt;
            AppendCharacterString(out, v.text);
            break;
        case tag::kBitString:
            AppendBitString(out, v.bits);
            break;
        case tag::kObjectIdentifier:
            FUZZ_CHECK(AppendObjectIdentifier(out, v.objectType, v.instance));
            break;
        default:
            FUZZ_FAIL("a tag the decoder does not read");
    }
    return out;
}

void CheckValue(const ApplicationValue& v, std::size_t used, const uint8_t* data, std::size_t size) {
    FUZZ_CHECK(used > 0 && used <= size);
    FUZZ_CHECK(v.objectType <= kMaxObjectType && v.instance <= kMaxInstance);
    if (v.tag == tag::kCharacterString && !ReadableCharacterSet(v.characterSet)) FUZZ_CHECK(v.text.empty());
    // UTF-8 is kept as it came, ISO 8859-1 takes at most two octets a character.
    FUZZ_CHECK(v.text.size() <= 2 * used);
    FUZZ_CHECK(v.bits.size() <= 8 * used);

    // The value is its bytes and no more: exactly those decode alone to it, a longer input not.
    const fuzz::Bytes own = fuzz::Prefix(data, used);
    const auto alone = DecodeSingleValue(fuzz::Span(own));
    FUZZ_CHECK(alone && Same(*alone, v));
    FUZZ_CHECK(DecodeSingleValue(ByteSpan{data, size}).has_value() == (used == size));

    if (const auto again = Reencoded(v)) {
        const auto redecoded = DecodeSingleValue(fuzz::Span(*again));
        FUZZ_CHECK(redecoded.has_value());
        if (v.tag == tag::kCharacterString) {
            FUZZ_CHECK(redecoded->characterSet == charset::kUtf8 && redecoded->text == v.text);
        } else {
            FUZZ_CHECK(Same(*redecoded, v));
        }
    }

    fuzz::CheckPrefixes(
        data, used,
        [](ByteSpan s) {
            std::size_t n = 0;
            return DecodeApplicationValue(s, n);
        },
        [&](const ApplicationValue& w) { return Same(w, v); });

    // What a caller says of it when it wanted another type, or a set it does not read.
    for (uint8_t wanted : {tag::kCharacterString, tag::kEnumerated, tag::kUnsigned}) {
        const std::string problem = PropertyValueProblem(v, wanted, "object-name");
        const bool fits = v.tag == wanted && (wanted != tag::kCharacterString || ReadableCharacterSet(v.characterSet));
        FUZZ_CHECK(problem.empty() == fits);
    }
}

// The one value of a ReadProperty ACK, against what the reply decoder makes of the same APDU.
void CheckAckValue(const uint8_t* data, std::size_t size) {
    const ByteSpan apdu{data, size};
    std::optional<ApplicationValue> value;
    {
        fuzz::AllocationScope scope;
        value = DecodeReadPropertyAckValue(apdu);
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    const ReadPropertyReply reply = DecodeReadPropertyReply(apdu, size > 1 ? data[1] : 0);
    if (value) {
        FUZZ_CHECK(reply.kind == ReplyKind::Ack);
        FUZZ_CHECK(reply.value.elements == 1 && reply.value.firstTag == value->tag);
        fuzz::CheckPrefixes(
            data, size, [](ByteSpan s) { return DecodeReadPropertyAckValue(s); },
            [&](const ApplicationValue& w) { return Same(w, *value); });
    }
    if (reply.kind == ReplyKind::Ack && reply.value.isReal) {
        FUZZ_CHECK(value && value->tag == tag::kReal && fuzz::SameBits(value->real, reply.value.real));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    std::optional<ApplicationValue> value;
    {
        fuzz::AllocationScope scope;
        value = DecodeApplicationValue(ByteSpan{data, size}, used);
        FUZZ_CHECK(scope.Bytes() <= fuzz::AllocationBudget(size));
    }
    if (value) CheckValue(*value, used, data, size);
    CheckAckValue(data, size);
    return 0;
}
