// BACnet services beyond ReadProperty that make a device discoverable and inspectable: the
// application-tagged values of the common property types, Who-Is and I-Am,
// ReadPropertyMultiple, WriteProperty and its Simple-ACK. Pure encode/decode, no I/O.
//
// Promises: encoders return the APDU or value bytes, empty when a field is out of range;
// decoders never read outside the span they were given and refuse truncated data, tags that run
// past the end and trailing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/ReadProperty.h"

namespace bacnet {

// ---- application-tagged values, appended to `out` ----

void AppendBoolean(std::vector<uint8_t>& out, bool value);
void AppendUnsigned(std::vector<uint8_t>& out, uint32_t value);
void AppendEnumerated(std::vector<uint8_t>& out, uint32_t value);
void AppendReal(std::vector<uint8_t>& out, float value);
// UTF-8 (character set 0), as given.
void AppendCharacterString(std::vector<uint8_t>& out, const std::string& utf8);
// Any character set, its octets as given (for a device that names itself in ISO 8859-1, or UCS-2).
void AppendCharacterString(std::vector<uint8_t>& out, uint8_t characterSet, const std::string& octets);

// Whether a character string of this set decodes to text (0 and 5).
bool ReadableCharacterSet(uint8_t characterSet);
// bits[0] is bit 0 of the BACnet bit string, the most significant bit of its first octet.
void AppendBitString(std::vector<uint8_t>& out, const std::vector<bool>& bits);
// False, and nothing appended, for a type or instance out of range.
bool AppendObjectIdentifier(std::vector<uint8_t>& out, uint32_t objectType, uint32_t instance);

// One decoded application-tagged value; `tag` says which member holds it.
struct ApplicationValue {
    uint8_t tag = 0;
    bool boolean = false;
    uint32_t unsignedValue = 0;  // unsigned and enumerated
    float real = 0.0f;
    // Character string: its character set, and as UTF-8 the text of set 0 (UTF-8, as given) or 5
    // (ISO 8859-1, converted); empty for any other set, which is not read.
    uint8_t characterSet = 0;
    std::string text;
    std::vector<bool> bits;  // bit string
    uint32_t objectType = 0, instance = 0;
};

// The application value at the start of `data`; `used` takes its size. Nothing for a context
// tag, a type not listed above, or one that runs past the end.
std::optional<ApplicationValue> DecodeApplicationValue(ByteSpan data, std::size_t& used);
// Exactly one application value filling `data`.
std::optional<ApplicationValue> DecodeSingleValue(ByteSpan data);
// The one application value in the [3] property-value of a ReadProperty Complex-ACK APDU, with
// or without an array index; nothing for any other APDU or a value of more than one element.
std::optional<ApplicationValue> DecodeReadPropertyAckValue(ByteSpan apdu);

// ---- Who-Is, I-Am ----

// Without limits every device answers; with them those whose instance lies in [low, high].
struct WhoIs {
    std::optional<uint32_t> low, high;
};
// Empty for only one limit or one above the largest instance.
std::vector<uint8_t> EncodeWhoIs(const WhoIs& whoIs);
std::optional<WhoIs> DecodeWhoIs(ByteSpan apdu);
bool WhoIsCovers(const WhoIs& whoIs, uint32_t instance);

struct IAm {
    uint32_t instance = 0;
    uint32_t maxApdu = 0;
    uint32_t segmentation = kSegmentationNone;
    uint32_t vendorId = 0;
};
std::vector<uint8_t> EncodeIAm(const IAm& iAm);
std::optional<IAm> DecodeIAm(ByteSpan apdu);

// ---- ReadPropertyMultiple ----

struct PropertyReference {
    uint32_t property = 0;
    uint32_t arrayIndex = kArrayAll;
};
struct ReadAccess {
    uint32_t objectType = 0;
    uint32_t instance = 0;
    std::vector<PropertyReference> properties;
};
struct ReadPropertyMultipleRequest {
    uint8_t invokeId = 0;
    std::vector<ReadAccess> accesses;
};

std::vector<uint8_t> EncodeReadPropertyMultipleRequest(const ReadPropertyMultipleRequest& request);

// An unsegmented confirmed ReadPropertyMultiple request, or the reason to reject it with:
// missing-required-parameter (no object asked for, or one without properties), invalid-tag
// (anything else that does not decode), parameter-out-of-range (an explicit array index
// 4294967295). Not a ReadPropertyMultiple request at all: no request and reason other.
struct ReadPropertyMultipleRequestOrReject {
    std::optional<ReadPropertyMultipleRequest> request;
    uint8_t rejectReason = errors::kRejectOther;
};
ReadPropertyMultipleRequestOrReject DecodeReadPropertyMultipleRequestOrReject(ByteSpan apdu);

// One property's result: its encoded application value(s), or an error.
struct PropertyResult {
    uint32_t property = 0;
    uint32_t arrayIndex = kArrayAll;
    bool error = false;
    std::vector<uint8_t> value;
    uint32_t errorClass = 0, errorCode = 0;
};
struct ReadAccessResult {
    uint32_t objectType = 0;
    uint32_t instance = 0;
    std::vector<PropertyResult> results;
};

std::vector<uint8_t> EncodeReadPropertyMultipleAck(uint8_t invokeId, const std::vector<ReadAccessResult>& results);
// An unsegmented Complex-ACK ReadPropertyMultiple for `invokeId`; nothing for any other APDU.
std::optional<std::vector<ReadAccessResult>> DecodeReadPropertyMultipleAck(ByteSpan apdu, uint8_t invokeId);

// What a reply APDU is to an outstanding confirmed request of `service` with `invokeId`, the
// ReadProperty reply's kinds for any service: Ack for an unsegmented Complex-ACK of that service
// (its service data is the caller's to decode), SegmentedAck, Error (of that service, with its
// class and code), Reject, Abort (`server` set when the server sent it), Unrelated for another
// invoke id, another service or a request, Malformed for a reply to the id that does not decode.
ReadPropertyReply ClassifyConfirmedReply(ByteSpan apdu, uint8_t invokeId, uint8_t service);

// ---- WriteProperty ----

struct WritePropertyRequest {
    uint8_t invokeId = 0;
    uint32_t objectType = 0;
    uint32_t instance = 0;
    uint32_t property = 0;
    uint32_t arrayIndex = kArrayAll;
    std::vector<uint8_t> value;       // the application value(s) inside [3]
    std::optional<uint8_t> priority;  // 1..16
};

std::vector<uint8_t> EncodeWritePropertyRequest(const WritePropertyRequest& request);

// As for ReadPropertyMultiple; a priority outside 1..16 is parameter-out-of-range.
struct WritePropertyRequestOrReject {
    std::optional<WritePropertyRequest> request;
    uint8_t rejectReason = errors::kRejectOther;
};
WritePropertyRequestOrReject DecodeWritePropertyRequestOrReject(ByteSpan apdu);

std::vector<uint8_t> EncodeSimpleAck(uint8_t invokeId, uint8_t service);
// A Simple-ACK for `invokeId` and `service`.
bool IsSimpleAck(ByteSpan apdu, uint8_t invokeId, uint8_t service);

}  // namespace bacnet
