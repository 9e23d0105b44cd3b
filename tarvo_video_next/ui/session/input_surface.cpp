#include "tarvo_video_next/ui/session/input_surface.hpp"

#include <vector>

#include <QMouseEvent>
#include <QPointingDevice>
#include <QTouchEvent>
#include <QWheelEvent>

namespace tarvo {

namespace {

// The id a pen's strokes take, apart from every finger's.
constexpr std::int64_t kPenPointerId = -1;

}  // namespace

PointerDevice pointerDeviceOf(const QInputDevice* device) {
  if (device == nullptr) return PointerDevice::mouse;
  switch (device->type()) {
    case QInputDevice::DeviceType::Mouse:
      return PointerDevice::mouse;
    case QInputDevice::DeviceType::TouchScreen:
      return PointerDevice::touch;
    case QInputDevice::DeviceType::TouchPad:
      return PointerDevice::trackpad;
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush:
    case QInputDevice::DeviceType::Puck:
      if (const auto* pointing = qobject_cast<const QPointingDevice*>(device);
          pointing != nullptr && pointing->pointerType() == QPointingDevice::PointerType::Eraser) {
        return PointerDevice::invertedStylus;
      }
      return PointerDevice::stylus;
    default:
      return PointerDevice::unknown;
  }
}

int pointerButtonMask(Qt::MouseButtons buttons) {
  int mask = 0;
  if (buttons & Qt::LeftButton) mask |= kMouseLeft;
  if (buttons & Qt::RightButton) mask |= kMouseRight;
  if (buttons & Qt::MiddleButton) mask |= kMouseMiddle;
  return mask;
}

void InputSurface::touch(const QTouchEvent& event, QPointF origin) {
  const PointerDevice device = pointerDeviceOf(event.device());
  if (event.type() == QEvent::TouchCancel) {
    const std::vector<int> down(touches_.begin(), touches_.end());
    touches_.clear();
    for (const int id : down) {
      PointerEvent e;
      e.kind = PointerEventKind::cancel;
      e.device = device;
      e.id = id;
      router_.handle(e);
    }
    return;
  }
  for (const QEventPoint& point : event.points()) {
    PointerEvent e;
    e.device = device == PointerDevice::mouse ? PointerDevice::touch : device;
    e.id = point.id();
    e.position = point.position() - origin;
    switch (point.state()) {
      case QEventPoint::Pressed:
        if (!touches_.insert(point.id()).second) continue;
        e.kind = PointerEventKind::down;
        break;
      case QEventPoint::Updated:
        if (!touches_.count(point.id())) continue;
        e.kind = PointerEventKind::move;
        break;
      case QEventPoint::Released:
        if (!touches_.erase(point.id())) continue;
        e.kind = PointerEventKind::up;
        break;
      default:
        continue;
    }
    router_.handle(e);
  }
}

void InputSurface::mouse(const QMouseEvent& event, QPointF origin) {
  PointerEvent e;
  e.device = pointerDeviceOf(event.device());
  e.position = event.position() - origin;
  e.buttons = pointerButtonMask(event.buttons());
  const bool mouseDevice = e.device == PointerDevice::mouse;
  e.id = mouseDevice ? 0 : kPenPointerId;
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      // A second button pressed while another is held is a move of the same pointer with a new mask.
      e.kind = mouseDevice && pointerButtonMask(event.buttons() & ~event.button()) != 0 ? PointerEventKind::move
                                                                                        : PointerEventKind::down;
      break;
    case QEvent::MouseMove:
      e.kind = e.buttons == 0 ? PointerEventKind::hover : PointerEventKind::move;
      break;
    case QEvent::MouseButtonRelease:
      e.kind = mouseDevice && e.buttons != 0 ? PointerEventKind::move : PointerEventKind::up;
      break;
    default:
      return;
  }
  router_.handle(e);
}

void InputSurface::wheel(const QWheelEvent& event, QPointF origin) {
  PointerEvent e;
  e.kind = PointerEventKind::scroll;
  e.device = PointerDevice::mouse;
  e.position = event.position() - origin;
  e.pixelDelta = QPointF(event.pixelDelta());
  e.angleDelta = QPointF(event.angleDelta());
  router_.handle(e);
}

}  // namespace tarvo
