// tarvo-stage-calc: where the session screen puts its stage for a window. Prints the chosen pane, the stage,
// the video rectangle and every layer of the stage (present or not) for a connected session.
//
//   tarvo-stage-calc --size 1000x800 --hinge 400,0,20,800
//   tarvo-stage-calc --size 600x1000 --zoom 2 --pan 100,-40 --panel more
//
// Options: --size WxH (required), --zoom Z (1..4), --pan X,Y (clamped as a pinch would), --hinge X,Y,W,H
// (repeatable, window coordinates), --padding L,T,R,B, --keyboard INSET, --stream WxH (1920x1080), --panel
// NAME (none, operation, shortcuts, mouse, display, targets, files, more, diag, keyboard), --collapsed.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tarvo_video_next/ui/session/stage_layout.hpp"
#include "tarvo_video_next/ui/session/stage_state.hpp"
#include "testing/video/recording_viewer_port.hpp"

using namespace tarvo;

namespace {

std::optional<std::vector<double>> stageCalcNumbers(const std::string& text, char separator, std::size_t count) {
  std::vector<double> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) {
    char* end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    if (part.empty() || end == nullptr || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    out.push_back(v);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

std::string stageCalcRect(const QRectF& r) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "(%g, %g, %g, %g)", r.x(), r.y(), r.width(), r.height());
  return buffer;
}

std::optional<SessionPanel> stageCalcPanel(const std::string& name) {
  const std::pair<const char*, SessionPanel> panels[] = {
      {"none", SessionPanel::none},       {"operation", SessionPanel::operation}, {"shortcuts", SessionPanel::shortcuts},
      {"mouse", SessionPanel::mouse},     {"display", SessionPanel::display},     {"targets", SessionPanel::targets},
      {"files", SessionPanel::files},     {"more", SessionPanel::more},           {"diag", SessionPanel::diag},
      {"keyboard", SessionPanel::keyboard}};
  for (const auto& [n, p] : panels) {
    if (name == n) return p;
  }
  return std::nullopt;
}

int stageCalcUsage(const std::string& problem) {
  std::fprintf(stderr,
               "tarvo-stage-calc: %s\nusage: tarvo-stage-calc --size WxH [--zoom Z] [--pan X,Y] [--hinge X,Y,W,H]... "
               "[--padding L,T,R,B] [--keyboard INSET] [--stream WxH] [--panel NAME] [--collapsed]\n",
               problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  WindowMetrics metrics;
  bool haveSize = false;
  double zoom = 1;
  QPointF pan(0, 0);
  std::int64_t streamWidth = 1920, streamHeight = 1080;
  SessionPanel panel = SessionPanel::none;
  bool collapsed = false;

  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--collapsed") {
      collapsed = true;
      continue;
    }
    if (i + 1 >= argc) return stageCalcUsage(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--size" || option == "--stream") {
      const auto n = stageCalcNumbers(value, 'x', 2);
      if (!n || (*n)[0] < 0 || (*n)[1] < 0) return stageCalcUsage("bad " + option + " " + value);
      if (option == "--size") {
        metrics.size = QSizeF((*n)[0], (*n)[1]);
        haveSize = true;
      } else {
        if ((*n)[0] < 1 || (*n)[1] < 1 || (*n)[0] > 8192 || (*n)[1] > 8192) {
          return stageCalcUsage("the stream is 1..8192 each way");
        }
        streamWidth = static_cast<std::int64_t>((*n)[0]);
        streamHeight = static_cast<std::int64_t>((*n)[1]);
      }
    } else if (option == "--zoom") {
      const auto n = stageCalcNumbers(value, ',', 1);
      if (!n || (*n)[0] < kStageMinZoom || (*n)[0] > kStageMaxZoom) return stageCalcUsage("the zoom is 1..4");
      zoom = (*n)[0];
    } else if (option == "--pan") {
      const auto n = stageCalcNumbers(value, ',', 2);
      if (!n) return stageCalcUsage("bad --pan " + value);
      pan = QPointF((*n)[0], (*n)[1]);
    } else if (option == "--hinge") {
      const auto n = stageCalcNumbers(value, ',', 4);
      if (!n) return stageCalcUsage("bad --hinge " + value);
      metrics.displayFeatures.push_back({DisplayFeatureType::hinge, QRectF((*n)[0], (*n)[1], (*n)[2], (*n)[3])});
    } else if (option == "--padding") {
      const auto n = stageCalcNumbers(value, ',', 4);
      if (!n) return stageCalcUsage("bad --padding " + value);
      metrics.padding = {(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
    } else if (option == "--keyboard") {
      const auto n = stageCalcNumbers(value, ',', 1);
      if (!n || (*n)[0] < 0) return stageCalcUsage("bad --keyboard " + value);
      metrics.keyboardInset = (*n)[0];
    } else if (option == "--panel") {
      const auto p = stageCalcPanel(value);
      if (!p) return stageCalcUsage("unknown panel " + value);
      panel = *p;
    } else {
      return stageCalcUsage("unknown option " + option);
    }
  }
  if (!haveSize) return stageCalcUsage("--size is required");

  VirtualTime time;
  testing::RecordingViewerPort viewer;
  viewer.configured = StreamIdentity{"display-1", 1, 1, streamWidth, streamHeight};
  StageEnvironment environment;
  environment.clock = &time;
  environment.timers = &time;
  SessionStageState state(viewer, environment);
  state.panel = panel;
  state.toolbarCollapsed = collapsed;
  state.zoom = zoom;
  state.pan = pan;

  // A first layout finds the video size, against which the pan is clamped as a pinch would clamp it.
  StageLayout layout = layOutStage(state, metrics);
  state.clampPan(layout.videoSize);
  layout = layOutStage(state, metrics);

  std::printf("window    %g x %g, padding %g %g %g %g, keyboard %g, stream %lld x %lld\n", metrics.size.width(),
              metrics.size.height(), metrics.padding.left, metrics.padding.top, metrics.padding.right,
              metrics.padding.bottom, metrics.keyboardInset, static_cast<long long>(streamWidth),
              static_cast<long long>(streamHeight));
  for (const auto& f : metrics.displayFeatures) std::printf("hinge     %s\n", stageCalcRect(f.bounds).c_str());
  std::printf("pane      %s (from the padded area's corner)\n", stageCalcRect(layout.pane).c_str());
  if (layout.stage.isEmpty()) {
    std::printf("stage     empty: nothing is shown\n");
    return 0;
  }
  std::printf("stage     %s in the window, %s\n", stageCalcRect(layout.stage).c_str(),
              layout.portrait ? "portrait" : "landscape");
  std::printf("video     %s in the stage, unzoomed %g x %g, zoom %g, pan (%g, %g)%s\n",
              stageCalcRect(layout.video).c_str(), layout.videoSize.width(), layout.videoSize.height(), state.zoom,
              state.pan.x(), state.pan.y(), state.pan != pan ? " (clamped)" : "");
  std::printf("layers, bottom to top, in stage coordinates:\n");
  for (const auto& layer : layout.layers) {
    const char* anchor = "";
    switch (layer.anchor) {
      case LayerAnchor::fill:
        break;
      case LayerAnchor::topLeft:
        anchor = "  (its own size, from this top-left point)";
        break;
      case LayerAnchor::topRight:
        anchor = "  (its own size, from this top-right point)";
        break;
      case LayerAnchor::bottomCentre:
        anchor = layer.rect.isEmpty() ? "  (its own size, centred above this point)"
                                      : "  (its own size, centred at the bottom of this area)";
        break;
      case LayerAnchor::centre:
        anchor = "  (its own size, centred here)";
        break;
    }
    // Hidden layers show where they would go (the touch ring has no place until a finger is down).
    const std::string rect = layer.rect.isNull() && !layer.present ? "-" : stageCalcRect(layer.rect);
    std::printf("  %-22s %-7s %s%s\n", stageLayerName(layer.kind), layer.present ? "shown" : "hidden", rect.c_str(),
                anchor);
  }
  return 0;
}
