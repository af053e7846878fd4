// Text a device supplied (an object-name, a units text, anything from the wire) is data, and
// goes out through one of these for each kind of output; nothing else writes it raw.
//
// Terminal (and every line or table a person reads, CSV included): each byte that is not part of
// a well-formed UTF-8 character as \xHH; C0 controls, DEL and C1 controls, the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), the line and paragraph
// separators (U+2028, U+2029) and U+FFFE, U+FFFF as \u00XX / \uXXXX; a backslash as \\, so that
// an escape is never ambiguous. Anything else as it stands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text for a terminal, whole.
std::string TerminalText(std::string_view text);

// Text as a person can read it in a line: in double quotes (a quote inside as \"), escaped as
// TerminalText does, cut after 40 characters with "...".
std::string QuoteText(const std::string& text);

// The text inside an XML (SVG) element or attribute value: TerminalText, then &, <, >, " and '
// as references. Only characters XML 1.0 allows come out.
std::string XmlText(std::string_view text);

// The text as valid UTF-8 for storing: each byte that is not part of a well-formed character
// replaced by U+FFFD, everything else (a NUL too) kept. `replaced` counts the bytes replaced.
std::string ValidUtf8(std::string_view text, std::size_t* replaced = nullptr);
