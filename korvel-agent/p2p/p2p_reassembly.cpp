#include "korvel-agent/p2p/p2p_reassembly.hpp"

#include <algorithm>
#include <cstring>

namespace korvel::p2p {

namespace {
constexpr auto kSetLifetime = std::chrono::seconds(3);
}

void Reassembly::remove(std::unordered_map<std::uint32_t, FragRx>::iterator it) {
  held_ -= it->second.total_len;
  if (&it->second == last_set_) last_set_ = nullptr;
  sets_.erase(it);
}

void Reassembly::remove(std::uint32_t msg_id) {
  if (auto it = sets_.find(msg_id); it != sets_.end()) remove(it);
}

std::optional<std::vector<std::uint8_t>> Reassembly::ingest(std::span<const std::uint8_t> payload, TimePoint now) {
  Joined joined;
  if (!ingest_parts(payload, now, joined)) return std::nullopt;
  std::vector<std::uint8_t> packet;
  packet.reserve(joined.head_len + joined.rest.size());
  packet.insert(packet.end(), joined.head.begin(), joined.head.begin() + static_cast<std::ptrdiff_t>(joined.head_len));
  packet.insert(packet.end(), joined.rest.begin(), joined.rest.end());
  return packet;
}

bool Reassembly::ingest_parts(std::span<const std::uint8_t> payload, TimePoint now, Joined& out) {
  const auto frag = parse_fragment(payload);
  if (!frag) return false;

  // Sets whose age in whole seconds has reached 3 (none before the oldest one's time has come).
  if (now >= next_expiry_) {
    next_expiry_ = TimePoint::max();
    for (auto it = sets_.begin(); it != sets_.end();) {
      auto next = std::next(it);
      if (now - it->second.created >= kSetLifetime) {
        remove(it);
      } else {
        next_expiry_ = std::min(next_expiry_, it->second.created + kSetLifetime);
      }
      it = next;
    }
  }

  // The fragments of one packet come in a row: the last set is looked at first.
  FragRx* found = last_set_ && last_id_ == frag->msg_id ? last_set_ : nullptr;
  if (!found) {
    if (auto it = sets_.find(frag->msg_id); it != sets_.end()) found = &it->second;
  }
  if (!found) {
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
    next_expiry_ = std::min(next_expiry_, now + kSetLifetime);
    found = &sets_.emplace(frag->msg_id, std::move(set)).first->second;
  }
  last_set_ = found;
  last_id_ = frag->msg_id;
  FragRx& set = *found;
  if (set.parts.size() != frag->count) {
    remove(frag->msg_id);
    return false;
  }
  FragRx::Part& slot = set.parts[frag->index];
  if (slot.filled) return false;  // a duplicate
  // Checked before anything is stored, so no set ever holds more than the cap.
  if (set.total_len + frag->chunk.size() > kMaxReassembly) {
    remove(frag->msg_id);
    return false;
  }
  std::span<const std::uint8_t> chunk = frag->chunk;
  set.in_order = set.in_order && frag->index == set.filled;
  if (set.in_order && set.head_len < kHeaderLen) {
    const std::size_t n = std::min(kHeaderLen - set.head_len, chunk.size());
    std::copy_n(chunk.begin(), n, set.head.begin() + static_cast<std::ptrdiff_t>(set.head_len));
    set.head_len += n;
    chunk = chunk.subspan(n);
  }
  if (set.data.capacity() < set.data.size() + chunk.size()) {
    // Room for the whole packet as the sender splits it, never more than the cap.
    const std::size_t expected = std::size_t{frag->count} * kFragChunk;
    set.data.reserve(std::min(std::max(expected, 2 * set.data.capacity()), kMaxReassembly));
  }
  slot = {static_cast<std::uint32_t>(set.data.size()), static_cast<std::uint32_t>(chunk.size()), true};
  set.data.insert(set.data.end(), chunk.begin(), chunk.end());
  set.total_len += frag->chunk.size();
  held_ += frag->chunk.size();
  ++set.filled;
  if (set.filled != set.parts.size()) return false;

  if (set.in_order) {
    out.head = set.head;
    out.head_len = set.head_len;
    out.rest = std::move(set.data);
  } else {
    // The head bytes came from the first chunks, in order; the rest follows part by part.
    std::vector<std::uint8_t> packet(set.head.begin(), set.head.begin() + static_cast<std::ptrdiff_t>(set.head_len));
    packet.reserve(set.total_len);
    for (const FragRx::Part& part : set.parts) {
      packet.insert(packet.end(), set.data.begin() + part.offset, set.data.begin() + part.offset + part.size);
    }
    out.head_len = std::min(kHeaderLen, packet.size());
    std::copy_n(packet.begin(), out.head_len, out.head.begin());
    out.rest.assign(packet.begin() + static_cast<std::ptrdiff_t>(out.head_len), packet.end());
  }
  remove(frag->msg_id);
  return true;
}

}  // namespace korvel::p2p
