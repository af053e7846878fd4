// Decoding the oskvel record.
#include "host/record/Record.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// Turns a 47-byte record into numbers the host can use, and writes stamps and values as text.
// DecodeRecord puts each field together from single bytes, so neither the host's byte order nor
// the buffer's alignment matters. RecordStamp::Text goes through Write, which lays its digits out
// with Padded. TableText and JsonNumberText pick out their special case and leave the rest to
// FloatText or ShortText.
uint32_t U32le(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

namespace {

// v in decimal, zero-padded to `width` digits as "%0*u" pads it.
char* Padded(char* at, unsigned v, int width) {
    char digits[16];
    const auto n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
    // The width is a minimum: at width 2, 7 becomes 07, while 123 is written whole.
    for (int i = n; i < width; ++i) *at++ = '0';
    std::memcpy(at, digits, static_cast<std::size_t>(n));
    return at + n;
}

}  // namespace

std::size_t RecordStamp::Write(char* out) const {
    char* at = Padded(out, year, 4);
    *at++ = '-';
    at = Padded(at, month, 2);
    *at++ = '-';
    at = Padded(at, day, 2);
    *at++ = ' ';
    at = Padded(at, hour, 2);
    *at++ = ':';
    at = Padded(at, minute, 2);
    *at++ = ':';
    at = Padded(at, second, 2);
    *at = '\0';
    return static_cast<std::size_t>(at - out);
}

std::string RecordStamp::Text() const {
    char buf[kTextSize];
    return std::string(buf, Write(buf));
}

bool DecodeRecord(const unsigned char* data, std::size_t length, DecodedRecord& out) {
    // A refused buffer leaves `out` as it was.
    if (data == nullptr || length != kRecordSize) return false;
    out.id = U32le(data);  // [0..3] id
    // The ninth value, i = 8, takes bytes 36 to 39, just before the stamp.
    for (std::size_t i = 0; i < kValueCount; ++i) {
        const uint32_t bits = U32le(data + 4 + 4 * i);  // [4+4i] value[i], IEEE-754 single
        std::memcpy(&out.values[i], &bits, sizeof bits);
    }
    const unsigned char* t = data + 40;  // [40..46] stamp
    out.stamp.year = static_cast<unsigned>(t[0]) | static_cast<unsigned>(t[1]) << 8;
    out.stamp.month = t[2];
    out.stamp.day = t[3];
    out.stamp.hour = t[4];
    out.stamp.minute = t[5];
    out.stamp.second = t[6];
    return true;
}

std::string LowerHex(const unsigned char* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0x0F]);
    }
    return s;
}

std::string FloatText(float v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no NUL, so r.ptr alone marks the end of the text.
    return std::string(buf, r.ptr);
}

std::string ShortText(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string TableText(float v) { return std::fpclassify(v) == FP_SUBNORMAL ? FloatText(v) : ShortText(v); }

// -0.0f compares equal to zero, so only its sign bit tells it apart.
std::string JsonNumberText(float v) { return v == 0.0f && std::signbit(v) ? "-0.0" : FloatText(v); }

}  // namespace host
