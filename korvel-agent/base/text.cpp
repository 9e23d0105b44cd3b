#include "korvel-agent/base/text.hpp"

#include <cstdint>

namespace korvel::core {

namespace {

// The length of the valid sequence starting at `pos` and its code point; 0 when invalid.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::uint8_t b = p[pos];
  if (b < 0x80) {
    out = b;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  std::uint32_t cp;
  if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  if (n - pos < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[pos + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[pos + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t cp;
  while (i < bytes.size()) {
    const std::size_t len = decode(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  char32_t cp;
  const std::size_t len = decode(text, pos, cp);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

std::string_view trim_unicode_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_unicode_space_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(text[start]) && end - start < 4) --start;
    std::size_t pos = start;
    const char32_t cp = next_code_point(text, pos);
    if (pos != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace korvel::core
