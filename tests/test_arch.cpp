// What the record needs from the target: little-endian IEEE floats, and field access that is safe
// at any address (ARMv7 faults on unaligned VFP loads and stores).
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingController.h"
#include "StdoutCapture.h"
#include "TestDevice.h"
#include "oskvel_Data_t.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record copies native words: little-endian only");
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4, "record values are IEEE singles");

namespace {

const float kValues[9] = {1.5f, -2.0f, 3.25f, 100.0f, -0.5f, 65536.0f, 7.0f, 0.125f, -1024.0f};
// id 0x01020304, the nine values, 2025-01-31 23:59:58.
const unsigned char kImage[47] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x00, 0xc0,
                                  0x00, 0x00, 0x50, 0x40, 0x00, 0x00, 0xc8, 0x42, 0x00, 0x00, 0x00, 0xbf,
                                  0x00, 0x00, 0x80, 0x47, 0x00, 0x00, 0xe0, 0x40, 0x00, 0x00, 0x00, 0x3e,
                                  0x00, 0x00, 0x80, 0xc4, 0xe9, 0x07, 0x01, 0x1f, 0x17, 0x3b, 0x3a};

}  // namespace

// A record inside a host buffer may start at any address: every field is written and read through
// the packed members at each of eight offsets.
TEST(Arch, PackedFieldsAtEveryOffset) {
    alignas(16) unsigned char buf[64];
    for (std::size_t off = 0; off < 8; ++off) {
        SCOPED_TRACE(off);
        std::memset(buf, 0xAA, sizeof buf);
        auto* r = new (buf + off) oskvel_Data_t{};
        r->id = 0x01020304u;
        for (int i = 0; i < 9; ++i) r->value[i] = kValues[i];
        r->stamp = get_ttime(boost::posix_time::ptime(boost::gregorian::date(2025, 1, 31),
                                                      boost::posix_time::time_duration(23, 59, 58)));
        EXPECT_EQ(0, std::memcmp(buf + off, kImage, sizeof kImage));
        EXPECT_EQ(0xAA, buf[off + 47]);
        EXPECT_EQ(0x01020304u, r->id);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(kValues[i], r->value[i]) << i;
        float sum = 0;
        for (int i = 0; i < 9; ++i) sum += r->value[i];  // a loop the compiler may vectorise
        EXPECT_EQ(64621.375f, sum);
    }
}

// The host's cache hands the record back from wherever it keeps it.
TEST(Arch, CacheReplayFromAnyOffset) {
    alignas(16) unsigned char buf[64];
    for (std::size_t off = 0; off < 4; ++off) {
        SCOPED_TRACE(off);
        std::memcpy(buf + off, kImage, sizeof kImage);
        auto c = std::make_shared<RecordingController>();
        TestDevice d;
        d.Bind(c, 9);
        d.b_mode_ = 0;
        StdoutCapture out;
        ASSERT_TRUE(d.LoadFromCache(buf + off, 47));
        const auto sp = c->Of("SendSP");
        ASSERT_EQ(1u, sp.size());
        EXPECT_EQ(std::vector<unsigned char>(kImage, kImage + 40),
                  std::vector<unsigned char>(sp[0].bytes.begin(), sp[0].bytes.begin() + 40));
        for (int i = 0; i < 9; ++i) EXPECT_EQ(kValues[i], d.data_.value[i]) << i;
    }
}
