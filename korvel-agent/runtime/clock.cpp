#include "korvel-agent/runtime/clock.hpp"

#include <map>

#include <boost/asio/steady_timer.hpp>

#include "korvel-agent/runtime/parker.hpp"

namespace korvel::core {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct SteadyTimer final : ClockTimer {
  explicit SteadyTimer(const Executor& ex) : timer(ex) {}
  void cancel() override { timer.cancel(); }
  asio::steady_timer timer;
};

struct NoTimer final : ClockTimer {
  void cancel() override {}
};

}  // namespace

Clock& real_clock() {
  static SteadyClock clock;
  return clock;
}

std::uint64_t unix_millis(WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds(WallTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

TimePoint SteadyClock::now() const { return std::chrono::steady_clock::now(); }

WallTime SteadyClock::wall_now() const { return std::chrono::system_clock::now(); }

std::shared_ptr<ClockTimer> SteadyClock::schedule(const Executor& executor, TimePoint when,
                                                  std::function<void()> fire) {
  auto t = std::make_shared<SteadyTimer>(executor);
  t->timer.expires_at(when);
  t->timer.async_wait([t, fire = std::move(fire)](const error_code& ec) {
    if (!ec) fire();
  });
  return t;
}

struct ManualClock::State {
  using Key = std::pair<TimePoint, std::uint64_t>;
  mutable std::mutex mutex;
  TimePoint now;
  TimePoint start;
  WallTime wall_start;
  std::uint64_t next_seq = 0;
  std::map<Key, std::function<void()>> timers;
};

namespace {
struct ManualTimer final : ClockTimer {
  ManualTimer(std::weak_ptr<ManualClock::State> s, ManualClock::State::Key k) : st(std::move(s)), key(k) {}
  void cancel() override {
    auto s = st.lock();
    if (!s) return;
    std::function<void()> dropped;
    std::lock_guard lock(s->mutex);
    if (auto it = s->timers.find(key); it != s->timers.end()) {
      dropped = std::move(it->second);
      s->timers.erase(it);
    }
  }
  std::weak_ptr<ManualClock::State> st;
  ManualClock::State::Key key;
};
}  // namespace

ManualClock::ManualClock(TimePoint start, WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->now = start;
  state_->start = start;
  state_->wall_start = wall_start;
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall_start + std::chrono::duration_cast<WallTime::duration>(state_->now - state_->start);
}

std::shared_ptr<ClockTimer> ManualClock::schedule(const Executor&, TimePoint when, std::function<void()> fire) {
  State::Key key;
  {
    std::lock_guard lock(state_->mutex);
    if (when > state_->now) {
      key = {when, state_->next_seq++};
      state_->timers.emplace(key, std::move(fire));
      return std::make_shared<ManualTimer>(state_, key);
    }
  }
  fire();
  return std::make_shared<NoTimer>();
}

void ManualClock::advance(Duration d) { advance_to(now() + d); }

void ManualClock::advance_to(TimePoint t) {
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->timers.begin();
      if (it == state_->timers.end() || it->first.first > t) {
        if (t > state_->now) state_->now = t;
        return;
      }
      if (it->first.first > state_->now) state_->now = it->first.first;
      fire = std::move(it->second);
      state_->timers.erase(it);
    }
    fire();
  }
}

std::optional<TimePoint> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->timers.empty()) return std::nullopt;
  return state_->timers.begin()->first.first;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

Awaitable<void> sleep_until(Clock& clock, TimePoint when) {
  if (clock.now() >= when) co_return;
  Deadline deadline(clock, when);
  co_await detail::wait_ready(deadline.ready_source());
}

Awaitable<void> sleep_for(Clock& clock, Duration d) { return sleep_until(clock, clock.now() + d); }

Deadline Deadline::after(Clock& clock, Duration d) { return Deadline(clock, clock.now() + d); }

bool Deadline::expired() const { return clock_->now() >= when_; }

void Deadline::subscribe(const std::shared_ptr<detail::Parker>& parker) {
  timers_.emplace_back(parker.get(), clock_->schedule(parker->executor(), when_, [parker] { parker->wake(); }));
}

void Deadline::unsubscribe(const detail::Parker* parker) {
  std::erase_if(timers_, [&](auto& entry) {
    if (entry.first != parker) return false;
    entry.second->cancel();
    return true;
  });
}

Interval::Interval(Clock& clock, Duration period)
    : clock_(&clock), period_(period > Duration::zero() ? period : Duration(1)), next_(clock.now()) {}

bool Interval::ready() { return clock_->now() >= next_; }

std::optional<TimePoint> Interval::try_tick() {
  const TimePoint now = clock_->now();
  if (now < next_) return std::nullopt;
  const TimePoint tick = next_;
  next_ += period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;  // skip the missed ticks
  return tick;
}

Awaitable<TimePoint> Interval::tick() {
  for (;;) {
    if (auto t = try_tick()) co_return *t;
    co_await detail::wait_ready(*this);
  }
}

void Interval::reset() { next_ = clock_->now() + period_; }

void Interval::subscribe(const std::shared_ptr<detail::Parker>& parker) {
  timers_.emplace_back(parker.get(), clock_->schedule(parker->executor(), next_, [parker] { parker->wake(); }));
}

void Interval::unsubscribe(const detail::Parker* parker) {
  std::erase_if(timers_, [&](auto& entry) {
    if (entry.first != parker) return false;
    entry.second->cancel();
    return true;
  });
}

}  // namespace korvel::core
