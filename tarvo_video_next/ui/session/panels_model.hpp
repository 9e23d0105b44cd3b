#pragma once

// View models of the session screen's panels: which body a panel value gets, the operation, mouse,
// shortcuts and more panels, the display and diagnostics panels, and the file transfer panel with its
// history dialog. Each is built from the state and the viewer; the widgets draw it and call the actions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/ui/session/stage_state.hpp"

namespace tarvo {

class FileTransferChannel;

enum class PanelBodyKind { none, operation, shortcuts, mouse, display, targets, files, more, diag, keyboard, empty };

PanelBodyKind panelBodyKind(SessionPanel panel);

struct PanelTileModel {
  std::string title;
  std::optional<std::string> subtitle;
  bool selected = false;
};

// ---- operation panel ----
struct OperationTile {
  PanelTileModel tile;
  SessionPanel opens = SessionPanel::none;
};
struct OperationPanelModel {
  std::string heading = "操作";
  std::optional<std::string> note;  // view-only sessions
  std::vector<OperationTile> tiles;
};
OperationPanelModel operationPanelModel(const SessionStageState& state);

// ---- mouse panel ----
struct SwitchRowModel {
  std::string label;
  std::string subtitle;
  bool value = false;
};
struct ModeTile {
  PanelTileModel tile;
  InputMode mode = InputMode::direct;
};
struct MousePanelModel {
  SwitchRowModel localCursor;
  std::string modesHeading = "输入模式";
  std::vector<ModeTile> modes;
  SwitchRowModel touchRing;
};
MousePanelModel mousePanelModel(const SessionStageState& state);

// ---- shortcuts panel ----
enum class ShortcutKind { latch, key, combo };
struct ShortcutChip {
  std::string label;
  ShortcutKind kind = ShortcutKind::key;
  LatchedModifier modifier = LatchedModifier::command;  // latch chips
  std::int64_t code = 0;                                 // key and combination chips
  bool selected = false;
};
struct ShortcutGroup {
  std::string heading;
  std::vector<ShortcutChip> chips;
};
struct ShortcutsPanelModel {
  std::vector<ShortcutGroup> groups;
  std::string note = "断线自动释放全部修饰键";
};
ShortcutsPanelModel shortcutsPanelModel(const SessionStageState& state);
void tapShortcut(SessionStageState& state, const ShortcutChip& chip);

// ---- more panel ----
enum class MoreAction { rightClick, escape, copyToPhone, pasteToMac, tutorial, report };
struct MoreChip {
  std::string label;
  MoreAction action = MoreAction::rightClick;
  bool enabled = true;
  std::optional<std::string> tooltip;
};
struct MorePanelModel {
  std::string heading = "会话";
  std::vector<MoreChip> chips;
  std::optional<std::string> clipboardStatus;
  std::string disconnectLabel;
};
MorePanelModel morePanelModel(const SessionStageState& state);
void tapMoreChip(SessionStageState& state, MoreAction action);

// ---- display panel ----
struct SegButtonModel {
  std::string label;
  bool selected = false;
  int value = 0;  // 1/0 for the fit, the scale, the frame rate
};
struct SegGroupModel {
  std::string heading;
  SegButtonModel first, second;
};
struct DisplayPanelModel {
  SegGroupModel fit, quality, fps;
  std::string qualityNote = "自动=原生分辨率随带宽自适应码率；720P 编码端缩放，弱网更流畅";
  std::string bottomText;  // the statistics line, or the status while it is empty; at most 4 lines
};
DisplayPanelModel displayPanelModel(const SessionStageState& state);

// ---- diagnostics panel ----
struct MetricRow {
  std::string label;
  std::string value;
};
struct DiagPanelModel {
  std::string heading;
  std::vector<MetricRow> rows;              // while connected
  std::optional<std::string> statusLine;    // while not connected
  std::string status;
  std::string note = "会话事件已记录，可在连接页一键上传诊断";
};
DiagPanelModel diagPanelModel(const ViewerPort& viewer);

// ---- file transfer ----
// Sizes read as `transferSizeText` (files/file_transfer.hpp) gives them.

enum class FilePanelBody { offer, progress, verified };
enum class FilePanelAction { reject, accept, cancel, pickAndSend, save, clearHistory };
struct FileButtonModel {
  std::string label;
  FilePanelAction action = FilePanelAction::pickAndSend;
  bool enabled = true;
};
struct FileHistoryLine {
  bool sent = false;  // arrow up-right; else down-left
  std::string name;
  std::string result;
};
struct FileTransferPanelModel {
  std::string heading = "文件传输";
  std::string channelLine;
  FilePanelBody body = FilePanelBody::progress;
  std::string offerText;                // offer
  std::optional<double> progress;       // progress, while busy
  std::string statusText;               // progress
  std::string verifiedText;             // verified
  std::vector<FileButtonModel> buttons;
  std::string note = "单文件上限 1 GiB。接收数据流式写入临时文件，校验后再保存。";
  bool historyShown = false;
  std::string historyHeading = "最近传输";
  FileButtonModel clearHistory{"清空", FilePanelAction::clearHistory, true};
  std::vector<FileHistoryLine> history;  // the 5 newest
};
FileTransferPanelModel fileTransferPanelModel(const FileTransferChannel& channel);
// Runs a panel button's operation on the channel (owned by `state`, so it ends with the screen).
void tapFileButton(SessionStageState& state, FilePanelAction action);

struct FileHistoryRow {
  bool sent = false;
  std::string name;
  std::string detail;  // "已发送 · 2 KiB · 完成"
  std::string time;    // local "HH:MM"
};
struct FileHistoryDialogModel {
  std::string title = "文件传输记录";
  std::optional<std::string> emptyText;
  std::vector<FileHistoryRow> rows;
  std::string clearLabel = "清空记录";
  std::string closeLabel = "关闭";
};
FileHistoryDialogModel fileHistoryDialogModel(const FileTransferChannel& channel);

// The confirmation dialog's texts for an incoming file.
struct IncomingFileDialogModel {
  std::string title = "接收远程文件？";
  std::string text;
  std::string rejectLabel = "拒绝";
  std::string acceptLabel = "接收";
};
IncomingFileDialogModel incomingFileDialogModel(const IncomingFileQuestion& question);

}  // namespace tarvo
