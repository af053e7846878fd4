// The tag layer of BACnet APDUs shared by the service codecs: a bounded reader and writer,
// tag headers, and the primitive contents. Internal to the codec; not for callers of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bacnet/ReadProperty.h"

namespace bacnet {
namespace wire {

// APDU first octet flags.
constexpr uint8_t kFlagSegmented = 0x08;          // SEG
constexpr uint8_t kFlagMoreFollows = 0x04;        // MOR
constexpr uint8_t kFlagSegmentedAccepted = 0x02;  // SA (confirmed request only)
constexpr uint8_t kFlagServer = 0x01;             // SRV (abort only)

// Tag octet.
constexpr uint8_t kTagContext = 0x08;
constexpr uint8_t kLvtExtended = 5;
constexpr uint8_t kLvtOpening = 6;
constexpr uint8_t kLvtClosing = 7;
constexpr uint8_t kExtendedTagNumber = 15;

class Writer {
public:
    Writer(uint8_t* buf, std::size_t size) : buf_(buf), size_(buf ? size : 0) {}
    void Put(uint8_t b) {
        if (at_ < size_) buf_[at_] = b;
        else ok_ = false;
        ++at_;
    }
    void PutBytes(ByteSpan s) {
        for (std::size_t i = 0; i < s.size; ++i) Put(s.data[i]);
    }
    std::size_t Finish() const { return ok_ ? at_ : 0; }

private:
    uint8_t* buf_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

class Reader {
public:
    explicit Reader(ByteSpan s) : p_(s.data), n_(s.data ? s.size : 0) {}
    std::size_t Remaining() const { return n_ - at_; }
    bool AtEnd() const { return at_ == n_; }
    std::size_t Position() const { return at_; }
    void Rewind(std::size_t at) { at_ = at; }
    bool Get(uint8_t& b) {
        if (at_ >= n_) return false;
        b = p_[at_++];
        return true;
    }
    // Big-endian unsigned of `len` octets (1..4).
    bool GetUnsigned(std::size_t len, uint32_t& v) {
        if (len < 1 || len > 4 || Remaining() < len) return false;
        v = 0;
        for (std::size_t i = 0; i < len; ++i) v = (v << 8) | p_[at_++];
        return true;
    }
    bool Skip(std::size_t len) {
        if (Remaining() < len) return false;
        at_ += len;
        return true;
    }

private:
    const uint8_t* p_;
    std::size_t n_;
    std::size_t at_ = 0;
};

struct Tag {
    uint8_t number = 0;
    bool context = false;
    bool opening = false;
    bool closing = false;
    uint32_t length = 0;  // content octets that follow the tag; 0 for an application boolean
};

// Reads one tag header; refuses reserved encodings and content that would run past the end.
inline bool ReadTag(Reader& r, Tag& t) {
    uint8_t first = 0;
    if (!r.Get(first)) return false;
    t = Tag{};
    t.number = first >> 4;
    t.context = (first & kTagContext) != 0;
    const uint8_t lvt = first & 0x07;
    if (t.number == kExtendedTagNumber) {
        uint8_t ext = 0;
        if (!r.Get(ext) || ext == 0xFF) return false;  // extended tag number; 255 reserved
        t.number = ext;
    }
    if (lvt == kLvtOpening || lvt == kLvtClosing) {
        if (!t.context) return false;  // only context tags open and close
        t.opening = lvt == kLvtOpening;
        t.closing = lvt == kLvtClosing;
        return true;
    }
    if (!t.context && t.number == tag::kBoolean) return lvt <= 1;  // the value is the LVT itself
    if (lvt == kLvtExtended) {
        uint8_t len = 0;
        if (!r.Get(len)) return false;
        if (len < 254) {
            t.length = len;
        } else if (!r.GetUnsigned(len == 254 ? 2 : 4, t.length)) {
            return false;
        }
    } else {
        t.length = lvt;
    }
    return t.length <= r.Remaining();
}

// A primitive context tag [number] with an unsigned of 1..4 octets.
inline bool ReadContextUnsigned(Reader& r, uint8_t number, uint32_t& v) {
    Tag t;
    if (!ReadTag(r, t) || !t.context || t.opening || t.closing || t.number != number) return false;
    return r.GetUnsigned(t.length, v);
}

// An application tag with an unsigned-like content (unsigned, enumerated) of 1..4 octets.
inline bool ReadApplicationUnsigned(Reader& r, uint8_t number, uint32_t& v) {
    Tag t;
    if (!ReadTag(r, t) || t.context || t.number != number) return false;
    return r.GetUnsigned(t.length, v);
}

// Reads an optional [number] unsigned; leaves the reader untouched when the next tag is another.
inline bool ReadOptionalContextUnsigned(Reader& r, uint8_t number, uint32_t& v, bool& present) {
    present = false;
    if (r.AtEnd()) return true;
    const std::size_t mark = r.Position();
    Tag t;
    if (!ReadTag(r, t)) return false;
    r.Rewind(mark);
    if (!t.context || t.opening || t.closing || t.number != number) return true;
    present = true;
    return ReadContextUnsigned(r, number, v);
}

inline bool ReadObjectIdentifier(Reader& r, uint32_t& type, uint32_t& instance) {
    Tag t;
    if (!ReadTag(r, t) || !t.context || t.opening || t.closing || t.number != 0 || t.length != 4) return false;
    uint32_t id = 0;
    if (!r.GetUnsigned(4, id)) return false;
    type = id >> 22;
    instance = id & kMaxInstance;
    return true;
}

inline std::size_t UnsignedLength(uint32_t v) {
    if (v < 0x100) return 1;
    if (v < 0x10000) return 2;
    if (v < 0x1000000) return 3;
    return 4;
}

inline void PutUnsignedContent(Writer& w, uint32_t v, std::size_t len) {
    for (std::size_t i = len; i-- > 0;) w.Put(static_cast<uint8_t>(v >> (8 * i)));
}

// Tag octet for a tag number below 15 with a content length below 5.
inline void PutContextUnsigned(Writer& w, uint8_t number, uint32_t v) {
    const std::size_t len = UnsignedLength(v);
    w.Put(static_cast<uint8_t>((number << 4) | kTagContext | len));
    PutUnsignedContent(w, v, len);
}

inline void PutApplicationUnsigned(Writer& w, uint8_t number, uint32_t v) {
    const std::size_t len = UnsignedLength(v);
    w.Put(static_cast<uint8_t>((number << 4) | len));
    PutUnsignedContent(w, v, len);
}

inline bool PutObjectIdentifier(Writer& w, uint32_t type, uint32_t instance) {
    if (type > kMaxObjectType || instance > kMaxInstance) return false;
    w.Put(0x0C);  // [0] object-identifier, length 4
    PutUnsignedContent(w, (type << 22) | instance, 4);
    return true;
}

inline float FloatFromBits(uint32_t bits) {
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline uint32_t BitsFromFloat(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

}  // namespace wire
}  // namespace bacnet
