#include "tarvo_video_next/ui/session/input_router.hpp"

#include <algorithm>
#include <cmath>

#include <QLineF>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/ui/session/mobile_ime.hpp"
#include "tarvo_video_next/ui/session/number_text.hpp"
#include "tarvo_video_next/ui/session/stage_state.hpp"
#include "tarvo_video_next/ui/session/touch_controller.hpp"

namespace tarvo {

namespace {

double routerDistance(QPointF a, QPointF b) { return QLineF(a, b).length(); }

}  // namespace

void InputRouter::handle(const PointerEvent& event) {
  const MonoTime now = event.time.value_or(state_.clock().monotonic());
  const bool mouse = event.device == PointerDevice::mouse;
  switch (event.kind) {
    case PointerEventKind::down:
      if (mouse) {
        mouseDown(event.position, event.buttons);
      } else {
        touchDown(event.id, event.position, now);
      }
      break;
    case PointerEventKind::move:
      if (mouse) {
        mouseMove(event.position, event.buttons);
      } else {
        touchMove(event.id, event.position, now);
      }
      break;
    case PointerEventKind::up:
      if (mouse) {
        mouseUp(event.buttons);
      } else {
        touchUp(event.id, now);
      }
      break;
    case PointerEventKind::hover:
      mouseAbsolute(event.position);
      break;
    case PointerEventKind::cancel:
      cancel(event.id);
      break;
    case PointerEventKind::scroll: {
      const QPointF raw = !event.pixelDelta.isNull() ? event.pixelDelta : event.angleDelta;
      wheel(-raw);
      break;
    }
  }
}

// ---- touch ----

void InputRouter::leftButton(bool pressed) { (void)state_.viewer().button("left", pressed); }

void InputRouter::removeRing() {
  if (state_.ringAt) state_.ringAt.reset();
}

void InputRouter::absolute(QPointF q, QSizeF size) {
  if (state_.viewOnly() || size.width() <= 0 || size.height() <= 0) return;
  state_.viewer().move(q.x() / size.width(), q.y() / size.height());
}

void InputRouter::touchDown(std::int64_t id, QPointF position, MonoTime now) {
  SessionStageState& s = state_;
  s.setPointer(id, position);
  if (s.pointers.size() == 1) s.ime().reset();
  const bool viewOnly = s.viewOnly();
  if (s.pointers.size() == 1) {
    s.downAt = now;
    s.downPos = position;
    s.touchMoved = false;
    s.twoFingerTap = false;
    if (s.mode == InputMode::pointer) s.gestures().down(position, now);
  } else if (s.pointers.size() == 2 && s.mode != InputMode::touchpad) {
    s.gestures().cancel();
    if (s.directDragging && !viewOnly) leftButton(false);
    s.directDragging = false;
    s.gestures().neutralizeTap();
    const QPointF a = s.pointers[0].second, b = s.pointers[1].second;
    s.pinching = true;
    s.pinchStartDistance = routerDistance(a, b);
    s.pinchStartZoom = s.zoom;
    s.pinchStartFocal = (a + b) / 2;
    s.pinchStartPan = s.pan;
    s.touchMoved = true;
    if (s.touchRing) s.ringAt.reset();
    s.changed();
    return;
  }
  if (viewOnly) {
    s.changed();
    return;
  }
  switch (s.mode) {
    case InputMode::touchpad:
      if (s.pointers.size() == 2) {
        s.twoFingerTap = true;
      } else if (s.pointers.size() > 2 && !s.threeFingerDrag) {
        s.threeFingerDrag = true;
        s.twoFingerTap = false;
        leftButton(true);
      }
      break;
    case InputMode::direct: {
      const auto q = s.videoLocal(position, s.videoSize);
      if (!q) {
        s.downAt.reset();
        s.downPos.reset();
      } else {
        absolute(*q, s.videoSize);
      }
      break;
    }
    case InputMode::pointer:
      break;
  }
  if (s.touchRing) s.ringAt = position;
  s.changed();
}

void InputRouter::touchMove(std::int64_t id, QPointF position, MonoTime now) {
  SessionStageState& s = state_;
  const QPointF* previous = s.pointer(id);
  const QPointF delta = previous ? position - *previous : QPointF(0, 0);
  s.setPointer(id, position);
  if (s.pinching && s.pointers.size() > 1) {
    const QPointF a = s.pointers[0].second, b = s.pointers[1].second;
    s.updateZoom((a + b) / 2, s.videoSize, routerDistance(a, b));
    return;
  }
  if (s.viewOnly()) return;
  bool ringMoved = false;
  if (s.touchRing && (!s.ringAt || routerDistance(position, *s.ringAt) > 1)) {
    s.ringAt = position;
    ringMoved = true;
  }
  const double scaledWidth = s.videoSize.width() * s.zoom;
  const double scaledHeight = s.videoSize.height() * s.zoom;
  const auto relative = [&] {
    if (scaledWidth <= 0 || scaledHeight <= 0) return;
    ViewerPort& v = s.viewer();
    v.move(v.cursorX() + delta.x() / scaledWidth, v.cursorY() + delta.y() / scaledHeight);
  };
  const std::size_t count = s.pointers.size();
  switch (s.mode) {
    case InputMode::touchpad:
      if (s.threeFingerDrag || count > 2) {
        relative();
      } else if (count == 2) {
        // A scroll is no tap: lifting the fingers afterwards clicks nothing.
        s.twoFingerTap = false;
        s.touchMoved = true;
        (void)s.viewer().scroll(0, roundHalfAway(-delta.y() * 2));
      } else if (s.downPos) {
        if (routerDistance(position, *s.downPos) > kGestureSlop) s.touchMoved = true;
        relative();
      }
      break;
    case InputMode::direct: {
      const auto q = s.videoLocal(position, s.videoSize);
      if (!q || !s.downAt) break;
      if (s.downPos && routerDistance(position, *s.downPos) > kGestureSlop) {
        s.touchMoved = true;
        if (!s.directDragging) {
          s.directDragging = true;
          leftButton(true);
        }
      }
      absolute(*q, s.videoSize);
      break;
    }
    case InputMode::pointer:
      s.gestures().move(position, now);
      break;
  }
  if (ringMoved) s.changed();
}

void InputRouter::touchUp(std::int64_t id, MonoTime now) {
  SessionStageState& s = state_;
  s.removePointer(id);
  if (s.pinching && s.pointers.size() < 2) {
    s.pinching = false;
    s.touchMoved = true;
    s.downAt.reset();
  }
  const bool allUp = s.pointers.empty();
  if (s.viewOnly()) {
    if (allUp) removeRing();
    s.changed();
    return;
  }
  const auto held = [&] {
    return s.downAt ? std::chrono::duration_cast<Duration>(now - *s.downAt) : Duration{0};
  };
  switch (s.mode) {
    case InputMode::touchpad:
      if (!s.threeFingerDrag) {
        if (s.twoFingerTap && allUp) {
          s.twoFingerTap = false;
          s.viewer().click(true);
        } else if (allUp && !s.touchMoved && s.downAt) {
          s.viewer().click(held() >= kGestureLongPress);
        }
      } else if (allUp) {
        s.threeFingerDrag = false;
        leftButton(false);
      }
      break;
    case InputMode::direct:
      if (s.directDragging) {
        if (allUp) {
          s.directDragging = false;
          leftButton(false);
        }
      } else if (allUp && !s.touchMoved && s.downAt) {
        s.viewer().click(held() >= kGestureLongPress);
      }
      break;
    case InputMode::pointer:
      if (allUp) s.gestures().up(now);
      break;
  }
  if (allUp) {
    s.downPos.reset();
    s.downAt.reset();
    removeRing();
  }
  s.changed();
}

void InputRouter::cancel(std::int64_t id) {
  SessionStageState& s = state_;
  s.removePointer(id);
  s.gestures().cancel();
  s.downAt.reset();
  s.downPos.reset();
  (void)s.viewer().release();
  // The release let go of every button: a drag or pinch that the cancel cut short is over.
  if (s.pointers.empty()) {
    s.directDragging = false;
    s.threeFingerDrag = false;
    s.twoFingerTap = false;
  }
  removeRing();
  s.changed();
}

// ---- mouse ----

void InputRouter::mouseAbsolute(QPointF p) {
  SessionStageState& s = state_;
  if (s.viewOnly()) return;
  const QSizeF size = s.videoSize;
  if (size.width() <= 0 || size.height() <= 0) return;
  const QPointF t = s.videoTopLeft(size);
  const double x = std::clamp((p.x() - t.x()) / s.zoom, 0.0, size.width());
  const double y = std::clamp((p.y() - t.y()) / s.zoom, 0.0, size.height());
  s.viewer().move(x / size.width(), y / size.height());
}

void InputRouter::syncMouseButtons(int mask) {
  SessionStageState& s = state_;
  static constexpr std::pair<int, const char*> kMouseButtonBits[] = {
      {kMouseLeft, "left"}, {kMouseRight, "right"}, {kMouseMiddle, "middle"}};
  for (const auto& [bit, name] : kMouseButtonBits) {
    if ((s.mouseButtons & bit) == (mask & bit)) continue;
    Json action{{"kind", "button"}, {"button", name}, {"pressed", (mask & bit) != 0}};
    (void)s.viewer().sendInputAction(std::move(action));
  }
  s.mouseButtons = mask;
}

void InputRouter::mouseDown(QPointF position, int mask) {
  if (state_.viewOnly()) return;
  state_.ime().reset();
  mouseAbsolute(position);
  syncMouseButtons(mask);
}

void InputRouter::mouseMove(QPointF position, int mask) {
  mouseAbsolute(position);
  if (!state_.viewOnly()) syncMouseButtons(mask);
}

void InputRouter::mouseUp(int mask) {
  if (!state_.viewOnly()) syncMouseButtons(mask);
}

void InputRouter::wheel(QPointF delta) {
  if (state_.viewOnly()) return;
  (void)state_.viewer().scroll(-roundHalfAway(delta.x()), -roundHalfAway(delta.y()));
}

}  // namespace tarvo
