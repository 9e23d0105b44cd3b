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
  slot = {static_cast<std::uint32_t>(set.data.size()), static_cast<std::uint32_t>(chunk.size()), true};
  std::uint8_t* at = append(set, chunk.size(), frag->count);
  if (!chunk.empty()) std::memcpy(at, chunk.data(), chunk.size());
  set.total_len += frag->chunk.size();
  held_ += frag->chunk.size();
  ++set.filled;
  if (set.filled != set.parts.size()) return false;
  complete(set, frag->msg_id, out);
  return true;
}

std::uint8_t* Reassembly::append(FragRx& set, std::size_t n, std::size_t count) {
  if (set.data.tailroom() < n) {
    // Room for the whole packet as the sender splits it (never more than the cap) and one datagram more, so
    // that the next datagram can be read in place (next_chunk_spot); twice as much when that was not enough.
    const std::size_t expected = std::min(count * kFragChunk, kMaxReassembly);
    const std::size_t held = set.data.size();
    const std::size_t room = std::max(std::max(expected, held + n), 2 * held) + kRecvBuffer;
    core::Buffer grown = core::Buffer::uninitialized(held, 0, room - held);
    if (held != 0) std::memcpy(grown.data(), set.data.data(), held);
    set.data = std::move(grown);
  }
  return set.data.grow_back(n);
}

void Reassembly::complete(FragRx& set, std::uint32_t msg_id, Joined& out) {
  if (set.in_order) {
    out.head = set.head;
    out.head_len = set.head_len;
    out.rest = std::move(set.data);
  } else {
    // The head bytes came from the first chunks, in order; the rest follows part by part. The packet's first
    // bytes go to `head`, the others to `rest`.
    out.head_len = std::min(kHeaderLen, set.total_len);
    out.rest = core::Buffer::uninitialized(set.total_len - out.head_len);
    std::size_t at = 0;  // in the packet
    const auto put = [&](const std::uint8_t* p, std::size_t n) {
      for (; n != 0 && at < out.head_len; --n, ++at) out.head[at] = *p++;
      if (n != 0) std::memcpy(out.rest.data() + (at - out.head_len), p, n);
      at += n;
    };
    put(set.head.data(), set.head_len);
    for (const FragRx::Part& part : set.parts) put(set.data.data() + part.offset, part.size);
  }
  remove(msg_id);
}

std::uint8_t* Reassembly::next_chunk_spot(std::size_t lead, std::size_t room) {
  if (last_set_ == nullptr || !last_set_->in_order || last_set_->head_len != kHeaderLen) return nullptr;
  core::Buffer& data = last_set_->data;
  if (data.size() < lead || data.tailroom() < room) return nullptr;
  return data.end();
}

bool Reassembly::take_at_spot(std::uint32_t msg_id, std::uint8_t count, std::uint8_t index, std::size_t chunk_len,
                              TimePoint now, Joined& out, bool& completed) {
  completed = false;
  // What ingest_parts would do first (expire sets, look the set up) is left to it whenever it could change
  // anything.
  if (now >= next_expiry_ || last_set_ == nullptr || last_id_ != msg_id) return false;
  FragRx& set = *last_set_;
  if (!set.in_order || set.head_len != kHeaderLen || set.parts.size() != count || index != set.filled ||
      set.data.tailroom() < chunk_len || set.total_len + chunk_len > kMaxReassembly) {
    return false;
  }
  set.parts[index] = {static_cast<std::uint32_t>(set.data.size()), static_cast<std::uint32_t>(chunk_len), true};
  set.data.grow_back(chunk_len);
  set.total_len += chunk_len;
  held_ += chunk_len;
  ++set.filled;
  if (set.filled == set.parts.size()) {
    complete(set, msg_id, out);
    completed = true;
  }
  return true;
}

}  // namespace korvel::p2p
