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

// The cause of a reply that settled a ReadProperty without a value: "Error object/unknown-object",
// "Reject unrecognized-service", "Abort segmentation-not-supported", "segmented reply (not
// supported)", "reply is not a REAL but application tag 2 (Unsigned)". Empty for an ACK with
// one REAL and for kinds that settle nothing (Unrelated, Malformed).
std::string ReplyCause(const ReadPropertyReply& reply);

}  // namespace bacnet
