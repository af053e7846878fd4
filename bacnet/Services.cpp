// Who-Is, I-Am, ReadPropertyMultiple, WriteProperty and the application-tagged values they carry.
#include "bacnet/Services.h"

#include "bacnet/Tags.h"

namespace bacnet {

namespace {

using namespace wire;

using Bytes = std::vector<uint8_t>;

// Encodes and decodes device discovery, multiple reads and property writes, together with the
// tagged values they contain. Encoders append to a byte vector and return an empty one when a
// field is out of range. Decoders check the PDU header first, then walk the parameters with a
// Reader, looking ahead at a tag where a parameter is optional or a list may end. The request
// decoders for a server give a reject reason in place of a request, while the others return
// nothing on failure. On the client side, ClassifyConfirmedReply sorts a reply by its header, and
// the decoder for the service then reads its contents.
constexpr std::size_t kMaxDepth = 16;  // nesting accepted inside a constructed value

// A tag header with any tag number and content length.
void PutTag(Bytes& out, uint8_t number, bool context, std::size_t length) {
    const uint8_t cls = context ? kTagContext : 0;
    // The low three bits hold lengths 0 to 4 directly; the value 5 says that the length follows in
    // further octets.
    const uint8_t lvt = length < kLvtExtended ? static_cast<uint8_t>(length) : kLvtExtended;
    if (number < kExtendedTagNumber) {
        out.push_back(static_cast<uint8_t>((number << 4) | cls | lvt));
    } else {
        // The high nibble 15 announces that the tag number is in the next octet, which must come
        // before the length octets written below.
        out.push_back(static_cast<uint8_t>((kExtendedTagNumber << 4) | cls | lvt));
        out.push_back(number);
    }
    if (lvt != kLvtExtended) return;
    // One octet is enough up to 253, since 254 and 255 announce longer forms. A length of 300 is
    // written 254, 0x01, 0x2C, after the header octet.
    if (length < 254) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(254);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(255);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    }
}

// Opening [1] is 0x1E and closing [1] is 0x1F. The number has to be below 15, as there is no extra
// octet for a larger one here; the callers in this code pass 1 to 5.
void PutPaired(Bytes& out, uint8_t number, bool opening) {
    out.push_back(static_cast<uint8_t>((number << 4) | kTagContext | (opening ? kLvtOpening : kLvtClosing)));
}

void PutUnsignedTagged(Bytes& out, uint8_t number, bool context, uint32_t v) {
    // The length has to be known first because the header carries it. As an application Unsigned,
    // 1476 becomes 22 05 C4, high octet first.
    const std::size_t len = UnsignedLength(v);
    PutTag(out, number, context, len);
    for (std::size_t i = len; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool PutObjectId(Bytes& out, uint8_t number, bool context, uint32_t type, uint32_t instance) {
    // Tested before anything is appended, so out is unchanged on false. An instance of 4194304
    // would otherwise spill into the type bits and name an object of another type.
    if (type > kMaxObjectType || instance > kMaxInstance) return false;
    const uint32_t id = (type << 22) | instance;
    PutTag(out, number, context, 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(id >> shift));
    return true;
}

bool IsContextPrimitive(const Tag& t, uint8_t number) {
    // Opening and closing tags are of context class as well, so the class and the number alone
    // would let a constructed parameter pass for a primitive one.
    return t.context && !t.opening && !t.closing && t.number == number;
}

// The next tag without consuming it; false at the end or when it does not decode.
bool PeekTag(Reader& r, Tag& t) {
    const std::size_t mark = r.Position();
    const bool ok = ReadTag(r, t);
    // Rewinds after a failed read too, leaving the reader where it was in both cases.
    r.Rewind(mark);
    return ok;
}

// Expects the tag to have been read and its number checked by the caller, which lets the same code
// serve the context [0] and the application tag 12.
bool ReadObjectId(Reader& r, const Tag& t, uint32_t& type, uint32_t& instance) {
    uint32_t id = 0;
    if (t.length != 4 || !r.GetUnsigned(4, id)) return false;
    type = id >> 22;
    instance = id & kMaxInstance;
    return true;
}

// An optional primitive [number] unsigned; the reader stays where it was when another tag follows.
bool ReadOptional(Reader& r, uint8_t number, uint32_t& v, bool& present) {
    present = false;
    Tag t;
    // The end of the data means the parameter is absent, which is a success. In both absent cases
    // v is left alone, so callers put in their own default when present is false.
    if (r.AtEnd()) return true;
    if (!PeekTag(r, t)) return false;
    if (!IsContextPrimitive(t, number)) return true;
    // Reads the peeked tag again, this time to move past it to the content.
    ReadTag(r, t);
    present = true;
    return r.GetUnsigned(t.length, v);
}

// The contents of a constructed [number] whose opening tag was read, up to its closing tag,
// which it consumes; nesting must balance.
bool ReadConstructed(Reader& r, uint8_t number, const uint8_t* base, Bytes& contents) {
    // Positions are offsets from the start of the reader's span, so base has to be the data
    // pointer of that same span; another pointer would copy the wrong octets.
    const std::size_t start = r.Position();
    uint8_t open[kMaxDepth] = {};
    std::size_t depth = 0;
    for (;;) {
        // Remembered before the tag is read, so that the copy ends in front of the closing tag and
        // holds the contents alone.
        const std::size_t at = r.Position();
        Tag t;
        if (!ReadTag(r, t)) return false;
        if (t.closing) {
            if (depth == 0) {
                if (t.number != number) return false;
                // The octets are copied, so the result outlives the received APDU. A closing tag
                // right after the opening one gives empty contents.
                contents.assign(base + start, base + at);
                return true;
            }
            if (open[--depth] != t.number) return false;
        } else if (t.opening) {
            // Sixteen levels fit; a further opening tag fails the read instead of writing past the
            // end of the array.
            if (depth == kMaxDepth) return false;
            open[depth++] = t.number;
        } else if (!r.Skip(t.length)) {
            return false;
        }
    }
}

// There is no rewind on a mismatch: the tag has been read by then, so callers treat false as the
// end of decoding. ReadOpening works the same way.
bool ReadClosing(Reader& r, uint8_t number) {
    Tag t;
    return ReadTag(r, t) && t.closing && t.number == number;
}

bool ReadOpening(Reader& r, uint8_t number) {
    Tag t;
    return ReadTag(r, t) && t.opening && t.number == number;
}

// A confirmed request of `service`, unsegmented, with the reader at its service parameters.
std::optional<ConfirmedRequestHeader> ConfirmedOf(ByteSpan apdu, uint8_t service) {
    const std::optional<ConfirmedRequestHeader> h = DecodeConfirmedRequestHeader(apdu);
    // A segment holds only a part of the parameters, so it is refused before they are looked at.
    if (!h || h->segmented || h->service != service) return std::nullopt;
    return h;
}

// The parameters of an unconfirmed request of `service`.
std::optional<ByteSpan> UnconfirmedOf(ByteSpan apdu, uint8_t service) {
    // Comparing the whole first octet also demands that the four low bits are zero. The span
    // returned points into apdu, without a copy.
    if (apdu.data == nullptr || apdu.size < 2 || apdu.data[0] != (pdu::kUnconfirmedRequest << 4) ||
        apdu.data[1] != service) {
        return std::nullopt;
    }
    return ByteSpan{apdu.data + 2, apdu.size - 2};
}

}  // namespace

// A Boolean has no content octets: its value sits in the length bits of the header, so true is
// 0x11 and false 0x10.
void AppendBoolean(Bytes& out, bool value) {
    out.push_back(static_cast<uint8_t>((tag::kBoolean << 4) | (value ? 1 : 0)));
}

void AppendUnsigned(Bytes& out, uint32_t value) { PutUnsignedTagged(out, tag::kUnsigned, false, value); }

void AppendEnumerated(Bytes& out, uint32_t value) { PutUnsignedTagged(out, tag::kEnumerated, false, value); }

// 72.5 becomes 44 42 91 00 00, the IEEE-754 bits with the high octet first.
void AppendReal(Bytes& out, float value) {
    const uint32_t bits = BitsFromFloat(value);
    PutTag(out, tag::kReal, false, 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

void AppendCharacterString(Bytes& out, const std::string& utf8) { AppendCharacterString(out, charset::kUtf8, utf8); }

void AppendCharacterString(Bytes& out, uint8_t characterSet, const std::string& octets) {
    // The extra one is the character set octet, which counts as content. The string AHU in UTF-8
    // is 74 00 41 48 55.
    PutTag(out, tag::kCharacterString, false, octets.size() + 1);
    out.push_back(characterSet);
    // The octets are not converted or checked against characterSet; the caller passes them already
    // in that encoding.
    out.insert(out.end(), octets.begin(), octets.end());
}

// Has to agree with the sets DecodeApplicationValue turns into text. A set added here without a
// branch there would be called readable and still give an empty text.
bool ReadableCharacterSet(uint8_t characterSet) {
    return characterSet == charset::kUtf8 || characterSet == charset::kIso8859_1;
}

void AppendBitString(Bytes& out, const std::vector<bool>& bits) {
    // Rounded up to whole octets: 10 bits take 2, of which 6 bits are unused.
    const std::size_t octets = (bits.size() + 7) / 8;
    PutTag(out, tag::kBitString, false, octets + 1);
    out.push_back(static_cast<uint8_t>(octets * 8 - bits.size()));  // unused bits in the last octet
    for (std::size_t o = 0; o < octets; ++o) {
        uint8_t b = 0;
        for (std::size_t i = 0; i < 8 && o * 8 + i < bits.size(); ++i) {
            // Bit 0 of the list is the highest bit of the first octet. The four bits 0, 1, 0, 0
            // give 82 04 40, and an empty list gives 81 00.
            if (bits[o * 8 + i]) b = static_cast<uint8_t>(b | (0x80 >> i));
        }
        out.push_back(b);
    }
}

bool AppendObjectIdentifier(Bytes& out, uint32_t objectType, uint32_t instance) {
    return PutObjectId(out, tag::kObjectIdentifier, false, objectType, instance);
}

// Reads one value from the front of data and ignores what follows. The octets consumed, header
// included, go into used, which is written only on success, so a caller can step through a row of
// values.
std::optional<ApplicationValue> DecodeApplicationValue(ByteSpan data, std::size_t& used) {
    Reader r(data);
    Tag t;
    // A context tag does not tell the type of its content, so such a value cannot be read here.
    if (!ReadTag(r, t) || t.context) return std::nullopt;
    ApplicationValue v;
    v.tag = t.number;
    const uint8_t* content = data.data + r.Position();
    switch (t.number) {
        case tag::kBoolean:
            // Taken from the header octet itself, since the value is in its length bits and there
            // is no content to read.
            v.boolean = (data.data[0] & 0x07) == 1;
            break;
        case tag::kUnsigned:
        case tag::kEnumerated:
            if (!r.GetUnsigned(t.length, v.unsignedValue)) return std::nullopt;
            break;
        case tag::kReal: {
            uint32_t bits = 0;
            if (t.length != 4 || !r.GetUnsigned(4, bits)) return std::nullopt;
            v.real = FloatFromBits(bits);
            break;
        }
        case tag::kCharacterString:
            if (t.length < 1) return std::nullopt;
            // Kept for every set. For one that is neither UTF-8 nor ISO 8859-1 the text stays
            // empty and decoding still succeeds, so callers have to look at characterSet before
            // they trust an empty text.
            v.characterSet = content[0];
            if (v.characterSet == charset::kUtf8) {
                v.text.assign(content + 1, content + t.length);
            } else if (v.characterSet == charset::kIso8859_1) {
                // Each octet is the Unicode code point of the same number.
                for (std::size_t i = 1; i < t.length; ++i) {
                    const uint8_t c = content[i];
                    if (c < 0x80) {
                        v.text += static_cast<char>(c);
                    } else {
                        // From 0x80 up, a code point takes two octets in UTF-8: 0xE9 becomes 0xC3
                        // 0xA9.
                        v.text += static_cast<char>(0xC0 | (c >> 6));
                        v.text += static_cast<char>(0x80 | (c & 0x3F));
                    }
                }
            }
            // The content was read through the pointer, which does not move the reader; without
            // the skip, used would cover the header alone.
            r.Skip(t.length);
            break;
        case tag::kBitString: {
            // The first octet counts the unused bits at the end, 0 to 7. With no octet after it
            // that count must be 0, or the subtraction below would wrap round to a huge number of
            // bits.
            if (t.length < 1 || content[0] > 7 || (t.length == 1 && content[0] != 0)) return std::nullopt;
            // Content 04 40 gives 1 * 8 - 4 = 4 bits, with the highest bit of the octet first in
            // the list.
            const std::size_t count = (t.length - 1) * 8 - content[0];
            for (std::size_t i = 0; i < count; ++i) v.bits.push_back((content[1 + i / 8] & (0x80 >> (i % 8))) != 0);
            r.Skip(t.length);
            break;
        }
        case tag::kObjectIdentifier:
            if (!ReadObjectId(r, t, v.objectType, v.instance)) return std::nullopt;
            break;
        // Tags without a case above, Null among them, cannot be told from a failed read by the
        // result.
        default:
            return std::nullopt;
    }
    used = r.Position();
    return v;
}

std::optional<ApplicationValue> DecodeSingleValue(ByteSpan data) {
    std::size_t used = 0;
    auto v = DecodeApplicationValue(data, used);
    // Octets left over after the first value make the whole input invalid, so a list of values is
    // refused rather than cut to its first.
    if (!v || used != data.size) return std::nullopt;
    return v;
}

// Fits after the reply has been matched to its request: the invoke id in the second octet is not
// compared here, and the object, property and index are read just to get past them.
std::optional<ApplicationValue> DecodeReadPropertyAckValue(ByteSpan apdu) {
    // Complex-ACK header: unsegmented, of ReadProperty.
    if (apdu.data == nullptr || apdu.size < 3 || apdu.data[0] != (pdu::kComplexAck << 4) ||
        apdu.data[2] != kServiceReadProperty) {
        return std::nullopt;
    }
    Reader r(ByteSpan{apdu.data + 3, apdu.size - 3});
    uint32_t objectType = 0, instance = 0, property = 0, arrayIndex = 0;
    bool hasIndex = false;
    if (!ReadObjectIdentifier(r, objectType, instance) ||           // [0] object-identifier
        !ReadContextUnsigned(r, 1, property) ||                     // [1] property-identifier
        !ReadOptionalContextUnsigned(r, 2, arrayIndex, hasIndex) ||  // [2] property-array-index
        !ReadOpening(r, 3)) {                                       // [3] property-value
        return std::nullopt;
    }
    // The one value, then the closing tag, read as the reply decoder reads it, and nothing after.
    const std::size_t at = 3 + r.Position();
    std::size_t used = 0;
    // Works on its own span from the current position, so r has not moved when it returns and must
    // be advanced by used before the closing tag can be read.
    auto value = DecodeApplicationValue({apdu.data + at, apdu.size - at}, used);
    // Exactly one value passes: after a second one, the closing [3] is not the next tag.
    if (!value || !r.Skip(used) || !ReadClosing(r, 3) || !r.AtEnd()) return std::nullopt;
    return value;
}

Bytes EncodeWhoIs(const WhoIs& whoIs) {
    // The limits go together; one without the other gives an empty result, as does a limit above
    // 4194303.
    if (whoIs.low.has_value() != whoIs.high.has_value()) return {};
    Bytes out = {pdu::kUnconfirmedRequest << 4, unconfirmed::kWhoIs};
    // Without limits the message is the two octets 10 08 and addresses all devices. With 100 and
    // 200 it is 10 08 09 64 19 C8.
    if (!whoIs.low) return out;
    if (*whoIs.low > kMaxInstance || *whoIs.high > kMaxInstance) return {};
    PutUnsignedTagged(out, 0, true, *whoIs.low);   // [0] device-instance-range-low-limit
    PutUnsignedTagged(out, 1, true, *whoIs.high);  // [1] device-instance-range-high-limit
    return out;
}

std::optional<WhoIs> DecodeWhoIs(ByteSpan apdu) {
    const auto params = UnconfirmedOf(apdu, unconfirmed::kWhoIs);
    if (!params) return std::nullopt;
    WhoIs w;
    // No parameters is a valid request without a range. Once there are some, both limits have to
    // be present and nothing may follow them.
    if (params->size == 0) return w;
    Reader r(*params);
    uint32_t low = 0, high = 0;
    if (!ReadContextUnsigned(r, 0, low) || !ReadContextUnsigned(r, 1, high) || !r.AtEnd()) return std::nullopt;
    if (low > kMaxInstance || high > kMaxInstance) return std::nullopt;
    w.low = low;
    w.high = high;
    return w;
}

bool WhoIsCovers(const WhoIs& whoIs, uint32_t instance) {
    if (!whoIs.low || !whoIs.high) return true;
    // Both ends belong to the range: 100 to 200 covers 100 and 200. A low limit above the high one
    // covers no instance.
    return *whoIs.low <= instance && instance <= *whoIs.high;
}

Bytes EncodeIAm(const IAm& iAm) {
    // The four parameters have application tags without numbers of their own, so their place in
    // the message is what identifies them. Device 100 with 1476, segmentation 3 and vendor 7 gives
    // 10 00 C4 02 00 00 64 22 05 C4 91 03 21 07.
    Bytes out = {pdu::kUnconfirmedRequest << 4, unconfirmed::kIAm};
    if (!AppendObjectIdentifier(out, kObjectDevice, iAm.instance)) return {};  // i-am-device-identifier
    AppendUnsigned(out, iAm.maxApdu);                                          // max-APDU-length-accepted
    AppendEnumerated(out, iAm.segmentation);                                   // segmentation-supported
    AppendUnsigned(out, iAm.vendorId);                                         // vendor-id
    return out;
}

std::optional<IAm> DecodeIAm(ByteSpan apdu) {
    const auto params = UnconfirmedOf(apdu, unconfirmed::kIAm);
    if (!params) return std::nullopt;
    IAm a;
    std::size_t at = 0;
    // Reads the value at the current offset and moves on only if it has the wanted tag. Calls must
    // follow the order of the message.
    auto next = [&](uint8_t wanted) -> std::optional<ApplicationValue> {
        std::size_t used = 0;
        auto v = DecodeApplicationValue(ByteSpan{params->data + at, params->size - at}, used);
        if (!v || v->tag != wanted) return std::nullopt;
        at += used;
        return v;
    };
    const auto id = next(tag::kObjectIdentifier);
    // The identifier has to be that of a Device object; another type is refused even if the rest
    // would decode.
    if (!id || id->objectType != kObjectDevice) return std::nullopt;
    const auto maxApdu = next(tag::kUnsigned);
    if (!maxApdu) return std::nullopt;
    const auto segmentation = next(tag::kEnumerated);
    if (!segmentation) return std::nullopt;
    const auto vendor = next(tag::kUnsigned);
    // The offset has to land exactly on the end, which refuses octets after the vendor id.
    if (!vendor || at != params->size) return std::nullopt;
    a.instance = id->instance;
    a.maxApdu = maxApdu->unsignedValue;
    a.segmentation = segmentation->unsignedValue;
    a.vendorId = vendor->unsignedValue;
    return a;
}

// Analog-input 5 with present-value, invoke id 1, becomes 00 05 01 0E 0C 00 00 00 05 1E 09 55 1F.
// Further objects repeat the part from the object identifier on.
Bytes EncodeReadPropertyMultipleRequest(const ReadPropertyMultipleRequest& request) {
    Bytes out = {pdu::kConfirmedRequest << 4, kMaxApdu1476, request.invokeId, kServiceReadPropertyMultiple};
    for (const ReadAccess& s : request.accesses) {
        // One object out of range discards the whole request, including the objects already
        // written.
        if (!PutObjectId(out, 0, true, s.objectType, s.instance)) return {};  // [0] object-identifier
        PutPaired(out, 1, true);                                              // [1] list-of-property-references
        for (const PropertyReference& p : s.properties) {
            PutUnsignedTagged(out, 0, true, p.property);                                   // [0] property-identifier
            if (p.arrayIndex != kArrayAll) PutUnsignedTagged(out, 1, true, p.arrayIndex);  // [1] array index
        }
        PutPaired(out, 1, false);
    }
    return out;
}

ReadPropertyMultipleRequestOrReject DecodeReadPropertyMultipleRequestOrReject(ByteSpan apdu) {
    namespace e = errors;
    ReadPropertyMultipleRequestOrReject out;
    const auto h = ConfirmedOf(apdu, kServiceReadPropertyMultiple);
    // Returns with no request and without setting a reason: the APDU is not an unsegmented request
    // for this service.
    if (!h) return out;
    auto reject = [&](uint8_t reason) {
        out.rejectReason = reason;
        return out;
    };
    Reader r(h->serviceRequest);
    ReadPropertyMultipleRequest request;
    request.invokeId = h->invokeId;
    if (r.AtEnd()) return reject(e::kRejectMissingRequiredParameter);
    // One round for an object and its list of properties. A request has at least one, since an
    // empty body was rejected above.
    while (!r.AtEnd()) {
        ReadAccess s;
        Tag t;
        if (!ReadTag(r, t) || !IsContextPrimitive(t, 0) || !ReadObjectId(r, t, s.objectType, s.instance)) {
            return reject(e::kRejectInvalidTag);
        }
        if (!ReadOpening(r, 1)) return reject(r.AtEnd() ? e::kRejectMissingRequiredParameter : e::kRejectInvalidTag);
        for (;;) {
            if (!PeekTag(r, t)) return reject(e::kRejectInvalidTag);
            // A closing tag of whatever number ends the list; ReadClosing below then checks that
            // it is [1] and consumes it.
            if (t.closing) break;
            PropertyReference p;
            bool hasIndex = false;
            if (!ReadContextUnsigned(r, 0, p.property) || !ReadOptional(r, 1, p.arrayIndex, hasIndex)) {
                return reject(e::kRejectInvalidTag);
            }
            if (hasIndex && p.arrayIndex == kArrayAll) return reject(e::kRejectParameterOutOfRange);
            // ReadOptional leaves the field alone when the index is absent, so the marker for the
            // whole property is set here.
            if (!hasIndex) p.arrayIndex = kArrayAll;
            s.properties.push_back(p);
        }
        if (!ReadClosing(r, 1)) return reject(e::kRejectInvalidTag);
        // An object with an empty list asks for nothing and is rejected, although its tags are
        // balanced.
        if (s.properties.empty()) return reject(e::kRejectMissingRequiredParameter);
        request.accesses.push_back(std::move(s));
    }
    // Assigned after the last object has been read, so a rejected request does not hand over the
    // objects before the bad one.
    out.request = std::move(request);
    return out;
}

Bytes EncodeReadPropertyMultipleAck(uint8_t invokeId, const std::vector<ReadAccessResult>& results) {
    Bytes out = {pdu::kComplexAck << 4, invokeId, kServiceReadPropertyMultiple};
    for (const ReadAccessResult& o : results) {
        if (!PutObjectId(out, 0, true, o.objectType, o.instance)) return {};  // [0] object-identifier
        PutPaired(out, 1, true);                                              // [1] list-of-results
        for (const PropertyResult& p : o.results) {
            PutUnsignedTagged(out, 2, true, p.property);                                   // [2] property-identifier
            if (p.arrayIndex != kArrayAll) PutUnsignedTagged(out, 3, true, p.arrayIndex);  // [3] array index
            // A result holds either an error or a value, and p.value is ignored when error is set.
            // Class 2 with code 32 is written 5E 91 02 91 20 5F.
            if (p.error) {
                PutPaired(out, 5, true);  // [5] property-access-error
                AppendEnumerated(out, p.errorClass);
                AppendEnumerated(out, p.errorCode);
                PutPaired(out, 5, false);
            } else {
                PutPaired(out, 4, true);  // [4] property-value
                // Copied as it stands between the [4] tags, so it must already consist of encoded
                // tagged values.
                out.insert(out.end(), p.value.begin(), p.value.end());
                PutPaired(out, 4, false);
            }
        }
        PutPaired(out, 1, false);
    }
    return out;
}

std::optional<std::vector<ReadAccessResult>> DecodeReadPropertyMultipleAck(ByteSpan apdu, uint8_t invokeId) {
    // The first octet must be exactly 0x30, which also refuses a segmented ACK, and the invoke id
    // must be the one asked for.
    if (apdu.data == nullptr || apdu.size < 3 || apdu.data[0] != (pdu::kComplexAck << 4) || apdu.data[1] != invokeId ||
        apdu.data[2] != kServiceReadPropertyMultiple) {
        return std::nullopt;
    }
    const ByteSpan body{apdu.data + 3, apdu.size - 3};
    // The reader starts at body, and so do the offsets ReadConstructed adds to body.data; the two
    // must stay the same span.
    Reader r(body);
    std::vector<ReadAccessResult> results;
    while (!r.AtEnd()) {
        ReadAccessResult o;
        Tag t;
        if (!ReadTag(r, t) || !IsContextPrimitive(t, 0) || !ReadObjectId(r, t, o.objectType, o.instance) ||
            !ReadOpening(r, 1)) {
            return std::nullopt;
        }
        for (;;) {
            if (!PeekTag(r, t)) return std::nullopt;
            if (t.closing) break;
            PropertyResult p;
            bool hasIndex = false;
            // After the property and the optional index comes an opening tag, whose number decides
            // between value and error.
            if (!ReadContextUnsigned(r, 2, p.property) || !ReadOptional(r, 3, p.arrayIndex, hasIndex) ||
                !ReadTag(r, t) || !t.opening) {
                return std::nullopt;
            }
            if (!hasIndex) p.arrayIndex = kArrayAll;
            if (t.number == 4) {
                // Keeps the raw octets between the tags. They can be several values or a
                // constructed one, so they are left undecoded; DecodeSingleValue reads them if
                // there is just one.
                if (!ReadConstructed(r, 4, body.data, p.value)) return std::nullopt;
            } else if (t.number == 5) {
                p.error = true;
                if (!ReadApplicationUnsigned(r, tag::kEnumerated, p.errorClass) ||
                    !ReadApplicationUnsigned(r, tag::kEnumerated, p.errorCode) || !ReadClosing(r, 5)) {
                    return std::nullopt;
                }
            } else {
                return std::nullopt;
            }
            o.results.push_back(std::move(p));
        }
        if (!ReadClosing(r, 1)) return std::nullopt;
        results.push_back(std::move(o));
    }
    // An ACK without objects is refused, while an object with an empty list of results is
    // accepted.
    if (results.empty()) return std::nullopt;
    return results;
}

// Judges a reply for any confirmed service by its header. Ack means that the header fits; the
// parameters of a Complex-ACK are not looked at and can still fail in the decoder for the service.
ReadPropertyReply ClassifyConfirmedReply(ByteSpan apdu, uint8_t invokeId, uint8_t service) {
    ReadPropertyReply reply;
    reply.kind = ReplyKind::Unrelated;
    Reader r(apdu);
    uint8_t first = 0, id = 0;
    if (!r.Get(first)) {
        reply.kind = ReplyKind::Malformed;
        return reply;
    }
    const uint8_t type = first >> 4, flags = first & 0x0F;
    // PDU types that are not replies, and unknown ones, leave as Unrelated before the invoke id is
    // read. The invokeId field then stays 0, as it does for a reply with another id.
    if (type != pdu::kSimpleAck && type != pdu::kComplexAck && type != pdu::kError && type != pdu::kReject &&
        type != pdu::kAbort) {
        return reply;
    }
    if (!r.Get(id)) {
        reply.kind = ReplyKind::Malformed;
        return reply;
    }
    if (id != invokeId) return reply;
    reply.invokeId = id;
    // Preset for the returns below, so that each failed read leaves as Malformed without setting
    // it again.
    reply.kind = ReplyKind::Malformed;
    uint8_t choice = 0;
    switch (type) {
        case pdu::kComplexAck:
            if (flags & kFlagSegmented) {
                // Sequence number and window size come before the service choice in a segmented
                // ACK and have to be read to reach it.
                uint8_t sequence = 0, window = 0;
                if (!r.Get(sequence) || !r.Get(window) || !r.Get(choice)) return reply;
                reply.kind = choice == service ? ReplyKind::SegmentedAck : ReplyKind::Unrelated;
                return reply;
            }
            if (flags != 0 || !r.Get(choice)) return reply;
            reply.kind = choice == service ? ReplyKind::Ack : ReplyKind::Unrelated;
            return reply;
        case pdu::kSimpleAck:
            // A Simple-ACK ends with the service choice. It counts as Ack here, which is how a
            // successful WriteProperty is answered.
            if (flags != 0 || !r.Get(choice) || !r.AtEnd()) return reply;
            reply.kind = choice == service ? ReplyKind::Ack : ReplyKind::Unrelated;
            return reply;
        case pdu::kError:
            if (flags != 0 || !r.Get(choice)) return reply;
            // Decided before the class and code are read, so an Error for another service is
            // Unrelated even if its contents take another form.
            if (choice != service) {
                reply.kind = ReplyKind::Unrelated;
                return reply;
            }
            if (!ReadApplicationUnsigned(r, tag::kEnumerated, reply.errorClass) ||
                !ReadApplicationUnsigned(r, tag::kEnumerated, reply.errorCode) || !r.AtEnd()) {
                return reply;
            }
            reply.kind = ReplyKind::Error;
            return reply;
        // Reject and Abort carry no service choice, so the invoke id is their only link to the
        // request. The server bit is accepted in an Abort alone.
        default: {
            const uint8_t allowed = type == pdu::kAbort ? kFlagServer : 0;
            if ((flags & ~allowed) != 0 || !r.Get(reply.reason) || !r.AtEnd()) return reply;
            reply.kind = type == pdu::kAbort ? ReplyKind::Abort : ReplyKind::Reject;
            reply.server = (flags & kFlagServer) != 0;
            return reply;
        }
    }
}

Bytes EncodeWritePropertyRequest(const WritePropertyRequest& request) {
    // Priorities run from 1 to 16; without one, the [4] parameter is left out altogether.
    if (request.priority && (*request.priority < 1 || *request.priority > 16)) return {};
    Bytes out = {pdu::kConfirmedRequest << 4, kMaxApdu1476, request.invokeId, kServiceWriteProperty};
    if (!PutObjectId(out, 0, true, request.objectType, request.instance)) return {};  // [0] object-identifier
    PutUnsignedTagged(out, 1, true, request.property);                                // [1] property-identifier
    if (request.arrayIndex != kArrayAll) PutUnsignedTagged(out, 2, true, request.arrayIndex);  // [2] array index
    PutPaired(out, 3, true);                                                                   // [3] property-value
    // The value goes in undecoded, so the caller encodes it first, for instance with AppendReal.
    out.insert(out.end(), request.value.begin(), request.value.end());
    PutPaired(out, 3, false);
    if (request.priority) PutUnsignedTagged(out, 4, true, *request.priority);  // [4] priority
    return out;
}

WritePropertyRequestOrReject DecodeWritePropertyRequestOrReject(ByteSpan apdu) {
    namespace e = errors;
    WritePropertyRequestOrReject out;
    const auto h = ConfirmedOf(apdu, kServiceWriteProperty);
    if (!h) return out;
    auto reject = [&](uint8_t reason) {
        out.rejectReason = reason;
        return out;
    };
    Reader r(h->serviceRequest);
    WritePropertyRequest request;
    request.invokeId = h->invokeId;
    Tag t;
    bool hasIndex = false, hasPriority = false;
    uint32_t priority = 0;
    // The end of the data is tested before each required parameter, because a failed read alone
    // would not tell a missing parameter from a wrong tag.
    if (r.AtEnd()) return reject(e::kRejectMissingRequiredParameter);
    if (!ReadTag(r, t) || !IsContextPrimitive(t, 0) || !ReadObjectId(r, t, request.objectType, request.instance)) {
        return reject(e::kRejectInvalidTag);
    }
    if (r.AtEnd()) return reject(e::kRejectMissingRequiredParameter);
    if (!ReadContextUnsigned(r, 1, request.property) || !ReadOptional(r, 2, request.arrayIndex, hasIndex)) {
        return reject(e::kRejectInvalidTag);
    }
    // An explicit index equal to the marker for none would turn a write to one element into a
    // write to the whole property.
    if (hasIndex && request.arrayIndex == kArrayAll) return reject(e::kRejectParameterOutOfRange);
    if (!hasIndex) request.arrayIndex = kArrayAll;
    if (r.AtEnd()) return reject(e::kRejectMissingRequiredParameter);
    // ReadOpening has to run first, as ReadConstructed starts behind the opening tag. The value is
    // kept as raw octets, its type unchecked.
    if (!ReadOpening(r, 3) || !ReadConstructed(r, 3, h->serviceRequest.data, request.value)) {
        return reject(e::kRejectInvalidTag);
    }
    if (!ReadOptional(r, 4, priority, hasPriority)) return reject(e::kRejectInvalidTag);
    // A tag other than [4] was left unread by ReadOptional and is reported here. This comes before
    // the range check, so extra octets win over a bad priority.
    if (!r.AtEnd()) return reject(e::kRejectTooManyArguments);
    if (hasPriority) {
        // Checked while still 32 bits wide: 257 cut to 8 bits would pass as priority 1.
        if (priority < 1 || priority > 16) return reject(e::kRejectParameterOutOfRange);
        request.priority = static_cast<uint8_t>(priority);
    }
    out.request = std::move(request);
    return out;
}

// For WriteProperty with invoke id 1 this is 20 01 0F.
Bytes EncodeSimpleAck(uint8_t invokeId, uint8_t service) { return {pdu::kSimpleAck << 4, invokeId, service}; }

bool IsSimpleAck(ByteSpan apdu, uint8_t invokeId, uint8_t service) {
    // The size is tested before the octets are read, and must be exactly 3, so a longer APDU that
    // starts the same way does not pass.
    return apdu.data != nullptr && apdu.size == 3 && apdu.data[0] == (pdu::kSimpleAck << 4) &&
           apdu.data[1] == invokeId && apdu.data[2] == service;
}

}  // namespace bacnet
