#include "testing/video/event_loop.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace tarvo::testing {

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  // A short wake-up so the condition and the deadline are looked at even when no event comes.
  QTimer wake;
  wake.start(5);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void spinFor(std::chrono::milliseconds d) {
  QDeadlineTimer deadline(d);
  spinUntil([&] { return deadline.hasExpired(); }, d + std::chrono::seconds(1));
}

void flushDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

}  // namespace tarvo::testing
