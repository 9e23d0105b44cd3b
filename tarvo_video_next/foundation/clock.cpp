#include "tarvo_video_next/foundation/clock.hpp"

namespace tarvo {

UtcTime SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

MonoTime SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

VirtualTime::VirtualTime(UtcTime start) : start_(start) {}

TimerId VirtualTime::singleShot(Duration delay, std::function<void()> fire) {
  const TimerId id = next_id_++;
  const auto due = elapsed_ + std::max(delay, Duration{0});
  timers_.emplace(std::make_pair(due, id), Timer{Duration{0}, std::move(fire)});
  due_.emplace(id, due);
  return id;
}

TimerId VirtualTime::periodic(Duration period, std::function<void()> tick) {
  const TimerId id = next_id_++;
  const auto p = std::max(period, Duration{1});
  const auto due = elapsed_ + p;
  timers_.emplace(std::make_pair(due, id), Timer{p, std::move(tick)});
  due_.emplace(id, due);
  return id;
}

void VirtualTime::cancel(TimerId id) {
  const auto it = due_.find(id);
  if (it == due_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  due_.erase(it);
}

void VirtualTime::advance(Duration d) {
  const auto target = elapsed_ + std::max(d, Duration{0});
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto node = timers_.extract(timers_.begin());
    const auto [due, id] = node.key();
    elapsed_ = due;
    auto fn = node.mapped().fn;
    if (node.mapped().period.count() > 0) {
      const auto again = due + node.mapped().period;
      node.key() = std::make_pair(again, id);
      due_[id] = again;
      timers_.insert(std::move(node));
    } else {
      due_.erase(id);
    }
    fn();
  }
  elapsed_ = target;
}

void VirtualTime::setNow(UtcTime t) {
  start_ = t - std::chrono::duration_cast<std::chrono::microseconds>(elapsed_);
}

Duration VirtualTime::nextDue() const {
  if (timers_.empty()) return Duration{-1};
  return std::chrono::duration_cast<Duration>(timers_.begin()->first.first - elapsed_);
}

}  // namespace tarvo
