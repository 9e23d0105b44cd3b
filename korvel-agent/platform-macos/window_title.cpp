#include "korvel-agent/platform-macos/window_title.hpp"

#include <array>

#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::platform {

namespace {

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 3> kClaudePrefixes{"claude-code"sv, "claude code"sv, "claude"sv};
constexpr std::array<std::string_view, 1> kCodexPrefixes{"codex"sv};
constexpr std::array<std::string_view, 1> kCodexWords{"codex"sv};
constexpr std::array<std::string_view, 6> kGrokPrefixes{"grok-cli"sv,   "grok cli"sv,  "grok-build"sv,
                                                        "grok build"sv, "grokbuild"sv, "grok"sv};
constexpr std::array<std::string_view, 4> kGrokWords{"grok"sv, "grok-cli"sv, "grok-build"sv, "grokbuild"sv};
constexpr std::array<std::string_view, 3> kAgyPrefixes{"agy"sv, "google agy"sv, "google-agy"sv};
constexpr std::array<std::string_view, 2> kAgyWords{"agy"sv, "google-agy"sv};

bool is_status_char(char32_t c) {
  if (is_unicode_space(c)) return true;
  switch (c) {
    case U'*': case 0x00B7: case 0x2022: case 0x2026: case 0x25AA: case 0x25AB: case 0x25B6: case 0x25CB:
    case 0x25CE: case 0x25CF: case 0x2605: case 0x2606: case 0x2660: case 0x2663: case 0x2665: case 0x2666:
    case 0x26A0: case 0x26A1: case 0x2731: case 0x2733: case 0x2734: case 0x2736: case 0xFE0F: case 0x200D:
      return true;
    default:
      break;
  }
  return (c >= 0x25B8 && c <= 0x25BA) || (c >= 0x25C6 && c <= 0x25C9) || (c >= 0x2713 && c <= 0x2716) ||
         (c >= 0x2726 && c <= 0x2728) || (c >= 0x2800 && c <= 0x28FF) || (c >= 0x1F300 && c <= 0x1FAFF);
}

struct BracketPair {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<BracketPair, 5> kBrackets{{{"(", ")"}, {"[", "]"}, {"{", "}"}, {"【", "】"}, {"（", "）"}}};
constexpr std::size_t kMaxStrippedGroup = 8;

// Removes one leading bracketed group of at most 8 bytes and the white space after it.
bool strip_short_group(std::string_view& text) {
  for (const auto& b : kBrackets) {
    if (!text.starts_with(b.open)) continue;
    const std::size_t close = text.find(b.close, b.open.size());
    if (close == std::string_view::npos) return false;
    const std::size_t group_end = close + b.close.size();
    if (group_end > kMaxStrippedGroup) return false;
    text = trim_start(text.substr(group_end));
    return true;
  }
  return false;
}

bool rest_starts_with_word_char(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  std::size_t pos = at;
  return is_title_word_char(next_code_point(text, pos));
}

}  // namespace

bool is_title_word_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
         c == U'-';
}

std::string_view strip_leading_status(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_status_char(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

bool title_starts_with_tool(std::string_view title, std::span<const std::string_view> prefixes) {
  const std::string lowered = ascii_lower(decode_utf8_lossy(trim_start(title)));
  std::string_view text = lowered;
  bool changed = true;
  while (changed) {
    const std::size_t before = text.size();
    text = strip_leading_status(text);
    strip_short_group(text);
    changed = text.size() != before;
  }
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix) && !rest_starts_with_word_char(text, prefix.size())) return true;
  }
  return false;
}

bool has_tool_word(std::string_view title, std::span<const std::string_view> words) {
  const std::string lowered = ascii_lower(decode_utf8_lossy(title));
  std::string_view text = lowered;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  const auto check = [&](std::size_t end) {
    const std::string_view word = text.substr(word_start, end - word_start);
    for (std::string_view w : words) {
      if (word == w) return true;
    }
    return false;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const bool word_char = is_title_word_char(next_code_point(text, pos));
    if (word_char && !in_word) {
      word_start = at;
      in_word = true;
    } else if (!word_char && in_word) {
      in_word = false;
      if (check(at)) return true;
    }
  }
  return in_word && check(text.size());
}

bool is_path_prompt(std::string_view title) {
  const std::size_t colon = title.rfind(':');
  const std::string_view tail = trim_start(colon == std::string_view::npos ? title : title.substr(colon + 1));
  return !tail.empty() && (tail.front() == '~' || contains(tail, "/"));
}

bool title_has_codex(std::string_view title) {
  return title_starts_with_tool(title, kCodexPrefixes) || (!is_path_prompt(title) && has_tool_word(title, kCodexWords));
}

bool title_has_grok(std::string_view title) {
  return title_starts_with_tool(title, kGrokPrefixes) || (!is_path_prompt(title) && has_tool_word(title, kGrokWords));
}

bool title_has_agy(std::string_view title) {
  return title_starts_with_tool(title, kAgyPrefixes) || (!is_path_prompt(title) && has_tool_word(title, kAgyWords));
}

bool title_has_claude(std::string_view title) {
  if (title_starts_with_tool(title, kClaudePrefixes)) return true;
  const std::string valid = decode_utf8_lossy(title);
  std::string_view text = trim_start(valid);
  // The glyph Claude Code puts in front of the task it works on.
  if (text.starts_with("\u2731")) {
    text.remove_prefix(std::string_view("\u2731").size());
  } else if (text.starts_with("\u2733")) {
    text.remove_prefix(std::string_view("\u2733").size());
  } else {
    return false;
  }
  const std::string_view rest = trim_start(text);
  if (rest.empty()) return false;
  if (contains(rest, "@") && contains(rest, ":")) return false;  // a user@host:path prompt
  const std::string lowered = ascii_lower(rest);
  return !(lowered.starts_with("codex") || lowered.starts_with("grok") || lowered.starts_with("agy"));
}

}  // namespace korvel::platform
