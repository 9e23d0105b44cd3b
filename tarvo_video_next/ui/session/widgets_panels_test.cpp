// The session chrome, panels, keyboard card and file dialogs through their widgets: controls found by
// object name, what they send to the recording viewer, outside text shown as plain text, thumbnails, and
// incoming files over a real file channel on the in-memory data channel pair.

#include <filesystem>

#include <QBuffer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/ui/session/chrome.hpp"
#include "tarvo_video_next/ui/session/panels/diag_panel.hpp"
#include "tarvo_video_next/ui/session/panels/file_transfer_panel.hpp"
#include "tarvo_video_next/ui/session/panels/targets_panel.hpp"
#include "tarvo_video_next/ui/session/small_widgets.hpp"
#include "testing/video/file_channel_world.hpp"
#include "testing/video/widgets_test_fixture.hpp"

namespace tarvo::testing {
namespace {

QByteArray encodedPicture(QSize size, const char* format) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// A GIF of one pixel, written out by hand.
QByteArray tinyGif() {
  static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                      0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                                      0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return QByteArray(reinterpret_cast<const char*>(gif), sizeof gif);
}

std::string base64Of(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

Json windowTarget(const std::string& id, const std::string& name, const std::string& owner = "Notes",
                  const std::string& bundle = "com.apple.Notes") {
  return Json{{"id", id}, {"name", name}, {"type", "window"}, {"raw_id", 7}, {"owner", owner}, {"bundle_id", bundle}};
}

// ---- chrome ----

class ChromeWidgetsTest : public WidgetStageFixture {};

TEST_F(ChromeWidgetsTest, ToolbarItemsFollowTheAccessAndASecondTapCloses) {
  struct Case {
    std::string mode;
    std::vector<std::string> scopes;
    std::vector<const char*> items;
  };
  const Case cases[] = {
      {"control", {"view", "control", "clipboard", "file"},
       {"toolbar-operation", "toolbar-files", "toolbar-keyboard", "toolbar-desktop", "toolbar-targets"}},
      {"control", {"view", "control"}, {"toolbar-operation", "toolbar-keyboard", "toolbar-desktop", "toolbar-targets"}},
      {"view", {"view", "file"}, {"toolbar-operation", "toolbar-files"}},
      {"view", {"view"}, {"toolbar-operation"}},
  };
  open();
  const char* all[] = {"toolbar-operation", "toolbar-files", "toolbar-keyboard", "toolbar-desktop", "toolbar-targets"};
  for (const Case& c : cases) {
    viewer.grant(c.mode, c.scopes);
    notify();
    std::vector<const char*> shownItems;
    for (const char* name : all) {
      if (visible(QLatin1String(name))) shownItems.push_back(name);
    }
    std::vector<std::string> got(shownItems.begin(), shownItems.end()), want(c.items.begin(), c.items.end());
    EXPECT_EQ(got, want) << c.mode << " with " << c.scopes.size() << " scopes";
  }

  viewer.grant("control", {"view", "control", "file"});
  notify();
  click("toolbar-operation");
  EXPECT_EQ(state().panel, SessionPanel::operation);
  EXPECT_TRUE(visible("operation-panel"));
  click("toolbar-files");
  EXPECT_EQ(state().panel, SessionPanel::files);
  click("toolbar-files");
  EXPECT_EQ(state().panel, SessionPanel::none) << "the second tap closes";
  EXPECT_FALSE(visible("panel-card"));
  click("toolbar-operation");
  click("toolbar-desktop");
  EXPECT_EQ(state().panel, SessionPanel::none);
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"showDesktop()"}));

  // Collapsing leaves the handle only; it opens the bar again.
  click("toolbar-handle");
  EXPECT_TRUE(state().toolbarCollapsed);
  EXPECT_FALSE(visible("toolbar-operation"));
  click("toolbar-handle");
  EXPECT_TRUE(visible("toolbar-operation"));
}

