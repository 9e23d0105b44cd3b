#pragma once

// The pane of a foldable display in which the session stage is laid out: the window's safe area, split along
// the hinges that cross it, and the largest part of it.

#include <vector>

#include <QRectF>
#include <QSizeF>

#include "tarvo_video_next/ui/session/session_seams.hpp"

namespace tarvo {

class SessionFoldableLayout {
 public:
  // The chosen pane, in coordinates whose origin is the top-left corner of the padded area. Ties in area go
  // to the smaller top, then the smaller left.
  static QRectF safePane(const std::vector<DisplayFeature>& features, const EdgeInsets& padding, QSizeF size);
  // Every pane after the hinges have split the area, in the order of the choice (the first is chosen).
  static std::vector<QRectF> panes(const std::vector<DisplayFeature>& features, const EdgeInsets& padding,
                                   QSizeF size);
};

}  // namespace tarvo
