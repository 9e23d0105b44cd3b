// The agent's window through its widgets on the offscreen platform: the shell, the login, claim, settings and
// notifications pages and the identity card, against the fake account service and relays started in the
// test, the real client and publisher, and virtual time.
// With TARVO_SNAPSHOT_DIR set, the states a person should look at are written there as PNG files.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include "tarvo_video_next/agent/agent_app.hpp"
#include "tarvo_video_next/agent/agent_claim_page.hpp"
#include "tarvo_video_next/agent/agent_login_page.hpp"
#include "tarvo_video_next/agent/agent_pages.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/ui/session/session_stage.hpp"
#include "tarvo_video_next/ui/dialogs.hpp"
#include "tarvo_video_next/ui/session/panels/file_transfer_panel.hpp"
#include "tarvo_video_next/ui/identity_management.hpp"
#include "tarvo_video_next/ui/qr_view.hpp"
#include "testing/video/agent_world.hpp"
#include "testing/video/data_channel_pair.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/json_literal.hpp"
#include "testing/video/scoped_environment.hpp"
#include "testing/video/synthetic_frames.hpp"
#include "testing/video/temp_folder.hpp"
#include "testing/video/viewer_rig.hpp"
#include "testing/video/widget_testing.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::AgentWorld;
using testing::Reply;
using testing::settle;
using testing::showsText;
using testing::snapshot;
using testing::spinFor;
using testing::spinUntil;

// ---- the texts and figures, by our own rules ----

TEST(AgentTexts, FiguresFollowTheirRules) {
  const std::pair<Duration, const char*> remaining[] = {
      {Duration{0}, "0:00"}, {-5s, "0:00"}, {65s, "1:05"}, {3600s, "60:00"}, {359999s, "5999:59"},
      {400000s, "5999:59"},  {59900ms, "0:59"}};
  for (const auto& [d, text] : remaining) EXPECT_EQ(formatRemaining(d), text) << d.count();

  const std::pair<const char*, const char*> names[] = {
      {"studio-mac.local", "Mac--mac"}, {"abc.example", "Mac-agent"}, {"abcd", "Mac-abcd"},
      {"", "Mac-agent"},                {"工作室电脑.lan", "Mac-作室电脑"}, {"我的电脑a", "Mac-的电脑a"}};
  for (const auto& [host, name] : names) EXPECT_EQ(claimDeviceName(host), name) << host;

  const std::pair<int, const char*> badges[] = {{0, ""}, {-1, ""}, {5, "5"}, {99, "99"}, {100, "99+"}, {4000, "99+"}};
  for (const auto& [count, text] : badges) EXPECT_EQ(notificationBadgeText(count), text) << count;

  const std::pair<int, int> widths[] = {{800, 240}, {1200, 312}, {2000, 480}, {0, 240}};
  for (const auto& [window, sidebar] : widths) EXPECT_EQ(sidebarWidthFor(window), sidebar) << window;

  // 23:30 UTC is 07:30 the next morning in Shanghai; 01:05 UTC is 09:05.
  EXPECT_EQ(formatLocalDateTime(*parseIsoTime("2026-01-01T23:30:00Z")), "2026-01-02 07:30:00");
  EXPECT_EQ(formatLocalHourMinute(*parseIsoTime("2026-03-01T01:05:59Z")), "09:05");

  EXPECT_EQ(ui::displayFileName("报告.pdf"), "报告.pdf");
  EXPECT_EQ(ui::displayFileName("a\x1b[31mb\xe2\x80\xaegpj.exe"), "a\xef\xbf\xbd[31mb\xef\xbf\xbdgpj.exe");
  EXPECT_EQ(ui::displayFileName("bad\xff.txt"), "bad\xef\xbf\xbd.txt");
  const std::string longName(100, 'x');
  EXPECT_EQ(ui::displayFileName(longName), std::string(56, 'x') + "…" + std::string(20, 'x'));
}

TEST(IdentityCardRules, UpsertReplacesTheSameIdentityAtTheEnd) {
  const std::vector<LinkedIdentity> list = {{"email", "a@example.com"}, {"apple", std::nullopt}, {"google", "g@x.com"}};
  const auto out = IdentityManagementCard::upsert(list, {"email", "a@example.com"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].provider, "apple");
  EXPECT_EQ(out[2].provider, "email");
  EXPECT_EQ(IdentityManagementCard::upsert(std::nullopt, {"github", std::nullopt}).size(), 1u);
  EXPECT_EQ(IdentityManagementCard::upsert(list, {"email", "b@example.com"}).size(), 4u);
  EXPECT_EQ(IdentityManagementCard::providerLabel("github"), "github");
  EXPECT_EQ(IdentityManagementCard::providerLabel("email"), "邮箱");
}

// ---- the rig ----

Json providerFlags(bool email, bool qr, bool apple, bool google, bool demo = false) {
  return Json{{"email_otp", email}, {"desktop_qr_login", qr}, {"apple_oidc", apple}, {"google_oidc", google},
              {"demo_passcode", demo}};
}

Json notificationJson(const std::string& id, const std::string& kind, const std::string& title, bool read,
                      const std::string& account, const std::string& created = "2026-01-01T23:30:00Z") {
  return Json{{"notification_id", id}, {"kind", kind},      {"title", title},
              {"body", "正文 " + id},  {"created_at", created}, {"read_at", read ? Json("2026-01-02T00:00:00Z") : Json()},
              {"account_id", account}};
}

class AgentUiTest : public ::testing::Test {
 protected:
  ~AgentUiTest() override {
    for (auto* w : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QDialog*>(w)) dialog->deleteLater();
    }
    app.reset();
    settle();
  }

  AgentApp& makeApp(int width = 1200) {
    AgentUiEnvironment env;
    env.hostName = [] { return std::string("studio-mac.local"); };
    env.clock = stageTime;
    env.timers = stageTime;
    env.frames = stageFrames;
    app = std::make_unique<AgentApp>(*world.hub, *world.publisher, viewer, nullptr, env);
    app->resize(width, 780);
    app->show();
    settle();
    return *app;
  }
  AgentDesktopShell& shell() { return app->shell(); }
  QWidget* key(const std::string& name) { return testing::visibleByName(app.get(), name); }
  void click(const std::string& name) {
    auto* button = qobject_cast<QAbstractButton*>(key(name));
    ASSERT_NE(button, nullptr) << name;
    button->click();
  }
  // Every automation key is the control's object name and its accessible name.
  void expectKey(const std::string& name) {
    QWidget* w = key(name);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_EQ(w->accessibleName().toStdString(), name);
  }
  bool shows(const std::string& text) { return showsText(app.get(), text); }
  QAbstractButton* buttonWithText(const std::string& text) {
    for (auto* b : app->findChildren<QAbstractButton*>()) {
      if (b->isVisible() && b->text().toStdString() == text) return b;
    }
    return nullptr;
  }
  void clickText(const std::string& text) {
    auto* b = buttonWithText(text);
    ASSERT_NE(b, nullptr) << text;
    b->click();
  }
  std::size_t requests(const std::string& method, const std::string& path) {
    return world.fake().requestsTo(method, path).size();
  }
  // No request of the client waits for its headers any more.
  bool headersIn() {
    return world.account.clientTimers.running(kOpenTimeout) == 0 && world.account.clientTimers.running(kHeadersTimeout) == 0;
  }
  // A signed-in, enrolled Mac with both routes listed, booted into the ready phase.
  void bootReady() {
    account = world.enrol(world.storeSession()).accountId;
    world.listBothRoutes();
    makeApp();
    world.bootstrap();
    ASSERT_EQ(world.hub->phase(), AgentPhase::ready);
    settle();
  }
  void bootLoggedOut() {
    makeApp();
    world.bootstrap();
    ASSERT_EQ(world.hub->phase(), AgentPhase::loggedOut);
    settle();
  }
  // The sign-in view with the providers loaded.
  void openSignIn() {
    bootLoggedOut();
    click("agent-login-start");
    settle();
  }
  AgentLoginPage& login() { return shell().loginPage(); }
  void openQr() {
    openSignIn();
    world.fake().setNow(world.time().now());
    click("phone-qr-signin");
    ASSERT_TRUE(spinUntil([&] { return login().qrChallenge().has_value() || login().qrError(); }));
    settle();
  }
  std::size_t polls() { return requests("POST", "auth/qr-login/poll"); }
  // Moves virtual time on in steps until `done`: for waits whose timer starts only once an answer came.
  bool advanceUntil(const std::function<bool()>& done, Duration step = 500ms) {
    return spinUntil([&] {
      if (done()) return true;
      world.time().advance(step);
      return done();
    });
  }

  AgentWorld world;
  std::string account;
  // The watching side the shell is given (none by default) and the session screen's clock.
  Viewer* viewer = nullptr;
  VirtualTime* stageTime = nullptr;
  std::function<std::shared_ptr<VideoFrameSource>(const std::shared_ptr<VideoRenderer>&)> stageFrames;
  std::unique_ptr<AgentApp> app;
};

// ---- the shell ----

TEST_F(AgentUiTest, TheRootCarriesTheTitleThemeAndLocale) {
  makeApp();
  EXPECT_EQ(app->windowTitle().toStdString(), "Tarvo Agent");
  EXPECT_EQ(QLocale().name().toStdString(), "en_US");
  EXPECT_EQ(QApplication::palette().color(QPalette::Highlight).rgb(), QColor(0x2E, 0x7C, 0xF6).rgb());
  EXPECT_EQ(shell().phase(), AgentPhase::loading);
  EXPECT_NE(key("agent-loading-page"), nullptr);
  snapshot(app.get(), "loading");
}

