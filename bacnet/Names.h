// Names of BACnet enumerations as a protocol analyser shows them (lower case with hyphens), and
// the cause words a failed ReadProperty is told in. Pure: no I/O.
#pragma once

#include <cstdint>
#include <string>

#include "bacnet/ReadProperty.h"
#include "bacnet/Services.h"

namespace bacnet {

// A number outside the known table comes back as "class-9", "code-300", "reason-70" or
// "object-type-200".
std::string ErrorClassName(uint32_t errorClass);
std::string ErrorCodeName(uint32_t errorCode);
std::string RejectReasonName(uint32_t reason);
std::string AbortReasonName(uint32_t reason);
std::string ObjectTypeName(uint32_t objectType);
// "Unsigned", "Real", ...; "reserved" for 13-15.
std::string ApplicationTagName(uint32_t tag);

// "UTF-8", "IBM/Microsoft DBCS", "JIS X 0208", "UCS-4", "UCS-2", "ISO 8859-1"; "character set 9"
// for a number past them.
std::string CharacterSetName(uint8_t characterSet);
// What is wrong with `value` as property `property` ("object-name", "units"), which should be an
// application value with tag `wanted` (and, for a Character String, of a set that reads): "units is
// an Unsigned, not an Enumerated", "object-name is a Character String in character set 4 (UCS-2),
// which is not read: only 0 (UTF-8) and 5 (ISO 8859-1) are". Empty when it is what was wanted.
std::string PropertyValueProblem(const ApplicationValue& value, uint8_t wanted, const std::string& property);

// A BVLC-Result code as the standard names it: "Successful completion", "Register-Foreign-Device
// NAK", ...; "result code 0x0070" for one it does not. BACnet/IP codes; BvlcResultName6 those of
// BACnet/IPv6.
std::string BvlcResultName(uint16_t code);
std::string BvlcResultName6(uint16_t code);
// Why a router refused to pass a message on (Reject-Message-To-Network): "no route to that
// network", "router busy", ...; "reason 9" past the table.
std::string NetworkRejectReasonName(uint8_t reason);

// The cause of a reply that settled a ReadProperty without a value: "Error object/unknown-object",
// "Reject unrecognized-service", "Abort segmentation-not-supported", "segmented reply (not
// supported)", "reply is not a REAL but application tag 2 (Unsigned)". Empty for an ACK with
// one REAL and for kinds that settle nothing (Unrelated, Malformed).
std::string ReplyCause(const ReadPropertyReply& reply);

}  // namespace bacnet
