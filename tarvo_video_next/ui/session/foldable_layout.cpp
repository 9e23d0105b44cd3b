#include "tarvo_video_next/ui/session/foldable_layout.hpp"

#include <algorithm>

namespace tarvo {

namespace {

double clampFoldable(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

// The panes left by one hinge: the parts on either side of it where it crosses a pane far enough.
std::vector<QRectF> splitPanesAtHinge(const std::vector<QRectF>& panes, const QRectF& hinge, bool vertical) {
  std::vector<QRectF> out;
  for (const QRectF& pane : panes) {
    const QRectF overlap = pane.intersected(hinge);
    if (overlap.isEmpty()) {
      out.push_back(pane);
      continue;
    }
    if (vertical) {
      if (overlap.height() >= pane.height() * 0.6 && pane.left() < overlap.left() && pane.right() > overlap.right()) {
        out.emplace_back(QPointF(pane.left(), pane.top()), QPointF(overlap.left(), pane.bottom()));
        out.emplace_back(QPointF(overlap.right(), pane.top()), QPointF(pane.right(), pane.bottom()));
        continue;
      }
    } else if (overlap.width() >= pane.width() * 0.6 && pane.top() < overlap.top() &&
               pane.bottom() > overlap.bottom()) {
      out.emplace_back(QPointF(pane.left(), pane.top()), QPointF(pane.right(), overlap.top()));
      out.emplace_back(QPointF(pane.left(), overlap.bottom()), QPointF(pane.right(), pane.bottom()));
      continue;
    }
    out.push_back(pane);
  }
  return out;
}

}  // namespace

std::vector<QRectF> SessionFoldableLayout::panes(const std::vector<DisplayFeature>& features,
                                                 const EdgeInsets& padding, QSizeF size) {
  const double width = clampFoldable(size.width() - padding.left - padding.right, 0, std::max(0.0, size.width()));
  const double height = clampFoldable(size.height() - padding.top - padding.bottom, 0, std::max(0.0, size.height()));
  std::vector<QRectF> result{QRectF(0, 0, width, height)};
  if (width <= 0 || height <= 0) return result;
  for (const DisplayFeature& feature : features) {
    if (feature.type != DisplayFeatureType::hinge || feature.bounds.isEmpty()) continue;
    const QRectF shifted = feature.bounds.translated(-padding.left, -padding.top);
    const QRectF hinge(QPointF(std::max(0.0, shifted.left()), std::max(0.0, shifted.top())),
                       QPointF(std::min(width, shifted.right()), std::min(height, shifted.bottom())));
    if (hinge.isEmpty()) continue;
    const bool vertical = hinge.height() >= height * 0.6 && hinge.width() <= width * 0.3;
    const bool horizontal = hinge.width() >= width * 0.6 && hinge.height() <= height * 0.3;
    if (!vertical && !horizontal) continue;
    result = splitPanesAtHinge(result, hinge, vertical);
  }
  std::stable_sort(result.begin(), result.end(), [](const QRectF& a, const QRectF& b) {
    const double areaA = a.width() * a.height(), areaB = b.width() * b.height();
    if (areaA != areaB) return areaA > areaB;
    if (a.top() != b.top()) return a.top() < b.top();
    return a.left() < b.left();
  });
  return result;
}

QRectF SessionFoldableLayout::safePane(const std::vector<DisplayFeature>& features, const EdgeInsets& padding,
                                       QSizeF size) {
  return panes(features, padding, size).front();
}

}  // namespace tarvo
