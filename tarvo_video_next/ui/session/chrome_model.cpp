#include "tarvo_video_next/ui/session/chrome_model.hpp"

#include "tarvo_video_next/ui/session/session_theme.hpp"
#include "tarvo_video_next/ui/session/viewer_port.hpp"

namespace tarvo {

namespace {

bool chromeContains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

ToolbarModel toolbarModel(const SessionStageState& state, bool horizontal) {
  ToolbarModel m;
  const bool viewOnly = state.viewOnly();
  m.present = state.viewer().connected();
  m.collapsed = state.toolbarCollapsed;
  m.horizontal = horizontal;
  if (m.collapsed) {
    m.chevron = horizontal ? "up" : "left";
  } else {
    m.chevron = horizontal ? "down" : "right";
  }
  const auto item = [&](const char* label, const char* icon, std::optional<SessionPanel> panel) {
    ToolbarItemModel i;
    i.label = label;
    i.icon = icon;
    i.panel = panel;
    i.selected = panel && *panel == state.panel;
    m.items.push_back(std::move(i));
  };
  item("操作", "sliders", SessionPanel::operation);
  if (state.fileTransferAllowed()) item("文件", "folder", SessionPanel::files);
  if (!viewOnly) {
    item("键盘", "keyboard", SessionPanel::keyboard);
    item("桌面", "desktop", std::nullopt);
    item("窗口", "apps", SessionPanel::targets);
  }
  return m;
}

void tapToolbarItem(SessionStageState& state, const ToolbarItemModel& item) {
  if (!item.panel) {
    state.showDesktop();
    return;
  }
  state.onPanelSelect(state.panel == *item.panel ? SessionPanel::none : *item.panel);
}

CapsuleModel capsuleModel(const ViewerPort& viewer, bool viewOnly) {
  namespace theme = session_theme;
  CapsuleModel m;
  const std::string& status = viewer.status();
  if (viewer.connecting()) {
    m.word = "连接中";
    m.dot = theme::kDotConnecting;
  } else if (!viewer.connected()) {
    m.word = "未连接";
    m.dot = theme::kDotDisconnected;
  } else if (viewOnly) {
    m.word = "观看模式";
    m.dot = theme::kDotViewOnly;
  } else if (chromeContains(status, "重连") || chromeContains(status, "恢复") || chromeContains(status, "中断")) {
    m.word = "恢复中";
    m.dot = theme::kDotRecovering;
  } else {
    m.word = "优";
    m.dot = theme::kDotGood;
  }
  const std::string& stats = viewer.statsLine();
  if (chromeContains(stats, "relay")) {
    m.path = "中继";
  } else if (chromeContains(stats, "prflx")) {
    m.path = "反射";
  } else if (chromeContains(stats, "host")) {
    m.path = "直连";
  }
  m.text = m.word;
  if (m.path) m.text += " · " + *m.path;
  if (viewer.mediaState() == "still") m.text += " · 静止";
  return m;
}

PanelSurfaceModel panelSurfaceModel(bool targetsPanel, bool portrait) {
  PanelSurfaceModel m;
  m.compact = targetsPanel || portrait;
  m.verticalMargin = m.compact ? 6 : 34;
  return m;
}

const char* openingHintText(bool portrait) {
  return portrait ? "滑动移指针 · 轻触左键 · 长按 2 秒右键 · 工具在底部"
                  : "滑动移动指针 · 轻触左键 · 长按 2 秒右键 · 更多在右侧工具条";
}

TutorialModel tutorialModel(InputMode mode) {
  TutorialModel m;
  m.heading = std::string(inputModeLabel(mode)) + " · 手势教学";
  switch (mode) {
    case InputMode::pointer:
      m.rows = {{"滑动", "移动指针（相对位移）"},
                {"轻触", "左键单击"},
                {"长按 2 秒松开", "右键单击"},
                {"拖选开关 + 滑动", "按住左键拖动"},
                {"左侧竖条拖动", "滚轮"}};
      break;
    case InputMode::touchpad:
      m.rows = {{"单指滑动", "移动指针"},
                {"单指轻触", "左键单击"},
                {"双指轻触", "右键单击"},
                {"双指滑动", "滚轮滚动"},
                {"三指拖动", "按住左键拖选"}};
      break;
    case InputMode::direct:
      m.rows = {{"单指点击", "点哪是哪（绝对位置左键）"},
                {"按住拖动", "按住左键拖选"},
                {"长按 2 秒松开", "右键单击"},
                {"双指张合", "缩放画面 · 平移视图"}};
      break;
  }
  return m;
}

}  // namespace tarvo
