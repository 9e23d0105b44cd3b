#include "tarvo_video_next/ui/session/canvas.hpp"

#include <algorithm>

#include <QPainter>

#include "tarvo_video_next/ui/session/session_theme.hpp"

namespace tarvo {

PicturePlacement placePicture(QSizeF picture, const QRectF& box, bool contain) {
  PicturePlacement out;
  if (picture.width() <= 0 || picture.height() <= 0 || box.width() <= 0 || box.height() <= 0) return out;
  const double sx = box.width() / picture.width(), sy = box.height() / picture.height();
  if (contain) {
    const double s = std::min(sx, sy);
    const QSizeF shown = picture * s;
    out.target = QRectF(box.center().x() - shown.width() / 2, box.center().y() - shown.height() / 2, shown.width(),
                        shown.height());
    out.source = QRectF(QPointF(0, 0), picture);
  } else {
    const double s = std::max(sx, sy);
    const QSizeF cut(box.width() / s, box.height() / s);
    out.target = box;
    out.source = QRectF((picture.width() - cut.width()) / 2, (picture.height() - cut.height()) / 2, cut.width(),
                        cut.height());
  }
  return out;
}

PicturePlacement clipPlacement(const PicturePlacement& placement, const QRectF& clip) {
  PicturePlacement out;
  const QRectF& t = placement.target;
  if (t.isEmpty()) return out;
  const QRectF shown = t.intersected(clip);
  if (shown.isEmpty()) return out;
  const double sx = placement.source.width() / t.width(), sy = placement.source.height() / t.height();
  out.target = shown;
  out.source = QRectF(placement.source.x() + (shown.x() - t.x()) * sx, placement.source.y() + (shown.y() - t.y()) * sy,
                      shown.width() * sx, shown.height() * sy);
  return out;
}

// ---- video ----

ZoomableVideo::~ZoomableVideo() {
  if (source_) source_->setFrameReadyHandler({});
}

void ZoomableVideo::setSource(std::shared_ptr<VideoFrameSource> source, std::function<void()> frameReady) {
  if (source_) source_->setFrameReadyHandler({});
  source_ = std::move(source);
  current_ = QImage();
  if (source_) source_->setFrameReadyHandler(std::move(frameReady));
}

void ZoomableVideo::paint(QPainter& painter, const QRectF& box, bool contain, const QRectF& clip, bool takeNew) {
  bool taken = false;
  if (source_ && takeNew) {
    QImage next = source_->takeFrame();
    if (!next.isNull()) {
      current_ = std::move(next);
      taken = true;
    }
  }
  if (!current_.isNull()) {
    const PicturePlacement shown = clipPlacement(placePicture(current_.size(), box, contain), clip);
    if (!shown.target.isEmpty()) {
      painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
      painter.drawImage(shown.target, current_, shown.source);
    }
  }
  if (taken) source_->framePainted();
}

// ---- pointer arrow ----

const QPainterPath& pointerArrowPath() {
  static const QPainterPath path = [] {
    QPainterPath p;
    p.moveTo(0, 0);
    p.lineTo(0, 17);
    p.lineTo(4, 13);
    p.lineTo(8, 21);
    p.lineTo(11, 19);
    p.lineTo(7, 12);
    p.lineTo(14, 12);
    p.closeSubpath();
    return p;
  }();
  return path;
}

void paintPointerArrow(QPainter& painter, QPointF tip) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(tip);
  painter.setBrush(Qt::white);
  painter.setPen(QPen(Qt::black, 1));
  painter.drawPath(pointerArrowPath());
  painter.restore();
}

QRectF pointerArrowDamage(QPointF tip) { return QRectF(tip.x() - 2, tip.y() - 2, 18 + 4, 22 + 4); }

// ---- touch ring ----

void paintTouchRing(QPainter& painter, QPointF centre) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(Qt::NoBrush);
  // The shadow: black at 35 %, spread 2 and blurred over 4, as rings fading outwards and inwards.
  const QColor shadow = QColor::fromRgba(session_theme::kRingShadow);
  for (int i = 0; i < 4; ++i) {
    QColor c = shadow;
    c.setAlphaF(shadow.alphaF() * (1.0 - i / 4.0));
    painter.setPen(QPen(c, 1.5));
    painter.drawEllipse(centre, 15 + 2 + i, 15 + 2 + i);
    if (i < 2) painter.drawEllipse(centre, 15 - 2 - i, 15 - 2 - i);
  }
  painter.setPen(QPen(QColor::fromRgba(session_theme::kRing), 2));
  painter.drawEllipse(centre, 14, 14);
  painter.restore();
}

QRectF touchRingDamage(QPointF centre) { return QRectF(centre.x() - 24, centre.y() - 24, 48, 48); }

}  // namespace tarvo
