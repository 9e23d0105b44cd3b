#pragma once

// Timers on another timer source that note which of them still run: lets a test wait until code has dropped
// a time limit, such as the one on an answer's headers once they are in.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "tarvo_video_next/foundation/clock.hpp"

namespace tarvo::testing {

class TrackedTimers : public TimerSource {
 public:
  explicit TrackedTimers(TimerSource& inner) : inner_(inner) {}

  TimerId singleShot(Duration delay, std::function<void()> fire) override {
    auto id = std::make_shared<TimerId>(0);
    const TimerId made = inner_.singleShot(delay, [this, id, fire = std::move(fire)] {
      running_.erase(*id);
      fire();
    });
    *id = made;
    running_[made] = delay;
    return made;
  }
  TimerId periodic(Duration period, std::function<void()> tick) override {
    const TimerId made = inner_.periodic(period, std::move(tick));
    running_[made] = period;
    return made;
  }
  void cancel(TimerId id) override {
    running_.erase(id);
    inner_.cancel(id);
  }

  // How many timers started here for `delay` still run.
  std::size_t running(Duration delay) const {
    std::size_t n = 0;
    for (const auto& [id, d] : running_) n += d == delay;
    return n;
  }

 private:
  TimerSource& inner_;
  std::map<TimerId, Duration> running_;
};

}  // namespace tarvo::testing
