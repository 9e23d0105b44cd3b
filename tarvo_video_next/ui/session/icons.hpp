#pragma once

// The session screen's icons, drawn with painter paths so they look the same on every machine (no icon
// theme, no image files). Each is drawn into a square box in one colour.

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace tarvo {

enum class SessionIcon {
  sliders,
  folder,
  keyboard,
  desktop,
  apps,
  chevronUp,
  chevronDown,
  chevronLeft,
  chevronRight,
  close,
  refresh,
  search,
  monitor,
  window,
  check,
  expand,
  shrink,
  arrowUp,
  arrowDown,
  arrowUpRight,
  arrowDownLeft,
};

// Draws `icon` centred in `box` (its shorter side is the icon's size).
void paintSessionIcon(QPainter& painter, SessionIcon icon, const QRectF& box, const QColor& colour);

// The icon as a QIcon of `size` pixels, for the standard buttons.
QIcon sessionIcon(SessionIcon icon, const QColor& colour, int size = 20);

}  // namespace tarvo
