#include "korvel-agent/core/ring_log.hpp"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace korvel::core {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct Ring {
  std::mutex mutex;
  RingBuffer buffer;
};

// Created on first use and never destroyed, so records logged during exit still find it.
Ring& ring() {
  static Ring* r = new Ring();
  return *r;
}

}  // namespace

RingBuffer::RingBuffer(std::size_t limit_bytes) : limit(limit_bytes) { text.reserve(kReserve); }

void RingBuffer::append(std::string_view piece) {
  if (piece.empty()) return;
  text.append(piece);
  if (text.size() <= limit) return;
  std::size_t start = text.size() - limit;
  while (start > 0 && is_continuation(text[start])) --start;
  const std::size_t line_end = text.find('\n', start);
  const std::size_t cut = line_end == std::string::npos ? start : line_end + 1;
  if (cut >= text.size()) {
    text.clear();
  } else {
    text.erase(0, cut);
  }
}

std::size_t RingLogWriter::write(std::string_view bytes) const {
  if (!bytes.empty()) (void)std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  if (is_valid_utf8(bytes)) {
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    r.buffer.append(bytes);
  }
  return bytes.size();
}

bool RingLogWriter::flush() const { return std::fflush(stderr) == 0; }

std::string ring_log::snapshot() {
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  return r.buffer.text;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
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
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace korvel::core