TEST_F(AgentUiTest, OutsideReadyTheShellOnlyShowsTheDevicesAndDisablesItsButtons) {
  bootLoggedOut();
  EXPECT_EQ(shell().title(), "全部设备");
  EXPECT_TRUE(shows("我的设备"));
  EXPECT_TRUE(shows("全部设备"));
  EXPECT_FALSE(shows("远程协助"));
  EXPECT_EQ(key("agent-start-assist-nav"), nullptr);
  auto* bell = static_cast<QToolButton*>(key("agent-notifications-button"));
  auto* person = static_cast<QToolButton*>(key("agent-account-button"));
  EXPECT_FALSE(bell->isEnabled());
  EXPECT_FALSE(person->isEnabled());
  EXPECT_EQ(bell->toolTip().toStdString(), "登录后查看通知");
  EXPECT_EQ(person->toolTip().toStdString(), "登录后查看账号");
  EXPECT_EQ(key("agent-notification-badge"), nullptr);
  click("agent-all-devices-nav");
  shell().select(AgentDestination::settings);
  EXPECT_EQ(shell().destination(), AgentDestination::devices);
  // The menu works in every phase.
  click("agent-menu-button");
  EXPECT_FALSE(shell().sidebarOpen());
  EXPECT_EQ(static_cast<QToolButton*>(key("agent-menu-button"))->toolTip().toStdString(), "展开导航");
}

TEST_F(AgentUiTest, ReadyTitlesFollowTheDestinationAndLeavingReadyResetsIt) {
  bootReady();
  struct Case {
    const char* control;
    AgentDestination destination;
    const char* title;
  };
  const Case cases[] = {{"agent-start-assist-nav", AgentDestination::assist, "开始协助"},
                        {"agent-favorites-nav", AgentDestination::favorites, "收藏设备"},
                        {"agent-notifications-button", AgentDestination::notifications, "通知"},
                        {"agent-account-button", AgentDestination::settings, "设置"},
                        {"agent-all-devices-nav", AgentDestination::devices, "全部设备"}};
  for (const auto& c : cases) {
    click(c.control);
    EXPECT_EQ(shell().destination(), c.destination) << c.control;
    EXPECT_EQ(shell().title(), c.title);
    EXPECT_EQ(static_cast<QLabel*>(key("agent-title"))->text().toStdString(), c.title);
  }
  expectKey("agent-start-assist-nav");
  expectKey("agent-favorites-nav");

  // Collapsing "远程协助" hides both of its items.
  click("agent-assist-section");
  EXPECT_EQ(key("agent-start-assist-nav"), nullptr);
  EXPECT_EQ(key("agent-favorites-nav"), nullptr);
  click("agent-assist-section");

  click("agent-account-button");
  testing::awaitDone(world.hub->logout());
  settle();
  EXPECT_EQ(shell().phase(), AgentPhase::loggedOut);
  EXPECT_EQ(shell().title(), "全部设备");
  world.loginNow();
  testing::awaitDone(world.hub->onLoggedIn());
  settle();
  EXPECT_EQ(shell().phase(), AgentPhase::ready);
  EXPECT_EQ(shell().destination(), AgentDestination::devices);
  EXPECT_EQ(shell().title(), "全部设备");
}

TEST_F(AgentUiTest, TheSidebarTakesItsShareOfTheWindowAndCollapses) {
  bootReady();
  for (const auto& [window, sidebar] : std::vector<std::pair<int, int>>{{800, 240}, {1200, 312}, {2000, 480}}) {
    app->resize(window, 780);
    settle();
    EXPECT_EQ(key("agent-sidebar")->width(), sidebar) << window;
  }
  app->resize(1200, 780);
  click("agent-menu-button");
  settle();
  EXPECT_EQ(key("agent-sidebar"), nullptr);
  snapshot(app.get(), "ready-sidebar-collapsed");
  click("agent-menu-button");
  EXPECT_NE(key("agent-sidebar"), nullptr);
}

TEST_F(AgentUiTest, TheBadgeCountsUnreadNotifications) {
  bootReady();
  struct Case {
    int unread;
    const char* badge;  // nullptr: none
  };
  const Case cases[] = {{0, nullptr}, {5, "5"}, {99, "99"}, {100, "99+"}};
  for (const auto& c : cases) {
    world.fake().withState([&](testing::FakeState& s) {
      s.notifications.clear();
      for (int i = 0; i < c.unread; ++i) {
        s.notifications.push_back(notificationJson("n" + std::to_string(i), "claim", "t", false, account));
      }
      s.notifications.push_back(notificationJson("read", "claim", "t", true, account));
      return 0;
    });
    testing::awaitDone(world.hub->refreshNotifications());
    settle();
    QWidget* badge = key("agent-notification-badge");
    if (!c.badge) {
      EXPECT_EQ(badge, nullptr) << c.unread;
      continue;
    }
    ASSERT_NE(badge, nullptr) << c.unread;
    EXPECT_EQ(static_cast<QLabel*>(badge)->text().toStdString(), c.badge);
    expectKey("agent-notification-badge");
    if (c.unread == 5) snapshot(app.get(), "ready-badge-5");
    if (c.unread == 100) snapshot(app.get(), "ready-badge-99plus");
  }
}

// ---- the publisher's file controls and incoming files ----

class AgentFilesTest : public AgentUiTest {
 protected:
  void SetUp() override {
    bootReady();
    FileTransferChannel::Dependencies deps;
    deps.filePicker = phonePicker;
    deps.secureStore = std::make_shared<InMemorySecureStore>();
    deps.clock = &world.time();
    deps.timers = &world.time();
    deps.tempFolder = world.folder.path();
    phone = std::make_unique<FileTransferChannel>(deps);
  }
  void TearDown() override {
    world.publisher->fileTransfer().unbind();
    phone.reset();
  }
  void connect() {
    world.publisher->fileTransfer().bind(pair.a(), true);
    phone->bind(pair.b(), true);
    settle();
  }
  // Runs the in-memory channel and the loop until `done`.
  bool run(const std::function<bool()>& done) {
    return spinUntil([&] {
      world.time().runDue();
      return done();
    });
  }
  void offerFromPhone(const std::string& name, std::size_t size) {
    phonePicker->pick(testing::pickedBytes(name, testing::randomBytes(size)));
    tasks.start(phone->pickAndSend());
    ASSERT_TRUE(run([&] { return world.publisher->fileTransfer().phase() == FileTransferPhase::offerReceived; }));
    settle();
  }
  std::vector<QDialog*> offerDialogs() {
    std::vector<QDialog*> out;
    for (auto* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "agent-incoming-file-dialog" && w->isVisible()) out.push_back(static_cast<QDialog*>(w));
    }
    return out;
  }
  bool sentByMac(const std::string& type) {
    for (const auto& text : pair.a()->sentTexts()) {
      if (text.find("\"" + type + "\"") != std::string::npos) return true;
    }
    return false;
  }
  void clickIn(QWidget* root, const char* name) {
    auto* b = root->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
  }

  std::shared_ptr<testing::ScriptedFilePicker> phonePicker = std::make_shared<testing::ScriptedFilePicker>();
  std::unique_ptr<FileTransferChannel> phone;
  testing::DataChannelPair pair{world.time()};
  TaskSet tasks;
};

TEST_F(AgentFilesTest, TheControlsFollowTheChannel) {
  EXPECT_EQ(key("agent-file-controls"), nullptr) << "a closed, idle channel without history shows nothing";
  connect();
  ASSERT_NE(key("agent-file-send"), nullptr);
  EXPECT_EQ(key("agent-file-cancel"), nullptr);
  EXPECT_EQ(key("agent-file-history"), nullptr);
  EXPECT_EQ(static_cast<QToolButton*>(key("agent-file-send"))->toolTip().toStdString(), "发送文件到手机");
  snapshot(app.get(), "files-send");

  // An offer: busy, with its status and the cancel button, and the question, once.
  offerFromPhone("季度报告.pdf", 1500);
  ASSERT_NE(key("agent-file-cancel"), nullptr);
  EXPECT_EQ(key("agent-file-send"), nullptr);
  EXPECT_NE(key("agent-file-status"), nullptr);
  EXPECT_NE(key("agent-file-progress"), nullptr);
  settle();
  ASSERT_EQ(offerDialogs().size(), 1u);
  QDialog* dialog = offerDialogs().front();
  EXPECT_TRUE(showsText(dialog, "手机请求发送“季度报告.pdf”（2 KiB）。接收后仍需你选择保存位置。"));
  snapshot(dialog, "incoming-file-dialog");
  snapshot(app.get(), "files-busy");
  world.time().runDue();  // more changes of the channel ask nothing more
  settle();
  EXPECT_EQ(offerDialogs().size(), 1u);

  // Accepted: received, verified, the folder picker asked once by itself; cancelled, the save button waits.
  world.folderPicker->cancel();
  clickIn(dialog, "confirm-dialog-yes");
  ASSERT_TRUE(run([&] { return world.publisher->fileTransfer().receivedFile().has_value() && world.folderPicker->calls() == 1; }));
  settle();
  EXPECT_EQ(world.folderPicker->calls(), 1);
  ASSERT_NE(key("agent-file-save"), nullptr);
  EXPECT_EQ(key("agent-file-send"), nullptr);
  EXPECT_EQ(key("agent-file-cancel"), nullptr);
  snapshot(app.get(), "files-save");

  // Saved: the history button opens the history in the session screen's dialog, the only one of the app.
  world.folderPicker->pick(world.folder.path());
  click("agent-file-save");
  ASSERT_TRUE(run([&] { return !world.publisher->fileTransfer().receivedFile().has_value(); }));
  settle();
  ASSERT_NE(key("agent-file-history"), nullptr);
  EXPECT_NE(key("agent-file-send"), nullptr);
  click("agent-file-history");
  settle();
  std::vector<FileHistoryDialog*> histories;
  for (auto* w : QApplication::topLevelWidgets()) {
    if (auto* d = dynamic_cast<FileHistoryDialog*>(w); d != nullptr && d->isVisible()) histories.push_back(d);
  }
  ASSERT_EQ(histories.size(), 1u);
  FileHistoryDialog* history = histories.front();
  EXPECT_EQ(history->windowTitle().toStdString(), "文件传输记录");
  auto* row = history->findChild<QWidget*>("file-history-row-0");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->isVisible());
  const FileNameLine* name = nullptr;  // no meta-object of its own: found by its C++ type
  for (auto* w : row->findChildren<QWidget*>()) {
    if (auto* line = dynamic_cast<FileNameLine*>(w)) name = line;
  }
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->fullText(), FileTransferPanel::displayFileName("季度报告.pdf"));
  EXPECT_TRUE(showsText(history, "已接收 · 2 KiB · 已保存"));
  EXPECT_EQ(history->findChild<QWidget*>("file-history-row-1"), nullptr) << "one transfer, one row";
  snapshot(history, "file-history-dialog");
  history->reject();

  // Disconnected, with history: only the history button stays.
  world.publisher->fileTransfer().unbind();
  settle();
  EXPECT_EQ(key("agent-file-send"), nullptr);
  EXPECT_NE(key("agent-file-history"), nullptr);
  snapshot(app.get(), "files-history-only");
}