TEST_F(ChromeWidgetsTest, TheCapsuleTwiceOpensAndClosesDiagnostics) {
  viewer.candidate = "relay";
  viewer.stats = "video/H264 · 1280×720 · relay";
  viewer.loss = 0.0123;
  viewer.bitrate = 2500000;
  viewer.rtt = 41.5;
  open();
  EXPECT_EQ(find<StatusCapsule>("status-capsule")->text(), QStringLiteral("优 · 中继"));
  click("status-capsule");
  auto* diag = find<DiagPanel>("diag-panel");
  ASSERT_TRUE(diag->isVisible());
  EXPECT_EQ(diag->value("传输路径"), QStringLiteral("TURN 中继 · relay"));
  EXPECT_EQ(diag->value("接收丢包"), QStringLiteral("1.2%"));
  EXPECT_EQ(diag->value("接收码率"), QStringLiteral("2.50 Mbps"));
  EXPECT_EQ(diag->value("往返时延"), QStringLiteral("42 ms"));
  EXPECT_EQ(diag->value("编码"), std::nullopt) << "no codec measured yet";
  click("status-capsule");
  EXPECT_EQ(state().panel, SessionPanel::none);
  EXPECT_FALSE(diag->isVisible());
}

TEST_F(ChromeWidgetsTest, ScrollStripOverlaysHintAndTutorial) {
  open();
  notify();  // connected: the stored preferences are applied
  auto* strip = shown("scroll-strip");
  QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(17, 60));
  QTest::mouseMove(strip, QPoint(17, 56));
  QTest::mouseRelease(strip, Qt::LeftButton, {}, QPoint(17, 56));
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"scroll(0,20)"}));

  click("opening-hint");
  EXPECT_FALSE(state().hintVisible);

  state().setMode(InputMode::touchpad);
  settle();
  ASSERT_TRUE(visible("gesture-tutorial"));
  QTest::mouseClick(find("gesture-tutorial"), Qt::LeftButton, {}, QPoint(5, 5));
  settle();
  EXPECT_FALSE(state().tutorialVisible) << "a tap anywhere";

  // A session that comes back after its first connection shows the recovery overlay and can be left.
  viewer.isConnected = false;
  viewer.isConnecting = true;
  notify();
  ASSERT_TRUE(visible("recovery-overlay"));
  EXPECT_FALSE(visible("toolbar"));
  click("recovery-disconnect");
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"disconnect()"}));
}

// ---- small panels, display, keyboard card ----

class PanelWidgetsTest : public WidgetStageFixture {};

TEST_F(PanelWidgetsTest, LatchChipsAndKeysSendTheLatchedModifiers) {
  open();
  state().setPanel(SessionPanel::shortcuts);
  settle();
  click("shortcut:Cmd");
  click("shortcut:Shift");
  EXPECT_TRUE(find<SegButton>("shortcut:Cmd")->selected());
  click("shortcut:Enter");
  click("shortcut:Ctrl");
  click("shortcut:⌘C");
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"keys(36,[shift,command])", "keys(8,[command])"}));

  // The keyboard card's keys take the latches too; its "⇧" is a key of its own.
  click("toolbar-keyboard");
  click("keyboard-page-keys");
  click("key:8");
  click("key:56");
  EXPECT_EQ(viewer.take(),
            (std::vector<std::string>{"keys(8,[control,shift,command])", "keys(56,[control,shift,command])"}));
  state().toggleLatch(LatchedModifier::command);
  state().toggleLatch(LatchedModifier::control);
  state().toggleLatch(LatchedModifier::shift);
  settle();
  click("key:8");
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"key(8)"}));

  // The header drags the card; the resize icon widens it.
  auto* card = shown("keyboard-card");
  const QPoint before = card->pos();
  auto* header = find("keyboard-header");
  QTest::mousePress(header, Qt::LeftButton, {}, QPoint(150, 10));
  QTest::mouseMove(header, QPoint(190, 40));
  QTest::mouseRelease(header, Qt::LeftButton, {}, QPoint(190, 40));
  settle();
  EXPECT_EQ(card->pos(), before + QPoint(40, 30));
  EXPECT_EQ(card->width(), 320);
  click("keyboard-resize");
  EXPECT_EQ(card->width(), 520);
  click("keyboard-close");
  EXPECT_EQ(state().panel, SessionPanel::none);
}

