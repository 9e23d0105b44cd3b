#include "korvel-agent/session/auth_throttle.hpp"

#include <algorithm>

namespace korvel::core {

Duration AuthThrottle::delay_after(std::uint32_t failures) {
  if (failures == 0) return Duration::zero();
  Duration delay = kFirstDelay;
  for (std::uint32_t i = 1; i < failures && delay < kMaxDelay; ++i) delay *= 2;
  return std::min(delay, kMaxDelay);
}

std::optional<TimePoint> AuthThrottle::claim(const std::string& source, TimePoint now) {
  std::lock_guard lock(mutex_);
  auto it = sources_.find(source);
  if (it != sources_.end() && now - it->second.last >= kForget && now >= it->second.next_turn) {
    sources_.erase(it);
    it = sources_.end();
  }
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) prune(now);
    it = sources_.emplace(source, Entry{}).first;
  }
  Entry& entry = it->second;
  if (now < entry.next_turn) return entry.next_turn;
  // The turn is taken as if the attempt will fail: attempts waiting beside it go one at a time after it.
  entry.next_turn = now + delay_after(entry.failures + 1);
  entry.last = now;
  return std::nullopt;
}

void AuthThrottle::failed(const std::string& source, TimePoint now) {
  std::lock_guard lock(mutex_);
  auto& entry = sources_[source];
  ++entry.failures;
  entry.last = now;
}

void AuthThrottle::succeeded(const std::string& source) {
  std::lock_guard lock(mutex_);
  sources_.erase(source);
}

std::uint32_t AuthThrottle::failures(const std::string& source) const {
  std::lock_guard lock(mutex_);
  const auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.failures;
}

void AuthThrottle::prune(TimePoint now) {
  std::erase_if(sources_, [now](const auto& item) {
    return now - item.second.last >= kForget && now >= item.second.next_turn;
  });
  if (sources_.size() < kMaxSources) return;
  // Still full: the source quiet for longest goes.
  auto oldest = std::min_element(sources_.begin(), sources_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  sources_.erase(oldest);
}

}  // namespace korvel::core