// The phone leaves while the folder picker it led to is still open: the top bar keeps the file for saving,
// and the folder then picked gets it. A file that is gone by the time of a save is reported there.
TEST_F(AgentFilesTest, AReceivedFileOutlivesThePhonesSession) {
  auto& mac = world.publisher->fileTransfer();
  const std::string into = world.folder / "picked";
  std::filesystem::create_directory(into);
  connect();
  world.folderPicker->hold();
  world.folderPicker->pick(into);
  offerFromPhone("合同.pdf", 1 << 20);
  clickIn(offerDialogs().front(), "confirm-dialog-yes");
  ASSERT_TRUE(run([&] { return world.folderPicker->open(); })) << mac.statusText();

  // The session ends as the publisher ends it: the channel closes, then it is unbound.
  pair.close();
  world.time().runDue();
  mac.unbind();
  phone->unbind();
  settle();
  EXPECT_EQ(mac.statusText(), "文件已校验，等待保存");
  EXPECT_NE(key("agent-file-save"), nullptr);
  EXPECT_EQ(key("agent-file-send"), nullptr);
  snapshot(app.get(), "files-save-after-the-phone-left");

  world.folderPicker->release();
  ASSERT_TRUE(run([&] { return mac.phase() == FileTransferPhase::complete; })) << mac.statusText();
  settle();
  EXPECT_EQ(mac.statusText(), "已保存：" + into + "/合同.pdf");
  std::ifstream saved(into + "/合同.pdf", std::ios::binary);
  EXPECT_EQ(testing::Bytes(std::istreambuf_iterator<char>(saved), {}), testing::randomBytes(1 << 20));
  EXPECT_EQ(key("agent-file-save"), nullptr);

  // The next session's file, its picker cancelled, then lost from its staging folder: the save says so.
  testing::DataChannelPair next{world.time()};
  mac.bind(next.a(), true);
  phone->bind(next.b(), true);
  settle();
  world.folderPicker->cancel();
  offerFromPhone("notes.txt", 5000);
  clickIn(offerDialogs().front(), "confirm-dialog-yes");
  ASSERT_TRUE(run([&] { return mac.receivedFile().has_value() && world.folderPicker->calls() == 2; }));
  std::filesystem::remove(*mac.receivedFile());
  world.folderPicker->pick(into);
  click("agent-file-save");
  ASSERT_TRUE(run([&] { return !mac.receivedFile().has_value(); }));
  settle();
  EXPECT_EQ(mac.statusText(), "接收的文件已不存在，无法保存");
  EXPECT_EQ(mac.history().front().result, "失败：接收的文件已不存在，无法保存");
  EXPECT_EQ(key("agent-file-save"), nullptr);
  EXPECT_NE(key("agent-file-send"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(into + "/notes.txt"));
  mac.unbind();
}

// The question about an incoming file goes with its offer, however the offer ends while it is open: it closes
// without an answer (nothing accepted, nothing refused), the history says how the offer ended, and the phone's
// next offer gets a question of its own that accepts it.
TEST_F(AgentFilesTest, TheQuestionClosesWithItsOffer) {
  auto& mac = world.publisher->fileTransfer();
  const auto sentOn = [](testing::InMemoryDataChannel& end, const std::string& type) {
    for (const auto& text : end.sentTexts()) {
      if (text.find("\"" + type + "\"") != std::string::npos) return true;
    }
    return false;
  };
  const struct {
    const char* how;
    std::function<void(testing::DataChannelPair&)> end;
    const char* result;
    bool sameSession;  // the next offer comes in the same session
  } endings[] = {
      {"the phone withdraws it", [&](testing::DataChannelPair&) { phone->cancel(); }, "对方已取消", true},
      {"the channel closes", [](testing::DataChannelPair& session) { session.close(); }, "失败：文件通道已断开",
       false},
      {"the phone leaves", [&](testing::DataChannelPair& session) {
         session.close();
         world.time().runDue();
         mac.unbind();
         phone->unbind();
       }, "失败：文件通道已断开", false},
      {"the session ends before its channel reports closed", [&](testing::DataChannelPair&) { mac.unbind(); },
       "失败：文件通道已断开", false},
      {"a second offer is refused busy, then the phone withdraws the first", [&](testing::DataChannelPair& session) {
         // A second offer while the first waits is answered busy; the first and its question stay.
         FileTransferOffer second{newTransferId(), "second.bin", 5, std::string(64, 'a')};
         session.b()->sendText(dumpJson(second.toJson()));
         world.time().runDue();
         settle();
         EXPECT_EQ(offerDialogs().size(), 1u);
         phone->cancel();
       }, "对方已取消", true},
  };
  for (const auto& c : endings) {
    SCOPED_TRACE(c.how);
    auto session = std::make_unique<testing::DataChannelPair>(world.time());
    mac.bind(session->a(), true);
    phone->bind(session->b(), true);
    settle();
    offerFromPhone("季度报告.pdf", 1500);
    ASSERT_EQ(offerDialogs().size(), 1u);
    QPointer<QDialog> question = offerDialogs().front();
    const std::string id = mac.incomingOffer()->transferId;

    c.end(*session);
    EXPECT_TRUE(run([&] { return question.isNull() || !question->isVisible(); })) << "the question stays open";
    settle();
    EXPECT_TRUE(offerDialogs().empty());
    EXPECT_FALSE(sentOn(*session->a(), "file_accept"));
    EXPECT_FALSE(sentOn(*session->a(), "file_reject"));
    ASSERT_FALSE(mac.history().empty());
    EXPECT_EQ(mac.history().front().transferId, id);
    EXPECT_EQ(mac.history().front().result, c.result);

    // The next offer: its own question, whose "接收" takes the file.
    if (!c.sameSession) {
      mac.unbind();
      phone->unbind();
      session = std::make_unique<testing::DataChannelPair>(world.time());
      mac.bind(session->a(), true);
      phone->bind(session->b(), true);
      settle();
    }
    world.folderPicker->cancel();
    offerFromPhone("下一个.pdf", 3000);
    const auto questions = offerDialogs();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(showsText(questions.front(), "手机请求发送“下一个.pdf”（3 KiB）。接收后仍需你选择保存位置。"));
    clickIn(questions.front(), "confirm-dialog-yes");
    ASSERT_TRUE(run([&] { return mac.receivedFile().has_value(); })) << mac.statusText();
    EXPECT_TRUE(sentOn(*session->a(), "file_accept"));
    mac.cancel();
    mac.unbind();
    phone->unbind();
    settle();
  }
}

// The app quits while the question is open: it closes unanswered with the offer that the quit ended.
TEST_F(AgentFilesTest, TheQuestionClosesWhenTheAppQuits) {
  auto& mac = world.publisher->fileTransfer();
  connect();
  offerFromPhone("季度报告.pdf", 1500);
  ASSERT_EQ(offerDialogs().size(), 1u);
  QPointer<QDialog> question = offerDialogs().front();
  tasks.start(mac.shutdown());
  // (Both channels of this test record into the one history of the app; the phone's entry comes later.)
  EXPECT_EQ(mac.history().front().result, "失败：文件通道已断开");
  EXPECT_TRUE(run([&] { return question.isNull() || !question->isVisible(); }));
  EXPECT_FALSE(sentByMac("file_accept"));
  EXPECT_FALSE(sentByMac("file_reject"));
  EXPECT_TRUE(sentByMac("file_cancel"));
  ASSERT_TRUE(run([&] { return phone->phase() == FileTransferPhase::idle; }));
  EXPECT_EQ(phone->statusText(), "对方已取消传输");
}

TEST_F(AgentFilesTest, EscapeOnTheOfferAnswersNo) {
  connect();
  offerFromPhone("notes.txt", 100);
  ASSERT_EQ(offerDialogs().size(), 1u);
  QDialog* dialog = offerDialogs().front();
  auto* no = dialog->findChild<QPushButton*>("confirm-dialog-no");
  EXPECT_TRUE(no->isDefault()) << "the no button is the default";
  testing::pressKey(dialog, Qt::Key_Escape);
  ASSERT_TRUE(run([&] { return sentByMac("file_reject"); }));
  EXPECT_FALSE(sentByMac("file_accept"));
}

// ---- what the user is shown where the app speaks through the toolkit or gives up ----

// The app's folder picker as the shell opens it, through its real dialog.
class FolderPickerRun {
 public:
  FolderPickerRun() : picker_(makeDialogFolderPicker()), picking_(picker_->pickFolder()) {
    picking_.start();
    settle();
    for (auto* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QFileDialog*>(w);
      if (d != nullptr && d->isVisible() && d->objectName() == "agent-folder-picker") dialog = d;
    }
  }
  ~FolderPickerRun() {
    if (dialog != nullptr && dialog->isVisible()) dialog->reject();
    settle();
  }
  // Presses one of the dialog's buttons and returns what the picker answered.
  std::optional<std::string> press(QDialogButtonBox::StandardButton which) {
    auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
    buttons->button(which)->click();
    EXPECT_TRUE(testing::spinUntil([&] { return picking_.done(); }));
    return picking_.done() ? picking_.result() : std::nullopt;
  }

  QFileDialog* dialog = nullptr;

 private:
  std::shared_ptr<FolderPicker> picker_;
  Task<std::optional<std::string>> picking_;
};

bool hasLatinLetter(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 128 && c.isLetter(); });
}

