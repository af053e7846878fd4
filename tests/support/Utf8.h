// Reading UTF-8 strictly, for tests that check what an output holds: the test's own reader, not
// the host's, so that a fault in one is not hidden by the same fault in the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace harness {

// The code points of `text`; throws naming the byte where it is not well-formed UTF-8 (an
// overlong form, a surrogate, a cut or stray byte).
inline std::vector<uint32_t> CodePoints(const std::string& text) {
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char b0 = b(i);
        const std::size_t n = b0 < 0x80                  ? 1
                              : b0 >= 0xC2 && b0 <= 0xDF ? 2
                              : b0 >= 0xE0 && b0 <= 0xEF ? 3
                              : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                         : 0;
        const std::string bad = "not UTF-8 at byte " + std::to_string(i);
        if (n == 0 || i + n > text.size()) throw std::runtime_error(bad);
        uint32_t c = n == 1 ? b0 : b0 & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; ++k) {
            if ((b(i + k) & 0xC0) != 0x80) throw std::runtime_error(bad);
            c = c << 6 | (b(i + k) & 0x3Fu);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) throw std::runtime_error(bad);
        out.push_back(c);
        i += n;
    }
    return out;
}

}  // namespace harness
