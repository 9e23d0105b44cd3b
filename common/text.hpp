#pragma once

// The text toolkit both programs use on outside text: one validating UTF-8 decoder (it never reads past
// the end and never throws), Unicode White_Space trimming, and the escaping of outside text for log lines.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace korvel::common {

// ---- UTF-8 ------------------------------------------------------------------------------------------------

enum class Utf8Status : std::uint8_t {
  Ok,
  Truncated,         // the text ends inside the sequence
  BadContinuation,   // a byte that should continue the sequence does not
  Overlong,          // a longer form than the code point needs (C0, C1, E0 80..9F, F0 80..8F)
  Surrogate,         // U+D800..U+DFFF (ED A0..BF)
  TooLarge,          // past U+10FFFF (F4 90.. and F5..FF)
  LoneContinuation,  // 80..BF where a sequence should start
};

// One step of decoding: the code point and its length, or for invalid bytes U+FFFD and the length of the
// maximal invalid prefix (at least 1), so that a decoder resumes at the byte that broke the sequence.
struct Utf8Step {
  Utf8Status status = Utf8Status::Ok;
  char32_t code_point = 0;
  std::size_t length = 0;

  bool ok() const { return status == Utf8Status::Ok; }
};

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the sequence that starts at `pos` (which must be inside `text`).
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

// The code point at `pos`, moving `pos` past it; an invalid sequence gives U+FFFD and moves past its
// maximal invalid prefix. `pos` must be inside `text`.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text of `bytes` with every maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends `cp` (a Unicode scalar value) in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// ---- White space ------------------------------------------------------------------------------------------

// Unicode White_Space.
bool is_unicode_space(char32_t cp);

// `text` without Unicode white space at both ends, at the start or at the end. Invalid bytes are no
// white space: they stay, and trimming stops at them.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

// ---- Outside text in log lines ----------------------------------------------------------------------------

// How `log_text` shows outside text. The defaults: in double quotes, backslash and quote escaped, line
// feed, carriage return and tab by name, other control characters and invalid bytes as "\xNN",
// well-formed non-ASCII characters as they are.
struct LogTextStyle {
  bool quoted = true;
  // \n, \r, \t by name; otherwise as "\x0a", ...
  bool named_escapes = true;
  // Every byte outside printable ASCII as "\xNN".
  bool ascii_only = false;
  // Further ASCII characters shown as "\xNN" (a backtick where the text stands between backticks).
  std::string_view hex_escaped = {};
  // Longer text is cut after this many bytes and "..." follows.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

// Outside text (a peer's, a program's, a file's) for a log line or an error text: it cannot break the line,
// forge another one or carry terminal control sequences.
std::string log_text(std::string_view text, const LogTextStyle& style = {});

}  // namespace korvel::common