// The texts of the dialog's own controls (not the folders it lists), as a person reads them.
std::vector<QString> pickerTexts(QFileDialog* dialog) {
  std::vector<QString> texts;
  for (auto* label : dialog->findChildren<QLabel*>()) {
    if (label->isVisible() && !label->text().isEmpty()) texts.push_back(label->text());
  }
  for (auto* button : dialog->findChildren<QAbstractButton*>()) {
    if (!button->isVisible()) continue;
    if (!button->text().isEmpty()) texts.push_back(button->text());
    if (!button->toolTip().isEmpty()) texts.push_back(button->toolTip());
  }
  if (auto* types = dialog->findChild<QComboBox*>("fileTypeCombo")) {
    for (int i = 0; i < types->count(); ++i) texts.push_back(types->itemText(i));
  }
  if (auto* tree = dialog->findChild<QTreeView*>("treeView")) {
    for (int i = 0; i < tree->model()->columnCount(); ++i) {
      texts.push_back(tree->model()->headerData(i, Qt::Horizontal).toString());
    }
  }
  return texts;
}

TEST_F(AgentUiTest, WhatTheUserIsShown) {
  makeApp();
  testing::TempFolder homes;
  testing::ScopedEnvironment env;
  // A home folder with these folders in it (and user-dirs.dirs with `userDirs`, when given).
  const auto home = [&](const std::string& name, std::vector<std::string> folders, std::string userDirs = "") {
    const std::string path = homes / name;
    std::filesystem::create_directories(path + "/.config");
    for (const auto& f : folders) std::filesystem::create_directories(path + "/" + f);
    if (!userDirs.empty()) std::ofstream(path + "/.config/user-dirs.dirs") << userDirs;
    env.set("HOME", path);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    return path;
  };
  const struct {
    const char* what;
    std::function<void()> check;
  } rows[] = {
      {"the folder picker speaks Chinese, its listing too",
       [&] {
         const std::string downloads = "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
         home("用户", {"下载/照片", "下载/合同", "下载/旅行 2024", "文档"}, downloads);
         FolderPickerRun run;
         ASSERT_NE(run.dialog, nullptr);
         EXPECT_EQ(run.dialog->windowTitle().toStdString(), "选择保存位置");
         const auto text = [&](const char* name) {
           auto* label = run.dialog->findChild<QLabel*>(name);
           return label != nullptr ? label->text().toStdString() : "";
         };
         EXPECT_EQ(text("lookInLabel"), "查找范围：");
         EXPECT_EQ(text("fileNameLabel"), "目录：");
         auto* buttons = run.dialog->findChild<QDialogButtonBox*>("buttonBox");
         EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text().toStdString(), "选择(&C)");
         EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().toStdString(), "取消");
         // Every text of its own controls, and every line of its listing but the folders' names.
         std::vector<QString> texts = pickerTexts(run.dialog);
         auto* tree = run.dialog->findChild<QTreeView*>("treeView");
         ASSERT_TRUE(testing::spinUntil([&] { return tree->model()->rowCount(tree->rootIndex()) == 3; }));
         for (int row = 0; row < 3; ++row) {
           for (int column = 1; column < tree->model()->columnCount(tree->rootIndex()); ++column) {
             texts.push_back(tree->model()->index(row, column, tree->rootIndex()).data().toString());
           }
         }
         EXPECT_GT(texts.size(), 20u);
         for (QString t : texts) {
           t.remove(QRegularExpression(R"(\(&\w\))"));  // a shortcut key, as "选择(&C)" shows it
           EXPECT_FALSE(hasLatinLetter(t)) << t.toStdString();
         }
         snapshot(run.dialog, "folder-picker-zh");
       }},
      {"the folder picker opens in the Downloads folder, and choosing there picks it",
       [&] {
         const auto path = home("with-downloads", {"Downloads/照片", "Documents"});
         FolderPickerRun run;
         ASSERT_NE(run.dialog, nullptr);
         EXPECT_EQ(run.dialog->directory().absolutePath().toStdString(), path + "/Downloads");
         EXPECT_EQ(run.press(QDialogButtonBox::Open), path + "/Downloads");
       }},
      {"the folder picker opens in the download folder the user's folders name",
       [&] {
         const auto path = home("named", {"下载", "Downloads"}, "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
         FolderPickerRun run;
         ASSERT_NE(run.dialog, nullptr);
         EXPECT_EQ(run.dialog->directory().absolutePath().toStdString(), path + "/下载");
       }},
      {"the folder picker opens in the home folder when there is no Downloads folder",
       [&] {
         const auto path = home("without-downloads", {"Documents"});
         FolderPickerRun run;
         ASSERT_NE(run.dialog, nullptr);
         EXPECT_EQ(run.dialog->directory().absolutePath().toStdString(), path);
         EXPECT_EQ(run.press(QDialogButtonBox::Cancel), std::nullopt);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.check();
  }
}

// ---- the session screen over the shell ----

// The shell with a real viewer on the scripted sharing side (fake peers, virtual time) and the phone's file
// channel on the publisher.
class AgentSessionScreenTest : public AgentFilesTest {
 protected:
  AgentSessionScreenTest() {
    rig->sharing.targets = {testing::J(R"({"id":"display-1","type":"screen","raw_id":1,"is_main":true})"),
                            testing::J(R"({"id":"w-5","type":"window","name":"Notes"})")};
    viewer = rig->viewer.get();
    stageTime = &rig->time;
    stageFrames = [this](const std::shared_ptr<VideoRenderer>&) { return pictures; };
  }
  ~AgentSessionScreenTest() override {
    app.reset();
    settle();
  }
  Viewer& v() { return *rig->viewer; }
  void watch() {
    rig->connect(rig->route(0));
    ASSERT_TRUE(rig->waitStatus("已连接 · 可操作")) << v().status();
    settleStage();
  }
  // Runs what is due on the session screen's clock and the events waiting.
  void settleStage() {
    for (int i = 0; i < 3; ++i) {
      rig->time.runDue();
      settle();
    }
  }
  // Follows recoveries until the session is usable again.
  void followRecovery() {
    for (int i = 0; i < 6 && v().status() != "已连接 · 可操作"; ++i) {
      ASSERT_TRUE(rig->pump([&] { return v().waitingToRetry() || v().status() == "已连接 · 可操作"; }));
      if (v().status() == "已连接 · 可操作") break;
      rig->advance(viewerRetryDelay(v().retries()));
    }
    ASSERT_EQ(v().status(), "已连接 · 可操作");
    settleStage();
  }
  bool stageShows(const char* name) {
    auto* w = shell().sessionStage() ? shell().sessionStage()->findChild<QWidget*>(name) : nullptr;
    return w != nullptr && w->isVisible();
  }

  std::unique_ptr<testing::ViewerRig> rig = std::make_unique<testing::ViewerRig>();
  std::shared_ptr<testing::SyntheticFrameSource> pictures = std::make_shared<testing::SyntheticFrameSource>(1280, 720);
};

TEST_F(AgentSessionScreenTest, OneScreenPerSessionThroughASwitchAndARecoveryThenThePagesUnchanged) {
  // The pages as the user left them: favourites, the devices section collapsed.
  shell().select(AgentDestination::favorites);
  click("agent-devices-section");
  settle();
  auto* body = app->findChild<QWidget*>("agent-shell-body");
  ASSERT_TRUE(body->isVisible());
  EXPECT_EQ(shell().sessionStage(), nullptr);

  ASSERT_NO_FATAL_FAILURE(watch());
  SessionStage* stage = shell().sessionStage();
  ASSERT_NE(stage, nullptr);
  EXPECT_TRUE(stage->isVisible());
  EXPECT_FALSE(body->isVisible());
  EXPECT_EQ(stage->geometry(), shell().rect()) << "the whole window";
  EXPECT_EQ(key("agent-top-bar"), nullptr);
  EXPECT_EQ(key("agent-sidebar"), nullptr);
  // The session screen keeps its own dark chrome under the app's light theme.
  auto* toolbar = stage->findChild<QWidget*>("toolbar");
  ASSERT_TRUE(toolbar != nullptr && toolbar->isVisible());
  const QImage bar = toolbar->grab().toImage();
  EXPECT_LT(QColor(bar.pixel(bar.width() / 2, bar.height() - 12)).lightness(), 80) << "a dark toolbar";

  // A zoom and another mode and fit, then a switch to a window.
  stage->state().setMode(InputMode::touchpad);
  stage->state().setFitContain(false);
  stage->state().zoom = 2.0;
  settleStage();
  v().switchTarget("w-5", "window");
  settleStage();
  EXPECT_TRUE(stageShows("switch-overlay"));
  ASSERT_TRUE(rig->pump([&] { return rig->sharing.streamEpoch == 2; }));
  rig->stats->inbound["frameWidth"] = 1280;
  rig->stats->play(2, 30, 1000000);
  rig->advance(Duration{2000}, Duration{500});
  ASSERT_TRUE(rig->waitStatus("已连接 · 可操作")) << v().status();
  settleStage();
  EXPECT_EQ(v().targetId(), "w-5");
  EXPECT_EQ(shell().sessionStage(), stage);

  // The relay says the Mac left: the same screen shows the recovery overlay, then the session again.
  rig->relays[0]->send(0, testing::J(R"({"type":"peer_left"})"));
  ASSERT_TRUE(rig->pump([&] { return v().waitingToRetry(); }));
  settleStage();
  EXPECT_EQ(shell().sessionStage(), stage);
  EXPECT_TRUE(stageShows("recovery-overlay"));
  EXPECT_FALSE(body->isVisible());
  ASSERT_NO_FATAL_FAILURE(followRecovery());
  EXPECT_EQ(shell().sessionStage(), stage);
  EXPECT_FALSE(stageShows("recovery-overlay"));
  EXPECT_EQ(stage->state().mode, InputMode::touchpad);
  EXPECT_FALSE(stage->state().fitContain);
  EXPECT_EQ(stage->state().zoom, 2.0);

  // "断开连接" twice: the screen goes and the pages come back as they were.
  stage->state().setPanel(SessionPanel::more);
  settleStage();
  auto* disconnect = stage->findChild<QAbstractButton*>("disconnect");
  ASSERT_NE(disconnect, nullptr);
  disconnect->click();
  settleStage();
  disconnect->click();
  ASSERT_TRUE(rig->pump([&] { return !v().sessionActive(); }));
  settleStage();
  EXPECT_EQ(shell().sessionStage(), nullptr);
  EXPECT_EQ(app->findChild<QWidget*>("session-stage"), nullptr) << "the ended screen is gone";
  EXPECT_TRUE(body->isVisible());
  EXPECT_EQ(shell().destination(), AgentDestination::favorites);
  EXPECT_EQ(shell().title(), "收藏设备");
  EXPECT_TRUE(shell().sidebarOpen());
  EXPECT_EQ(key("agent-all-devices-nav"), nullptr) << "the devices section stays collapsed";
  EXPECT_NE(key("agent-favorites-nav"), nullptr);

  // A new session gets a screen of its own, at the start again.
  ASSERT_NO_FATAL_FAILURE(watch());
  ASSERT_NE(shell().sessionStage(), nullptr);
  EXPECT_EQ(shell().sessionStage()->state().zoom, 1.0);
}

// Draws `dialog` centred over `window`'s picture, as a person sees it, into TARVO_SNAPSHOT_DIR.
void snapshotDialogOver(QWidget* window, QWidget* dialog, const std::string& name) {
  const char* dir = std::getenv("TARVO_SNAPSHOT_DIR");
  if (!dir || !*dir) return;
  settle();
  QImage picture = window->grab().toImage();
  const QImage box = dialog->grab().toImage();
  QPainter painter(&picture);
  painter.fillRect(picture.rect(), QColor(0, 0, 0, 90));
  painter.drawImage((picture.width() - box.width()) / 2, (picture.height() - box.height()) / 2, box);
  painter.end();
  picture.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

TEST_F(AgentSessionScreenTest, AnOfferFromThePhoneAsksOverTheSessionScreen) {
  ASSERT_NO_FATAL_FAILURE(watch());
  SessionStage* stage = shell().sessionStage();
  ASSERT_NE(stage, nullptr);
  ASSERT_TRUE(pictures->hasConsumer()) << "the screen paints the pictures the shell was given";
  pictures->push();
  settleStage();
  EXPECT_EQ(pictures->framesPainted(), 1);
  connect();
  offerFromPhone("会议纪要.docx", 2048);
  ASSERT_EQ(offerDialogs().size(), 1u);
  QDialog* dialog = offerDialogs().front();
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(dialog->parentWidget()->window(), app->window()) << "over the session screen's window";
  EXPECT_TRUE(showsText(dialog, "手机请求发送“会议纪要.docx”（2 KiB）。接收后仍需你选择保存位置。"));
  EXPECT_TRUE(stage->isVisible());
  snapshotDialogOver(app.get(), dialog, "session-offer-dialog");

  // Answered over the session: the file comes, the session screen stays.
  world.folderPicker->cancel();
  clickIn(dialog, "confirm-dialog-yes");
  ASSERT_TRUE(run([&] { return world.publisher->fileTransfer().receivedFile().has_value(); }));
  EXPECT_TRUE(sentByMac("file_accept"));
  EXPECT_EQ(shell().sessionStage(), stage);
}

// ---- the login page ----

TEST_F(AgentUiTest, TheStartViewOffersLoginAndTheRetryOfAFailedStart) {
  world.storeSession();
  world.fake().override("GET", "account", Reply::error(500, "internal"), 1);
  makeApp();
  world.bootstrap();
  settle();
  EXPECT_TRUE(shows("登录 Tarvo，绑定这台 Mac 后即可从手机端远程连接。"));
  EXPECT_TRUE(shows("无法连接服务器（internal）"));
  ASSERT_NE(buttonWithText("重试连接"), nullptr);
  expectKey("agent-login-start");
  snapshot(app.get(), "login-start-error");
  clickText("重试连接");
  ASSERT_TRUE(spinUntil([&] { return world.hub->phase() == AgentPhase::enrolling; }));
  settle();
  EXPECT_NE(key("agent-claim-page"), nullptr);
}

TEST_F(AgentUiTest, TheStartViewWithoutAnError) {
  bootLoggedOut();
  EXPECT_EQ(buttonWithText("重试连接"), nullptr);
  EXPECT_TRUE(shows("立即登录"));
  snapshot(app.get(), "login-start");
}

TEST_F(AgentUiTest, EmailSignInSendsOneCodeAndKeepsTheFieldsOnErrors) {
  openSignIn();
  snapshot(app.get(), "signin-email-step");
  auto* email = static_cast<QLineEdit*>(key("agent-login-email"));
  testing::typeInto(email, "bob@example.com");
  // The service is slow: a second press meanwhile does nothing, and the button shows progress.
  const std::string answer = R"({"challenge_id":"ec-slow","expires_in_s":600})";
  testing::Trickle held;
  world.fake().override("POST", "auth/email/start", Reply::trickled(held, answer.size()), 1);
  clickText("发送验证码");
  ASSERT_TRUE(spinUntil([&] { return requests("POST", "auth/email/start") == 1; }));
  EXPECT_TRUE(login().busy());
  for (auto* b : app->findChildren<QAbstractButton*>()) {
    if (b->isVisible() && b->property("variant") == "filled") b->click();
  }
  snapshot(app.get(), "signin-busy");
  held.push(answer);
  ASSERT_TRUE(spinUntil([&] { return !login().busy(); }));
  EXPECT_EQ(requests("POST", "auth/email/start"), 1u);
  settle();
  EXPECT_TRUE(shows("验证码已发送至 bob@example.com"));
  snapshot(app.get(), "signin-code-step");

  // A wrong code: the error line, the code kept. The challenge was the held one, unknown to the fake.
  auto* code = static_cast<QLineEdit*>(key("agent-login-code"));
  testing::typeInto(code, "000000");
  clickText("登录");
  ASSERT_TRUE(spinUntil([&] { return login().error().has_value(); }));
  settle();
  EXPECT_EQ(*login().error(), "操作失败（invalid_challenge）");
  EXPECT_TRUE(shows("操作失败（invalid_challenge）"));
  EXPECT_EQ(code->text().toStdString(), "000000");

  // Back and forth keeps the code step and both fields.
  clickText("返回");
  settle();
  click("agent-login-start");
  settle();
  EXPECT_EQ(key("agent-login-code"), code);
  EXPECT_EQ(email->text().toStdString(), "bob@example.com");

  // Another address, then the right code signs in.
  clickText("换个邮箱");
  settle();
  clickText("发送验证码");
  ASSERT_TRUE(spinUntil([&] { return key("agent-login-code") != nullptr; }));
  code->setText("246810");
  clickText("登录");
  ASSERT_TRUE(spinUntil([&] { return world.hub->phase() == AgentPhase::enrolling; }));
}

TEST_F(AgentUiTest, TheProviderPartFollowsTheAvailability) {
  struct Case {
    const char* name;
    std::optional<Json> providers;  // none: the query fails
    bool email, qr, apple, google, none;
    const char* heading;
  };
  const Case cases[] = {
      {"signin-all-providers", providerFlags(true, true, true, true),
       true, true, true, true, false, "其他登录方式"},
      {"signin-no-providers", providerFlags(false, false, false, false),
       false, false, false, false, true, nullptr},
      {"signin-email-only", providerFlags(true, false, false, false),
       true, false, false, false, false, nullptr},
      {"signin-qr-only", providerFlags(false, true, false, false),
       false, true, false, false, false, "登录方式"},
      {"signin-provider-error", std::nullopt, false, false, false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.providers) {
      world.fake().override("GET", "auth/providers", Reply::json(200, *c.providers), 1);
    } else {
      world.fake().override("GET", "auth/providers", Reply::error(503, "v2_service_unavailable"), 1);
    }
    if (!app) {
      openSignIn();
    } else {
      testing::awaitDone(world.hub->refreshAuthProviders());
      settle();
    }
    EXPECT_EQ(key("agent-login-email") != nullptr, c.email);
    EXPECT_EQ(key("phone-qr-signin") != nullptr, c.qr);
    EXPECT_EQ(buttonWithText("Apple 登录") != nullptr, c.apple);
    EXPECT_EQ(buttonWithText("Google 登录") != nullptr, c.google);
    EXPECT_EQ(shows("暂无可用登录方式"), c.none);
    EXPECT_EQ(buttonWithText("重新检查") != nullptr, c.none);
    if (c.heading) {
      EXPECT_TRUE(shows(c.heading));
    }
    EXPECT_EQ(shows("其他登录方式") || shows("登录方式"), c.heading != nullptr);
    if (!c.providers) {
      EXPECT_TRUE(shows("服务暂不可用，请重试"));
      EXPECT_NE(buttonWithText("重试"), nullptr);
    }
    if (c.qr) expectKey("phone-qr-signin");
    snapshot(app.get(), c.name);
  }
}

TEST_F(AgentUiTest, APlatformSignInErrorShowsAsTheErrorLine) {
  world.account.system->appleToken.reset();
  openSignIn();
  clickText("Apple 登录");
  ASSERT_TRUE(spinUntil([&] { return login().error().has_value(); }));
  settle();
  EXPECT_EQ(*login().error(), "操作失败：PlatformAuthException(missing_identity_token)");
  EXPECT_EQ(world.hub->phase(), AgentPhase::loggedOut);
  snapshot(app.get(), "signin-provider-sign-in-error");
  world.account.system->appleToken = "apple-id-token";
  clickText("Apple 登录");
  ASSERT_TRUE(spinUntil([&] { return world.hub->phase() == AgentPhase::enrolling; }));
}

// The QR code on the clock: the first poll 2 s after the code is shown, each next one 2 s after the previous
// answer, never two at once; the code reads back as the challenge's payload.
TEST_F(AgentUiTest, TheQrLoginPollsOnTheClockOneAtATime) {
  openQr();
  ASSERT_TRUE(login().qrChallenge().has_value());
  expectKey("desktop-login-qr");
  expectKey("agent-qr-login-help");
  EXPECT_EQ(key("refresh-desktop-login-qr"), nullptr);
  EXPECT_TRUE(shows("二维码将在 5:00 后过期"));
  EXPECT_EQ(testing::decodeQr(key("desktop-login-qr")), login().qrChallenge()->qrText());
  const auto start = world.fake().requestsTo("POST", "auth/qr-login/start").at(0).json();
  EXPECT_EQ(start["device_name"], "studio-mac.local");
  EXPECT_EQ(start["platform"], "macos");

  world.time().advance(1999ms);
  spinFor(50ms);
  EXPECT_EQ(polls(), 0u);
  world.time().advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return polls() == 1; }));
  ASSERT_TRUE(spinUntil([&] { return !login().qrPolling(); }));
  settle();
  EXPECT_TRUE(shows("二维码将在 4:58 后过期"));
  snapshot(app.get(), "qr-live");

  // The next poll 2 s after the answer; while it hangs, no other starts.
  const std::string pending = R"({"status":"pending"})";
  testing::Trickle held;
  world.fake().override("POST", "auth/qr-login/poll", Reply::trickled(held, pending.size(), 202), 1);
  world.time().advance(1999ms);
  spinFor(50ms);
  EXPECT_EQ(polls(), 1u);
  world.time().advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return polls() == 2; }));
  held.push(pending.substr(0, 1));
  // The headers are in: the poll's time limits are gone.
  ASSERT_TRUE(spinUntil([&] { return headersIn(); }));
  world.time().advance(10s);
  spinFor(100ms);
  EXPECT_EQ(polls(), 2u);
  EXPECT_TRUE(login().qrPolling());
  settle();
  EXPECT_TRUE(shows("等待手机确认…"));
  held.push(pending.substr(1));
  ASSERT_TRUE(spinUntil([&] { return !login().qrPolling(); }));
  world.time().advance(2s);
  ASSERT_TRUE(spinUntil([&] { return polls() == 3; }));

  // The help tile opens; the phone approves; the next answer signs in.
  click("agent-qr-login-help");
  settle();
  EXPECT_TRUE(shows("扫码登录需要账号服务支持。请返回检查当前可用的登录方式，或稍后重试。"));
  snapshot(app.get(), "qr-help-open");
  ASSERT_TRUE(spinUntil([&] { return !login().qrPolling(); }));
  world.fake().approveQrLogin(login().qrChallenge()->challengeId, world.fake().withState([](testing::FakeState& s) {
    s.accounts["acct-qr"] = testing::FakeState::AccountRec{"qr@example.com", ""};
    return std::string("acct-qr");
  }));
  world.time().advance(2s);
  ASSERT_TRUE(spinUntil([&] { return world.hub->phase() == AgentPhase::enrolling; }));
  EXPECT_EQ(world.hub->events().front().text, "登录成功：qr@example.com");
}

