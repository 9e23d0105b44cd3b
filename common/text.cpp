#include "common/text.hpp"

namespace korvel::common {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

Utf8Step invalid(Utf8Status status, std::size_t length) { return {status, kReplacementCharacter, length}; }

void append_hex_byte(std::string& out, unsigned char b) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0F];
}

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {Utf8Status::Ok, lead, 1};
  if (is_continuation(lead)) return invalid(Utf8Status::LoneContinuation, 1);
  if (lead < 0xC2) return invalid(Utf8Status::Overlong, 1);
  if (lead > 0xF4) return invalid(Utf8Status::TooLarge, 1);

  std::size_t length;
  char32_t cp;
  if (lead < 0xE0) {
    length = 2, cp = lead & 0x1F;
  } else if (lead < 0xF0) {
    length = 3, cp = lead & 0x0F;
  } else {
    length = 4, cp = lead & 0x07;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return invalid(Utf8Status::Truncated, i);
    const unsigned char b = byte(i);
    if (!is_continuation(b)) return invalid(Utf8Status::BadContinuation, i);
    if (i == 1) {
      // The second byte's narrower range rules out the overlong forms, the surrogates and values past
      // U+10FFFF; the lead byte alone is then the invalid part.
      if ((lead == 0xE0 && b < 0xA0) || (lead == 0xF0 && b < 0x90)) return invalid(Utf8Status::Overlong, 1);
      if (lead == 0xED && b > 0x9F) return invalid(Utf8Status::Surrogate, 1);
      if (lead == 0xF4 && b > 0x8F) return invalid(Utf8Status::TooLarge, 1);
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Utf8Status::Ok, cp, length};
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const Utf8Step step = decode_utf8(text, pos);
  pos += step.length;
  return step.code_point;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8(bytes, pos);
    if (!step.ok()) return false;
    pos += step.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8(bytes, pos);
    if (step.ok()) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.ok() || !is_unicode_space(step.code_point)) break;
    pos += step.length;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The last sequence starts at most three continuation bytes before the end.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const Utf8Step step = decode_utf8(text, start);
    if (!step.ok() || start + step.length != end || !is_unicode_space(step.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

std::string log_text(std::string_view text, const LogTextStyle& style) {
  const bool cut = text.size() > style.max_bytes;
  if (cut) text = text.substr(0, style.max_bytes);
  std::string out;
  out.reserve(text.size() + 2);
  if (style.quoted) out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      if (!style.ascii_only) {
        const Utf8Step step = decode_utf8(text, pos);
        if (step.ok()) {
          out.append(text.substr(pos, step.length));
          pos += step.length;
          continue;
        }
      }
      append_hex_byte(out, c);
    } else if (style.hex_escaped.find(static_cast<char>(c)) != std::string_view::npos) {
      append_hex_byte(out, c);
    } else if ((c == '"' && style.quoted) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (style.named_escapes && c == '\n') {
      out += "\\n";
    } else if (style.named_escapes && c == '\r') {
      out += "\\r";
    } else if (style.named_escapes && c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_byte(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++pos;
  }
  if (style.quoted) out += '"';
  if (cut) out += "...";
  return out;
}

}  // namespace korvel::common
