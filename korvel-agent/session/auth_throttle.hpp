#pragma once

// Online token guessing, slowed per source address. After a failed authentication the next attempt from the
// same source waits 250 ms, then 500 ms, 1 s, and 2 s from then on; attempts of one source are served one at
// a time, so parallel connections gain nothing. A success, or 10 minutes without an attempt, forgets the
// source. The caller gives the paired app (known by its static key) a source of its own, so that guesses from
// its address never hold it back.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "korvel-agent/runtime/clock.hpp"

namespace korvel::core {

class AuthThrottle {
 public:
  static constexpr Duration kFirstDelay = std::chrono::milliseconds(250);
  static constexpr Duration kMaxDelay = std::chrono::seconds(2);
  static constexpr Duration kForget = std::chrono::minutes(10);
  static constexpr std::size_t kMaxSources = 4096;

  // The wait before the attempt that follows `failures` failed ones.
  static Duration delay_after(std::uint32_t failures);

  // Takes the turn of an attempt from `source` at `now`: none when it may be served now, else the time until
  // which it must wait (then it asks again). Each served attempt must be followed by `failed` or `succeeded`.
  std::optional<TimePoint> claim(const std::string& source, TimePoint now);
  void failed(const std::string& source, TimePoint now);
  void succeeded(const std::string& source);

  // Failed attempts on record for `source`.
  std::uint32_t failures(const std::string& source) const;

 private:
  struct Entry {
    std::uint32_t failures = 0;
    TimePoint next_turn{};  // no attempt is served before this
    TimePoint last{};       // the last attempt
  };
  void prune(TimePoint now);  // lock held

  mutable std::mutex mutex_;  // guards sources_
  std::unordered_map<std::string, Entry> sources_;
};

}  // namespace korvel::core
