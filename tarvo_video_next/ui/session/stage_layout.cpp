#include "tarvo_video_next/ui/session/stage_layout.hpp"

#include <algorithm>

#include "tarvo_video_next/ui/session/foldable_layout.hpp"
#include "tarvo_video_next/ui/session/keyboard_model.hpp"
#include "tarvo_video_next/ui/session/stage_state.hpp"

namespace tarvo {

const char* stageLayerName(StageLayerKind kind) {
  switch (kind) {
    case StageLayerKind::video:
      return "video";
    case StageLayerKind::inputSurface:
      return "input surface";
    case StageLayerKind::pointerArrow:
      return "pointer arrow";
    case StageLayerKind::touchRing:
      return "touch ring";
    case StageLayerKind::spinner:
      return "spinner";
    case StageLayerKind::statusCapsule:
      return "status capsule";
    case StageLayerKind::scrollStrip:
      return "scroll strip";
    case StageLayerKind::toolbar:
      return "toolbar";
    case StageLayerKind::targetsPanel:
      return "targets panel";
    case StageLayerKind::otherPanel:
      return "other panel";
    case StageLayerKind::keyboardPanel:
      return "keyboard panel";
    case StageLayerKind::switchOverlay:
      return "target-switch overlay";
    case StageLayerKind::recoveryOverlay:
      return "recovery overlay";
    case StageLayerKind::openingHint:
      return "opening hint";
    case StageLayerKind::gestureTutorial:
      return "gesture tutorial";
  }
  return "";
}

StageLayout stageLayout(const SessionStageState& state, const ViewerPort& viewer, const WindowMetrics& metrics) {
  StageLayout out;
  const EdgeInsets& pad = metrics.padding;
  const QSizeF window = metrics.size;
  const QSizeF withoutKeyboard(window.width(), std::max(0.0, window.height() - metrics.keyboardInset));
  out.pane = SessionFoldableLayout::safePane(metrics.displayFeatures, pad, withoutKeyboard);
  const double availableWidth = std::max(0.0, window.width() - pad.left - pad.right);
  const double availableHeight = std::max(0.0, withoutKeyboard.height() - pad.top - pad.bottom);

  for (int k = 0; k <= static_cast<int>(StageLayerKind::gestureTutorial); ++k) {
    StageLayer layer;
    layer.kind = static_cast<StageLayerKind>(k);
    out.layers.push_back(layer);
  }
  if (out.pane.isEmpty()) return out;

  const double w = std::clamp(out.pane.width(), 0.0, availableWidth);
  const double h = std::clamp(out.pane.height(), 0.0, availableHeight);
  const QPointF centre = out.pane.center();
  out.stage = QRectF(pad.left + centre.x() - w / 2, pad.top + centre.y() - h / 2, w, h);
  out.portrait = w < h;
  out.toolbarHorizontal = out.portrait;

  double aspect = 16.0 / 9.0;
  if (const auto stream = viewer.stream(); stream && stream->width > 0 && stream->height > 0) {
    aspect = static_cast<double>(stream->width) / static_cast<double>(stream->height);
  }
  const double videoWidth = std::min(h * aspect, w);
  out.videoSize = QSizeF(videoWidth, videoWidth / aspect);
  const double zoom = state.zoom;
  const QPointF topLeft((w - out.videoSize.width() * zoom) / 2 + state.pan.x(),
                        (h - out.videoSize.height() * zoom) / 2 + state.pan.y());
  out.video = QRectF(topLeft, out.videoSize * zoom);

  const bool connected = viewer.connected();
  const bool collapsed = state.toolbarCollapsed;
  const bool portrait = out.portrait;
  const QRectF whole(0, 0, w, h);
  const auto set = [&](StageLayerKind kind, bool present, QRectF rect, LayerAnchor anchor = LayerAnchor::fill) {
    StageLayer& layer = out.layers[static_cast<std::size_t>(kind)];
    layer.present = present;
    layer.rect = rect;
    layer.anchor = anchor;
  };

  set(StageLayerKind::video, true, out.video);
  set(StageLayerKind::inputSurface, true, whole);

  const QPointF tip(topLeft.x() + state.cursor.x() * out.video.width(),
                    topLeft.y() + state.cursor.y() * out.video.height());
  set(StageLayerKind::pointerArrow, state.showLocalCursor && !state.viewOnly() && connected,
      QRectF(tip, QSizeF(kStageArrowWidth, kStageArrowHeight)));
  if (state.ringAt) {
    set(StageLayerKind::touchRing, true,
        QRectF(state.ringAt->x() - kStageRingSize / 2, state.ringAt->y() - kStageRingSize / 2, kStageRingSize,
               kStageRingSize));
  }
  set(StageLayerKind::spinner, viewer.connecting() && !connected,
      QRectF(w / 2 - kStageSpinnerSize / 2, h / 2 - kStageSpinnerSize / 2, kStageSpinnerSize, kStageSpinnerSize));
  set(StageLayerKind::statusCapsule, true, QRectF(12, 10, 0, 0), LayerAnchor::topLeft);

  const double stripRight = portrait ? 8 : collapsed ? 8 : 54;
  const double stripTop = portrait ? h - 70 - kStageScrollStripHeight : h / 2 - 64;
  set(StageLayerKind::scrollStrip, connected && state.panel != SessionPanel::targets,
      QRectF(w - stripRight - kStageScrollStripWidth, stripTop, kStageScrollStripWidth, kStageScrollStripHeight));

  QRectF toolbar;
  LayerAnchor toolbarAnchor = LayerAnchor::fill;
  if (portrait) {
    if (collapsed) {
      toolbar = QRectF(w / 2 - kStageToolbarHandle / 2, h - 8 - kStageToolbarHandle, kStageToolbarHandle,
                       kStageToolbarHandle);
    } else {
      toolbar = QRectF(8, h - 8 - kStageToolbarRowHeight, std::max(0.0, w - 16), kStageToolbarRowHeight);
      toolbarAnchor = LayerAnchor::bottomCentre;
    }
  } else if (collapsed) {
    toolbar = QRectF(w - 6 - kStageToolbarHandle, 46, kStageToolbarHandle, 2 * kStageToolbarHandle);
  } else {
    toolbar = QRectF(w - 6 - kStageToolbarBar, 46, kStageToolbarBar, std::max(0.0, h - 46 - 12));
  }
  set(StageLayerKind::toolbar, connected, toolbar, toolbarAnchor);

  const double targetsRight = portrait ? 8 : collapsed ? 28 : 52;
  const double targetsBottom = portrait ? 64 : 8;
  set(StageLayerKind::targetsPanel, state.panel == SessionPanel::targets,
      QRectF(8, 40, std::max(0.0, w - 8 - targetsRight), std::max(0.0, h - 40 - targetsBottom)));

  QRectF other;
  if (portrait) {
    const double height = std::clamp(0.66 * h, 120.0, 520.0);
    other = QRectF(8, h - 64 - height, std::max(0.0, w - 16), height);
  } else {
    const double right = collapsed ? 10 : 48;
    other = QRectF(w - right - 232, 0, 232, h);
  }
  const bool otherPanel = state.panel != SessionPanel::none && state.panel != SessionPanel::keyboard &&
                          state.panel != SessionPanel::targets;
  set(StageLayerKind::otherPanel, otherPanel, other);

  const double kbWidth = keyboardCardWidth(state.kbExpanded, w);
  const double kbHeight = keyboardCardHeight(state.kbKind, metrics.keyboardInset > 0, state.imeFailedCount());
  const double kbLeft = std::clamp(state.kbOffset.x(), 0.0, std::max(0.0, w - kbWidth));
  const double kbTop = std::clamp(state.kbOffset.y(), 0.0, std::max(0.0, h - kbHeight));
  set(StageLayerKind::keyboardPanel, state.panel == SessionPanel::keyboard, QRectF(kbLeft, kbTop, kbWidth, kbHeight));

  set(StageLayerKind::switchOverlay, viewer.switchingTarget(), whole);
  set(StageLayerKind::recoveryOverlay, state.recovering(), whole);
  set(StageLayerKind::openingHint, connected && state.hintVisible, QRectF(w / 2, h - (portrait ? 66 : 10), 0, 0),
      LayerAnchor::bottomCentre);
  set(StageLayerKind::gestureTutorial, state.tutorialVisible, whole);
  return out;
}

StageLayout layOutStage(SessionStageState& state, const WindowMetrics& metrics) {
  StageLayout layout = stageLayout(state, state.viewer(), metrics);
  state.metrics = metrics;
  state.laidOut(layout.stage.width(), layout.stage.height(), layout.videoSize);
  return layout;
}

}  // namespace tarvo
