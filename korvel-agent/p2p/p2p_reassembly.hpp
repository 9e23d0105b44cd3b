#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "korvel-agent/p2p/p2p_packet.hpp"

namespace korvel::p2p {

// The fragment sets of one transport, joined back into packets. Holds at most 64 sets; a set lives while
// its age in whole seconds is below 3 and never holds more than 263,176 bytes of chunks. Not
// thread-safe: the transport keeps it behind its `fragments` lock.
class Reassembly {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One partly received packet.
  struct FragRx {
    std::vector<std::optional<std::vector<std::uint8_t>>> parts;
    TimePoint created;
    std::size_t filled = 0;
    std::size_t total_len = 0;
  };

  // Takes one MSG_FRAG payload that arrived at `now`; returns the joined packet when it completed its
  // set. Malformed fragments, duplicates, fragments whose count disagrees with their set's, and sets
  // that would grow past the byte cap are dropped.
  std::optional<std::vector<std::uint8_t>> ingest(std::span<const std::uint8_t> payload, TimePoint now);

  std::size_t sets() const { return sets_.size(); }
  // Chunk bytes held over all sets.
  std::size_t bytes_held() const { return held_; }
  bool contains(std::uint32_t msg_id) const { return sets_.contains(msg_id); }

 private:
  void remove(std::unordered_map<std::uint32_t, FragRx>::iterator it);

  std::unordered_map<std::uint32_t, FragRx> sets_;
  std::size_t held_ = 0;
};

}  // namespace korvel::p2p
