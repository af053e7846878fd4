// ReadProperty service codec: confirmed request, Complex-ACK, Error, Reject and Abort APDUs.
#include "bacnet/ReadProperty.h"
#include "bacnet/Tags.h"

#include <cstring>
#include <limits>

namespace bacnet {

namespace {

// Turns ReadProperty messages into octets and back for both ends of an exchange, keeping no state
// between calls. A client encodes a request, gives what comes back to DecodeReadPropertyReply with
// the outstanding invoke id, and then lets AnswersRequest compare the decoded reply with the
// request, since a matching id alone does not prove that an ACK is about the same property. A
// server hands a received APDU to AnswerReadProperty, which reads the common header first, then
// the service parameters, then looks up the value and encodes one answer. Decoders collect fields
// through a Reader and encoders append through a Writer whose Finish gives the size.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "REAL is IEEE-754 single precision");

using namespace wire;

// Deepest nesting of constructed values accepted inside [3] property-value.
constexpr std::size_t kMaxDepth = 16;

// Walks the contents of [3] property-value up to and including its closing tag.
bool ReadPropertyValue(Reader& r, PropertyValue& out) {
    // Expects the opening [3] tag to have been read already. The loop ends at the closing tag
    // found at depth 0, and the tags opened on the way are kept in a stack so that each closing
    // tag can be matched by number.
    out = PropertyValue{};
    uint8_t open[kMaxDepth] = {};
    std::size_t depth = 0;
    bool firstIsReal = false;
    for (;;) {
        Tag t;
        if (!ReadTag(r, t)) return false;
        if (t.closing) {
            if (depth == 0) {
                // The REAL counts only if it was the first element and nothing followed it: 44 3F
                // 80 00 00 before the closing tag gives isReal with 1.0, while two REALs give
                // elements 2 and isReal false, although out.real holds the first.
                out.isReal = firstIsReal && out.elements == 1;
                return t.number == 3;  // [3] property-value, closing
            }
            // Closing tags must come in the reverse order of the opening ones; [1] opened inside
            // [0] has to close before [0] does.
            if (open[--depth] != t.number) return false;
            continue;
        }
        // Taken before the count goes up, because the next line makes elements 1 for this very
        // element.
        const bool first = depth == 0 && out.elements == 0;
        // Only the outermost level is counted, so a constructed value with five members is one
        // element.
        if (depth == 0) ++out.elements;
        if (t.opening) {
            // Checked before the push, so that open is not written past its last slot; a 17th
            // nested level makes the value malformed.
            if (depth == kMaxDepth) return false;
            open[depth++] = t.number;
            continue;
        }
        // A first element that is context-tagged or constructed does not get here with a number to
        // store, so firstTag stays -1.
        if (first && !t.context) out.firstTag = t.number;
        if (!t.context && t.number == tag::kReal) {
            uint32_t bits = 0;
            // The length is checked for nested and later REALs too, so a REAL of another length
            // spoils the whole reply and not just its own element.
            if (t.length != 4 || !r.GetUnsigned(4, bits)) return false;
            if (first) {
                out.real = FloatFromBits(bits);
                firstIsReal = true;
            }
            continue;
        }
        if (!r.Skip(t.length)) return false;
    }
}

// Fields other than the kind and the invoke id keep their defaults, so a refused reply carries no
// half-decoded object or property.
ReadPropertyReply Classified(ReplyKind kind, uint8_t invokeId) {
    ReadPropertyReply reply;
    reply.kind = kind;
    reply.invokeId = invokeId;
    return reply;
}

// Called after the invoke id has matched, with the reader at the octet behind it. The service
// choice is looked at before the remaining header checks that depend on it, so an ACK for another
// service is Unrelated rather than Malformed.
ReadPropertyReply DecodeComplexAck(Reader& r, uint8_t flags, uint8_t invokeId) {
    if (flags & 0x03) return Classified(ReplyKind::Malformed, invokeId);  // reserved bits
    if (flags & kFlagSegmented) {
        uint8_t sequence = 0, window = 0, service = 0;
        // A segmented ACK has a sequence number and a proposed window size between the invoke id
        // and the service choice; without reading both, the sequence number would be taken for the
        // service.
        if (!r.Get(sequence) || !r.Get(window) || !r.Get(service)) return Classified(ReplyKind::Malformed, invokeId);
        return Classified(service == kServiceReadProperty ? ReplyKind::SegmentedAck : ReplyKind::Unrelated, invokeId);
    }
    uint8_t service = 0;
    if (!r.Get(service)) return Classified(ReplyKind::Malformed, invokeId);
    if (service != kServiceReadProperty) return Classified(ReplyKind::Unrelated, invokeId);
    if (flags & kFlagMoreFollows) return Classified(ReplyKind::Malformed, invokeId);  // MOR without SEG

    // The kind stays Malformed until the last parameter has been read, and becomes Ack only at the
    // end.
    ReadPropertyReply reply = Classified(ReplyKind::Malformed, invokeId);
    bool hasIndex = false;
    Tag open;
    // The conditions run from left to right and each read moves the reader on, so their order is
    // the order of the parameters in the APDU. AtEnd comes last and refuses octets after the
    // closing [3].
    if (!ReadObjectIdentifier(r, reply.objectType, reply.instance) ||      // [0] object-identifier
        !ReadContextUnsigned(r, 1, reply.property) ||                      // [1] property-identifier
        !ReadOptionalContextUnsigned(r, 2, reply.arrayIndex, hasIndex) ||  // [2] property-array-index
        !ReadTag(r, open) || !open.opening || open.number != 3 ||          // [3] property-value
        !ReadPropertyValue(r, reply.value) || !r.AtEnd()) {
        return Classified(ReplyKind::Malformed, invokeId);
    }
    // An absent index gets the same marker a request uses for none, which lets AnswersRequest
    // compare the two with a plain equality.
    if (!hasIndex) reply.arrayIndex = kArrayAll;
    reply.kind = ReplyKind::Ack;
    return reply;
}

}  // namespace

// Analog-input 5, present-value, invoke id 1 and no index become 00 05 01 0C 0C 00 00 00 05 19 55,
// eleven octets. The single Put calls are not checked; a buffer that is too small shows in the
// result of Finish.
std::size_t EncodeReadPropertyRequest(uint8_t* buf, std::size_t size, const ReadPropertyRequest& request) {
    Writer w(buf, size);
    w.Put(pdu::kConfirmedRequest << 4);  // PDU type; SEG, MOR, SA clear
    w.Put(kMaxApdu1476);                 // max-segments unspecified, max-APDU 1476
    w.Put(request.invokeId);             // invoke id
    w.Put(kServiceReadProperty);         // service choice
    if (!PutObjectIdentifier(w, request.objectType, request.instance)) return 0;        // [0] object-identifier
    PutContextUnsigned(w, 1, request.property);                                         // [1] property-identifier
    if (request.arrayIndex != kArrayAll) PutContextUnsigned(w, 2, request.arrayIndex);  // [2] property-array-index
    return w.Finish();
}

std::size_t EncodeReadPropertyRequestFrame(uint8_t* buf, std::size_t size, const ReadPropertyRequest& request) {
    // The longest request takes 4 header octets, 5 for the object identifier, and up to 5 each for
    // the property and the index: 19, which fits kMaxRequestApdu.
    uint8_t apdu[kMaxRequestApdu];
    const std::size_t n = EncodeReadPropertyRequest(apdu, sizeof apdu, request);
    // A failed APDU must stop here, or an empty one would be wrapped in a frame and look like a
    // success.
    return n == 0 ? 0 : EncodeUnicastFrame(buf, size, true, ByteSpan{apdu, n});
}

// Works in two passes over the type: the first sorts out PDUs that cannot be an answer, the second
// decodes the rest once the invoke id is known to match.
ReadPropertyReply DecodeReadPropertyReply(ByteSpan apdu, uint8_t invokeId) {
    Reader r(apdu);
    uint8_t first = 0;
    if (!r.Get(first)) return Classified(ReplyKind::Malformed, 0);
    const uint8_t type = first >> 4;
    const uint8_t flags = first & 0x0F;
    switch (type) {
        // These leave before the invoke id is read, because in a request the second octet is
        // something else: the size limits of a confirmed one, the service choice of an unconfirmed
        // one.
        case pdu::kConfirmedRequest:
        case pdu::kUnconfirmedRequest:
        case pdu::kSegmentAck:  // we never send segments
            return Classified(ReplyKind::Unrelated, 0);
        case pdu::kSimpleAck:
        case pdu::kComplexAck:
        case pdu::kError:
        case pdu::kReject:
        case pdu::kAbort:
            break;
        default:
            return Classified(ReplyKind::Malformed, 0);
    }

    uint8_t id = 0;
    if (!r.Get(id)) return Classified(ReplyKind::Malformed, 0);  // invoke id
    // Checked before the body, so a damaged reply to another request is Unrelated and does not
    // count against this one. The id found is returned, not the one asked for.
    if (id != invokeId) return Classified(ReplyKind::Unrelated, id);

    switch (type) {
        case pdu::kComplexAck:
            return DecodeComplexAck(r, flags, id);
        case pdu::kSimpleAck: {
            uint8_t service = 0;
            if (flags != 0 || !r.Get(service) || !r.AtEnd()) return Classified(ReplyKind::Malformed, id);
            // ReadProperty is never answered with a Simple-ACK.
            return Classified(service == kServiceReadProperty ? ReplyKind::Malformed : ReplyKind::Unrelated, id);
        }
        case pdu::kError: {
            uint8_t service = 0;
            if (flags != 0 || !r.Get(service)) return Classified(ReplyKind::Malformed, id);
            // The class and code are decoded only for this service, as other services may follow
            // the error choice with different contents.
            if (service != kServiceReadProperty) return Classified(ReplyKind::Unrelated, id);
            ReadPropertyReply reply = Classified(ReplyKind::Error, id);
            if (!ReadApplicationUnsigned(r, tag::kEnumerated, reply.errorClass) ||  // error-class
                !ReadApplicationUnsigned(r, tag::kEnumerated, reply.errorCode) ||   // error-code
                !r.AtEnd()) {
                return Classified(ReplyKind::Malformed, id);
            }
            return reply;
        }
        case pdu::kReject:
        case pdu::kAbort: {
            // The server bit is the one flag accepted, and only in an Abort: a first octet of 0x71
            // is an Abort from the server, while 0x61 is a malformed Reject.
            const uint8_t allowed = type == pdu::kAbort ? kFlagServer : 0;
            ReadPropertyReply reply = Classified(type == pdu::kAbort ? ReplyKind::Abort : ReplyKind::Reject, id);
            if ((flags & ~allowed) != 0 || !r.Get(reply.reason) || !r.AtEnd()) {  // reject/abort reason
                return Classified(ReplyKind::Malformed, id);
            }
            reply.server = (flags & kFlagServer) != 0;
            return reply;
        }
        default:
            return Classified(ReplyKind::Malformed, id);
    }
}

// The invoke id is compared again although the decoder did so, since a reply of kind Unrelated or
// Malformed can carry 0 and the caller may pass another request than the one decoded against.
bool AnswersRequest(const ReadPropertyReply& reply, const ReadPropertyRequest& request) {
    if (reply.invokeId != request.invokeId) return false;
    switch (reply.kind) {
        case ReplyKind::Ack: {
            // A device asked for the Device object by the wildcard instance may answer with its own.
            const bool wildcard = request.objectType == kObjectDevice && request.instance == kMaxInstance;
            return reply.objectType == request.objectType && (reply.instance == request.instance || wildcard) &&
                   reply.property == request.property && reply.arrayIndex == request.arrayIndex;
        }
        case ReplyKind::Error:
        case ReplyKind::Reject:
        case ReplyKind::Abort:
        case ReplyKind::SegmentedAck:
            return true;
        case ReplyKind::Unrelated:
        case ReplyKind::Malformed:
            break;
    }
    return false;
}

// Reads as far as the service choice and accepts any service, so that a server can still reject
// one it does not know. The serviceRequest span points into apdu and is valid only as long as
// those octets are.
std::optional<ConfirmedRequestHeader> DecodeConfirmedRequestHeader(ByteSpan apdu) {
    Reader r(apdu);
    uint8_t first = 0, second = 0;
    ConfirmedRequestHeader h;
    // Bit 0 of the first octet is reserved and must be clear; the other three low bits are the
    // flags taken apart below.
    if (!r.Get(first) || (first >> 4) != pdu::kConfirmedRequest || (first & 0x01)) return std::nullopt;
    if (!r.Get(second) || (second & 0x80)) return std::nullopt;  // max-segments, max-APDU; bit 7 reserved
    if (!r.Get(h.invokeId)) return std::nullopt;
    h.segmented = (first & kFlagSegmented) != 0;
    h.moreFollows = (first & kFlagMoreFollows) != 0;
    h.segmentedResponseAccepted = (first & kFlagSegmentedAccepted) != 0;
    // A second octet of 0x75 gives segment code 7 and APDU code 5; both are kept as codes, not
    // turned into counts or octets.
    h.maxSegments = (second >> 4) & 0x07;
    h.maxApduCode = second & 0x0F;
    // The two extra octets sit before the service choice and have to be consumed even though their
    // values are not kept. More-follows without segmentation contradicts itself and is refused.
    if (h.segmented) {
        uint8_t sequence = 0, window = 0;
        if (!r.Get(sequence) || !r.Get(window)) return std::nullopt;
    } else if (h.moreFollows) {
        return std::nullopt;
    }
    if (!r.Get(h.service)) return std::nullopt;  // service choice
    h.serviceRequest = ByteSpan{apdu.data + r.Position(), r.Remaining()};
    return h;
}

ReadPropertyRequestOrReject DecodeReadPropertyRequestOrReject(ByteSpan apdu) {
    namespace e = errors;
    ReadPropertyRequestOrReject out;
    const std::optional<ConfirmedRequestHeader> h = DecodeConfirmedRequestHeader(apdu);
    if (!h || h->segmented || h->service != kServiceReadProperty) return out;
    // Returns a copy of out with the reason set and request still empty, because request is
    // assigned only after the last check.
    auto reject = [&](uint8_t reason) {
        out.rejectReason = reason;
        return out;
    };
    Reader r(h->serviceRequest);
    // Where required parameter [number] belongs: nothing, or a later parameter, means it is missing.
    auto required = [&](uint8_t number, Tag& t) -> std::optional<uint8_t> {
        // An empty optional means the tag is the wanted one; a filled one holds the reject reason.
        // Callers test for presence, not for the value.
        if (r.AtEnd()) return e::kRejectMissingRequiredParameter;
        if (!ReadTag(r, t) || !t.context || t.opening || t.closing) return e::kRejectInvalidTag;
        // Parameters come in rising tag order, so finding [1] where [0] belongs means [0] was left
        // out, whereas [0] where [1] belongs is a wrong tag.
        if (t.number > number) return e::kRejectMissingRequiredParameter;
        if (t.number < number) return e::kRejectInvalidTag;
        return std::nullopt;
    };
    ReadPropertyRequest request;
    request.invokeId = h->invokeId;
    Tag t;
    uint32_t id = 0;
    if (const auto refused = required(0, t)) return reject(*refused);  // [0] object-identifier
    if (t.length != 4 || !r.GetUnsigned(4, id)) return reject(e::kRejectInvalidTag);
    // The upper 10 bits are the type and the lower 22 the instance: 0x02000064 is type 8, instance
    // 100.
    request.objectType = id >> 22;
    request.instance = id & kMaxInstance;
    if (const auto refused = required(1, t)) return reject(*refused);  // [1] property-identifier
    if (!r.GetUnsigned(t.length, request.property)) return reject(e::kRejectInvalidTag);
    if (!r.AtEnd()) {
        const std::size_t mark = r.Position();
        if (!ReadTag(r, t)) return reject(e::kRejectInvalidTag);
        if (t.context && !t.opening && !t.closing && t.number == 2) {  // [2] property-array-index
            if (!r.GetUnsigned(t.length, request.arrayIndex)) return reject(e::kRejectInvalidTag);
            if (request.arrayIndex == kArrayAll) return reject(e::kRejectParameterOutOfRange);
        } else {
            // The tag is not the index, so it is put back and the AtEnd check below reports it as
            // too many arguments.
            r.Rewind(mark);
        }
    }
    if (!r.AtEnd()) return reject(e::kRejectTooManyArguments);
    out.request = request;
    return out;
}

// An empty result does not tell a request to be rejected from an APDU that is no ReadProperty
// request; a caller that has to reply needs the function above.
std::optional<ReadPropertyRequest> DecodeReadPropertyRequest(ByteSpan apdu) {
    return DecodeReadPropertyRequestOrReject(apdu).request;
}

// Gives five octets: 1.0 is 44 3F 80 00 00.
std::size_t EncodeApplicationReal(uint8_t* buf, std::size_t size, float value) {
    Writer w(buf, size);
    w.Put((tag::kReal << 4) | 4);  // application tag REAL, length 4
    PutUnsignedContent(w, BitsFromFloat(value), 4);
    return w.Finish();
}

std::size_t EncodeApplicationUnsigned(uint8_t* buf, std::size_t size, uint32_t value) {
    Writer w(buf, size);
    PutApplicationUnsigned(w, tag::kUnsigned, value);
    return w.Finish();
}

std::size_t EncodeReadPropertyAck(uint8_t* buf, std::size_t size, const ReadPropertyRequest& answered, ByteSpan value) {
    // Guards the copy below against a size without octets. A span of size 0 passes and gives an
    // empty [3].
    if (value.size > 0 && value.data == nullptr) return 0;
    Writer w(buf, size);
    w.Put(pdu::kComplexAck << 4);                                                         // PDU type; SEG, MOR clear
    w.Put(answered.invokeId);                                                             // original invoke id
    w.Put(kServiceReadProperty);                                                          // service ACK choice
    if (!PutObjectIdentifier(w, answered.objectType, answered.instance)) return 0;        // [0] object-identifier
    PutContextUnsigned(w, 1, answered.property);                                          // [1] property-identifier
    if (answered.arrayIndex != kArrayAll) PutContextUnsigned(w, 2, answered.arrayIndex);  // [2] property-array-index
    // 0x3E is tag number 3 with the context bit and the opening mark 6; 0x3F below has the closing
    // mark 7.
    w.Put(0x3E);                                                                          // [3] property-value, opening
    // The octets go in as they are, so the caller must supply complete, well-formed tagged values.
    w.PutBytes(value);
    w.Put(0x3F);  // [3] property-value, closing
    return w.Finish();
}

std::size_t EncodeReadPropertyAckReal(uint8_t* buf, std::size_t size, const ReadPropertyRequest& answered,
                                      float value) {
    // One tag octet and four of content.
    uint8_t real[5];
    const std::size_t n = EncodeApplicationReal(real, sizeof real, value);
    return EncodeReadPropertyAck(buf, size, answered, ByteSpan{real, n});
}

std::size_t EncodeErrorPdu(uint8_t* buf, std::size_t size, uint8_t invokeId, uint8_t service, uint32_t errorClass,
                           uint32_t errorCode) {
    Writer w(buf, size);
    w.Put(pdu::kError << 4);                                  // PDU type
    w.Put(invokeId);                                          // original invoke id
    w.Put(service);                                           // error choice: the service that failed
    PutApplicationUnsigned(w, tag::kEnumerated, errorClass);  // error-class
    PutApplicationUnsigned(w, tag::kEnumerated, errorCode);   // error-code
    return w.Finish();
}

std::size_t EncodeRejectPdu(uint8_t* buf, std::size_t size, uint8_t invokeId, uint8_t reason) {
    Writer w(buf, size);
    w.Put(pdu::kReject << 4);  // PDU type
    w.Put(invokeId);           // original invoke id
    w.Put(reason);             // reject reason
    return w.Finish();
}

std::size_t EncodeAbortPdu(uint8_t* buf, std::size_t size, uint8_t invokeId, uint8_t reason, bool server) {
    Writer w(buf, size);
    w.Put(static_cast<uint8_t>((pdu::kAbort << 4) | (server ? kFlagServer : 0)));  // PDU type, SRV
    w.Put(invokeId);                                                               // original invoke id
    w.Put(reason);                                                                 // abort reason
    return w.Finish();
}

// The lambdas fill the shared answer and return a copy of it, so the invoke id and service have to
// be set before the first of them runs. The kind and the reason are set even when buf is too
// small; then only size tells, being 0.
ReadPropertyAnswer AnswerReadProperty(ByteSpan apdu, const PresentValueLookup& lookup, uint8_t* buf, std::size_t size) {
    namespace e = errors;
    ReadPropertyAnswer a;
    const std::optional<ConfirmedRequestHeader> h = DecodeConfirmedRequestHeader(apdu);
    if (!h) return a;
    a.invokeId = h->invokeId;
    a.service = h->service;
    auto reject = [&](uint8_t reason) {
        a.kind = AnswerKind::Reject;
        a.reason = reason;
        a.size = EncodeRejectPdu(buf, size, a.invokeId, reason);
        return a;
    };
    auto error = [&](uint32_t errorClass, uint32_t errorCode) {
        a.kind = AnswerKind::Error;
        a.errorClass = errorClass;
        a.errorCode = errorCode;
        a.size = EncodeErrorPdu(buf, size, a.invokeId, kServiceReadProperty, errorClass, errorCode);
        return a;
    };
    if (h->service != kServiceReadProperty) return reject(e::kRejectUnrecognizedService);
    // Must come before the full decode, which returns no request and reason other for a segmented
    // APDU and would turn this Abort into a Reject.
    if (h->segmented) {
        a.kind = AnswerKind::Abort;
        a.reason = e::kAbortSegmentationNotSupported;
        a.size = EncodeAbortPdu(buf, size, a.invokeId, a.reason, true);
        return a;
    }
    const ReadPropertyRequestOrReject decoded = DecodeReadPropertyRequestOrReject(apdu);
    // Stored before the lookups, so an Error answer also shows which object and property were
    // asked for.
    a.request = decoded.request;
    if (!a.request) return reject(decoded.rejectReason);

    const ReadPropertyRequest& rq = *a.request;
    // An empty lookup is tested first because calling an empty std::function throws; it acts as a
    // server with no objects. The lookup runs before the property is checked, which is what makes
    // an unknown object win over an unknown property.
    const std::optional<float> value =
        rq.objectType == kObjectAnalogInput && lookup ? lookup(rq.instance) : std::nullopt;
    if (!value) return error(e::kClassObject, e::kCodeUnknownObject);
    if (rq.property != kPropertyPresentValue) return error(e::kClassProperty, e::kCodeUnknownProperty);
    if (rq.arrayIndex != kArrayAll) return error(e::kClassProperty, e::kCodePropertyIsNotAnArray);
    a.kind = AnswerKind::Ack;
    a.value = *value;
    // The ACK for present-value takes 17 octets: 3 of header, 5 for the object, 2 for the
    // property, 5 for the REAL and the two [3] tags.
    a.size = EncodeReadPropertyAckReal(buf, size, rq, a.value);
    return a;
}

}  // namespace bacnet
