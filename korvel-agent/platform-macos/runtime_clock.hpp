#pragma once

// The platform clock over the runtime's clock: blocking sleeps of the platform code wait for the runtime
// clock's timer, so a virtual-time test moves them too.

#include "korvel-agent/platform-macos/system.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::platform {

class RuntimeClock final : public Clock {
 public:
  // `executor` runs the timers of a real clock; the calling thread of `sleep_for` must not be its only one.
  RuntimeClock(core::Clock& clock, core::Executor executor) : clock_(clock), executor_(std::move(executor)) {}

  Instant now() override { return clock_.now(); }
  void sleep_for(Duration d) override;

 private:
  core::Clock& clock_;
  core::Executor executor_;
};

}  // namespace korvel::platform
