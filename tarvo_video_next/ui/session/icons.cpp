#include "tarvo_video_next/ui/session/icons.hpp"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tarvo {

namespace {

// Every icon is drawn on a 24 x 24 grid with a 2-unit stroke.
void strokeIconPath(QPainter& p, const QPainterPath& path, const QColor& colour, double width = 2.0) {
  QPen pen(colour, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

QPainterPath iconPolyline(std::initializer_list<QPointF> points) {
  QPainterPath path;
  bool first = true;
  for (const QPointF& pt : points) {
    if (first) {
      path.moveTo(pt);
      first = false;
    } else {
      path.lineTo(pt);
    }
  }
  return path;
}

void drawIconOnGrid(QPainter& p, SessionIcon icon, const QColor& c) {
  switch (icon) {
    case SessionIcon::sliders: {
      QPainterPath lines;
      for (const double y : {6.0, 12.0, 18.0}) {
        lines.moveTo(3, y);
        lines.lineTo(21, y);
      }
      strokeIconPath(p, lines, c);
      p.setBrush(c);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(8, 6), 2.6, 2.6);
      p.drawEllipse(QPointF(16, 12), 2.6, 2.6);
      p.drawEllipse(QPointF(10, 18), 2.6, 2.6);
      break;
    }
    case SessionIcon::folder: {
      QPainterPath path = iconPolyline({{3, 6}, {9, 6}, {11, 8}, {21, 8}, {21, 19}, {3, 19}});
      path.closeSubpath();
      strokeIconPath(p, path, c);
      break;
    }
    case SessionIcon::keyboard: {
      QPainterPath frame;
      frame.addRoundedRect(QRectF(2, 6, 20, 13), 2, 2);
      strokeIconPath(p, frame, c);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      for (int i = 0; i < 5; ++i) p.drawRect(QRectF(5 + i * 3, 9, 1.6, 1.6));
      for (int i = 0; i < 4; ++i) p.drawRect(QRectF(6.5 + i * 3, 12, 1.6, 1.6));
      p.drawRect(QRectF(7, 15.2, 10, 1.6));
      break;
    }
    case SessionIcon::desktop:
    case SessionIcon::monitor: {
      QPainterPath path;
      path.addRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5);
      path.moveTo(12, 16);
      path.lineTo(12, 20);
      path.moveTo(8, 20);
      path.lineTo(16, 20);
      strokeIconPath(p, path, c);
      break;
    }
    case SessionIcon::apps: {
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) p.drawRoundedRect(QRectF(3.5 + col * 6.5, 3.5 + row * 6.5, 4, 4), 1, 1);
      }
      break;
    }
    case SessionIcon::chevronUp:
      strokeIconPath(p, iconPolyline({{6, 15}, {12, 9}, {18, 15}}), c);
      break;
    case SessionIcon::chevronDown:
      strokeIconPath(p, iconPolyline({{6, 9}, {12, 15}, {18, 9}}), c);
      break;
    case SessionIcon::chevronLeft:
      strokeIconPath(p, iconPolyline({{15, 6}, {9, 12}, {15, 18}}), c);
      break;
    case SessionIcon::chevronRight:
      strokeIconPath(p, iconPolyline({{9, 6}, {15, 12}, {9, 18}}), c);
      break;
    case SessionIcon::close: {
      QPainterPath path;
      path.moveTo(6, 6);
      path.lineTo(18, 18);
      path.moveTo(18, 6);
      path.lineTo(6, 18);
      strokeIconPath(p, path, c);
      break;
    }
    case SessionIcon::refresh: {
      QPainterPath path;
      path.arcMoveTo(QRectF(4, 4, 16, 16), 60);
      path.arcTo(QRectF(4, 4, 16, 16), 60, 280);
      strokeIconPath(p, path, c);
      strokeIconPath(p, iconPolyline({{15, 3}, {16.5, 6.6}, {13, 8}}), c);
      break;
    }
    case SessionIcon::search: {
      QPainterPath path;
      path.addEllipse(QRectF(4, 4, 12, 12));
      path.moveTo(14.5, 14.5);
      path.lineTo(20, 20);
      strokeIconPath(p, path, c);
      break;
    }
    case SessionIcon::window: {
      QPainterPath path;
      path.addRoundedRect(QRectF(3, 4, 18, 16), 1.5, 1.5);
      path.moveTo(3, 8.5);
      path.lineTo(21, 8.5);
      strokeIconPath(p, path, c);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(QPointF(6, 6.3), 0.9, 0.9);
      p.drawEllipse(QPointF(8.8, 6.3), 0.9, 0.9);
      break;
    }
    case SessionIcon::check:
      strokeIconPath(p, iconPolyline({{5, 12.5}, {10, 17.5}, {19, 7}}), c, 2.4);
      break;
    case SessionIcon::expand: {
      QPainterPath path = iconPolyline({{14, 4}, {20, 4}, {20, 10}});
      path.moveTo(20, 4);
      path.lineTo(13.5, 10.5);
      path.addPath(iconPolyline({{10, 20}, {4, 20}, {4, 14}}));
      path.moveTo(4, 20);
      path.lineTo(10.5, 13.5);
      strokeIconPath(p, path, c);
      break;
    }
    case SessionIcon::shrink: {
      QPainterPath path = iconPolyline({{14, 4}, {14, 10}, {20, 10}});
      path.moveTo(14, 10);
      path.lineTo(20.5, 3.5);
      path.addPath(iconPolyline({{10, 20}, {10, 14}, {4, 14}}));
      path.moveTo(10, 14);
      path.lineTo(3.5, 20.5);
      strokeIconPath(p, path, c);
      break;
    }
    case SessionIcon::arrowUp: {
      QPainterPath path = iconPolyline({{6, 11}, {12, 5}, {18, 11}});
      path.moveTo(12, 5);
      path.lineTo(12, 19);
      strokeIconPath(p, path, c);
      break;
    }
    case SessionIcon::arrowDown: {
      QPainterPath path = iconPolyline({{6, 13}, {12, 19}, {18, 13}});
      path.moveTo(12, 5);
      path.lineTo(12, 19);
      strokeIconPath(p, path, c);
      break;
    }
    case SessionIcon::arrowUpRight: {
      QPainterPath path = iconPolyline({{9, 6}, {18, 6}, {18, 15}});
      path.moveTo(18, 6);
      path.lineTo(6, 18);
      strokeIconPath(p, path, c);
      break;
    }
    case SessionIcon::arrowDownLeft: {
      QPainterPath path = iconPolyline({{15, 18}, {6, 18}, {6, 9}});
      path.moveTo(6, 18);
      path.lineTo(18, 6);
      strokeIconPath(p, path, c);
      break;
    }
  }
}

}  // namespace

void paintSessionIcon(QPainter& painter, SessionIcon icon, const QRectF& box, const QColor& colour) {
  const double side = std::min(box.width(), box.height());
  if (side <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / 24.0, side / 24.0);
  drawIconOnGrid(painter, icon, colour);
  painter.restore();
}

QIcon sessionIcon(SessionIcon icon, const QColor& colour, int size) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  paintSessionIcon(p, icon, QRectF(0, 0, size, size), colour);
  p.end();
  return QIcon(pixmap);
}

}  // namespace tarvo
