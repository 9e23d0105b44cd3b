#pragma once

// Pointer-mode gestures of one finger: a touch that moves within 350 ms of its last accepted position only
// moves the pointer; one that rests 350 ms or more and then moves holds the left button (a drag); lifting
// without either clicks, right when held 2 s or more.

#include <functional>
#include <optional>

#include <QPointF>

#include "tarvo_video_next/foundation/clock.hpp"

namespace tarvo {

inline constexpr Duration kGestureDragRest{350};
inline constexpr Duration kGestureLongPress{2000};
inline constexpr double kGestureSlop = 4.0;

enum class TouchPhase { idle, pressing, dragging };

class TouchGestureController {
 public:
  struct Callbacks {
    std::function<void(QPointF)> move;  // the motion since the last accepted position
    std::function<void()> drag;         // left press
    std::function<void()> dragEnd;      // left release
    std::function<void(bool right)> click;
  };

  explicit TouchGestureController(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

  void down(QPointF position, MonoTime now);
  void move(QPointF position, MonoTime now);
  void up(MonoTime now);
  void cancel();
  // The touch can no longer end as a click.
  void neutralizeTap() { tapVoid_ = true; }

  TouchPhase phase() const { return phase_; }
  bool tapVoid() const { return tapVoid_; }

 private:
  void reset();

  Callbacks callbacks_;
  TouchPhase phase_ = TouchPhase::idle;
  std::optional<MonoTime> downAt_, lastAt_;
  std::optional<QPointF> downPos_, lastPos_;
  bool tapVoid_ = false;
};

}  // namespace tarvo
