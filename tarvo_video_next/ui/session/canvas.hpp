#pragma once

// What the session stage paints under its controls: the remote picture in its zoomed and panned box
// (contain or cover, low filter quality, clipped to the stage), the local pointer arrow at the remote
// cursor, and the ring around a touch.

#include <functional>
#include <memory>

#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

class QPainter;

namespace tarvo {

// Where the canvas takes its pictures from: the newest picture not yet painted, and the notice that one
// waits. The picture keeps its buffer for as long as the image lives.
class VideoFrameSource {
 public:
  virtual ~VideoFrameSource() = default;
  // Runs on the event loop when a new picture waits. Empty: detaches.
  virtual void setFrameReadyHandler(std::function<void()> handler) = 0;
  // The newest picture not yet painted, or a null image when none waits.
  virtual QImage takeFrame() = 0;
  // The picture taken last has been painted.
  virtual void framePainted() = 0;
};

// The part of a picture of `picture` size that shows in `box`, and where: contain letterboxes the whole
// picture inside the box, cover fills the box and crops the picture. Both rectangles are empty when there
// is nothing to show.
struct PicturePlacement {
  QRectF target;
  QRectF source;
};
PicturePlacement placePicture(QSizeF picture, const QRectF& box, bool contain);
// The same placement cut down to what falls inside `clip`.
PicturePlacement clipPlacement(const PicturePlacement& placement, const QRectF& clip);

class ZoomableVideo {
 public:
  ZoomableVideo() = default;
  ~ZoomableVideo();
  ZoomableVideo(const ZoomableVideo&) = delete;
  ZoomableVideo& operator=(const ZoomableVideo&) = delete;

  // Takes pictures from `source` (nothing: none), calling `frameReady` when one waits.
  void setSource(std::shared_ptr<VideoFrameSource> source, std::function<void()> frameReady);
  const std::shared_ptr<VideoFrameSource>& source() const { return source_; }

  // Paints the newest picture (or, unless `takeNew`, the last one again) into `box`, clipped to `clip`.
  void paint(QPainter& painter, const QRectF& box, bool contain, const QRectF& clip, bool takeNew = true);
  const QImage& current() const { return current_; }

 private:
  std::shared_ptr<VideoFrameSource> source_;
  QImage current_;
};

// The arrow's outline with its tip at (0, 0) in a box of 18 x 22.
const QPainterPath& pointerArrowPath();
void paintPointerArrow(QPainter& painter, QPointF tip);
// What painting the arrow at `tip` touches.
QRectF pointerArrowDamage(QPointF tip);

void paintTouchRing(QPainter& painter, QPointF centre);
QRectF touchRingDamage(QPointF centre);

}  // namespace tarvo