// An approval that arrives after the code expired (the countdown set the cancellation), or after the user
// left or refreshed, is dropped: nobody is signed in, nothing is stored.
TEST_F(AgentUiTest, LateQrAnswersAreDropped) {
  const std::string accountId = "acct-late";
  world.fake().addAccount(accountId, "late@example.com");
  Json approval = world.fake().withState([&](testing::FakeState& s) { return s.issueLogin(accountId); });
  approval["status"] = "approved";
  const std::string body = dumpJson(approval);

  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "left the QR view" : "expired, then refreshed");
    if (!app) {
      openQr();
    } else {
      world.fake().setNow(world.time().now());
      click("phone-qr-signin");
      ASSERT_TRUE(spinUntil([&] { return login().qrChallenge().has_value(); }));
    }
    testing::Trickle held;
    world.fake().override("POST", "auth/qr-login/poll", Reply::trickled(held, body.size()), 1);
    const auto before = polls();
    world.time().advance(2s);
    ASSERT_TRUE(spinUntil([&] { return polls() == before + 1; }));
    held.push(body.substr(0, 1));
    // The headers are in: the poll's time limits are gone, and only the answer's end is missing.
    ASSERT_TRUE(spinUntil([&] { return headersIn(); }));
    if (leave) {
      click("agent-qr-login-back");
    } else {
      world.time().advance(298s);
      settle();
      EXPECT_TRUE(login().qrExpired());
      EXPECT_TRUE(shows("二维码已过期，请刷新后重新扫描。"));
      expectKey("refresh-desktop-login-qr");
      EXPECT_FALSE(app->findChild<QrView*>("desktop-login-qr")->hasCode()) << "the expired payload stays in memory";
      snapshot(app.get(), "qr-expired");
      world.fake().setNow(world.time().now());
      click("refresh-desktop-login-qr");
      ASSERT_TRUE(spinUntil([&] { return login().qrChallenge().has_value() && !login().qrExpired(); }));
    }
    held.push(body.substr(1));
    ASSERT_TRUE(spinUntil([&] { return held.pushed() == body.size(); }));
    spinFor(300ms);
    EXPECT_EQ(world.hub->phase(), AgentPhase::loggedOut);
    EXPECT_FALSE(world.account.keychain->entry(kAuthSessionKey).has_value());
    EXPECT_FALSE(world.client->cachedSession().has_value());
    if (leave) {
      EXPECT_NE(key("phone-qr-signin"), nullptr) << "back at the sign-in view";
    } else {
      EXPECT_FALSE(login().qrExpired());
      EXPECT_TRUE(app->findChild<QrView*>("desktop-login-qr")->hasCode());
      click("agent-qr-login-back");
    }
  }
}

