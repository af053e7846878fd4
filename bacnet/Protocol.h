// The numbers of the BACnet standard this project speaks, each defined here and nowhere else:
// the UDP port and APDU timeout a device starts with, object types, property identifiers,
// services, PDU types, application tags, error classes and codes, reject and abort reasons,
// character sets. The link and network layers' own numbers (BVLC functions, NPDU control bits)
// are Envelope.h's and Envelope6.h's. Header only and dependency-free: the plug-in reads the
// three numbers of its request from here too.
#pragma once

#include <cstdint>

namespace bacnet {

// The UDP port of BACnet/IP and BACnet/IPv6 (0xBAC0).
constexpr uint16_t kDefaultPort = 47808;
// The APDU timeout a Device object starts with (its APDU_Timeout property), in milliseconds.
constexpr unsigned kDefaultApduTimeoutMs = 3000;

// An object identifier: 10 bits of object type, 22 of instance; the instance 4194303 is the
// wildcard a Device object answers to whatever its own.
constexpr uint32_t kMaxObjectType = 0x3FF;
constexpr uint32_t kMaxInstance = 0x3FFFFF;

// Object types.
constexpr uint32_t kObjectAnalogInput = 0;
constexpr uint32_t kObjectDevice = 8;

// Property identifiers.
constexpr uint32_t kPropertyAll = 8;
constexpr uint32_t kPropertyApduTimeout = 11;
constexpr uint32_t kPropertyApplicationSoftwareVersion = 12;
constexpr uint32_t kPropertyDescription = 28;
constexpr uint32_t kPropertyDeviceAddressBinding = 30;
constexpr uint32_t kPropertyEventState = 36;
constexpr uint32_t kPropertyFirmwareRevision = 44;
constexpr uint32_t kPropertyMaxApduLengthAccepted = 62;
constexpr uint32_t kPropertyModelName = 70;
constexpr uint32_t kPropertyNumberOfApduRetries = 73;
constexpr uint32_t kPropertyObjectIdentifier = 75;
constexpr uint32_t kPropertyObjectList = 76;
constexpr uint32_t kPropertyObjectName = 77;
constexpr uint32_t kPropertyObjectType = 79;
constexpr uint32_t kPropertyOptional = 80;
constexpr uint32_t kPropertyOutOfService = 81;
constexpr uint32_t kPropertyPresentValue = 85;
constexpr uint32_t kPropertyProtocolObjectTypesSupported = 96;
constexpr uint32_t kPropertyProtocolServicesSupported = 97;
constexpr uint32_t kPropertyProtocolVersion = 98;
constexpr uint32_t kPropertyRequired = 105;
constexpr uint32_t kPropertySegmentationSupported = 107;
constexpr uint32_t kPropertyStatusFlags = 111;
constexpr uint32_t kPropertySystemStatus = 112;
constexpr uint32_t kPropertyUnits = 117;
constexpr uint32_t kPropertyVendorIdentifier = 120;
constexpr uint32_t kPropertyVendorName = 121;
constexpr uint32_t kPropertyProtocolRevision = 139;
constexpr uint32_t kPropertyDatabaseRevision = 155;
constexpr uint32_t kPropertyPropertyList = 371;

// A property array index that means none: the whole property.
constexpr uint32_t kArrayAll = 0xFFFFFFFFu;

// Engineering units: the one that means none.
constexpr uint32_t kUnitsNoUnits = 95;

// segmentation-supported.
constexpr uint32_t kSegmentationNone = 3;

// max-APDU-length-accepted, as a confirmed request encodes it: 1476 octets.
constexpr uint8_t kMaxApdu1476 = 0x05;

// Confirmed service choices.
constexpr uint8_t kServiceReadProperty = 12;
constexpr uint8_t kServiceReadPropertyMultiple = 14;
constexpr uint8_t kServiceWriteProperty = 15;

// Unconfirmed service choices.
namespace unconfirmed {
constexpr uint8_t kIAm = 0;
constexpr uint8_t kWhoIs = 8;
}  // namespace unconfirmed

// PDU types, the high nibble of an APDU's first octet.
namespace pdu {
constexpr uint8_t kConfirmedRequest = 0;
constexpr uint8_t kUnconfirmedRequest = 1;
constexpr uint8_t kSimpleAck = 2;
constexpr uint8_t kComplexAck = 3;
constexpr uint8_t kSegmentAck = 4;
constexpr uint8_t kError = 5;
constexpr uint8_t kReject = 6;
constexpr uint8_t kAbort = 7;
}  // namespace pdu

// Application tag numbers.
namespace tag {
constexpr uint8_t kNull = 0;
constexpr uint8_t kBoolean = 1;
constexpr uint8_t kUnsigned = 2;
constexpr uint8_t kReal = 4;
constexpr uint8_t kCharacterString = 7;
constexpr uint8_t kBitString = 8;
constexpr uint8_t kEnumerated = 9;
constexpr uint8_t kObjectIdentifier = 12;
}  // namespace tag

// Character sets of a Character String.
namespace charset {
constexpr uint8_t kUtf8 = 0;
constexpr uint8_t kIso8859_1 = 5;
}  // namespace charset

// The error classes and codes, reject and abort reasons the project sends or tells apart.
namespace errors {
constexpr uint32_t kClassObject = 1;
constexpr uint32_t kClassProperty = 2;
constexpr uint32_t kCodeInvalidDataType = 9;
constexpr uint32_t kCodeUnknownObject = 31;
constexpr uint32_t kCodeUnknownProperty = 32;
constexpr uint32_t kCodeWriteAccessDenied = 40;
constexpr uint32_t kCodeInvalidArrayIndex = 42;
constexpr uint32_t kCodePropertyIsNotAnArray = 50;
constexpr uint8_t kRejectOther = 0;
constexpr uint8_t kRejectInvalidTag = 4;
constexpr uint8_t kRejectMissingRequiredParameter = 5;
constexpr uint8_t kRejectParameterOutOfRange = 6;
constexpr uint8_t kRejectTooManyArguments = 7;
constexpr uint8_t kRejectUnrecognizedService = 9;
constexpr uint8_t kAbortOther = 0;
constexpr uint8_t kAbortSegmentationNotSupported = 4;
}  // namespace errors

}  // namespace bacnet
