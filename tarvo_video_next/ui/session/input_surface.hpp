#pragma once

// The stage's input surface: Qt's touch, mouse and wheel events turned into the plain pointer events of the
// input router, in stage coordinates. Touch points keep their ids from begin to end or cancel; mouse events
// go by the kind of device that sent them (a mouse, or a pen or a touch that Qt turned into mouse events);
// a move without buttons is a hover.

#include <QPointF>
#include <set>

#include "tarvo_video_next/ui/session/input_router.hpp"

class QInputDevice;
class QMouseEvent;
class QTouchEvent;
class QWheelEvent;

namespace tarvo {

PointerDevice pointerDeviceOf(const QInputDevice* device);
int pointerButtonMask(Qt::MouseButtons buttons);

class InputSurface {
 public:
  explicit InputSurface(SessionStageState& state) : router_(state) {}

  // `origin` is the stage's top-left corner in the widget.
  void touch(const QTouchEvent& event, QPointF origin);
  void mouse(const QMouseEvent& event, QPointF origin);
  void wheel(const QWheelEvent& event, QPointF origin);

  InputRouter& router() { return router_; }
  const std::set<int>& touchesDown() const { return touches_; }

 private:
  InputRouter router_;
  std::set<int> touches_;
};

}  // namespace tarvo
