// Byte vectors for the codec tests: written as hex text ("81 0a 00 11", spaces optional) and
// viewed as the codec's spans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bacnet/Envelope.h"

namespace testbytes {

inline bacnet::ByteSpan Span(const std::vector<uint8_t>& b) { return bacnet::ByteSpan{b.data(), b.size()}; }

inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

}  // namespace testbytes