TEST_F(PanelWidgetsTest, DisconnectArmsForThreeSecondsOfTheClock) {
  open();
  state().setPanel(SessionPanel::more);
  settle();
  auto* button = find<FlatButton>("disconnect");
  EXPECT_EQ(button->text(), QStringLiteral("断开连接"));
  click("disconnect");
  EXPECT_EQ(button->text(), QStringLiteral("再点一次确认断开"));
  advance(2995);
  EXPECT_EQ(button->text(), QStringLiteral("再点一次确认断开"));
  advance(10);
  EXPECT_EQ(button->text(), QStringLiteral("断开连接"));
  EXPECT_TRUE(viewer.take().empty());
  click("disconnect");
  advance(2000);
  click("disconnect");
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"disconnect()"}));
}

TEST_F(PanelWidgetsTest, ClipboardChipsFollowTheGrantAndTheTransfer) {
  struct Case {
    std::vector<std::string> scopes;
    std::string status;
    bool copy, paste;
    QString tooltip;
  };
  const Case cases[] = {
      {{"view", "control", "clipboard"}, "", true, true, {}},
      {{"view", "control", "clipboard"}, "正在读取 Mac 剪贴板…", false, true, {}},
      {{"view", "control", "clipboard"}, "正在写入 Mac 剪贴板…", false, true, {}},
      {{"view", "control"}, "", false, false, QStringLiteral("本次会话未授权剪贴板")},
  };
  open();
  state().setPanel(SessionPanel::more);
  for (const Case& c : cases) {
    viewer.grant("control", c.scopes);
    viewer.clipboard = c.status;
    notify();
    auto* copy = find<FlatButton>("more-copy-to-phone");
    auto* paste = find<FlatButton>("more-paste-to-mac");
    EXPECT_EQ(copy->isEnabled(), c.copy) << c.status;
    EXPECT_EQ(paste->isEnabled(), c.paste) << c.status;
    EXPECT_EQ(copy->toolTip(), c.tooltip);
    EXPECT_EQ(paste->toolTip(), c.tooltip);
    EXPECT_EQ(visible("more-clipboard-status"), !c.status.empty());
  }
  viewer.grant("control", {"view", "control", "clipboard"});
  viewer.clipboard.clear();
  clipboard->content = "剪贴板 <i>文本</i>";
  notify();
  click("more-paste-to-mac");
  click("more-right-click");
  click("more-escape");
  EXPECT_EQ(viewer.take(),
            (std::vector<std::string>{"clipboardToMac(剪贴板 <i>文本</i>)", "click(right)", "key(53)"}));
}

TEST_F(PanelWidgetsTest, DisplayButtonsSendOneQualityFieldEach) {
  open();
  state().setPanel(SessionPanel::display);
  settle();
  EXPECT_TRUE(find<SegButton>("fit-contain")->selected());
  EXPECT_TRUE(find<SegButton>("quality-native")->selected());
  EXPECT_TRUE(find<SegButton>("fps-30")->selected());
  click("quality-720");
  click("fps-60");
  click("quality-720");
  click("fit-cover");
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"setQuality(fps=-,scale=146)", "setQuality(fps=60,scale=-)",
                                                     "setQuality(fps=-,scale=146)"}));
  EXPECT_FALSE(state().fitContain);
  EXPECT_TRUE(find<SegButton>("fit-cover")->selected());
  EXPECT_TRUE(find<SegButton>("fps-60")->selected());
  // Before the first statistics the bottom line is the status, cut after four lines.
  viewer.stats.clear();
  viewer.statusText = std::string(400, 'x');
  notify();
  const auto* bottom = find<ElidedLabel>("display-stats");
  EXPECT_EQ(bottom->text(), QString(400, QChar('x')));
  const QStringList lines = bottom->shownLines(bottom->contentsRect().width());
  EXPECT_EQ(lines.size(), 4);
  EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
}

// ---- targets ----

class TargetsWidgetsTest : public WidgetStageFixture {
 public:
  void openTargets() {
    open();
    viewer.targetList = {
        Json{{"id", "display-1"}, {"name", "内建显示器"}, {"type", "screen"}, {"raw_id", 1}},
        windowTarget("w1", "zsh", "Terminal", "com.apple.Terminal"),
        windowTarget("w2", "zsh", "Terminal", "com.apple.Terminal"),
        windowTarget("w3", "claude", "Claude", "com.anthropic.claudefordesktop"),
        windowTarget("w4", "<b>x</b>", "Safari", "com.apple.Safari"),
    };
    click("toolbar-targets");
    EXPECT_EQ(viewer.take(), (std::vector<std::string>{"listTargets()"}));
  }
  TargetCard* card(const char* id) { return find<TargetCard>(QStringLiteral("target:") + QLatin1String(id)); }
};