TEST_F(AgentUiTest, APollDuePastTheExpirySendsNothing) {
  // A challenge that lives 4.2 s: the countdown at 4 s still sees it alive; the poll due at 4.5 s does not.
  openSignIn();
  const std::string base = world.fake().baseUrl();
  const std::string expires = formatIsoUtc(world.time().now() + std::chrono::milliseconds(4200));
  world.fake().overrideWith("POST", "auth/qr-login/start", [base, expires](const testing::RecordedRequest&) {
    Json payload{{"service_url", base},       {"type", "desktop_login"}, {"challenge_id", "qr-short"},
                 {"approval_secret", "approval-secret-1"}, {"device_name", "studio-mac.local"}, {"platform", "macos"},
                 {"expires_at", expires}};
    return Reply::json(200, Json{{"challenge_id", "qr-short"}, {"approval_secret", "approval-secret-1"},
                                 {"poll_secret", "poll-secret-1"}, {"qr_payload", payload}, {"expires_in_s", 4},
                                 {"device_name", "studio-mac.local"}, {"platform", "macos"}});
  });
  const std::string pending = R"({"status":"pending"})";
  testing::Trickle held;
  world.fake().override("POST", "auth/qr-login/poll", Reply::trickled(held, pending.size(), 202), 1);
  click("phone-qr-signin");
  ASSERT_TRUE(spinUntil([&] { return login().qrChallenge().has_value(); }));
  world.time().advance(2s);
  ASSERT_TRUE(spinUntil([&] { return polls() == 1; }));
  held.push(pending.substr(0, 1));
  spinFor(200ms);
  world.time().advance(500ms);  // the answer comes at 2.5 s: the next poll is due at 4.5 s
  held.push(pending.substr(1));
  ASSERT_TRUE(spinUntil([&] { return !login().qrPolling(); }));
  world.time().advance(1500ms);  // 4 s: the countdown sees 0.2 s left
  EXPECT_FALSE(login().qrExpired());
  world.time().advance(500ms);  // 4.5 s: the poll finds the challenge expired
  spinFor(100ms);
  EXPECT_TRUE(login().qrExpired());
  EXPECT_EQ(polls(), 1u);
}

TEST_F(AgentUiTest, AFailedStartAndAFailedPollShowDifferently) {
  openSignIn();
  world.fake().override("POST", "auth/qr-login/start", Reply::error(429, "rate_limited"), 1);
  click("phone-qr-signin");
  ASSERT_TRUE(spinUntil([&] { return login().qrError().has_value(); }));
  settle();
  EXPECT_TRUE(shows("操作过于频繁，请稍后再试"));
  EXPECT_EQ(key("refresh-desktop-login-qr"), nullptr);
  EXPECT_EQ(key("desktop-login-qr"), nullptr);
  EXPECT_FALSE(shows("二维码将在 0:00 后过期"));
  snapshot(app.get(), "qr-failed-start");

  click("agent-qr-login-back");
  world.fake().setNow(world.time().now());
  world.fake().override("POST", "auth/qr-login/poll", Reply::error(500, "internal"), 1);
  click("phone-qr-signin");
  ASSERT_TRUE(spinUntil([&] { return login().qrChallenge().has_value(); }));
  world.time().advance(2s);
  ASSERT_TRUE(spinUntil([&] { return login().qrError().has_value(); }));
  settle();
  EXPECT_TRUE(shows("操作失败（internal）"));
  expectKey("refresh-desktop-login-qr");
  EXPECT_NE(key("desktop-login-qr"), nullptr) << "the code stays";
  const auto remaining = login().qrRemaining();
  world.time().advance(5s);
  EXPECT_EQ(login().qrRemaining(), remaining) << "the countdown stopped";
  snapshot(app.get(), "qr-poll-error");
}

