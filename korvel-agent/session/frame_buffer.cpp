#include "korvel-agent/session/frame_buffer.hpp"

#include <algorithm>

#include "korvel-agent/base/duration_text.hpp"
#include "korvel-agent/base/logging.hpp"

namespace korvel::core {

VisualLease& VisualLease::operator=(VisualLease&& other) noexcept {
  if (this != &other) {
    release();
    buffer_ = std::move(other.buffer_);
    window_id_ = other.window_id_;
    lease_id_ = other.lease_id_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

bool VisualLease::commit(ServerMessage message) {
  if (!armed_ || !buffer_) return false;
  if (!buffer_->commit(window_id_, lease_id_, message)) {
    // The slot was removed or belongs to a newer lease: the frame is dropped and there is nothing to free.
    armed_ = false;
    return false;
  }
  armed_ = false;
  return true;
}

void VisualLease::release() {
  if (std::exchange(armed_, false) && buffer_) buffer_->free(window_id_, lease_id_);
}

std::optional<VisualLease> LatestFrameBuffer::reserve(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  if (slots_.contains(window_id) || slots_.size() >= kMaxSlots) return std::nullopt;
  const auto lease_id = next_lease_id_.fetch_add(1, std::memory_order_relaxed);
  slots_.emplace(window_id, Slot{std::nullopt, clock_->now(), lease_id, false});
  return VisualLease(shared_from_this(), window_id, lease_id);
}

bool LatestFrameBuffer::commit(std::uint64_t window_id, std::uint64_t lease_id, ServerMessage& message) {
  std::optional<ServerMessage> replaced;  // dropped outside the lock
  std::lock_guard lock(mutex_);
  auto it = slots_.find(window_id);
  if (it == slots_.end() || it->second.lease_id != lease_id) return false;
  replaced = std::exchange(it->second.message, std::move(message));
  it->second.stamped_at = clock_->now();
  it->second.committed = true;
  return true;
}

void LatestFrameBuffer::free(std::uint64_t window_id, std::uint64_t lease_id) {
  std::optional<ServerMessage> dropped;
  std::lock_guard lock(mutex_);
  auto it = slots_.find(window_id);
  if (it == slots_.end() || it->second.lease_id != lease_id) return;
  dropped = std::move(it->second.message);
  slots_.erase(it);
}

std::vector<PendingVisual> LatestFrameBuffer::take_all() {
  struct Taken {
    TimePoint stamped_at;
    PendingVisual visual;
  };
  std::vector<Taken> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto& [window_id, slot] : slots_) {
      if (!slot.message) continue;
      taken.push_back({slot.stamped_at, PendingVisual{std::move(*slot.message),
                                                      VisualLease(shared_from_this(), window_id, slot.lease_id)}});
      slot.message.reset();
    }
  }
  std::stable_sort(taken.begin(), taken.end(),
                   [](const Taken& a, const Taken& b) { return a.stamped_at < b.stamped_at; });
  std::vector<PendingVisual> out;
  out.reserve(taken.size());
  for (auto& t : taken) out.push_back(std::move(t.visual));
  return out;
}

void LatestFrameBuffer::remove(std::uint64_t window_id) {
  std::optional<ServerMessage> dropped;
  std::lock_guard lock(mutex_);
  auto it = slots_.find(window_id);
  if (it == slots_.end()) return;
  dropped = std::move(it->second.message);
  slots_.erase(it);
}

std::optional<Duration> LatestFrameBuffer::oldest_pending_age() const {
  const auto now = clock_->now();
  std::optional<Duration> oldest;
  std::lock_guard lock(mutex_);
  for (const auto& [window_id, slot] : slots_) {
    if (!slot.committed) continue;
    const auto age = now - slot.stamped_at;
    if (!oldest || age > *oldest) oldest = age;
  }
  return oldest;
}

std::size_t LatestFrameBuffer::slot_count() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void CaptureBackpressureStats::record_skip(std::uint64_t window_id, TimePoint now) {
  ++skipped;
  const auto elapsed = now - since;
  if (elapsed < std::chrono::seconds(5)) return;
  logger("core::capture")
      ->info("Skipping capture tick(s) for window {} while a frame awaits send ({} skipped in last {}) \u2014 diff "
             "baseline stays at the pending frame",
             window_id, skipped, duration_text(elapsed));
  skipped = 0;
  since = now;
}

}  // namespace korvel::core