TEST_F(TargetsWidgetsTest, ACardTapSwitchesAndClosesAndSearchAndFiltersNarrowTheList) {
  openTargets();
  ASSERT_NE(card("w1"), nullptr);
  EXPECT_EQ(card("w1")->accessibleName(), QStringLiteral("target:w1"));
  EXPECT_TRUE(card("display-1")->model().current) << "display-1 is the viewer's target";
  EXPECT_EQ(card("w2")->model().duplicateLabel, std::optional<std::string>("窗口 2/2"));

  QTest::keyClicks(find<QLineEdit>("targets-search"), QStringLiteral("claude"));
  settle();
  EXPECT_EQ(state().targetQuery, "claude");
  EXPECT_TRUE(card("w3")->isVisible());
  EXPECT_TRUE(card("w1") == nullptr || !card("w1")->isVisible());
  EXPECT_TRUE(card("display-1")->isVisible()) << "screens are never searched away";
  click("targets-filter-terminal");
  EXPECT_EQ(state().targetFilter, TargetFilter::terminal);
  EXPECT_EQ(find<QLabel>("targets-empty")->text(), QStringLiteral("Mac 上没有已打开的终端窗口"));
  find<QLineEdit>("targets-search")->clear();
  settle();
  EXPECT_EQ(find<QLabel>("targets-windows-title")->text(), QStringLiteral("应用窗口 · 2"));

  QTest::mouseClick(card("w2"), Qt::LeftButton);
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"switchTarget(w2,window)"}));
  EXPECT_EQ(state().panel, SessionPanel::none);
  EXPECT_FALSE(visible("targets-card"));

  // A tap on the current card only closes the panel.
  click("toolbar-targets");
  viewer.take();
  QTest::mouseClick(card("display-1"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(viewer.take().empty());
  EXPECT_EQ(state().panel, SessionPanel::none);
}

TEST_F(TargetsWidgetsTest, OutsideTextIsShownAsPlainText) {
  viewer.statusText = "<img src=\"file:///etc/passwd\">已连接";
  viewer.clipboard = "<b>粗</b>";
  openTargets();
  TargetCard* html = card("w4");
  ASSERT_NE(html, nullptr);
  EXPECT_EQ(html->shownName(), QStringLiteral("<b>x</b>"));
  EXPECT_EQ(html->toolTip(), QStringLiteral("&lt;b&gt;x&lt;/b&gt;"));
  viewer.listingError = "<i>超时</i>";
  notify();
  EXPECT_EQ(find<QLabel>("targets-error")->text(), QStringLiteral("<i>超时</i>"));
  // Every label of every panel shows its text as it is.
  for (const SessionPanel panel : {SessionPanel::diag, SessionPanel::more, SessionPanel::display,
                                   SessionPanel::files, SessionPanel::operation}) {
    state().setPanel(panel);
    settle();
  }
  viewer.isConnected = false;
  notify();
  state().setPanel(SessionPanel::diag);
  settle();
  for (QLabel* label : stage->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  bool statusShown = false;
  for (QLabel* label : find<DiagPanel>("diag-panel")->findChildren<QLabel*>()) {
    statusShown |= label->isVisible() && label->text() == QString::fromStdString(viewer.statusText);
  }
  EXPECT_TRUE(statusShown);
}

TEST_F(TargetsWidgetsTest, OnlySmallPngAndJpegThumbnailsAreShown) {
  struct Case {
    const char* id;
    std::string thumb;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"png", base64Of(encodedPicture(QSize(320, 200), "PNG")), true},
      {"jpeg", base64Of(encodedPicture(QSize(320, 200), "JPEG")), true},
      {"edge", base64Of(encodedPicture(QSize(1024, 16), "PNG")), true},
      {"gif", base64Of(tinyGif()), false},
      {"wide", base64Of(encodedPicture(QSize(1025, 16), "PNG")), false},
      {"tall", base64Of(encodedPicture(QSize(16, 4000), "JPEG")), false},
      {"broken", base64Of(encodedPicture(QSize(64, 64), "PNG").left(40)), false},
      {"notbase64", "iVBORw0KGgo!!!", false},
      {"huge", std::string(kThumbnailMaxBase64 + 4, 'A'), false},
  };
  open();
  for (const Case& c : cases) viewer.targetList.push_back(windowTarget(c.id, c.id));
  for (std::size_t i = 0; i < cases.size(); ++i) viewer.targetList[i]["thumb"] = cases[i].thumb;
  click("toolbar-targets");
  for (const Case& c : cases) {
    TargetCard* tc = find<TargetCard>(QStringLiteral("target:") + QLatin1String(c.id));
    ASSERT_NE(tc, nullptr) << c.id;
    EXPECT_EQ(!tc->showsPlaceholder(), c.shown) << c.id;
  }
  // The huge text is remembered as a failure without being decoded.
  const auto& cached = state().thumbnailCache.at("huge");
  EXPECT_FALSE(cached.bytes.has_value());
}

// ---- file names ----

TEST(FileNameDisplayTest, ControlAndDirectionCharactersAreDropped) {
  const std::pair<std::string, QString> cases[] = {
      {"report.pdf", QStringLiteral("report.pdf")},
      {"a\tb\nc\x7f" "d.txt", QStringLiteral("abcd.txt")},
      {"x\xc2\x85y\xc2\x9f.bin", QStringLiteral("xy.bin")},                         // C1 controls
      {"\xe2\x80\x8e\xe2\x80\x8fname", QStringLiteral("name")},                      // LRM, RLM
      {"evil\xe2\x80\xaegpj.exe", QStringLiteral("evilgpj.exe")},                     // RLO
      {"\xe2\x81\xa6" "a\xe2\x81\xa9" ".png", QStringLiteral("a.png")},               // isolates
      {"季度报告 😀.pdf", QStringLiteral("季度报告 😀.pdf")},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(FileTransferPanel::displayFileName(raw), shown) << raw;
  EXPECT_EQ(FileTransferPanel::formatTransferSize(1500), "2 KiB");
  EXPECT_EQ(FileTransferPanel::formatTransferSize(1572864), "1.5 MiB");
}

// ---- incoming files over a real file channel ----

class FileWidgetsTest : public WidgetStageFixture {
 public:
  FileWidgetsTest() { viewer.files = files.nearFiles.get(); }
  ~FileWidgetsTest() override { stage.reset(); }
  void peerOffers(const std::string& name, std::size_t size) {
    files.peerOffers(name, size);
    settle();
  }
  std::size_t sentByViewer(const std::string& type) { return files.sentByNear(type).size(); }

  FileChannelWorld files{time};
  std::shared_ptr<ScriptedFolderPicker>& viewerFolders = files.nearFolders;
  std::unique_ptr<FileTransferChannel>& viewerFiles = files.nearFiles;
  std::unique_ptr<FileTransferChannel>& peerFiles = files.peerFiles;
  std::string& saved = files.saved;
};

TEST_F(FileWidgetsTest, TheQuestionComesOncePerOfferAndMustBeAnswered) {
  open();
  state().setPanel(SessionPanel::files);
  peerOffers("季度\xe2\x80\x8f报告.pdf", 1500);
  auto dialogs = stage->incomingFileDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  QPointer<IncomingFileDialog> dialog = dialogs[0];
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("接收远程文件？"));
  EXPECT_EQ(dialog->shownText(), QStringLiteral("对方请求发送“季度报告.pdf”（2 KiB）。"));
  for (int i = 0; i < 5; ++i) notify();
  EXPECT_EQ(stage->incomingFileDialogs().size(), 1u) << "asked once per transfer";
  // The panel behind shows the offer with its own buttons.
  EXPECT_TRUE(visible("files-reject"));
  EXPECT_TRUE(visible("files-accept"));

  // Esc, the window's close and Return do not accept; "拒绝" is the default button.
  auto* reject = dialog->findChild<QPushButton*>("incoming-file-reject");
  ASSERT_NE(reject, nullptr);
  EXPECT_TRUE(reject->isDefault());
  EXPECT_FALSE(dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint));
  QTest::keyClick(dialog, Qt::Key_Escape);
  settle();
  ASSERT_TRUE(dialog && dialog->isVisible()) << "Esc";
  dialog->close();
  settle();
  ASSERT_TRUE(dialog && dialog->isVisible()) << "the window's close";
  EXPECT_EQ(sentByViewer("file_reject"), 0u);
  QTest::keyClick(dialog, Qt::Key_Return);
  advance(100);
  EXPECT_EQ(sentByViewer("file_reject"), 1u);
  EXPECT_EQ(sentByViewer("file_accept"), 0u);
  EXPECT_TRUE(stage->incomingFileDialogs().empty());

  // A new offer asks again.
  peerOffers("notes.md", 800);
  EXPECT_EQ(stage->incomingFileDialogs().size(), 1u);
}

