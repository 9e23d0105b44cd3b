#pragma once

// UTF-8 helpers of the core: validation, decoding and Unicode white space.

#include <cstddef>
#include <string_view>

namespace korvel::core {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space.
bool is_unicode_space(char32_t cp);

// Decodes the code point at `pos` and moves `pos` past it. An invalid sequence yields U+FFFD and moves one
// byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);

}  // namespace korvel::core
