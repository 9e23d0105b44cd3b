#pragma once

// View models of the session chrome: the toolbar, the status capsule, the panel card, the overlays of the
// stage, the opening hint and the gesture tutorial. Each is built from the state and the viewer; the
// widgets draw it and call the state's actions.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_video_next/ui/session/stage_state.hpp"

namespace tarvo {

class ViewerPort;

struct ToolbarItemModel {
  std::string label;
  std::string icon;  // "sliders", "folder", "keyboard", "desktop", "apps"
  std::optional<SessionPanel> panel;  // nothing: the desktop action
  bool selected = false;
};

struct ToolbarModel {
  bool present = false;
  bool collapsed = false;
  bool horizontal = false;
  std::string chevron;  // of the handle: "up", "left", "down", "right"
  std::vector<ToolbarItemModel> items;
};

ToolbarModel toolbarModel(const SessionStageState& state, bool horizontal);
// A tap on a toolbar item: a second tap on the open panel closes it.
void tapToolbarItem(SessionStageState& state, const ToolbarItemModel& item);

struct CapsuleModel {
  std::string word;
  std::uint32_t dot = 0;
  std::optional<std::string> path;
  std::string text;
};

CapsuleModel capsuleModel(const ViewerPort& viewer, bool viewOnly);

struct PanelSurfaceModel {
  bool compact = false;
  double verticalMargin = 34;
  EdgeInsets bodyInsets{6, 34, 6, 10};
  std::string closeTooltip = "关闭";
};

// The card of the targets panel is compact; the other panels' card is compact in portrait.
PanelSurfaceModel panelSurfaceModel(bool targetsPanel, bool portrait);

inline constexpr const char* kSwitchOverlayText = "正在切换画面…";
inline constexpr const char* kRecoveryOverlayTitle = "画面恢复中…";
inline constexpr const char* kRecoveryOverlayDetail = "ICE 原位重启 · 会话与输入状态保持";
inline constexpr const char* kRecoveryOverlayButton = "退出连接";

const char* openingHintText(bool portrait);

struct TutorialModel {
  std::string heading;
  std::vector<std::pair<std::string, std::string>> rows;  // gesture, effect
  std::string button = "知道了";
  double cardWidth = 380;
};

TutorialModel tutorialModel(InputMode mode);

}  // namespace tarvo