// The question about an incoming file goes with its offer, however the offer ends while the session goes on: it
// closes without an answer (nothing accepted, nothing refused), the history says how the offer ended, and the
// next offer, the same transfer offered again too, gets a single question of its own whose "接收" takes it.
TEST_F(FileWidgetsTest, TheQuestionClosesWithItsOffer) {
  const auto sent = [](const std::shared_ptr<InMemoryDataChannel>& end, const std::string& type) {
    std::size_t n = 0;
    for (const auto& text : end->sentTexts()) n += text.find("\"type\":\"" + type + "\"") != std::string::npos;
    return n;
  };
  enum class Next { sameSession, newSession, none };
  const struct {
    const char* how;
    std::function<void(DataChannelPair&)> end;
    const char* result;  // the ended offer's history entry
    Next next;
    bool sameId;  // the next offer is the same transfer offered again
  } endings[] = {
      {"the sharing side withdraws it", [&](DataChannelPair&) { peerFiles->cancel(); }, "对方已取消",
       Next::sameSession, true},
      {"the channel closes", [](DataChannelPair& session) { session.close(); }, "失败：文件通道已断开",
       Next::newSession, false},
      {"the channel is let go before it reports closed (the session is brought back on a new connection)",
       [&](DataChannelPair&) { viewerFiles->unbind(); }, "失败：文件通道已断开", Next::newSession, true},
      {"a second offer is answered busy, then the sharing side withdraws the first",
       [&](DataChannelPair& session) {
         session.b()->sendText(dumpJson(FileTransferOffer{newTransferId(), "second.bin", 5, std::string(64, 'a')}.toJson()));
         advance(100);
         EXPECT_EQ(stage->incomingFileDialogs().size(), 1u) << "the first offer and its question stay";
         EXPECT_EQ(sent(session.a(), "file_busy"), 1u);
         peerFiles->cancel();
       },
       "对方已取消", Next::sameSession, false},
      {"the app quits",
       [&](DataChannelPair&) {
         auto quitting = viewerFiles->shutdown();
         quitting.start();
         advance(100);
         EXPECT_TRUE(quitting.done());
       },
       "失败：文件通道已断开", Next::none, false},
  };
  open();
  for (const auto& c : endings) {
    SCOPED_TRACE(c.how);
    auto session = std::make_unique<DataChannelPair>(time);
    viewerFiles->bind(session->a(), true);
    peerFiles->bind(session->b(), true);
    settle();
    peerOffers("季度报告.pdf", 1500);
    ASSERT_EQ(stage->incomingFileDialogs().size(), 1u);
    QPointer<IncomingFileDialog> question = stage->incomingFileDialogs().front();
    const std::string id = viewerFiles->incomingOffer()->transferId;

    c.end(*session);
    advance(100);
    EXPECT_TRUE(question.isNull() || !question->isVisible()) << "the question stays open";
    EXPECT_TRUE(stage->incomingFileDialogs().empty());
    EXPECT_EQ(sent(session->a(), "file_accept"), 0u);
    EXPECT_EQ(sent(session->a(), "file_reject"), 0u);
    ASSERT_FALSE(viewerFiles->history().empty());
    EXPECT_EQ(viewerFiles->history().front().transferId, id);
    EXPECT_EQ(viewerFiles->history().front().result, c.result);
    if (c.next == Next::none) continue;

    // The next offer: a question of its own, whose "接收" takes the file.
    if (c.next == Next::newSession) {
      viewerFiles->unbind();
      peerFiles->unbind();
      session = std::make_unique<DataChannelPair>(time);
      viewerFiles->bind(session->a(), true);
      peerFiles->bind(session->b(), true);
      settle();
    }
    viewerFolders->cancel();
    std::string next = "下一个.pdf";
    if (c.sameId) {
      next = "季度报告.pdf";
      session->b()->sendText(dumpJson(FileTransferOffer{id, next, 3000, std::string(64, 'a')}.toJson()));
      advance(100);
    } else {
      peerOffers(next, 3000);
    }
    const auto questions = stage->incomingFileDialogs();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions.front()->shownText(), QString::fromStdString("对方请求发送“" + next + "”（3 KiB）。"));
    QTest::mouseClick(questions.front()->findChild<QPushButton*>("incoming-file-accept"), Qt::LeftButton);
    advance(100);
    EXPECT_EQ(sent(session->a(), "file_accept"), 1u);
    EXPECT_NE(viewerFiles->phase(), FileTransferPhase::offerReceived);
    EXPECT_TRUE(stage->incomingFileDialogs().empty());
    viewerFiles->cancel();
    viewerFiles->unbind();
    peerFiles->unbind();
    settle();
  }
}