// ---- the claim page ----

class AgentClaimTest : public AgentUiTest {
 protected:
  void SetUp() override {
    account = world.storeSession();
    world.listBothRoutes();
    makeApp();
    world.bootstrap();
    ASSERT_EQ(world.hub->phase(), AgentPhase::enrolling);
    settle();
  }
  AgentClaimPage& claim() { return shell().claimPage(); }
  std::string claimId() { return claim().claim()->claimId; }
  void startClaim() {
    click("agent-claim-generate");
    ASSERT_TRUE(spinUntil([&] { return claim().step() == ClaimStep::waitingScan && !claim().busy(); }));
    settle();
  }
};

TEST_F(AgentClaimTest, TheClaimRunsFromTheCodeToTheReadyPhase) {
  EXPECT_EQ(shell().title(), "绑定设备");
  snapshot(app.get(), "claim-idle");
  auto* generate = static_cast<QAbstractButton*>(key("agent-claim-generate"));
  generate->click();
  generate->click();
  startClaim();
  EXPECT_EQ(requests("POST", "device-claims/start"), 1u) << "a double press starts one claim";
  const auto body = world.fake().requestsTo("POST", "device-claims/start").at(0).json();
  EXPECT_EQ(body["name"], "Mac--mac");
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(body["capabilities"], Json::object());
  EXPECT_TRUE(shows("等待手机扫码批准…"));
  EXPECT_EQ(testing::decodeQr(key("agent-claim-qr")), dumpJson(claim().claim()->qrPayload));
  snapshot(app.get(), "claim-waiting");

  world.fake().approveClaim(claimId(), account);
  ASSERT_TRUE(advanceUntil([&] { return claim().step() == ClaimStep::approved; }));
  settle();
  EXPECT_TRUE(shows(claim().claim()->confirmationCode));
  EXPECT_TRUE(shows("有效期至 " + formatLocalHourMinute(claim().claim()->expiresAt)));
  EXPECT_EQ(world.hub->events().front().text, "手机已批准绑定，等待本机确认");
  snapshot(app.get(), "claim-approved");
  clickText("复制确认码");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), claim().claim()->confirmationCode);

  click("agent-claim-confirm");
  ASSERT_TRUE(spinUntil([&] { return world.hub->phase() == AgentPhase::ready; }));
  settle();
  EXPECT_EQ(shell().title(), "全部设备");
  EXPECT_TRUE(world.hub->credentials().has_value());
}

TEST_F(AgentClaimTest, APhoneOfAnotherAccountIsRefusedAtConfirmation) {
  startClaim();
  world.fake().addAccount("acct-other", "other@example.com");
  world.fake().approveClaim(claimId(), "acct-other");
  ASSERT_TRUE(advanceUntil([&] { return claim().step() == ClaimStep::approved; }));
  click("agent-claim-confirm");
  ASSERT_TRUE(spinUntil([&] { return claim().errorText().has_value() && !claim().busy(); }));
  settle();
  EXPECT_EQ(claim().step(), ClaimStep::approved);
  EXPECT_EQ(*claim().errorText(), "请使用当前登录账号的手机 App 扫码绑定");
  EXPECT_NE(key("agent-claim-confirm"), nullptr) << "the user can try again";
  EXPECT_EQ(world.hub->phase(), AgentPhase::enrolling);
}

// A wait that ends without approval, or fails, ends in the failed step with its text and the button that
// starts again; pressing it twice starts one claim.
TEST_F(AgentClaimTest, AWaitThatEndsWithoutApprovalOffersANewCode) {
  struct Case {
    const char* name;
    Reply status;
    const char* text;
  };
  const Case cases[] = {
      {"expired", Reply::json(200, Json{{"state", "expired"}}), "绑定请求已过期或被拒绝，请重新开始"},
      {"unknown state", Reply::json(200, Json{{"state", "weird"}}), "操作失败（invalid_claim_state）"},
      {"service error", Reply::error(500, "internal"), "操作失败（internal）"},
      {"garbage", Reply::raw(200, "application/json", "{\"state\":"), "操作失败（invalid_response）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.fake().override("POST", "device-claims/status", c.status, 1);
    if (claim().step() == ClaimStep::idle) {
      startClaim();
    } else {
      const auto before = requests("POST", "device-claims/start");
      auto* again = static_cast<QAbstractButton*>(key("agent-claim-regenerate"));
      again->click();
      again->click();
      ASSERT_TRUE(spinUntil([&] { return claim().step() == ClaimStep::waitingScan && !claim().busy(); }));
      EXPECT_EQ(requests("POST", "device-claims/start"), before + 1);
    }
    ASSERT_TRUE(spinUntil([&] { return claim().step() == ClaimStep::failed; }));
    settle();
    EXPECT_EQ(claim().errorText().value_or(""), c.text);
    EXPECT_TRUE(shows(c.text));
    EXPECT_NE(key("agent-claim-regenerate"), nullptr);
    EXPECT_EQ(key("agent-claim-qr"), nullptr);
    if (std::string(c.name) == "unknown state") snapshot(app.get(), "claim-failed");
  }
}

// ---- settings ----

TEST_F(AgentUiTest, SettingsShowTheAccountTheDeviceAndThePermissions) {
  bootReady();
  click("agent-account-button");
  ASSERT_TRUE(spinUntil([&] { return !shell().settingsPage().identityCard().loading(); }));
  settle();
  EXPECT_TRUE(shows(world.client->baseUrl()));
  EXPECT_TRUE(shows("ann@example.com"));
  EXPECT_TRUE(shows(account));
  EXPECT_TRUE(shows("dev-mac"));
  EXPECT_TRUE(shows("0.5.1+16"));
  EXPECT_TRUE(shows("tarvo.video v2"));
  clickText("请求授权");
  ASSERT_TRUE(spinUntil([&] { return world.publisher->permissions().contains("screen"); }));
  settle();
  const auto granted = testing::visibleTexts(app.get());
  EXPECT_EQ(std::count(granted.begin(), granted.end(), "已授权"), 2);
  EXPECT_EQ(std::count(granted.begin(), granted.end(), "未授权"), 0);
  app->resize(1200, 1320);
  snapshot(app.get(), "settings-granted");

  world.desktop->answer("permissions", testing::FakeDesktopChannel::Answer::of(Json{{"screen", false}, {"input", "yes"}}));
  clickText("请求授权");
  ASSERT_TRUE(spinUntil([&] { return world.publisher->permissions()["screen"] == false; }));
  settle();
  const auto texts = testing::visibleTexts(app.get());
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "未授权"), 2) << "only true counts as granted";
  snapshot(app.get(), "settings-not-granted");
}

TEST_F(AgentUiTest, LogoutAsksFirstAndNoIsTheDefault) {
  bootReady();
  click("agent-account-button");
  const auto openDialog = [&] {
    clickText("退出登录");
    settle();
    for (auto* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (dialog && dialog->isVisible() && showsText(dialog, "退出后本机设备绑定保留，重新登录即可继续在线。")) return dialog;
    }
    return static_cast<QDialog*>(nullptr);
  };
  // Escape, closing the window and "取消" all answer no.
  for (int way = 0; way < 3; ++way) {
    QDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->findChild<QPushButton*>("confirm-dialog-no")->isDefault());
    if (way == 0) snapshot(dialog, "settings-logout-dialog");
    if (way == 0) testing::pressKey(dialog, Qt::Key_Escape);
    if (way == 1) dialog->close();
    if (way == 2) dialog->findChild<QPushButton*>("confirm-dialog-no")->click();
    settle();
    spinFor(50ms);
    EXPECT_EQ(world.hub->phase(), AgentPhase::ready) << way;
  }
  // A logout the service refuses still completes here, with a notice.
  world.fake().override("POST", "auth/logout", Reply::error(500, "internal"));
  openDialog()->findChild<QPushButton*>("confirm-dialog-yes")->click();
  ASSERT_TRUE(spinUntil([&] { return world.hub->phase() == AgentPhase::loggedOut; }));
  QWidget* notice = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (auto* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "notice-dialog" && w->isVisible()) notice = w;
    }
    return notice != nullptr;
  }));
  EXPECT_TRUE(showsText(notice, "已在本机退出登录，但未能通知服务器：操作失败（internal）"));
  settle();
  EXPECT_EQ(key("agent-login-page"), shell().findChild<QWidget*>("agent-login-page"));
}

TEST_F(AgentUiTest, SettingsWithoutAnAccountOrDevice) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"nobody signed in", [] {}, {"未登录", "—", "未绑定"}},
      {"an account without e-mail",
       [&] {
         world.fake().withState([](testing::FakeState& s) {
           s.accounts["acct-noemail"] = testing::FakeState::AccountRec{"", ""};
           return 0;
         });
         const Json login = world.fake().withState([](testing::FakeState& s) {
           Json j = s.issueLogin("acct-noemail");
           j["account"].erase("email");
           return j;
         });
         world.fake().override("POST", "auth/email/verify", Reply::json(200, login), 1);
         const auto c = testing::await(world.client->startEmailLogin("x@example.com"));
         (void)testing::await(world.client->verifyEmail(c.challengeId, "1"));
       },
       {"acct-noemail", "未绑定", "—"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    AgentSettingsPage page(*world.hub);
    page.resize(900, 1400);
    page.show();
    page.refresh();
    settle();
    for (const auto& text : c.shown) EXPECT_TRUE(showsText(&page, text)) << text;
  }
}

