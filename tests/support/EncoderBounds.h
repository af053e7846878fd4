// For the codec tests: an encoder given less room than it needs writes nothing and returns 0,
// and never touches a byte past the room it was given.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace testbytes {

using Encode = std::function<std::size_t(uint8_t*, std::size_t)>;

inline void ExpectEncodersKeepToTheirRoom(const std::vector<std::pair<const char*, Encode>>& encoders) {
    for (const auto& [name, encode] : encoders) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> full(256);
        const std::size_t need = encode(full.data(), full.size());
        ASSERT_GT(need, 0u);
        EXPECT_EQ(encode(full.data(), need), need);
        for (std::size_t size = 0; size < need; ++size) {
            std::vector<uint8_t> buf(need + 8, 0xAA);
            EXPECT_EQ(encode(buf.data(), size), 0u) << size;
            for (std::size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAA) << size << " wrote at " << i;
        }
    }
}

}  // namespace testbytes
