#include "korvel-agent/session/guess_budget.hpp"

#include <algorithm>
#include <utility>

namespace korvel::core {

struct GuessBudget::State {
  mutable std::mutex mutex;  // guards what follows
  std::deque<std::uint64_t> line;
  std::uint64_t next_id = 1;
  std::uint64_t served = 0;
  // The turn after the last one served, as if every turn had been taken one `kInterval` after the one
  // before; `kBurst` turns may be taken ahead of it.
  std::optional<TimePoint> due;

  TimePoint first_free(TimePoint now) const {
    if (!due) return now;
    return std::max(now, *due - kInterval * static_cast<int>(kBurst - 1));
  }

  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (auto it = std::find(line.begin(), line.end(), id); it != line.end()) line.erase(it);
  }
};

std::size_t GuessBudget::allowance(Duration elapsed) {
  if (elapsed < Duration::zero()) return kBurst;
  return kBurst + static_cast<std::size_t>(elapsed / kInterval);
}

GuessBudget::Place::~Place() { leave(); }

GuessBudget::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

GuessBudget::Place& GuessBudget::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void GuessBudget::Place::leave() {
  if (state_ && id_ != 0) state_->leave(id_);
  state_.reset();
  id_ = 0;
}

GuessBudget::GuessBudget() : state_(std::make_shared<State>()) {}

GuessBudget::~GuessBudget() = default;

GuessBudget::Place GuessBudget::join() {
  Place place;
  std::lock_guard lock(state_->mutex);
  place.state_ = state_;
  place.id_ = state_->next_id++;
  state_->line.push_back(place.id_);
  return place;
}

std::optional<TimePoint> GuessBudget::claim(Place& place, TimePoint now) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  const auto it = std::find(s.line.begin(), s.line.end(), place.id_);
  if (place.state_ != state_ || it == s.line.end()) return std::nullopt;  // served before, or not of this budget
  const TimePoint free = s.first_free(now);
  if (it != s.line.begin() || free > now) {
    // Those ahead go first, one turn each.
    const auto ahead = static_cast<int>(it - s.line.begin());
    return std::max(free + kInterval * ahead, now + (ahead > 0 ? kInterval : Duration::zero()));
  }
  s.line.pop_front();
  s.due = std::max(now, s.due.value_or(now)) + kInterval;
  ++s.served;
  place.state_.reset();
  place.id_ = 0;
  return std::nullopt;
}

void GuessBudget::refund() {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (s.served == 0 || !s.due) return;
  --s.served;
  *s.due -= kInterval;
}

std::size_t GuessBudget::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->line.size();
}

std::uint64_t GuessBudget::served() const {
  std::lock_guard lock(state_->mutex);
  return state_->served;
}

}  // namespace korvel::core
