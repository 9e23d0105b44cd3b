#pragma once

// Small text helpers of the platform code: ASCII case and the strict decimal parsing the window and process
// listings use, UTF-16 for key events, and the text toolkit's UTF-8 and white-space helpers under their
// platform names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace korvel::platform {

using common::append_utf8;
using common::decode_utf8_lossy;
using common::is_unicode_space;
using common::next_code_point;

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Unicode white space trimmed at both ends, at the start or at the end.
inline std::string_view trim(std::string_view text) { return common::trim_unicode_space(text); }
inline std::string_view trim_start(std::string_view text) { return common::trim_unicode_space_start(text); }
inline std::string_view trim_end(std::string_view text) { return common::trim_unicode_space_end(text); }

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

// Outside text for a log line: in double quotes, quotes, backslashes, control characters and invalid bytes
// escaped.
inline std::string quoted(std::string_view text) { return common::log_text(text); }

}  // namespace korvel::platform
