#include "korvel-agent/frames/frame_credit.hpp"

#include <algorithm>
#include <utility>

namespace korvel::core {

std::optional<CreditLease> FrameCredit::reserve(TimePoint now) {
  std::lock_guard lock(mutex_);
  std::uint64_t id;
  if (in_flight_.size() < max_in_flight_) {
    id = next_lease_id_++;
  } else if (recovery_requested_ && !recovery_lease_) {
    id = next_lease_id_++;
    recovery_lease_ = id;
  } else {
    return std::nullopt;
  }
  recovery_requested_ = false;
  in_flight_.push_back({id, std::nullopt, now});
  return CreditLease(shared_from_this(), id);
}

bool FrameCredit::applied(std::uint64_t seq, TimePoint now) {
  std::lock_guard lock(mutex_);
  const auto match = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Entry& e) { return e.seq == seq; });
  if (match == in_flight_.end()) return false;
  const Duration age = now - in_flight_.front().reserved_at;
  if (age > kFastAck) {
    max_in_flight_ = 1;
    fast_streak_ = 0;
    if (age >= kSlowAck) compact_ = true;
  } else {
    fast_streak_ = std::min<std::uint64_t>(fast_streak_ + 1, 3);
    if (fast_streak_ == 3) {
      max_in_flight_ = 2;
      compact_ = false;
    }
  }
  const auto end = std::next(match);
  for (auto it = in_flight_.begin(); it != end; ++it) {
    if (recovery_lease_ == it->lease_id) recovery_lease_.reset();
  }
  in_flight_.erase(in_flight_.begin(), end);
  return true;
}

void FrameCredit::request_recovery() {
  std::lock_guard lock(mutex_);
  recovery_requested_ = true;
}

std::optional<FrameCredit::Duration> FrameCredit::oldest_age(TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (in_flight_.empty()) return std::nullopt;
  return now - in_flight_.front().reserved_at;
}

bool FrameCredit::prefers_compact(TimePoint now) const {
  std::lock_guard lock(mutex_);
  return compact_ || (!in_flight_.empty() && now - in_flight_.front().reserved_at >= kSlowAck);
}

bool FrameCredit::has_fast_delivery() const {
  std::lock_guard lock(mutex_);
  return fast_streak_ == 3;
}

std::size_t FrameCredit::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

std::uint64_t FrameCredit::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

void FrameCredit::submit(std::uint64_t lease_id, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  for (auto& e : in_flight_) {
    if (e.lease_id == lease_id) e.seq = seq;
  }
}

void FrameCredit::drop(std::uint64_t lease_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(in_flight_, [&](const Entry& e) { return e.lease_id == lease_id; });
  if (recovery_lease_ == lease_id) recovery_lease_.reset();
}

CreditLease& CreditLease::operator=(CreditLease&& other) noexcept {
  if (this != &other) {
    release();
    credit_ = std::move(other.credit_);
    lease_id_ = other.lease_id_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

void CreditLease::submit(std::uint64_t seq) {
  if (credit_) credit_->submit(lease_id_, seq);
}

void CreditLease::release() {
  if (std::exchange(armed_, false) && credit_) credit_->drop(lease_id_);
}

}  // namespace korvel::core
