#include "korvel-agent/platform-macos/runtime_clock.hpp"

#include <condition_variable>
#include <mutex>

namespace korvel::platform {

void RuntimeClock::sleep_for(Duration d) {
  if (d.count() <= 0) return;
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
  };
  auto wake = std::make_shared<Wake>();
  auto timer = clock_.schedule(executor_, clock_.now() + d, [wake] {
    std::lock_guard lock(wake->mutex);
    wake->fired = true;
    wake->cv.notify_all();
  });
  std::unique_lock lock(wake->mutex);
  wake->cv.wait(lock, [&] { return wake->fired; });
}

}  // namespace korvel::platform
