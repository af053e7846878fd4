// BACnet ReadProperty service codec: the confirmed request and every reply a client can get
// (Complex-ACK, Error, Reject, Abort), for both sides of the exchange. Pure encode/decode of
// APDUs, no I/O; Envelope.h puts them into BACnet/IP datagrams.
//
// Promises: encoders return the bytes written, 0 when the result does not fit or a field is out
// of range; decoders never read outside the span they were given and refuse truncated or nested
// tags that run past the end, as well as trailing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "bacnet/Envelope.h"
#include "bacnet/Protocol.h"

namespace bacnet {

struct ReadPropertyRequest {
    uint8_t invokeId = 0;
    uint32_t objectType = 0;
    uint32_t instance = 0;
    uint32_t property = 0;
    uint32_t arrayIndex = kArrayAll;
};

// ---- client side ----

// A confirmed ReadProperty request APDU: segmented response not accepted, max segments
// unspecified, max APDU 1476. 0 also for an object type or instance out of range.
std::size_t EncodeReadPropertyRequest(uint8_t* buf, std::size_t size, const ReadPropertyRequest& request);
// That request in a whole BACnet/IP datagram (BVLC Original-Unicast-NPDU, a local NPDU
// expecting a reply); 0 as above. kMaxRequestFrame is always room enough.
std::size_t EncodeReadPropertyRequestFrame(uint8_t* buf, std::size_t size, const ReadPropertyRequest& request);
constexpr std::size_t kMaxRequestApdu = 20;
constexpr std::size_t kMaxRequestFrame = kUnicastHeaderSize + kMaxRequestApdu;

enum class ReplyKind {
    Unrelated,  // not an answer to this invoke id (another id, another service, a request)
    Malformed,  // for this invoke id, or of unknown type, but not well-formed
    Ack,        // Complex-ACK ReadProperty
    Error,      // Error PDU for ReadProperty
    Reject,
    Abort,
    SegmentedAck,  // a segmented Complex-ACK ReadProperty, which was not asked for
};

// What a Complex-ACK carried inside its [3] property-value.
struct PropertyValue {
    bool isReal = false;  // exactly one application-tagged REAL
    float real = 0.0f;
    int firstTag = -1;  // application tag number of the first element; -1 when context-tagged, constructed or empty
    std::size_t elements = 0;
};

struct ReadPropertyReply {
    ReplyKind kind = ReplyKind::Malformed;
    uint8_t invokeId = 0;
    // Ack
    uint32_t objectType = 0;
    uint32_t instance = 0;
    uint32_t property = 0;
    uint32_t arrayIndex = kArrayAll;
    PropertyValue value;
    // Error
    uint32_t errorClass = 0;
    uint32_t errorCode = 0;
    // Reject, Abort
    uint8_t reason = 0;
    bool server = false;  // Abort sent by the server of the transaction
};

// Classifies a reply APDU against the outstanding invoke id.
ReadPropertyReply DecodeReadPropertyReply(ByteSpan apdu, uint8_t invokeId);
// The one rule for whether a reply answers `request`: for its invoke id, of the ReadProperty
// service, and an ACK only about the request's object type, instance, property and array
// index (an ACK about another is a stale reply whose invoke id came round again, or a device's
// duplicate cache answering an earlier request; a request for the Device object by the wildcard
// instance 4194303 takes the device's own instance). Error, Reject, Abort and a segmented ACK carry
// no object: their invoke id and service are all there is to match.
bool AnswersRequest(const ReadPropertyReply& reply, const ReadPropertyRequest& request);

// ---- server side ----

struct ConfirmedRequestHeader {
    uint8_t invokeId = 0;
    uint8_t service = 0;
    bool segmented = false;
    bool moreFollows = false;
    bool segmentedResponseAccepted = false;
    uint8_t maxSegments = 0;  // the 3-bit code
    uint8_t maxApduCode = 0;
    ByteSpan serviceRequest;  // may be empty
};

// The header of any confirmed-request APDU; nothing when it is not one or is cut short.
std::optional<ConfirmedRequestHeader> DecodeConfirmedRequestHeader(ByteSpan apdu);

// An unsegmented confirmed ReadProperty request, or the reason a server rejects it with:
// missing-required-parameter (the data ends, or the next parameter comes, where [0] or [1]
// belongs), invalid-tag (a tag that is not the parameter's or does not decode),
// parameter-out-of-range (an explicit array index 4294967295, which would mean none) or
// too-many-arguments (anything after the last parameter). For an APDU that
// is not an unsegmented confirmed ReadProperty request at all, no request and reason other.
struct ReadPropertyRequestOrReject {
    std::optional<ReadPropertyRequest> request;
    uint8_t rejectReason = errors::kRejectOther;  // without a request
};
ReadPropertyRequestOrReject DecodeReadPropertyRequestOrReject(ByteSpan apdu);
// Its request alone.
std::optional<ReadPropertyRequest> DecodeReadPropertyRequest(ByteSpan apdu);

// Application-tagged values, for the [3] property-value of an ACK.
std::size_t EncodeApplicationReal(uint8_t* buf, std::size_t size, float value);
std::size_t EncodeApplicationUnsigned(uint8_t* buf, std::size_t size, uint32_t value);

// Complex-ACK ReadProperty echoing the request; `value` holds the encoded application-tagged
// value(s) that go between the [3] opening and closing tags.
std::size_t EncodeReadPropertyAck(uint8_t* buf, std::size_t size, const ReadPropertyRequest& answered, ByteSpan value);
std::size_t EncodeReadPropertyAckReal(uint8_t* buf, std::size_t size, const ReadPropertyRequest& answered, float value);
// Error PDU with error class and code as application-tagged enumerations.
std::size_t EncodeErrorPdu(uint8_t* buf, std::size_t size, uint8_t invokeId, uint8_t service, uint32_t errorClass,
                           uint32_t errorCode);
std::size_t EncodeRejectPdu(uint8_t* buf, std::size_t size, uint8_t invokeId, uint8_t reason);
std::size_t EncodeAbortPdu(uint8_t* buf, std::size_t size, uint8_t invokeId, uint8_t reason, bool server);

// ---- the server's answer ----

// The present-value of analog-input `instance`; nothing when the server has no such object.
using PresentValueLookup = std::function<std::optional<float>(uint32_t instance)>;

enum class AnswerKind {
    None,    // not a confirmed request: nothing goes back
    Ack,     // Complex-ACK with the REAL
    Error,   // object/unknown-object, property/unknown-property or property/property-is-not-an-array
    Reject,  // another service (unrecognized-service), or a ReadProperty that does not decode (its reason)
    Abort,   // a segmented request (segmentation-not-supported), from the server
};

struct ReadPropertyAnswer {
    AnswerKind kind = AnswerKind::None;
    std::size_t size = 0;                        // APDU bytes written; 0 with None or when the buffer was too small
    uint8_t invokeId = 0;                        // of the request; with every kind but None
    uint8_t service = 0;                         // service choice of the request; with every kind but None
    std::optional<ReadPropertyRequest> request;  // when it decoded as a ReadProperty request
    float value = 0.0f;                          // Ack
    uint32_t errorClass = 0, errorCode = 0;      // Error
    uint8_t reason = 0;                          // Reject, Abort
};

// Room for any answer AnswerReadProperty writes.
constexpr std::size_t kMaxAnswerApdu = 32;

// The one answer of a server of analog inputs to a received APDU, written into buf. Only
// present-value without an array index is served; an unknown object is reported before an
// unknown property.
ReadPropertyAnswer AnswerReadProperty(ByteSpan apdu, const PresentValueLookup& lookup, uint8_t* buf, std::size_t size);

}  // namespace bacnet
