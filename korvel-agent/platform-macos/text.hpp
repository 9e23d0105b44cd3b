#pragma once

// Small text helpers of the platform code: lossy UTF-8 decoding, Unicode white space, ASCII case and the
// strict decimal parsing the window and process listings use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

// The text of `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 and moves `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Unicode White_Space.
bool is_unicode_space(char32_t cp);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool contains(std::string_view text, std::string_view part);

// Splits at every occurrence of `sep`.
std::vector<std::string_view> split(std::string_view text, char sep);
// Lines of `text` split at line feeds, a carriage return before each line feed dropped. A final empty line
// after the last line feed is not returned.
std::vector<std::string_view> lines(std::string_view text);
// The words of `text`, split at Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Plain decimals with an optional leading "+" (and "-" for signed types); nothing else, no white space.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace korvel::platform
