#pragma once

// Text in the video app is UTF-8 in std::string. Lengths that the account service and the pages limit
// without naming a unit count UTF-16 code units, as the phone's side does.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

// Decodes the code point at byte `i` and moves `i` past it. Nothing on a malformed sequence (then `i` moves
// one byte).
std::optional<char32_t> nextCodePoint(std::string_view s, std::size_t& i);

// Lengths of well-formed UTF-8 text. On malformed input each bad byte counts as one unit.
std::size_t utf16Units(std::string_view s);
std::size_t codePoints(std::string_view s);
inline std::size_t utf8Bytes(std::string_view s) { return s.size(); }

// The Unicode White_Space property.
bool isWhiteSpace(char32_t cp);

// `s` without leading and trailing White_Space.
std::string trim(std::string_view s);

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - _ . ! ~ * ' ( ), as a URI
// component (identifiers inside request paths).
std::string encodeUriComponent(std::string_view s);

}  // namespace tarvo::text
