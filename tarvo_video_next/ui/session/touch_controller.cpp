#include "tarvo_video_next/ui/session/touch_controller.hpp"

#include <QLineF>

namespace tarvo {

void TouchGestureController::down(QPointF position, MonoTime now) {
  phase_ = TouchPhase::pressing;
  downAt_ = now;
  lastAt_ = now;
  downPos_ = position;
  lastPos_ = position;
  tapVoid_ = false;
}

void TouchGestureController::move(QPointF position, MonoTime now) {
  if (phase_ == TouchPhase::idle) return;
  if (!tapVoid_ && downPos_ && QLineF(*downPos_, position).length() <= kGestureSlop) return;
  const QPointF delta = lastPos_ ? position - *lastPos_ : QPointF(0, 0);
  lastPos_ = position;
  const Duration interval =
      lastAt_ ? std::chrono::duration_cast<Duration>(now - *lastAt_) : Duration{0};
  lastAt_ = now;
  if (phase_ == TouchPhase::pressing) {
    if (interval < kGestureDragRest) {
      tapVoid_ = true;
    } else {
      phase_ = TouchPhase::dragging;
      if (callbacks_.drag) callbacks_.drag();
    }
  }
  if (callbacks_.move) callbacks_.move(delta);
}

void TouchGestureController::up(MonoTime now) {
  if (phase_ == TouchPhase::idle) return;
  const Duration held = downAt_ ? std::chrono::duration_cast<Duration>(now - *downAt_) : Duration{0};
  if (phase_ == TouchPhase::dragging) {
    if (callbacks_.dragEnd) callbacks_.dragEnd();
  } else if (!tapVoid_) {
    if (callbacks_.click) callbacks_.click(held >= kGestureLongPress);
  }
  reset();
}

void TouchGestureController::cancel() {
  if (phase_ == TouchPhase::dragging && callbacks_.dragEnd) callbacks_.dragEnd();
  reset();
}

void TouchGestureController::reset() {
  phase_ = TouchPhase::idle;
  downAt_.reset();
  lastAt_.reset();
  downPos_.reset();
  lastPos_.reset();
  tapVoid_ = false;
}

}  // namespace tarvo
