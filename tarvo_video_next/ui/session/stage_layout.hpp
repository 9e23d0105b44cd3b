#pragma once

// Where everything on the session stage goes: the pane of the window the stage takes, the video rectangle,
// and each layer of the stage, bottom to top, with whether it is present and its rectangle in stage
// coordinates. The widgets place their views from it.

#include <string>
#include <vector>

#include <QRectF>
#include <QSizeF>

#include "tarvo_video_next/ui/session/session_seams.hpp"

namespace tarvo {

class SessionStageState;
class ViewerPort;

enum class StageLayerKind {
  video,
  inputSurface,
  pointerArrow,
  touchRing,
  spinner,
  statusCapsule,
  scrollStrip,
  toolbar,
  targetsPanel,
  otherPanel,
  keyboardPanel,
  switchOverlay,
  recoveryOverlay,
  openingHint,
  gestureTutorial,
};

const char* stageLayerName(StageLayerKind kind);

// How a view sits in its layer's rectangle: it fills it, or it takes its own size with the named point of the
// rectangle fixed (point layers have an empty rectangle at that point).
enum class LayerAnchor { fill, topLeft, topRight, bottomCentre, centre };

struct StageLayer {
  StageLayerKind kind = StageLayerKind::video;
  bool present = false;
  QRectF rect;
  LayerAnchor anchor = LayerAnchor::fill;
};

struct StageLayout {
  QRectF pane;    // the chosen pane, from the top-left corner of the padded area
  QRectF stage;   // in window coordinates; empty: the stage shows nothing
  bool portrait = false;
  QSizeF videoSize;  // unzoomed
  QRectF video;      // the zoomed and panned video, stage coordinates
  bool toolbarHorizontal = false;
  std::vector<StageLayer> layers;  // every kind, bottom to top

  const StageLayer& layer(StageLayerKind kind) const { return layers.at(static_cast<std::size_t>(kind)); }
};

inline constexpr double kStageSpinnerSize = 36;
inline constexpr double kStageArrowWidth = 18;
inline constexpr double kStageArrowHeight = 22;
inline constexpr double kStageRingSize = 30;
inline constexpr double kStageScrollStripWidth = 34;
inline constexpr double kStageScrollStripHeight = 128;
inline constexpr double kStageToolbarBar = 42;        // a column's width
inline constexpr double kStageToolbarRowHeight = 50;  // a row's height
inline constexpr double kStageToolbarHandle = 22;

// The layout of `state` on a window with `metrics`; the state is not changed.
StageLayout stageLayout(const SessionStageState& state, const ViewerPort& viewer, const WindowMetrics& metrics);

// Lays the stage out and keeps its pane and video size (and the metrics) in `state`, as every layout does.
StageLayout layOutStage(SessionStageState& state, const WindowMetrics& metrics);

}  // namespace tarvo
