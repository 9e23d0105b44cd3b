// The chrome and the panels as the user meets them: what each shows for a viewer state, what each control
// sends, and the incoming-file questions over a real file channel with a real sending peer.

#include "tarvo_video_next/ui/session/panels_model.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/ui/session/chrome_model.hpp"
#include "tarvo_video_next/ui/session/session_theme.hpp"
#include "tarvo_video_next/ui/session/targets_model.hpp"
#include "testing/video/file_channel_world.hpp"
#include "testing/video/stage_test_fixture.hpp"

namespace tarvo::testing {
namespace {

using Calls = std::vector<std::string>;

std::vector<std::string> toolbarLabels(const ToolbarModel& m) {
  std::vector<std::string> out;
  for (const auto& i : m.items) out.push_back(i.label);
  return out;
}

class ChromeTest : public StageFixture {
 public:
  void SetUp() override { open(); }
};

TEST_F(ChromeTest, CapsuleWordsPathAndStillness) {
  struct CapsuleCase {
    bool connecting, connected, viewOnly;
    const char* status;
    const char* stats;
    const char* media;
    const char* text;
    std::uint32_t dot;
  };
  namespace theme = session_theme;
  const CapsuleCase cases[] = {
      {true, false, false, "正在恢复连接（1/6）", "", "unknown", "连接中", theme::kDotConnecting},
      {true, true, false, "重连中", "", "unknown", "连接中", theme::kDotConnecting},
      {false, false, false, "已断开", "", "unknown", "未连接", theme::kDotDisconnected},
      {false, true, true, "网络中断，准备重连", "", "unknown", "观看模式", theme::kDotViewOnly},
      {false, true, false, "网络中断", "", "unknown", "恢复中", theme::kDotRecovering},
      {false, true, false, "画面恢复", "", "unknown", "恢复中", theme::kDotRecovering},
      {false, true, false, "已连接 · 可操作", "path relay · 1.2 Mbps", "unknown", "优 · 中继", theme::kDotGood},
      {false, true, false, "已连接 · 可操作", "path prflx", "unknown", "优 · 反射", theme::kDotGood},
      {false, true, false, "已连接 · 可操作", "path host", "still", "优 · 直连 · 静止", theme::kDotGood},
      {false, true, false, "已连接 · 可操作", "path srflx", "moving", "优", theme::kDotGood},
  };
  for (const auto& c : cases) {
    viewer.isConnecting = c.connecting;
    viewer.isConnected = c.connected;
    viewer.statusText = c.status;
    viewer.stats = c.stats;
    viewer.media = c.media;
    const auto m = capsuleModel(viewer, c.viewOnly);
    EXPECT_EQ(m.text, c.text) << c.status << " / " << c.stats;
    EXPECT_EQ(m.dot, c.dot) << c.text;
  }
  state->tapCapsule();
  EXPECT_EQ(state->panel, SessionPanel::diag);
  state->tapCapsule();
  EXPECT_EQ(state->panel, SessionPanel::none);
}

TEST_F(ChromeTest, ToolbarItemsFollowTheAccessAndTapsToggle) {
  struct AccessCase {
    const char* mode;
    std::vector<std::string> scopes;
    std::vector<std::string> items;
  };
  const AccessCase cases[] = {
      {"control", {"view", "control", "file"}, {"操作", "文件", "键盘", "桌面", "窗口"}},
      {"control", {"view", "control"}, {"操作", "键盘", "桌面", "窗口"}},
      {"view", {"view", "file"}, {"操作", "文件"}},
      {"view", {"view"}, {"操作"}},
  };
  for (const auto& c : cases) {
    viewer.grant(c.mode, c.scopes);
    EXPECT_EQ(toolbarLabels(toolbarModel(*state, false)), c.items) << c.mode << " " << c.scopes.size();
  }
  viewer.grant("control", {"view", "control", "file"});
  viewer.grantedAccess.reset();  // not paired yet: no file item
  EXPECT_EQ(toolbarLabels(toolbarModel(*state, true)), (std::vector<std::string>{"操作", "键盘", "桌面", "窗口"}));
  viewer.grant("control", {"view", "control", "file"});

  auto bar = toolbarModel(*state, false);
  EXPECT_EQ(bar.chevron, "right");
  tapToolbarItem(*state, bar.items[0]);
  EXPECT_EQ(state->panel, SessionPanel::operation);
  bar = toolbarModel(*state, false);
  EXPECT_TRUE(bar.items[0].selected);
  tapToolbarItem(*state, bar.items[1]);  // another item switches
  EXPECT_EQ(state->panel, SessionPanel::files);
  bar = toolbarModel(*state, false);
  tapToolbarItem(*state, bar.items[1]);  // the highlighted one closes
  EXPECT_EQ(state->panel, SessionPanel::none);
  state->setPanel(SessionPanel::more);
  tapToolbarItem(*state, toolbarModel(*state, false).items[3]);  // "桌面"
  EXPECT_EQ(state->panel, SessionPanel::none);
  EXPECT_EQ(viewer.take(), Calls{"showDesktop()"});
  EXPECT_FALSE(toolbarModel(*state, false).items[3].selected);

  state->toggleToolbar();
  EXPECT_EQ(toolbarModel(*state, true).chevron, "up");
  EXPECT_EQ(toolbarModel(*state, false).chevron, "left");
  viewer.isConnected = false;
  EXPECT_FALSE(toolbarModel(*state, false).present);
}

TEST_F(ChromeTest, ScrollStripScalesTheDragAndViewOnlySendsNothing) {
  for (const double dy : {-4.0, 0.3, 500.0}) state->scrollStrip(dy);
  EXPECT_EQ(viewer.take(), (Calls{"scroll(0,20)", "scroll(0,-2)", "scroll(0,-2500)"}));
  viewer.grant("view", {"view"});
  state->scrollStrip(-4);
  EXPECT_TRUE(viewer.take().empty());
}

TEST_F(ChromeTest, TutorialAndHintTexts) {
  EXPECT_EQ(tutorialModel(InputMode::touchpad).heading, "触控板模式 · 手势教学");
  EXPECT_EQ(tutorialModel(InputMode::direct).rows.size(), 4u);
  EXPECT_EQ(tutorialModel(InputMode::pointer).rows.at(4), (std::pair<std::string, std::string>{"左侧竖条拖动", "滚轮"}));
  EXPECT_STREQ(openingHintText(true), "滑动移指针 · 轻触左键 · 长按 2 秒右键 · 工具在底部");
  EXPECT_TRUE(panelSurfaceModel(true, false).compact);
  EXPECT_EQ(panelSurfaceModel(false, false).verticalMargin, 34);
}

// ---- the panel host and the small panels ----

class PanelsTest : public StageFixture {
 public:
  void SetUp() override { open(); }
};

TEST_F(PanelsTest, PanelGuardsAndTheTargetsPanelOpeningFresh) {
  viewer.grant("control", {"view", "control"});
  state->setPanel(SessionPanel::more);
  state->onPanelSelect(SessionPanel::files);
  EXPECT_EQ(state->panel, SessionPanel::more) << "no file scope: the open panel stays";

  for (int i = 0; i < 2; ++i) {
    state->targetQuery = "term";
    state->targetFilter = TargetFilter::ai;
    state->thumbnailCache["w"] = ThumbnailEntry{QByteArray("x"), "eA=="};
    state->onPanelSelect(SessionPanel::targets);
    EXPECT_EQ(state->panel, SessionPanel::targets);
    EXPECT_TRUE(state->targetQuery.empty());
    EXPECT_EQ(state->targetFilter, TargetFilter::all);
    EXPECT_TRUE(state->thumbnailCache.empty());
    EXPECT_EQ(viewer.take(), Calls{"listTargets()"}) << "also when it was open";
  }

  viewer.grant("view", {"view", "file"});
  state->setPanel(SessionPanel::none);
  state->onPanelSelect(SessionPanel::keyboard);
  state->onPanelSelect(SessionPanel::targets);
  EXPECT_EQ(state->panel, SessionPanel::none);
  EXPECT_TRUE(viewer.take().empty());
  state->onPanelSelect(SessionPanel::files);
  EXPECT_EQ(state->panel, SessionPanel::files);

  const auto op = operationPanelModel(*state);
  EXPECT_EQ(op.note, "仅观看 · 双指可缩放画面");
  ASSERT_EQ(op.tiles.size(), 1u);
  EXPECT_EQ(op.tiles[0].tile.title, "更多与结束连接");
  EXPECT_EQ(panelBodyKind(SessionPanel::security), PanelBodyKind::empty);
}

TEST_F(PanelsTest, ChoosingAModeClosesThePanelAndTeachesItsGestures) {
  struct ModeCase {
    InputMode mode;
    bool tutorial;
  };
  const ModeCase cases[] = {{InputMode::touchpad, true}, {InputMode::direct, true}, {InputMode::direct, true},
                            {InputMode::pointer, false}};
  for (const auto& c : cases) {
    state->tutorialVisible = false;
    state->setPanel(SessionPanel::mouse);
    state->setPointer(4, QPointF(1, 1));
    state->setMode(c.mode);
    EXPECT_EQ(state->panel, SessionPanel::none);
    EXPECT_EQ(state->tutorialVisible, c.tutorial);
    EXPECT_TRUE(state->pointers.empty());
    const auto m = mousePanelModel(*state);
    for (const auto& tile : m.modes) {
      EXPECT_EQ(tile.tile.selected, tile.mode == c.mode);
      EXPECT_EQ(tile.tile.title.find("（当前）") != std::string::npos, tile.mode == c.mode);
    }
  }
  EXPECT_TRUE(preferences->getString("pref.mode") == std::nullopt) << "not written";
}

TEST_F(PanelsTest, ShortcutChipsLatchAndSend) {
  auto m = shortcutsPanelModel(*state);
  ASSERT_EQ(m.groups.size(), 3u);
  const auto chip = [&](const char* label) {
    for (const auto& g : shortcutsPanelModel(*state).groups) {
      for (const auto& c : g.chips) {
        if (c.label == label) return c;
      }
    }
    ADD_FAILURE() << label;
    return ShortcutChip{};
  };
  tapShortcut(*state, chip("Cmd"));
  tapShortcut(*state, chip("Shift"));
  EXPECT_TRUE(chip("Cmd").selected);
  tapShortcut(*state, chip("Enter"));
  tapShortcut(*state, chip("Shift"));
  tapShortcut(*state, chip("Cmd"));
  tapShortcut(*state, chip("Ctrl"));
  tapShortcut(*state, chip("⌘C"));
  tapShortcut(*state, chip("Del"));
  EXPECT_EQ(viewer.take(), (Calls{"keys(36,[shift,command])", "keys(8,[command])", "keys(117,[control])"}));

  viewer.grant("view", {"view"});
  tapShortcut(*state, chip("⌘V"));
  tapShortcut(*state, chip("←"));
  tapMoreChip(*state, MoreAction::rightClick);
  tapMoreChip(*state, MoreAction::escape);
  EXPECT_TRUE(viewer.take().empty());
}

TEST_F(PanelsTest, MoreChipsEnablementAndClipboard) {
  const auto chip = [&](MoreAction action) {
    for (const auto& c : morePanelModel(*state).chips) {
      if (c.action == action) return c;
    }
    return MoreChip{};
  };
  EXPECT_TRUE(chip(MoreAction::copyToPhone).enabled);
  EXPECT_FALSE(chip(MoreAction::copyToPhone).tooltip);
  for (const char* busy : {"正在读取 Mac 剪贴板…", "正在写入 Mac 剪贴板…"}) {
    viewer.clipboard = busy;
    EXPECT_FALSE(chip(MoreAction::copyToPhone).enabled) << busy;
    EXPECT_TRUE(chip(MoreAction::pasteToMac).enabled) << busy;
    EXPECT_EQ(morePanelModel(*state).clipboardStatus, busy);
  }
  viewer.clipboard.clear();
  EXPECT_FALSE(morePanelModel(*state).clipboardStatus);

  clipboard->content.reset();
  tapMoreChip(*state, MoreAction::pasteToMac);
  clipboard->content = "from the phone";
  tapMoreChip(*state, MoreAction::pasteToMac);
  EXPECT_EQ(viewer.take(), (Calls{"clipboardToMac()", "clipboardToMac(from the phone)"}));

  viewer.grant("control", {"view", "control"});
  for (const auto action : {MoreAction::copyToPhone, MoreAction::pasteToMac}) {
    EXPECT_FALSE(chip(action).enabled);
    EXPECT_EQ(chip(action).tooltip, "本次会话未授权剪贴板");
    tapMoreChip(*state, action);
  }
  EXPECT_TRUE(viewer.take().empty());

  state->setPanel(SessionPanel::more);
  tapMoreChip(*state, MoreAction::report);
  EXPECT_EQ(viewer.take(), Calls{"reportNow()"});
  EXPECT_EQ(state->panel, SessionPanel::none);
  state->setPanel(SessionPanel::more);
  tapMoreChip(*state, MoreAction::tutorial);
  EXPECT_TRUE(state->tutorialVisible);
  EXPECT_EQ(state->panel, SessionPanel::none);
}

// "复制到手机" puts the Mac's clipboard on the local one when the answer is to that request; text the Mac
// sends that nobody asked for stays with the viewer.
TEST_F(PanelsTest, CopyToPhoneFillsTheLocalClipboardOnlyForItsOwnRequest) {
  const auto mac = [&](const char* status, const char* text = "") {
    viewer.clipboard = status;
    viewer.clipboardContent = text;
    viewer.notify();
  };
  mac("已读取 Mac 剪贴板", "unasked");
  EXPECT_EQ(clipboard->writes, 0);

  tapMoreChip(*state, MoreAction::copyToPhone);
  EXPECT_EQ(viewer.take(), Calls{"copySelectionToPhone()"});
  mac("已读取 Mac 剪贴板", "unasked");  // an earlier answer still standing: not this request's
  EXPECT_EQ(clipboard->writes, 0);
  mac("正在读取 Mac 剪贴板…");
  mac("已读取 Mac 剪贴板", "selected text");
  EXPECT_EQ(clipboard->content, "selected text");
  mac("已读取 Mac 剪贴板", "pushed later");
  EXPECT_EQ(clipboard->content, "selected text");

  tapMoreChip(*state, MoreAction::copyToPhone);
  mac("正在读取 Mac 剪贴板…");
  mac("Mac 剪贴板为空");
  mac("已读取 Mac 剪贴板", "late");
  EXPECT_EQ(clipboard->writes, 1);

  tapMoreChip(*state, MoreAction::copyToPhone);
  mac("正在读取 Mac 剪贴板…");
  viewer.isConnected = false;  // the channel went: its answer cannot come
  mac("正在读取 Mac 剪贴板…");
  viewer.isConnected = true;
  mac("已读取 Mac 剪贴板", "after the recovery");
  EXPECT_EQ(clipboard->writes, 1);
}

TEST_F(PanelsTest, TwoStepDisconnect) {
  state->tapDisconnect();
  EXPECT_EQ(morePanelModel(*state).disconnectLabel, "再点一次确认断开");
  wait(2999);
  state->tapDisconnect();
  EXPECT_EQ(viewer.take(), Calls{"disconnect()"});

  state.reset();
  router.reset();
  open();
  state->tapDisconnect();
  wait(3000);
  EXPECT_EQ(morePanelModel(*state).disconnectLabel, "断开连接");
  state->tapDisconnect();
  EXPECT_TRUE(viewer.take().empty()) << "after 3 s the next tap only arms";
  EXPECT_TRUE(state->disconnectArmed);
}

TEST_F(PanelsTest, DisplayPanelSelectionsAndRequests) {
  auto m = displayPanelModel(*state);
  EXPECT_TRUE(m.fit.first.selected);
  EXPECT_TRUE(m.quality.first.selected);
  EXPECT_TRUE(m.fps.first.selected);
  EXPECT_FALSE(m.quality.second.selected);
  EXPECT_EQ(m.bottomText, "已连接 · 可操作") << "the status before the first statistics";

  state->applyQuality(m.quality.second.value);
  state->applyFps(m.fps.second.value);
  state->applyFps(60);  // pressed again: sent again
  state->setFitContain(false);
  EXPECT_EQ(viewer.take(), (Calls{"setQuality(fps=-,scale=146)", "setQuality(fps=60,scale=-)",
                                  "setQuality(fps=60,scale=-)"}));
  viewer.stats = "1920×1080 · 30 fps";
  m = displayPanelModel(*state);
  EXPECT_TRUE(m.quality.second.selected);
  EXPECT_TRUE(m.fps.second.selected);
  EXPECT_TRUE(m.fit.second.selected);
  EXPECT_EQ(m.bottomText, viewer.stats);
}

TEST(DiagPanel, TextsOfTheLink) {
  RecordingViewerPort v;
  auto rows = [&] {
    std::vector<std::string> out;
    for (const auto& r : diagPanelModel(v).rows) out.push_back(r.label + "=" + r.value);
    return out;
  };
  EXPECT_EQ(rows(), (std::vector<std::string>{"传输路径=等待选路", "画面=等待画面 · —", "接收码率=—", "往返时延=—",
                                              "接收丢包=—", "抖动缓冲=—", "丢帧=0", "输入确认=0", "当前 Relay=本地会话"}));
  v.candidate = "relay";
  v.videoCodec = "video/H264";
  v.width = 1920;
  v.height = 1080;
  v.frameRate = 29.25;
  v.bitrate = 2500000;
  v.rtt = 41.5;
  v.loss = 0.0123;
  v.queue = 18.49;
  v.dropped = 3;
  v.acks = 120;
  v.currentRoute = V2Route{"wss://r", "t", "a", "d", "s", "relay-a", 3};
  EXPECT_EQ(rows(), (std::vector<std::string>{"传输路径=TURN 中继 · relay", "编码=video/H264", "画面=1920×1080 · 29.2 fps",
                                              "接收码率=2.50 Mbps", "往返时延=42 ms", "接收丢包=1.2%", "抖动缓冲=18 ms",
                                              "丢帧=3", "输入确认=120", "当前 Relay=relay-a · e3"}));
  v.candidate = "srflx";
  v.currentRoute->routeEpoch.reset();
  EXPECT_EQ(rows().front(), "传输路径=P2P 直连 · srflx");
  EXPECT_EQ(rows().back(), "当前 Relay=relay-a");
  v.currentRoute->relayId.clear();
  EXPECT_EQ(rows().back(), "当前 Relay=本地会话");

  v.isConnected = false;
  v.statusText = "已断开";
  const auto m = diagPanelModel(v);
  EXPECT_EQ(m.heading, "连接状态");
  EXPECT_TRUE(m.rows.empty());
  EXPECT_EQ(m.statusLine, "已断开");
  EXPECT_EQ(m.status, "已断开");
  EXPECT_EQ(m.note, "会话事件已记录，可在连接页一键上传诊断");
}

// ---- targets panel ----

Json screen(const std::string& id, Json rawId, bool main = false) {
  return Json{{"id", id}, {"name", "Display " + id}, {"type", "screen"}, {"raw_id", rawId}, {"is_main", main}};
}
Json window(const std::string& id, const std::string& name, const std::string& bundle, const std::string& owner,
            int pid) {
  return Json{{"id", id}, {"name", name}, {"type", "window"}, {"bundle_id", bundle}, {"owner", owner}, {"pid", pid}};
}

class TargetsPanelTest : public StageFixture {
 public:
  void SetUp() override {
    open();
    state->onPanelSelect(SessionPanel::targets);
    viewer.take();
  }
};

TEST_F(TargetsPanelTest, ListingStatesAndEmptyTexts) {
  viewer.listing = true;
  auto m = targetsPanelModel(*state);
  EXPECT_EQ(m.loadingText, "正在获取目标列表…");
  EXPECT_TRUE(m.screens.empty() && m.groups.empty() && m.filters.empty());

  viewer.listing = false;
  viewer.listingError = "窗口列表获取超时，请重试";
  m = targetsPanelModel(*state);
  EXPECT_FALSE(m.loadingText);
  EXPECT_EQ(m.noScreensText, "无可用桌面，请刷新列表");
  EXPECT_EQ(m.windowsTitle, "应用窗口 · 0");
  EXPECT_EQ(m.error, "窗口列表获取超时，请重试");
  EXPECT_EQ(m.emptyText, "没有匹配的窗口");

  viewer.listingError.clear();
  viewer.targetList = {screen("s1", 1, true), window("w1", "Safari", "com.apple.safari", "Safari", 10)};
  const std::pair<TargetFilter, const char*> filters[] = {{TargetFilter::terminal, "Mac 上没有已打开的终端窗口"},
                                                          {TargetFilter::ai, "Mac 上没有已打开的 AI 工具窗口"}};
  for (const auto& [filter, text] : filters) {
    state->setTargetFilter(filter);
    m = targetsPanelModel(*state);
    EXPECT_EQ(m.emptyText, text);
    EXPECT_EQ(m.screens.size(), 1u);
    for (const auto& chip : m.filters) EXPECT_EQ(chip.selected, chip.filter == filter);
  }
  state->setTargetFilter(TargetFilter::all);
  state->setTargetQuery("nothing like it");
  m = targetsPanelModel(*state);
  EXPECT_EQ(m.screens.size(), 1u) << "the search does not hide screens";
  EXPECT_EQ(m.windowsTitle, "应用窗口 · 0");
}

TEST_F(TargetsPanelTest, GroupsCardsDuplicatesAndTheCurrentTarget) {
  viewer.targetList = {screen("screen-a", 1, true),
                       screen("screen-b", "2"),
                       window("w1", "zsh", "com.apple.Terminal", "Terminal", 11),
                       window("w2", "zsh", "com.apple.Terminal", "Terminal", 11),
                       window("w3", "vim", "com.apple.Terminal", "Terminal", 11),
                       window("w4", "zsh", "com.apple.Terminal", "Terminal", 12),
                       window("w5", "Inbox", "com.apple.mail", "Mail", 20)};
  viewer.currentTarget = "display-1";
  auto m = targetsPanelModel(*state);
  ASSERT_EQ(m.screens.size(), 2u);
  EXPECT_TRUE(m.screens[0].current) << "display- and the raw id";
  EXPECT_FALSE(m.screens[1].current);
  EXPECT_EQ(m.screens[0].key, "target:screen-a");
  EXPECT_EQ(m.screens[0].width, 230);
  EXPECT_DOUBLE_EQ(m.screens[0].pictureHeight, 230 * 0.62);
  ASSERT_EQ(m.groups.size(), 2u);
  EXPECT_EQ(m.groups[0].heading, "终端 · 4");
  EXPECT_EQ(m.windowsTitle, "应用窗口 · 5");
  std::vector<std::string> labels;
  for (const auto& card : m.groups[0].cards) labels.push_back(card.duplicateLabel.value_or("-"));
  EXPECT_EQ(labels, (std::vector<std::string>{"窗口 1/3", "窗口 2/3", "-", "窗口 3/3"}));
  EXPECT_FALSE(m.groups[1].cards[0].duplicateLabel);

  viewer.currentTarget = "screen-b";
  m = targetsPanelModel(*state);
  EXPECT_FALSE(m.screens[0].current);
  EXPECT_TRUE(m.screens[1].current) << "by its id";

  // A tap on another card switches and closes; on the current card it only closes.
  state->tapTarget(viewer.targetList[3]);
  EXPECT_EQ(viewer.take(), Calls{"switchTarget(w2,window)"});
  EXPECT_EQ(state->panel, SessionPanel::none);
  state->setPanel(SessionPanel::targets);
  state->tapTarget(viewer.targetList[1]);
  EXPECT_TRUE(viewer.take().empty());
  EXPECT_EQ(state->panel, SessionPanel::none);

  state->laidOut(400, 800, QSizeF(400, 225));
  EXPECT_EQ(targetsPanelModel(*state).screens[0].width, 190);
}

TEST_F(TargetsPanelTest, ThumbnailsAreDecodedOncePerText) {
  const std::string png = QByteArray("PNG bytes").toBase64().toStdString();
  Json w = window("w1", "zsh", "com.apple.Terminal", "Terminal", 11);
  w["thumb"] = png;
  viewer.targetList = {w};
  auto card = targetsPanelModel(*state).groups.at(0).cards.at(0);
  EXPECT_EQ(card.thumbnail, QByteArray("PNG bytes"));

  state->thumbnailCache["w1"].bytes = QByteArray("from the cache");
  card = targetsPanelModel(*state).groups.at(0).cards.at(0);
  EXPECT_EQ(card.thumbnail, QByteArray("from the cache")) << "an unchanged text is not decoded again";

  viewer.targetList[0]["thumb"] = QByteArray("new picture").toBase64().toStdString();
  card = targetsPanelModel(*state).groups.at(0).cards.at(0);
  EXPECT_EQ(card.thumbnail, QByteArray("new picture"));

  viewer.targetList[0]["thumb"] = "not base64 ###";
  EXPECT_FALSE(targetsPanelModel(*state).groups.at(0).cards.at(0).thumbnail);
  ASSERT_EQ(state->thumbnailCache.count("w1"), 1u);
  EXPECT_EQ(state->thumbnailCache["w1"].source, "not base64 ###") << "a failed decoding is cached too";

  viewer.targetList[0]["thumb"] = "";
  EXPECT_FALSE(targetsPanelModel(*state).groups.at(0).cards.at(0).thumbnail);

  state->refreshTargets();
  EXPECT_TRUE(state->thumbnailCache.empty());
  EXPECT_EQ(viewer.take(), Calls{"listTargets()"});
}

// ---- incoming files over a real file channel ----

class IncomingFileTest : public StageFixture {
 public:
  IncomingFileTest() { viewer.files = files.nearFiles.get(); }
  ~IncomingFileTest() override {
    router.reset();
    state.reset();
  }
  void settle() { files.run(2000); }
  void peerOffers(const std::string& name, std::size_t size) { files.peerOffers(name, size); }
  std::vector<std::string> sentByViewer(const std::string& type) { return files.sentByNear(type); }

