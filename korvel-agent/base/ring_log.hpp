#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::core {

// Recent log text, kept whole-line where it can be: appending past `limit` drops the oldest text up to
// the start of a line (or, when no line end follows, up to a character boundary).
struct RingBuffer {
  static constexpr std::size_t kLimit = 524288;    // 512 KiB
  static constexpr std::size_t kReserve = 65536;   // storage reserved at creation

  explicit RingBuffer(std::size_t limit_bytes = kLimit);
  // Appends `piece` (whole UTF-8 characters) and trims the front when the text is over the limit.
  void append(std::string_view piece);

  std::string text;
  std::size_t limit;
};

// The agent's log sink: every write goes to standard error and, when it is valid UTF-8, into the
// process-wide ring. Has no state of its own; any number of writers share the one ring.
class RingLogWriter {
 public:
  // Always reports the whole length as written; errors of standard error are swallowed.
  std::size_t write(std::string_view bytes) const;
  // Flushes standard error; true when that succeeded.
  bool flush() const;
};

namespace ring_log {
// A copy of the whole ring text, oldest first.
std::string snapshot();
}  // namespace ring_log

}  // namespace korvel::core
