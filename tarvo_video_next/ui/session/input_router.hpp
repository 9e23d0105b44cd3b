#pragma once

// Pointer input of the session stage. Every event goes through `handle`: down, move and up of a mouse go to
// the mouse handlers (the remote pointer sits where the local one is over the video, buttons follow the
// mask), those of every other device to the touch handlers (the three input modes, pinch zoom and pan),
// hover moves the remote pointer whatever the device, cancel releases everything, and the wheel scrolls.

#include <cstdint>
#include <optional>

#include <QPointF>
#include <QSizeF>

#include "tarvo_video_next/foundation/clock.hpp"

namespace tarvo {

class SessionStageState;

enum class PointerEventKind { down, move, up, hover, cancel, scroll };
enum class PointerDevice { mouse, touch, stylus, invertedStylus, trackpad, unknown };

inline constexpr int kMouseLeft = 1;
inline constexpr int kMouseRight = 2;
inline constexpr int kMouseMiddle = 4;

struct PointerEvent {
  PointerEventKind kind = PointerEventKind::move;
  PointerDevice device = PointerDevice::touch;
  std::int64_t id = 0;
  QPointF position;  // stage coordinates
  int buttons = 0;   // left 1, right 2, middle 4
  std::optional<MonoTime> time;  // nothing: now
  // Wheel deltas as the platform gives them (positive away from the user): the pixel delta when there is
  // one, else the angle delta, 120 a notch.
  QPointF pixelDelta;
  QPointF angleDelta;
};

class InputRouter {
 public:
  explicit InputRouter(SessionStageState& state) : state_(state) {}

  void handle(const PointerEvent& event);

  // ---- touch ----
  void touchDown(std::int64_t id, QPointF position, MonoTime now);
  void touchMove(std::int64_t id, QPointF position, MonoTime now);
  void touchUp(std::int64_t id, MonoTime now);
  void cancel(std::int64_t id);

  // ---- mouse ----
  void mouseAbsolute(QPointF position);
  void syncMouseButtons(int mask);
  void mouseDown(QPointF position, int mask);
  void mouseMove(QPointF position, int mask);
  void mouseUp(int mask);
  // A wheel delta in scroll direction (positive when the content scrolls down).
  void wheel(QPointF delta);

 private:
  void absolute(QPointF q, QSizeF size);
  void leftButton(bool pressed);
  void removeRing();

  SessionStageState& state_;
};

}  // namespace tarvo
