// Escaping device-supplied text: one UTF-8 reader, and what each output lets through.
#include "text/DeviceText.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr std::size_t kShownChars = 40;

// The well-formed UTF-8 character at text[at] (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF): its code point and length, or length 0 for a byte that starts none.
struct Char {
    uint32_t code = 0;
    std::size_t length = 0;
};

Char CharAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = 0;
    uint32_t code = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0Fu;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07u;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return {};
    }
    if (text.size() - at < length) return {};
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(at + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {};
        code = code << 6 | (b & 0x3Fu);
    }
    return {code, length};
}

// What a terminal or a reader could take for something other than text.
bool Escaped(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFFFE || c == 0xFFFF;
}

// TerminalText of text, with `quote` escaped too when it is not 0, stopping after `most`
// characters (each escape counting as the one it stands for); whether it stopped short.
bool Escape(std::string_view text, char quote, std::size_t most, std::string& out) {
    std::size_t shown = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (shown == most) return true;
        ++shown;
        const Char c = CharAt(text, at);
        char escape[16];
        if (c.length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[at]));
            out += escape;
            ++at;
            continue;
        }
        if (Escaped(c.code)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c.code));
            out += escape;
        } else if (text[at] == '\\' || (quote != 0 && text[at] == quote)) {
            out += '\\';
            out += text[at];
        } else {
            out.append(text, at, c.length);
        }
        at += c.length;
    }
    return false;
}

}  // namespace

std::string TerminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    Escape(text, 0, static_cast<std::size_t>(-1), out);
    return out;
}

std::string QuoteText(const std::string& text) {
    std::string out = "\"";
    if (Escape(text, '"', kShownChars, out)) out += "...";
    return out + "\"";
}

std::string XmlText(std::string_view text) {
    const std::string shown = TerminalText(text);
    std::string out;
    out.reserve(shown.size());
    for (char c : shown) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string ValidUtf8(std::string_view text, std::size_t* replaced) {
    std::string out;
    out.reserve(text.size());
    std::size_t bad = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Char c = CharAt(text, at);
        if (c.length == 0) {
            out += "\xEF\xBF\xBD";
            ++bad;
            ++at;
        } else {
            out.append(text, at, c.length);
            at += c.length;
        }
    }
    if (replaced != nullptr) *replaced = bad;
    return out;
}