TEST_F(FileWidgetsTest, AVerifiedFileOpensTheFolderPickerOnceAndTheHistoryDialogListsAll) {
  open();
  viewerFolders->cancel();  // the picker that opens by itself is cancelled
  peerOffers("report.pdf", 200000);
  auto dialogs = stage->incomingFileDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  QTest::mouseClick(dialogs[0]->findChild<QPushButton*>("incoming-file-accept"), Qt::LeftButton);
  advance(2000);
  EXPECT_EQ(viewerFiles->phase(), FileTransferPhase::received);
  for (int i = 0; i < 5; ++i) notify();
  EXPECT_EQ(viewerFolders->calls(), 1);
  EXPECT_TRUE(stage->incomingFileDialogs().empty());

  state().setPanel(SessionPanel::files);
  settle();
  ASSERT_TRUE(visible("files-save"));
  viewerFolders->pick(saved);
  click("files-save");
  advance(500);
  EXPECT_TRUE(std::filesystem::exists(saved + "/report.pdf"));
  EXPECT_EQ(viewerFolders->calls(), 2);

  // Six more transfers: the panel lists the five newest, the dialog all seven.
  for (int i = 0; i < 6; ++i) {
    peerOffers("f" + std::to_string(i) + ".txt", 10);
    for (IncomingFileDialog* d : stage->incomingFileDialogs()) QTest::keyClick(d, Qt::Key_Return);
    advance(100);
  }
  int panelRows = 0;
  for (int i = 0; i < 5; ++i) panelRows += visible(QStringLiteral("files-history-%1").arg(i)) ? 1 : 0;
  EXPECT_EQ(panelRows, 5);
  Completion<void> closed = FileTransferPanel::showFileTransferHistoryDialog(stage.get(), *viewerFiles);
  settle();
  auto* history = stage->findChild<QDialog*>("file-history-dialog");
  ASSERT_NE(history, nullptr);
  int rows = 0;
  for (QWidget* row : history->findChildren<QWidget*>()) {
    rows += row->objectName().startsWith("file-history-row-") && row->isVisible() ? 1 : 0;
  }
  EXPECT_EQ(rows, 7);
  QTest::mouseClick(history->findChild<QPushButton*>("file-history-clear"), Qt::LeftButton);
  advance(100);
  EXPECT_TRUE(history->isVisible()) << "clearing leaves the dialog open";
  EXPECT_TRUE(history->findChild<QLabel*>("file-history-empty")->isVisible());
  EXPECT_EQ(history->findChild<QLabel*>("file-history-empty")->text(), QStringLiteral("暂无传输记录"));
  EXPECT_FALSE(closed.done());
  QTest::mouseClick(history->findChild<QPushButton*>("file-history-close"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(closed.done());
}

}  // namespace
}  // namespace tarvo::testing
