#pragma once

#include <memory>
#include <unordered_map>

#include "tarvo_video_next/foundation/clock.hpp"

class QTimer;

namespace tarvo {

// Timers on the Qt event loop of the thread that creates the source.
class QtTimerSource : public TimerSource {
 public:
  QtTimerSource();
  ~QtTimerSource() override;

  TimerId singleShot(Duration delay, std::function<void()> fire) override;
  TimerId periodic(Duration period, std::function<void()> tick) override;
  void cancel(TimerId id) override;

 private:
  TimerId start(Duration interval, bool repeat, std::function<void()> fn);
  TimerId next_id_ = 1;
  std::unordered_map<TimerId, QTimer*> timers_;
};

}  // namespace tarvo
