#include "tarvo_video_next/foundation/qt_timers.hpp"

#include <QTimer>

namespace tarvo {

QtTimerSource::QtTimerSource() = default;

QtTimerSource::~QtTimerSource() {
  for (auto& [id, timer] : timers_) delete timer;
}

TimerId QtTimerSource::start(Duration interval, bool repeat, std::function<void()> fn) {
  const TimerId id = next_id_++;
  auto* timer = new QTimer();
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(!repeat);
  timer->setInterval(std::chrono::milliseconds(std::max<Duration::rep>(interval.count(), 0)));
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, repeat, fn = std::move(fn)] {
    if (!repeat) {
      // The timer goes first: the callback may start or cancel timers, or destroy this source.
      const auto it = timers_.find(id);
      if (it == timers_.end()) return;
      it->second->deleteLater();
      timers_.erase(it);
      const auto call = fn;
      call();
    } else {
      fn();
    }
  });
  timers_.emplace(id, timer);
  timer->start();
  return id;
}

TimerId QtTimerSource::singleShot(Duration delay, std::function<void()> fire) {
  return start(delay, false, std::move(fire));
}

TimerId QtTimerSource::periodic(Duration period, std::function<void()> tick) {
  return start(std::max(period, Duration{1}), true, std::move(tick));
}

void QtTimerSource::cancel(TimerId id) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

}  // namespace tarvo
