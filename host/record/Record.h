// The oskvel record as the host reads it: u32 id, nine float32 values, the 7-byte stamp, all
// little-endian, 47 bytes. Decoded field by field, never by overlaying a struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "oskvel_facts.h"

namespace host {

constexpr std::size_t kRecordSize = oskvel_facts::kRecordSize;
constexpr std::size_t kValueCount = oskvel_facts::kValueCount;
// value i is the present value of this analog input.
constexpr uint32_t InstanceOf(std::size_t i) { return oskvel_facts::kInstances[i]; }

struct RecordStamp {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // "YYYY-MM-DD HH:MM:SS", the device's local time ("%04u-%02u-%02u %02u:%02u:%02u").
    std::string Text() const;
    // The same into `out`, NUL-terminated; its length. Room for any field values.
    static constexpr std::size_t kTextSize = 64;
    std::size_t Write(char* out) const;
};

struct DecodedRecord {
    uint32_t id = 0;
    float values[kValueCount] = {};
    RecordStamp stamp;
};

// False when length is not a record's.
bool DecodeRecord(const unsigned char* data, std::size_t length, DecodedRecord& out);

std::string LowerHex(const unsigned char* data, std::size_t length);

// The host's two ways of writing a value. FloatText: the shortest text that reads back as the
// same float, -0 and nan kept as such. ShortText: six significant digits, as the plug-in's own
// lines print a value.
std::string FloatText(float v);
std::string ShortText(double v);
// ShortText, but a subnormal exactly: six digits of one may name another float, whose low bits
// are all it has.
std::string TableText(float v);
// FloatText as a JSON number keeps it: -0.0, since readers take -0 for the integer 0. Not for an
// infinity or NaN, which JSON has no number for.
std::string JsonNumberText(float v);

}  // namespace host