// ---- the identity card ----

class IdentityCardTest : public AgentUiTest {
 protected:
  void load(const Json& providers, const std::vector<Json>& identities) {
    world.fake().withState([&](testing::FakeState& s) {
      s.providers = providers;
      s.identities = identities;
      return 0;
    });
    if (!card) {
      world.loginNow();
      card = std::make_unique<IdentityManagementCard>(*world.client);
      card->resize(560, 520);
      card->show();
    }
    card->enter();
    ASSERT_TRUE(spinUntil([&] { return !card->loading(); }));
    settle();
  }
  QWidget* cardKey(const std::string& name) { return testing::visibleByName(card.get(), name); }
  bool cardShows(const std::string& text) { return showsText(card.get(), text); }
  void cardClick(const std::string& text) {
    for (auto* b : card->findChildren<QAbstractButton*>()) {
      if (b->isVisible() && b->text().toStdString() == text) return b->click();
    }
    ADD_FAILURE() << "no button " << text;
  }
  std::size_t rows() {
    std::size_t n = 0;
    for (auto* w : card->findChildren<QWidget*>("identity-row")) n += w->isVisible() ? 1 : 0;
    return n;
  }

  std::unique_ptr<IdentityManagementCard> card;
};

const Json kAllProviders = providerFlags(true, true, true, true);
const Json kNoProviders = providerFlags(false, false, false, false);

TEST_F(IdentityCardTest, TheNeutralLineSaysWhyNothingCanBeLinked) {
  struct Case {
    const char* name;
    Json providers;
    std::vector<Json> identities;
    std::size_t rows;
    const char* line;
  };
  const std::vector<Json> three = {Json{{"provider", "email"}, {"email", "ann@example.com"}},
                                   Json{{"provider", "apple"}, {"email", nullptr}},
                                   Json{{"provider", "google"}, {"email", "ann@gmail.com"}}};
  const Case cases[] = {
      {"identity-loaded", kAllProviders, three, 3, "当前可用的登录身份均已绑定"},
      {"identity-demo-only", providerFlags(false, true, false, false, true), {}, 0, "当前可用的登录身份均已绑定"},
      {"identity-no-providers", kNoProviders, {Json{{"provider", "github"}, {"email", ""}}}, 1,
       "当前服务尚未配置可用的登录方式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.providers, c.identities);
    EXPECT_EQ(rows(), c.rows);
    EXPECT_TRUE(cardShows(c.line));
    EXPECT_EQ(cardKey("identity-add-email"), nullptr);
    EXPECT_EQ(cardKey("identity-link-apple"), nullptr);
    if (c.rows == 3) {
      EXPECT_TRUE(cardShows("已绑定")) << "the Apple row without an e-mail";
    }
    if (std::string(c.name) == "identity-no-providers") {
      EXPECT_TRUE(cardShows("github"));
    }
    snapshot(card.get(), c.name);
  }
}

TEST_F(IdentityCardTest, LinkingAnEmailTakesACodeAndLinkingAppleTakesOnePress) {
  load(kAllProviders, {});
  EXPECT_TRUE(cardShows("尚未绑定其他登录身份。"));
  for (const char* k : {"identity-add-email", "identity-link-apple", "identity-link-google"}) {
    ASSERT_NE(cardKey(k), nullptr) << k;
    EXPECT_EQ(cardKey(k)->accessibleName().toStdString(), k);
  }
  static_cast<QAbstractButton*>(cardKey("identity-add-email"))->click();
  settle();
  ASSERT_NE(cardKey("identity-email"), nullptr);
  EXPECT_EQ(cardKey("identity-email")->accessibleName().toStdString(), "identity-email");
  const auto before = world.fake().requestCount();
  cardClick("发送邮箱验证码");
  settle();
  EXPECT_TRUE(cardShows("请输入要绑定的邮箱"));
  EXPECT_EQ(world.fake().requestCount(), before) << "an empty address sends nothing";
  static_cast<QLineEdit*>(cardKey("identity-email"))->setText("  work@example.com ");
  cardClick("发送邮箱验证码");
  ASSERT_TRUE(spinUntil([&] { return cardKey("identity-email-code") != nullptr; }));
  EXPECT_TRUE(cardShows("验证码已发送至 work@example.com"));
  EXPECT_EQ(cardKey("identity-email-code")->accessibleName().toStdString(), "identity-email-code");
  snapshot(card.get(), "identity-code-step");
  static_cast<QLineEdit*>(cardKey("identity-email-code"))->setText("999999");
  cardClick("确认绑定邮箱");
  ASSERT_TRUE(spinUntil([&] { return !card->busy(); }));
  settle();
  EXPECT_TRUE(cardShows("操作失败（invalid_code）"));
  EXPECT_NE(cardKey("identity-email-code"), nullptr) << "the form stays at its step";
  static_cast<QLineEdit*>(cardKey("identity-email-code"))->setText("246810");
  cardClick("确认绑定邮箱");
  ASSERT_TRUE(spinUntil([&] { return !card->busy() && !card->loading(); }));
  settle();
  EXPECT_TRUE(cardShows("邮箱绑定成功"));
  EXPECT_TRUE(cardShows("work@example.com"));
  EXPECT_EQ(cardKey("identity-add-email"), nullptr) << "no second e-mail";

  static_cast<QAbstractButton*>(cardKey("identity-link-apple"))->click();
  ASSERT_TRUE(spinUntil([&] { return !card->busy() && !card->loading(); }));
  settle();
  EXPECT_TRUE(cardShows("Apple账号绑定成功"));
  EXPECT_EQ(rows(), 2u);
}

TEST_F(IdentityCardTest, AFailedReloadKeepsTheRowsAndHidesTheLinkSection) {
  load(kAllProviders, {Json{{"provider", "email"}, {"email", "ann@example.com"}}});
  ASSERT_EQ(rows(), 1u);
  world.fake().override("GET", "account/identities", Reply::error(500, "internal"), 1);
  static_cast<QAbstractButton*>(cardKey("identity-refresh"))->click();
  ASSERT_TRUE(spinUntil([&] { return !card->loading(); }));
  settle();
  EXPECT_EQ(rows(), 1u);
  EXPECT_TRUE(cardShows("操作失败（internal）"));
  EXPECT_TRUE(cardShows("重试"));
  EXPECT_EQ(cardKey("identity-link-apple"), nullptr);
  snapshot(card.get(), "identity-load-error");
}

// ---- notifications ----

TEST_F(AgentUiTest, NotificationsShowTheErrorTheUnreadAndTheLocalEvents) {
  bootReady();
  world.fake().withState([&](testing::FakeState& s) {
    s.notifications.push_back(notificationJson("n1", "assist_request", "王先生请求远程协助", false, account));
    s.notifications.push_back(notificationJson("n2", "grant_changed", "访问授权已更新", true, account,
                                               "2026-03-01T01:05:00Z"));
    return 0;
  });
  world.hub->log("favorite", "已收藏 Studio iMac");
  world.hub->log("mystery", "未知类型的事件");
  testing::awaitDone(world.hub->refreshNotifications());
  world.fake().override("GET", "notifications", Reply::error(503, "v2_service_unavailable"), 1);
  testing::awaitDone(world.hub->refreshNotifications());
  click("agent-notifications-button");
  settle();
  EXPECT_TRUE(shows("通知暂时无法更新"));
  EXPECT_TRUE(shows("服务暂不可用，请重试"));
  EXPECT_FALSE(shows("暂无通知"));
  EXPECT_TRUE(shows("正文 n1\n2026-01-02 07:30:00")) << "23:30 UTC is the next morning here";
  EXPECT_TRUE(shows("正文 n2\n2026-03-01 09:05:00"));
  EXPECT_TRUE(shows("事件 · " + formatLocalDateTime(world.hub->events().front().at)));
  EXPECT_TRUE(shows("连接 · " + formatLocalDateTime(world.hub->events().at(2).at)));
  expectKey("notifications-mark-all-read");
  expectKey("notification-n1");
  QWidget* unread = key("notification-n1");
  QWidget* read = key("notification-n2");
  EXPECT_NE(unread->findChild<QWidget*>("notification-unread-dot"), nullptr);
  EXPECT_EQ(read->findChild<QWidget*>("notification-unread-dot"), nullptr);
  snapshot(app.get(), "notifications");

  // A read one sends nothing; an unread one is marked.
  const auto marks = [&] { return requests("POST", "notifications/n1/read") + requests("POST", "notifications/n2/read"); };
  testing::tap(read);
  spinFor(100ms);
  EXPECT_EQ(marks(), 0u);
  testing::tap(unread);
  ASSERT_TRUE(spinUntil([&] { return world.hub->unreadNotificationCount() == 0; }));
  EXPECT_EQ(requests("POST", "notifications/n1/read"), 1u);
  settle();
  EXPECT_EQ(key("notifications-mark-all-read"), nullptr);
  EXPECT_FALSE(shows("通知暂时无法更新")) << "the refresh cleared the error";
}

TEST_F(AgentUiTest, EmptyNotifications) {
  AgentNotificationsPage page(*world.hub);
  page.resize(800, 600);
  page.show();
  page.refresh();
  settle();
  EXPECT_TRUE(showsText(&page, "暂无通知"));
  EXPECT_TRUE(showsText(&page, "设备授权与协助请求会显示在这里"));
  EXPECT_TRUE(showsText(&page, "暂无本机事件"));
  EXPECT_EQ(testing::visibleByName(&page, "notifications-mark-all-read"), nullptr);
  snapshot(&page, "notifications-empty");
}

}  // namespace
}  // namespace tarvo