  FileChannelWorld files{time};
  DataChannelPair& pair = files.pair;
  std::shared_ptr<ScriptedFilePicker>& peerPicker = files.peerPicker;
  std::shared_ptr<ScriptedFolderPicker>& viewerFolders = files.nearFolders;
  std::unique_ptr<FileTransferChannel>& viewerFiles = files.nearFiles;
  std::unique_ptr<FileTransferChannel>& peerFiles = files.peerFiles;
  std::vector<Task<void>>& peerTasks = files.peerTasks;
  std::string& saved = files.saved;
  std::vector<IncomingFileQuestion> questions;
};

TEST_F(IncomingFileTest, EachOfferIsAskedOnceAndRejectingAsksAgain) {
  open();
  auto sub = state->listenIncomingFiles([&](const IncomingFileQuestion& q) { questions.push_back(q); });
  state->setPanel(SessionPanel::files);
  peerOffers("notes.txt", 1500);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(incomingFileDialogModel(questions[0]).text, "对方请求发送“notes.txt”（2 KiB）。");
  // The panel behind shows the offer with its own buttons.
  const auto panel = fileTransferPanelModel(*viewerFiles);
  EXPECT_EQ(panel.body, FilePanelBody::offer);
  EXPECT_EQ(panel.offerText, "对方请求发送 notes.txt（2 KiB）");
  EXPECT_EQ(panel.buttons.size(), 2u);

  const std::string id = questions[0].transferId;
  state->answerIncomingFile(id, false);
  settle();
  EXPECT_EQ(sentByViewer("file_reject").size(), 1u);
  EXPECT_FALSE(state->lastOfferedTransferId());
  // The same transfer id offered again (as a retrying peer would) asks again.
  pair.b()->sendText(FileTransferOffer{id, "notes.txt", 1500, std::string(64, 'a')}.toJson().dump());
  settle();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[1].transferId, id);
  // The peer withdraws it before the answer: the answer calls nothing.
  pair.b()->sendText(Json{{"type", "file_cancel"}, {"transfer_id", id}}.dump());
  settle();
  state->answerIncomingFile(id, false);
  settle();
  EXPECT_EQ(sentByViewer("file_reject").size(), 1u);
  EXPECT_TRUE(sentByViewer("file_accept").empty());
}

TEST_F(IncomingFileTest, AnAcceptedFileIsVerifiedAndTheFolderPickerOpensOnce) {
  open();
  auto sub = state->listenIncomingFiles([&](const IncomingFileQuestion& q) { questions.push_back(q); });
  viewerFolders->cancel();  // the user cancels the picker that opens by itself
  peerOffers("report.pdf", 200000);
  ASSERT_EQ(questions.size(), 1u);
  state->answerIncomingFile(questions[0].transferId, true);
  settle();
  EXPECT_EQ(viewerFiles->phase(), FileTransferPhase::received);
  EXPECT_EQ(viewerFolders->calls(), 1);
  for (int i = 0; i < 3; ++i) state->changed();
  settle();
  EXPECT_EQ(questions.size(), 1u) << "accepting does not ask a second time";
  EXPECT_EQ(viewerFolders->calls(), 1) << "the picker opens by itself once";
  auto panel = fileTransferPanelModel(*viewerFiles);
  EXPECT_EQ(panel.body, FilePanelBody::verified);
  EXPECT_EQ(panel.verifiedText, "report.pdf · 校验通过");
  ASSERT_EQ(panel.buttons.size(), 1u);
  EXPECT_EQ(panel.buttons[0].label, "选择位置保存");

  viewerFolders->pick(saved);
  tapFileButton(*state, panel.buttons[0].action);
  settle();
  EXPECT_TRUE(std::filesystem::exists(saved + "/report.pdf"));
  panel = fileTransferPanelModel(*viewerFiles);
  EXPECT_EQ(panel.body, FilePanelBody::progress);
  EXPECT_TRUE(panel.historyShown);
  ASSERT_FALSE(panel.history.empty());
  EXPECT_FALSE(panel.history[0].sent);
  const auto dialog = fileHistoryDialogModel(*viewerFiles);
  ASSERT_FALSE(dialog.rows.empty());
  EXPECT_EQ(dialog.rows[0].detail, "已接收 · 196 KiB · 已保存");
  EXPECT_EQ(dialog.rows[0].time.size(), 5u);
}

TEST_F(IncomingFileTest, WithoutAChannelTheSendButtonIsOffAndHistoryShowsFive) {
  const auto never = files.makeChannel(nullptr);  // never bound to a data channel
  FileTransferChannel& unbound = *never;
  auto panel = fileTransferPanelModel(unbound);
  EXPECT_EQ(panel.channelLine, "正在建立安全文件通道…");
  ASSERT_EQ(panel.buttons.size(), 1u);
  EXPECT_EQ(panel.buttons[0].label, "选择文件发送");
  EXPECT_FALSE(panel.buttons[0].enabled);
  EXPECT_EQ(fileHistoryDialogModel(unbound).emptyText, "暂无传输记录");

  // Seven transfers: the panel lists the five newest, the dialog all seven.
  open();
  for (int i = 0; i < 7; ++i) {
    peerPicker->pick(pickedBytes("f" + std::to_string(i), randomBytes(10)));
    peerTasks.push_back(peerFiles->pickAndSend());
    peerTasks.back().start();
    settle();
    viewerFiles->rejectIncoming();
    settle();
  }
  panel = fileTransferPanelModel(*viewerFiles);
  EXPECT_EQ(panel.history.size(), 5u);
  EXPECT_EQ(fileHistoryDialogModel(*viewerFiles).rows.size(), 7u);
}

}  // namespace
}  // namespace tarvo::testing
