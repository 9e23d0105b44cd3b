#pragma once

// View model of the targets panel: the other Mac's screens, then its windows grouped by application with a
// search and three filters; one card per target, the current one marked, windows of the same name told
// apart by a running label.

#include <optional>
#include <string>
#include <vector>

#include <QByteArray>

#include "tarvo_video_next/ui/session/stage_state.hpp"

namespace tarvo {

struct TargetCardModel {
  std::string key;  // "target:" + id
  std::string id;
  std::string type;
  bool screen = false;
  std::string name;
  std::optional<std::string> duplicateLabel;
  bool current = false;
  double width = 0;
  double pictureHeight = 0;
  std::optional<QByteArray> thumbnail;  // nothing: the placeholder symbol
};

struct TargetGroupModel {
  std::string heading;  // label · count
  std::vector<TargetCardModel> cards;
};

struct TargetFilterChipModel {
  std::string label;
  TargetFilter filter = TargetFilter::all;
  bool selected = false;
};

struct TargetsPanelModel {
  // While a listing runs and nothing has arrived, only this text is shown.
  std::optional<std::string> loadingText;
  std::string title = "窗口概览";
  std::string refreshTooltip = "刷新";
  std::string screensLabel = "桌面";
  std::vector<TargetCardModel> screens;
  std::optional<std::string> noScreensText;
  std::string searchHint = "查找应用或窗口";
  std::string query;
  std::vector<TargetFilterChipModel> filters;
  std::string windowsTitle;
  std::optional<std::string> error;
  std::vector<TargetGroupModel> groups;
  std::optional<std::string> emptyText;
};

// Decodes thumbnails it has not seen (through the state's cache).
TargetsPanelModel targetsPanelModel(SessionStageState& state);

// Thumbnail texts longer than this are not decoded: the card shows its placeholder.
inline constexpr std::size_t kThumbnailMaxBase64 = 1 << 20;

// 150 below 400, 190 below 700, else 230.
double targetCardWidth(double stageWidth);
// Whether `entry` is the viewer's current target: by its id, or for a screen by "display-" + its raw id.
bool targetEntryIsCurrent(const Json& entry, const std::string& targetId);
// "窗口 n/m" for the windows whose name occurs more than once in `windows`, in order; nothing for the others.
std::vector<std::optional<std::string>> targetDuplicateLabels(const std::vector<Json>& windows);

}  // namespace tarvo
