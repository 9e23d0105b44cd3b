#include "korvel-agent/p2p/p2p_reassembly.hpp"

#include <cstring>

namespace korvel::p2p {

namespace {
constexpr auto kSetLifetime = std::chrono::seconds(3);
}

void Reassembly::remove(std::unordered_map<std::uint32_t, FragRx>::iterator it) {
  held_ -= it->second.total_len;
  sets_.erase(it);
}

std::optional<std::vector<std::uint8_t>> Reassembly::ingest(std::span<const std::uint8_t> payload, TimePoint now) {
  const auto frag = parse_fragment(payload);
  if (!frag) return std::nullopt;

  // Sets whose age in whole seconds has reached 3.
  for (auto it = sets_.begin(); it != sets_.end();) {
    auto next = std::next(it);
    if (now - it->second.created >= kSetLifetime) remove(it);
    it = next;
  }

  auto it = sets_.find(frag->msg_id);
  if (it == sets_.end()) {
    if (sets_.size() >= kMaxFragmentSets) {
      auto oldest = sets_.begin();
      for (auto s = sets_.begin(); s != sets_.end(); ++s) {
        if (s->second.created < oldest->second.created) oldest = s;
      }
      remove(oldest);
    }
    FragRx set;
    set.parts.resize(frag->count);
    set.created = now;
    it = sets_.emplace(frag->msg_id, std::move(set)).first;
  }
  FragRx& set = it->second;
  if (set.parts.size() != frag->count) {
    remove(it);
    return std::nullopt;
  }
  auto& slot = set.parts[frag->index];
  if (slot) return std::nullopt;  // a duplicate
  // Checked before anything is stored, so no set ever holds more than the cap.
  if (set.total_len + frag->chunk.size() > kMaxReassembly) {
    remove(it);
    return std::nullopt;
  }
  slot.emplace(frag->chunk.begin(), frag->chunk.end());
  set.total_len += frag->chunk.size();
  held_ += frag->chunk.size();
  ++set.filled;
  if (set.filled != set.parts.size()) return std::nullopt;

  std::vector<std::uint8_t> packet;
  packet.reserve(set.total_len);
  for (const auto& part : set.parts) packet.insert(packet.end(), part->begin(), part->end());
  remove(it);
  return packet;
}

}  // namespace korvel::p2p
