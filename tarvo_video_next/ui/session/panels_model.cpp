#include "tarvo_video_next/ui/session/panels_model.hpp"

#include <QDateTime>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/rtc/session_access.hpp"
#include "tarvo_video_next/ui/session/number_text.hpp"
#include "tarvo_video_next/ui/session/viewer_port.hpp"

namespace tarvo {

namespace {

const char* const kClipboardUnauthorized = "本次会话未授权剪贴板";

PanelTileModel panelTile(std::string title, std::optional<std::string> subtitle = std::nullopt, bool selected = false) {
  PanelTileModel t;
  t.title = std::move(title);
  t.subtitle = std::move(subtitle);
  t.selected = selected;
  return t;
}

SegButtonModel segButton(const char* label, bool selected, int value) {
  SegButtonModel b;
  b.label = label;
  b.selected = selected;
  b.value = value;
  return b;
}

std::string diagPathText(const std::string& candidateType) {
  if (candidateType == "relay") return "TURN 中继";
  if (candidateType == "host" || candidateType == "srflx" || candidateType == "prflx") return "P2P 直连";
  return "等待选路";
}

std::string diagFigure(const std::optional<double>& value, double scale, int decimals, const char* unit) {
  if (!value) return "—";
  return fixedDecimals(*value * scale, decimals) + unit;
}

std::string diagWhole(const std::optional<double>& value, const char* unit) {
  if (!value) return "—";
  return std::to_string(roundHalfAway(*value)) + unit;
}

}  // namespace

PanelBodyKind panelBodyKind(SessionPanel panel) {
  switch (panel) {
    case SessionPanel::none:
      return PanelBodyKind::none;
    case SessionPanel::operation:
      return PanelBodyKind::operation;
    case SessionPanel::shortcuts:
      return PanelBodyKind::shortcuts;
    case SessionPanel::mouse:
      return PanelBodyKind::mouse;
    case SessionPanel::display:
      return PanelBodyKind::display;
    case SessionPanel::targets:
      return PanelBodyKind::targets;
    case SessionPanel::files:
      return PanelBodyKind::files;
    case SessionPanel::more:
      return PanelBodyKind::more;
    case SessionPanel::diag:
      return PanelBodyKind::diag;
    case SessionPanel::keyboard:
      return PanelBodyKind::keyboard;
    case SessionPanel::security:
    case SessionPanel::peripherals:
      return PanelBodyKind::empty;
  }
  return PanelBodyKind::empty;
}

// ---- operation, mouse, shortcuts, more ----

OperationPanelModel operationPanelModel(const SessionStageState& state) {
  OperationPanelModel m;
  if (state.viewOnly()) {
    m.note = "仅观看 · 双指可缩放画面";
  } else {
    m.tiles.push_back({panelTile("鼠标与触控"), SessionPanel::mouse});
    m.tiles.push_back({panelTile("显示与画质"), SessionPanel::display});
    m.tiles.push_back({panelTile("快捷键"), SessionPanel::shortcuts});
  }
  m.tiles.push_back({panelTile("更多与结束连接"), SessionPanel::more});
  return m;
}

MousePanelModel mousePanelModel(const SessionStageState& state) {
  MousePanelModel m;
  m.localCursor = {"显示本地指针", "本地即时绘制，不等待下一帧视频", state.showLocalCursor};
  const std::pair<InputMode, const char*> modes[] = {
      {InputMode::pointer, "全屏滑动移动指针 · 双指缩放 · 长按 2 秒右键"},
      {InputMode::touchpad, "双指点按右键 · 双指滚动 · 三指拖选"},
      {InputMode::direct, "点哪是哪 · 按住拖动 · 双指缩放"},
  };
  for (const auto& [mode, subtitle] : modes) {
    const bool current = state.mode == mode;
    std::string title = inputModeLabel(mode);
    if (current) title += "（当前）";
    m.modes.push_back({panelTile(std::move(title), std::string(subtitle), current), mode});
  }
  m.touchRing = {"指针高亮圈", "按下时显示触点反馈圈", state.touchRing};
  return m;
}

ShortcutsPanelModel shortcutsPanelModel(const SessionStageState& state) {
  ShortcutsPanelModel m;
  ShortcutGroup latches{"修饰键（点按锁定）", {}};
  const std::pair<const char*, LatchedModifier> latchChips[] = {{"Cmd", LatchedModifier::command},
                                                                {"Ctrl", LatchedModifier::control},
                                                                {"Alt", LatchedModifier::option},
                                                                {"Shift", LatchedModifier::shift}};
  for (const auto& [label, modifier] : latchChips) {
    ShortcutChip chip;
    chip.label = label;
    chip.kind = ShortcutKind::latch;
    chip.modifier = modifier;
    chip.selected = state.latched(modifier);
    latches.chips.push_back(chip);
  }
  const auto keyChips = [](const char* heading, ShortcutKind kind,
                           std::initializer_list<std::pair<const char*, std::int64_t>> keys) {
    ShortcutGroup group{heading, {}};
    for (const auto& [label, code] : keys) {
      ShortcutChip chip;
      chip.label = label;
      chip.kind = kind;
      chip.code = code;
      group.chips.push_back(chip);
    }
    return group;
  };
  m.groups.push_back(std::move(latches));
  m.groups.push_back(keyChips("方向与编辑键", ShortcutKind::key,
                              {{"←", 123}, {"↑", 126}, {"↓", 125}, {"→", 124}, {"Esc", 53}, {"Enter", 36}, {"退格", 51},
                               {"Del", 117}}));
  m.groups.push_back(keyChips("常用组合", ShortcutKind::combo,
                              {{"⌘C", 8}, {"⌘V", 9}, {"⌘A", 0}, {"⌘Tab", 48}, {"⌘Space", 49}}));
  return m;
}

void tapShortcut(SessionStageState& state, const ShortcutChip& chip) {
  switch (chip.kind) {
    case ShortcutKind::latch:
      state.toggleLatch(chip.modifier);
      break;
    case ShortcutKind::key:
      state.keyWithMods(chip.code);
      break;
    case ShortcutKind::combo:
      state.commandCombo(chip.code);
      break;
  }
}

MorePanelModel morePanelModel(const SessionStageState& state) {
  MorePanelModel m;
  const ViewerPort& viewer = state.viewer();
  const SessionAccess* access = viewer.access();
  const bool clipboardRight = access != nullptr && access->canUseClipboard();
  const std::optional<std::string> tooltip =
      clipboardRight ? std::nullopt : std::optional<std::string>(kClipboardUnauthorized);
  const bool busy = viewer.clipboardStatus().find("正在") != std::string::npos;
  m.chips = {
      {"右键", MoreAction::rightClick, true, std::nullopt},
      {"Esc", MoreAction::escape, true, std::nullopt},
      {"复制到手机", MoreAction::copyToPhone, clipboardRight && !busy, tooltip},
      {"粘贴到 Mac", MoreAction::pasteToMac, viewer.clipboardAllowed(), tooltip},
      {"手势教学", MoreAction::tutorial, true, std::nullopt},
      {"上报诊断（两端）", MoreAction::report, true, std::nullopt},
  };
  if (!viewer.clipboardStatus().empty()) m.clipboardStatus = viewer.clipboardStatus();
  m.disconnectLabel = state.disconnectArmed ? "再点一次确认断开" : "断开连接";
  return m;
}

void tapMoreChip(SessionStageState& state, MoreAction action) {
  switch (action) {
    case MoreAction::rightClick:
      state.rightClick();
      break;
    case MoreAction::escape:
      state.escapeKey();
      break;
    case MoreAction::copyToPhone:
      state.copyToPhone();
      break;
    case MoreAction::pasteToMac:
      state.pasteToMac();
      break;
    case MoreAction::tutorial:
      state.showTutorial();
      break;
    case MoreAction::report:
      state.reportDiagnostics();
      break;
  }
}

// ---- display and diagnostics ----

DisplayPanelModel displayPanelModel(const SessionStageState& state) {
  DisplayPanelModel m;
  m.fit = {"视图模式", segButton("适应", state.fitContain, 1), segButton("填充", !state.fitContain, 0)};
  m.quality = {"画质", segButton("自动（原生）", state.qualityScale == 100, 100),
               segButton("720P", state.qualityScale == 146, 146)};
  m.fps = {"帧率", segButton("自动 5/30", state.fpsCap == 30, 30), segButton("高帧 60", state.fpsCap == 60, 60)};
  const ViewerPort& viewer = state.viewer();
  m.bottomText = viewer.statsLine().empty() ? viewer.status() : viewer.statsLine();
  return m;
}

DiagPanelModel diagPanelModel(const ViewerPort& viewer) {
  DiagPanelModel m;
  const bool connected = viewer.connected();
  m.heading = connected ? "链路状态" : "连接状态";
  m.status = viewer.status();
  if (!connected) {
    m.statusLine = viewer.status();
    return m;
  }
  const std::string& candidate = viewer.candidateType();
  std::string path = diagPathText(candidate);
  if (!candidate.empty()) path += " · " + candidate;
  m.rows.push_back({"传输路径", path});
  if (!viewer.codec().empty()) m.rows.push_back({"编码", viewer.codec()});
  const std::string picture = viewer.frameWidth() < 1 || viewer.frameHeight() < 1
                                  ? std::string("等待画面")
                                  : std::to_string(viewer.frameWidth()) + "×" + std::to_string(viewer.frameHeight());
  m.rows.push_back({"画面", picture + " · " + diagFigure(viewer.fps(), 1, 1, " fps")});
  m.rows.push_back({"接收码率", diagFigure(viewer.bitrateBps(), 1e-6, 2, " Mbps")});
  m.rows.push_back({"往返时延", diagWhole(viewer.rttMs(), " ms")});
  m.rows.push_back({"接收丢包", diagFigure(viewer.lossRatio(), 100, 1, "%")});
  m.rows.push_back({"抖动缓冲", diagWhole(viewer.queueMs(), " ms")});
  m.rows.push_back({"丢帧", std::to_string(viewer.framesDropped())});
  m.rows.push_back({"输入确认", std::to_string(viewer.inputAcks())});
  std::string relay = "本地会话";
  if (const auto& route = viewer.route(); route && !route->relayId.empty()) {
    relay = route->relayId;
    if (route->routeEpoch) relay += " · e" + std::to_string(*route->routeEpoch);
  }
  m.rows.push_back({"当前 Relay", relay});
  return m;
}

// ---- file transfer ----

FileTransferPanelModel fileTransferPanelModel(const FileTransferChannel& channel) {
  FileTransferPanelModel m;
  const bool available = channel.isAvailable();
  m.channelLine = available ? "端到端加密 · 每次接收需确认" : "正在建立安全文件通道…";
  const auto& offer = channel.incomingOffer();
  if (channel.phase() == FileTransferPhase::offerReceived && offer) {
    m.body = FilePanelBody::offer;
    m.offerText = "对方请求发送 " + offer->name + "（" + transferSizeText(offer->size) + "）";
    m.buttons = {{"拒绝", FilePanelAction::reject, true}, {"接收", FilePanelAction::accept, true}};
  } else if (!channel.receivedFile()) {
    m.body = FilePanelBody::progress;
    const bool busy = channel.busy();
    if (busy) m.progress = channel.progress();
    m.statusText = channel.statusText();
    if (busy) {
      m.buttons = {{"取消传输", FilePanelAction::cancel, true}};
    } else {
      m.buttons = {{"选择文件发送", FilePanelAction::pickAndSend, available}};
    }
  } else {
    m.body = FilePanelBody::verified;
    m.verifiedText = (offer ? offer->name : std::string("文件")) + " · 校验通过";
    m.buttons = {{"选择位置保存", FilePanelAction::save, true}};
  }
  const auto history = channel.history();
  m.historyShown = !history.empty();
  for (std::size_t i = 0; i < history.size() && i < 5; ++i) {
    m.history.push_back({history[i].direction == FileTransferDirection::sent, history[i].name, history[i].result});
  }
  return m;
}

void tapFileButton(SessionStageState& state, FilePanelAction action) {
  FileTransferChannel* channel = state.viewer().fileChannel();
  if (channel == nullptr) return;
  switch (action) {
    case FilePanelAction::reject:
      channel->rejectIncoming();
      break;
    case FilePanelAction::accept:
      state.startTask(channel->acceptIncoming());
      break;
    case FilePanelAction::cancel:
      channel->cancel();
      break;
    case FilePanelAction::pickAndSend:
      if (channel->isAvailable()) state.startTask(channel->pickAndSend());
      break;
    case FilePanelAction::save:
      state.startTask(channel->saveReceived());
      break;
    case FilePanelAction::clearHistory:
      state.startTask(channel->clearHistory());
      break;
  }
}

FileHistoryDialogModel fileHistoryDialogModel(const FileTransferChannel& channel) {
  FileHistoryDialogModel m;
  const auto history = channel.history();
  if (history.empty()) m.emptyText = "暂无传输记录";
  for (const auto& entry : history) {
    FileHistoryRow row;
    row.sent = entry.direction == FileTransferDirection::sent;
    row.name = entry.name;
    row.detail = std::string(row.sent ? "已发送" : "已接收") + " · " + transferSizeText(entry.size) + " · " +
                 entry.result;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.updatedAt.time_since_epoch()).count();
    row.time = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm")).toStdString();
    m.rows.push_back(std::move(row));
  }
  return m;
}

IncomingFileDialogModel incomingFileDialogModel(const IncomingFileQuestion& question) {
  IncomingFileDialogModel m;
  m.text = "对方请求发送“" + question.name + "”（" + transferSizeText(question.size) + "）。";
  return m;
}

}  // namespace tarvo
