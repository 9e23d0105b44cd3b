#include "korvel-agent/platform-macos/system.hpp"

#include <thread>

namespace korvel::platform {

namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

// Starts an hour past the clock's epoch so that "now minus a few seconds" stays a valid instant.
ManualClock::ManualClock() : ticks_(std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count()) {}

Instant ManualClock::now() { return Instant(std::chrono::duration_cast<Instant::duration>(Duration(ticks_.load()))); }

void ManualClock::sleep_for(Duration d) { advance(d); }

void ManualClock::advance(Duration d) {
  if (d.count() > 0) ticks_.fetch_add(d.count());
}

}  // namespace korvel::platform
