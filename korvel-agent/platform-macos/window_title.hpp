#pragma once

// What a terminal window's title says about the AI coding tool running in it.

#include <span>
#include <string>
#include <string_view>

namespace korvel::platform {

bool title_has_claude(std::string_view title);
bool title_has_codex(std::string_view title);
bool title_has_grok(std::string_view title);
bool title_has_agy(std::string_view title);

// The title, past status glyphs and short bracketed tags, starts with one of the prefixes as a whole word.
bool title_starts_with_tool(std::string_view title, std::span<const std::string_view> prefixes);
// Some maximal run of word characters of the lower-cased title equals one of the words.
bool has_tool_word(std::string_view title, std::span<const std::string_view> words);
// The part after the last ":" looks like a path ("~..." or containing "/").
bool is_path_prompt(std::string_view title);
// The text without its leading status glyphs (spinners, stars, bullets, emoji) and white space.
std::string_view strip_leading_status(std::string_view text);

// ASCII letters and digits, "_" and "-".
bool is_title_word_char(char32_t c);

}  // namespace korvel::platform
