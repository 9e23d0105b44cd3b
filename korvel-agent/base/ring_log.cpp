#include "korvel-agent/base/ring_log.hpp"

#include <cstdio>
#include <mutex>

#include "common/text.hpp"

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
  if (common::is_valid_utf8(bytes)) {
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

}  // namespace korvel::core
