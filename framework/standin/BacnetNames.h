// Names of BACnet enumerations as a protocol analyser shows them (lower case with hyphens), and
// the cause words a failed ReadProperty is told in. Pure: no I/O.
#pragma once

#include <cstdint>
#include <string>

#include "BacnetReadProperty.h"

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
// Engineering units of the common analog points ("degrees-celsius", "percent-relative-humidity",
// ...); empty for a number not in the table, which the caller shows as the number.
std::string UnitsName(uint32_t units);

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
