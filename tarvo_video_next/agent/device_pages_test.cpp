// The devices, favourites, device detail and assist pages through their widgets on the offscreen platform,
// against the fake account service and relays started in the test, the real client, hub and publisher, and
// virtual time; the one device list behind them and its rhythm.
// With TARVO_SNAPSHOT_DIR set, the states a person should look at are written there as PNG files.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tarvo_video_next/agent/agent_app.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/agent/assist_page.hpp"
#include "tarvo_video_next/agent/device_detail_page.hpp"
#include "tarvo_video_next/agent/device_list.hpp"
#include "tarvo_video_next/agent/devices_page.hpp"
#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "tarvo_video_next/ui/phone_services.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"
#include "testing/video/agent_world.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/widget_testing.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::AgentWorld;
using testing::Reply;
using testing::settle;
using testing::showsText;
using testing::snapshot;
using testing::spinUntil;

// ---- the texts ----

TEST(DevicePageTexts, FollowTheirRules) {
  const UtcTime now = *parseIsoTime("2026-01-01T12:00:00Z");
  const std::pair<const char*, const char*> activity[] = {
      {"2026-01-01T11:59:30Z", "刚刚活跃"},     {"2026-01-01T12:05:00Z", "刚刚活跃"},
      {"2026-01-01T11:59:00Z", "1 分钟内活跃"}, {"2026-01-01T11:01:00Z", "59 分钟内活跃"},
      {"2026-01-01T11:00:00Z", "1 小时内活跃"}, {"2026-01-01T09:00:01Z", "2 小时内活跃"},
      {"2025-12-30T12:00:00Z", "48 小时内活跃"}};
  for (const auto& [seen, text] : activity) EXPECT_EQ(deviceActivityText(*parseIsoTime(seen), now), text) << seen;

  const std::pair<const char*, const char*> platforms[] = {
      {"macos", "macOS"}, {"windows", "Windows"}, {"linux", "Linux"}, {"android", "Android"}, {"ios", "iOS"},
      {"tizen", "tizen"}, {"", ""}};
  for (const auto& [platform, name] : platforms) EXPECT_EQ(platformDisplayName(platform), name) << platform;
  EXPECT_TRUE(isComputerPlatform("linux"));
  EXPECT_FALSE(isComputerPlatform("ios"));
  EXPECT_TRUE(isPhonePlatform("android"));
  EXPECT_FALSE(isPhonePlatform("tizen"));
  EXPECT_FALSE(isComputerPlatform("tizen"));

  const std::pair<std::optional<std::string>, const char*> accounts[] = {
      {std::nullopt, "已登录账号"},         {std::string(), "已登录账号"},
      {"abcdefghijkl", "abcdefghijkl"},     {"abcdefghijklm", "abcdef…jklm"},
      {"账号一二三四五六七八九十甲乙", "账号一二三四…九十甲乙"}};
  for (const auto& [id, label] : accounts) EXPECT_EQ(assistAccountLabel(id), label) << id.value_or("none");

  using Scopes = std::vector<std::string>;
  const std::pair<Scopes, const char*> scopes[] = {{{"view", "control", "file"}, "观看与控制 · 文件传输"},
                                                   {{"view"}, "仅观看"},
                                                   {{"view", "clipboard"}, "仅观看 · 剪贴板"},
                                                   {{"control", "clipboard", "file"}, "观看与控制 · 剪贴板 · 文件传输"},
                                                   {{}, "仅观看"}};
  for (const auto& [list, label] : scopes) EXPECT_EQ(assistScopeLabel(list), label) << label;
  EXPECT_EQ(grantScopesText({}), "");
  EXPECT_EQ(grantScopesText({"view", "control"}), "view · control");

  EXPECT_EQ(formatUtcSeen(*parseIsoTime("2026-01-01T08:30:00Z")), "2026-01-01 08:30:00.000Z");
  EXPECT_EQ(formatUtcSeen(*parseIsoTime("2026-01-01T08:30:00.250125Z")), "2026-01-01 08:30:00.250125Z");
  // 01:05 UTC on 7 March is 09:05 in Shanghai; 23:30 UTC on 31 December the next morning.
  EXPECT_EQ(formatLocalMonthDayTime(*parseIsoTime("2026-03-07T01:05:00Z")), "03-07 09:05");
  EXPECT_EQ(formatLocalMonthDayTime(*parseIsoTime("2025-12-31T23:30:00Z")), "01-01 07:30");
}

// ---- the rig ----

Json deviceJson(const std::string& id, const std::string& name, const std::string& platform, bool online,
                const std::string& account, std::optional<std::string> lastSeen = std::nullopt, bool owner = true,
                bool favorite = false) {
  return Json{{"device_id", id},
              {"name", name},
              {"platform", platform},
              {"fingerprint", "fp-" + id},
              {"capabilities", Json::object()},
              {"status", online ? "online" : "offline"},
              {"last_seen_at", lastSeen ? Json(*lastSeen) : Json()},
              {"owner", owner},
              {"favorite", favorite},
              {"account_id", account}};
}

Json inviteJson(const std::string& id, const std::string& deviceId, const std::string& deviceName,
                const std::string& state, std::vector<std::string> scopes, std::optional<std::string> redeemedBy) {
  return Json{{"invite_id", id},
              {"device_id", deviceId},
              {"device_name", deviceName},
              {"scopes", scopes},
              {"expires_at", "2026-01-01T01:05:00Z"},
              {"state", state},
              {"redeemed_by", redeemedBy ? Json(*redeemedBy) : Json()}};
}

Json grantJson(const std::string& id, const std::string& deviceId, const std::string& grantee,
               std::vector<std::string> scopes) {
  return Json{{"grant_id", id},           {"device_id", deviceId}, {"grantee_account_id", grantee},
              {"scopes", scopes},         {"version", 1},          {"expires_at", "2026-02-01T00:00:00Z"}};
}

// The viewer's side of a connect: the route it was handed.
Task<void> recordViewerRoute(std::vector<V2Route>& routes, V2Route route) {
  routes.push_back(std::move(route));
  co_return;
}

class DevicePagesTest : public ::testing::Test {
 protected:
  DevicePagesTest() {
    testing::diagOnTestClock(world.time());
    phone = std::make_unique<PhoneSessionServices>(*world.client, [this](V2Route route, SessionAccessMode) {
      return recordViewerRoute(viewerRoutes, std::move(route));
    });
  }
  ~DevicePagesTest() override {
    for (auto* w : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QDialog*>(w)) dialog->deleteLater();
    }
    listWatch.reset();
    app.reset();
    settle();
    Diag::setHookForTesting({});
  }

  // This Mac ("dev-mac", signed in and enrolled) ready, with `others` listed beside it; the first list shown.
  void bootReady(const std::vector<Json>& others = {}) {
    account = world.enrol(world.storeSession()).accountId;
    world.fake().withState([&](testing::FakeState& s) {
      for (auto& d : s.devices) {
        if (d["device_id"] == "dev-mac") {
          d["name"] = "我的 MacBook";
          d["status"] = "online";
          d["last_seen_at"] = "2025-12-31T23:55:00Z";
        }
      }
      for (auto d : others) {
        d["account_id"] = account;
        s.devices.push_back(d);
      }
      return 0;
    });
    world.listBothRoutes();
    AgentUiEnvironment env;
    env.hostName = [] { return std::string("studio-mac.local"); };
    app = std::make_unique<AgentApp>(*world.hub, *world.publisher, nullptr, phone.get(), env);
    app->resize(1200, 800);
    app->show();
    listWatch = shell().deviceList().listen([this] {
      if (shell().deviceList().devices() || shell().deviceList().failed()) ++listAnswers;
    });
    settle();
    world.bootstrap();
    ASSERT_EQ(world.hub->phase(), AgentPhase::ready);
    ASSERT_TRUE(waitListAnswers(1));
  }
  // Waits until the device list has answered `n` times (the list's next wait starts only then).
  bool waitListAnswers(std::size_t n) {
    const bool answered = spinUntil([&] { return listAnswers >= n && deviceLists() >= n; });
    settle();
    return answered;
  }
  AgentDesktopShell& shell() { return app->shell(); }
  QWidget* key(const std::string& name) { return testing::visibleByName(app.get(), name); }
  void click(const std::string& name) {
    auto* button = qobject_cast<QAbstractButton*>(key(name));
    ASSERT_NE(button, nullptr) << name;
    button->click();
    settle();
  }
  bool shows(const std::string& text) { return showsText(app.get(), text); }
  std::size_t requests(const std::string& method, const std::string& path) {
    return world.fake().requestsTo(method, path).size();
  }
  std::size_t deviceLists() { return requests("GET", "devices"); }
  // Moves virtual time on by `d` in steps of at most a second, the loop running between them.
  void advance(Duration d) {
    for (Duration left = d; left > Duration{0}; left -= std::min(left, Duration{1000})) {
      world.time().advance(std::min(left, Duration{1000}));
      settle();
    }
  }
  QDialog* openDialog(const std::string& name) {
    for (auto* w : QApplication::topLevelWidgets()) {
      if (w->objectName().toStdString() == name && w->isVisible()) return static_cast<QDialog*>(w);
    }
    return nullptr;
  }
  void clickIn(QWidget* root, const char* name) {
    auto* b = root->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
    settle();
  }
  AgentDeviceDetailPage* detail() { return dynamic_cast<AgentDeviceDetailPage*>(shell().topPage()); }
  std::vector<std::string> eventTexts() {
    std::vector<std::string> out;
    for (const auto& e : world.hub->events()) out.push_back(e.text);
    return out;
  }
  bool logged(const std::string& text) {
    const auto texts = eventTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  std::size_t loggedCount(const std::string& text) {
    const auto texts = eventTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }

  AgentWorld world;
  std::string account;
  std::vector<V2Route> viewerRoutes;
  std::unique_ptr<PhoneSessionServices> phone;
  std::unique_ptr<AgentApp> app;
  std::size_t listAnswers = 0;
  Subscription listWatch;
};

// ---- the one device list ----

TEST_F(DevicePagesTest, OneListRequestPerFifteenSecondsWhateverThePagesDo) {
  bootReady({deviceJson("dev-imac", "Studio iMac", "macos", true, "")});
  EXPECT_EQ(deviceLists(), 1u) << "the devices, favourites and assist pages share the first list";
  click("agent-start-assist-nav");
  const auto invitePolls = requests("GET", "assist-invites");
  for (int second = 1; second <= 60; ++second) {
    // Rebuilds, hub notifications and invite polls on every second.
    world.hub->log("favorite", "tick " + std::to_string(second));
    shell().devicesPage().refresh();
    if (second % 5 == 0) {
      click("agent-all-devices-nav");
      click("devices-section-computers");
    }
    if (second % 7 == 0) click("agent-start-assist-nav");
    world.time().advance(1s);
    settle();
    if (second % 15 == 0) {
      ASSERT_TRUE(waitListAnswers(1u + static_cast<std::size_t>(second / 15))) << second;
    }
    EXPECT_EQ(deviceLists(), 1u + static_cast<std::size_t>(second / 15)) << second;
  }
  EXPECT_GE(requests("GET", "assist-invites"), invitePolls + 14) << "the invites kept their own 4 s poll";
}

TEST_F(DevicePagesTest, AFailedListComesBackByItselfOrAtRetryWithoutStartingTheHubAgain) {
  bootReady({deviceJson("dev-imac", "Studio iMac", "macos", true, "")});
  ASSERT_TRUE(world.waitAuthenticated(2));
  const auto proofs = [&] {
    return world.relay(testing::kPrimaryRelayHost).proofsVerified() + world.relay(testing::kStandbyRelayHost).proofsVerified();
  };
  const auto proofsBefore = proofs();
  const auto routeRequests = requests("GET", "relays");
  const auto listedAgain = [&](std::size_t answered) {
    const bool back = spinUntil([&] { return listAnswers > answered && !shell().deviceList().failed(); });
    settle();
    return back;
  };

  // Service answers that fail or cannot be read, at the list's next turn: each shows the error view and its
  // text on every page; nothing is lost, and 15 s after the failure the list asks again by itself.
  struct Case {
    const char* name;
    Reply reply;
    const char* text;
  };
  const Case cases[] = {
      {"unavailable", Reply::error(503, "v2_service_unavailable"), "服务暂不可用，请重试"},
      {"not json", Reply::raw(200, "application/json", "{\"devices\": [1, 2"), nullptr},
      {"not a list", Reply::json(200, Json{{"devices", 5}}), nullptr},
      {"no device id", Reply::json(200, Json{{"devices", Json::array({Json{{"name", "x"}}})}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.fake().override("GET", "devices", c.reply, 1);
    const auto before = deviceLists();
    const auto answered = listAnswers;
    click("agent-all-devices-nav");
    advance(15s);
    ASSERT_TRUE(spinUntil([&] { return listAnswers > answered; }));
    settle();
    EXPECT_TRUE(shell().deviceList().failed());
    EXPECT_EQ(deviceLists(), before + 1);
    ASSERT_NE(key("agent-devices-error"), nullptr);
    const std::string shown = static_cast<QLabel*>(key("agent-devices-error-text"))->text().toStdString();
    if (c.text) {
      EXPECT_EQ(shown, c.text);
      snapshot(app.get(), "devices-error");
    } else {
      EXPECT_EQ(shown.rfind("操作失败", 0), 0u) << shown;
    }
    EXPECT_EQ(key("device-card-dev-imac"), nullptr) << "an error hides the list shown before";
    click("agent-start-assist-nav");
    EXPECT_NE(key("agent-assist-error"), nullptr) << "the assist page reads the same list";

    advance(14s);
    EXPECT_EQ(deviceLists(), before + 1) << "nothing before the list's next turn";
    const auto failed = listAnswers;
    advance(1s);
    ASSERT_TRUE(listedAgain(failed));
    EXPECT_EQ(deviceLists(), before + 2);
    EXPECT_NE(key("assist-computer-dev-imac"), nullptr);
    click("agent-all-devices-nav");
    EXPECT_NE(key("device-card-dev-imac"), nullptr);
  }

  // "重试" asks at once.
  world.fake().override("GET", "devices", Reply::error(503, "v2_service_unavailable"), 1);
  const auto answered = listAnswers;
  advance(15s);
  ASSERT_TRUE(spinUntil([&] { return shell().deviceList().failed(); }));
  click("agent-start-assist-nav");
  const auto lists = deviceLists();
  click("agent-assist-retry");
  ASSERT_TRUE(listedAgain(answered + 1));
  EXPECT_EQ(deviceLists(), lists + 1);
  EXPECT_NE(key("assist-computer-dev-imac"), nullptr);
  EXPECT_EQ(world.hub->phase(), AgentPhase::ready);
  EXPECT_EQ(requests("GET", "relays"), routeRequests) << "the hub did not start the device again";
  EXPECT_EQ(proofs(), proofsBefore) << "the publisher did not authenticate again at the relays";
  EXPECT_EQ(world.publisherRoutes(), "wss://relay.tarvo.test/v2/signal,wss://standby.tarvo.test/v2/signal");

  // A failed list whose hub leaves the ready phase asks nothing more.
  world.fake().override("GET", "devices", Reply::error(503, "v2_service_unavailable"), 1);
  advance(15s);
  ASSERT_TRUE(spinUntil([&] { return shell().deviceList().failed(); }));
  const auto lastLists = deviceLists();
  world.hub->logout();
  ASSERT_TRUE(spinUntil([&] { return world.hub->phase() == AgentPhase::loggedOut; }));
  advance(30s);
  EXPECT_EQ(deviceLists(), lastLists);
}

TEST_F(DevicePagesTest, TheHubsErrorKeepsItsBannerAndItsRetryStartsTheHubAgain) {
  world.fake().override("GET", "relays", Reply::error(503, "no_relay_routes"), 1);
  bootReady();
  ASSERT_FALSE(world.hub->phaseError().empty());
  ASSERT_NE(key("agent-devices-hub-error"), nullptr);
  EXPECT_TRUE(shows(world.hub->phaseError()));
  EXPECT_NE(key("device-card-dev-mac"), nullptr) << "the list shows under the banner";
  const auto routeRequests = requests("GET", "relays");
  click("agent-devices-hub-retry");
  ASSERT_TRUE(spinUntil([&] { return world.hub->phase() == AgentPhase::ready && requests("GET", "relays") > routeRequests; }));
  ASSERT_TRUE(spinUntil([&] { return world.hub->phaseError().empty(); }));
  ASSERT_TRUE(spinUntil([&] { return shell().deviceList().devices().has_value(); }));
  settle();
  EXPECT_EQ(key("agent-devices-hub-error"), nullptr);
}

// ---- the devices and favourites pages ----

TEST_F(DevicePagesTest, SectionsTagsActivityAndStars) {
  bootReady({
      deviceJson("dev-imac", "Studio iMac", "macos", true, "", "2025-12-31T23:01:00Z"),
      deviceJson("dev-pc", "<b>Work</b> PC", "windows", false, "", "2025-12-31T23:59:00Z"),
      deviceJson("dev-box", "共享的 Linux 主机", "linux", true, "", "2025-12-31T23:00:00Z", false),
      deviceJson("dev-tv", "Smart TV", "tizen", true, ""),
      deviceJson("dev-phone", "Ann's iPhone", "ios", true, "", "2025-12-31T23:59:30Z"),
      deviceJson("dev-pixel", "Pixel", "android", false, ""),
  });
  const auto cardStatus = [&](const std::string& id) {
    QWidget* card = key("device-card-" + id);
    if (!card) return std::string("(no card)");
    return card->findChild<QLabel*>("device-status")->text().toStdString();
  };
  EXPECT_TRUE(shows("电脑 4"));
  EXPECT_TRUE(shows("手机/平板 2"));
  EXPECT_TRUE(shows("手机和平板可用于扫码授权，暂不能作为远控目标。"));
  EXPECT_EQ(cardStatus("dev-mac"), "macOS · 在线 · 5 分钟内活跃");
  EXPECT_EQ(cardStatus("dev-imac"), "macOS · 在线 · 59 分钟内活跃");
  EXPECT_EQ(cardStatus("dev-box"), "Linux · 在线 · 1 小时内活跃");
  EXPECT_EQ(cardStatus("dev-pc"), "Windows · 离线") << "no activity for an offline device";
  EXPECT_EQ(cardStatus("dev-phone"), "iOS · 在线 · 刚刚活跃");
  EXPECT_EQ(cardStatus("dev-pixel"), "Android · 离线");
  EXPECT_EQ(key("device-card-dev-tv"), nullptr) << "an unknown platform is in no section";
  EXPECT_TRUE(showsText(key("device-card-dev-mac"), "本机"));
  EXPECT_FALSE(showsText(key("device-card-dev-mac"), "被授权访问"));
  EXPECT_TRUE(showsText(key("device-card-dev-box"), "被授权访问"));
  EXPECT_FALSE(showsText(key("device-card-dev-imac"), "本机"));
  EXPECT_TRUE(showsText(key("device-card-dev-pc"), "<b>Work</b> PC")) << "a name is text, never markup";
  auto* star = static_cast<QToolButton*>(key("favorite-device-dev-pc"));
  EXPECT_EQ(star->toolTip().toStdString(), "<span>收藏设备：&lt;b&gt;Work&lt;/b&gt; PC</span>");
  EXPECT_EQ(static_cast<QToolButton*>(key("favorite-device-dev-imac"))->toolTip().toStdString(), "收藏设备：Studio iMac");
  EXPECT_EQ(static_cast<QToolButton*>(key("device-info-dev-imac"))->toolTip().toStdString(), "设备信息：Studio iMac");
  EXPECT_EQ(key("favorite-device-dev-imac")->accessibleName().toStdString(), "favorite-device-dev-imac");
  EXPECT_EQ(key("agent-add-device")->accessibleName().toStdString(), "agent-add-device");

  // A star turns at once, before the service answers; the favourites destination follows once it did.
  auto pending = testing::Trickle();
  world.fake().override("POST", "favorites", Reply::trickled(pending, 2), 1);
  click("favorite-device-dev-imac");
  EXPECT_TRUE(key("favorite-device-dev-imac")->property("favorite").toBool());
  EXPECT_EQ(static_cast<QToolButton*>(key("favorite-device-dev-imac"))->toolTip().toStdString(),
            "取消收藏：Studio iMac");
  world.fake().withState([](testing::FakeState& s) {  // what the held request does at the service
    for (auto& d : s.devices) {
      if (d["device_id"] == "dev-imac") d["favorite"] = true;
    }
    return 0;
  });
  pending.push("{}");
  ASSERT_TRUE(spinUntil([&] { return logged("已收藏设备 Studio iMac"); }));
  ASSERT_TRUE(spinUntil([&] { return shell().deviceList().devices()->at(1).favorite; }));
  snapshot(app.get(), "devices");
  click("agent-favorites-nav");
  EXPECT_NE(key("device-card-dev-imac"), nullptr);
  EXPECT_EQ(key("device-card-dev-pc"), nullptr);
  EXPECT_EQ(key("agent-add-device"), nullptr);

  // Unstarring there leaves only the hint, without the add button or sections.
  click("favorite-device-dev-imac");
  ASSERT_TRUE(spinUntil([&] { return logged("已取消收藏 Studio iMac"); }));
  settle();
  EXPECT_TRUE(shows("暂无收藏设备。可在全部设备列表点星标收藏。"));
  EXPECT_FALSE(shows("电脑 0"));
  EXPECT_EQ(key("agent-add-device"), nullptr);
  snapshot(app.get(), "favorites-empty");

  // Folding a section hides its cards; the header counts on.
  click("agent-all-devices-nav");
  click("devices-section-computers");
  EXPECT_EQ(key("device-card-dev-imac"), nullptr);
  EXPECT_TRUE(shows("电脑 4"));
  EXPECT_NE(key("device-card-dev-phone"), nullptr);
  click("devices-section-computers");
  EXPECT_NE(key("device-card-dev-imac"), nullptr);
}

TEST_F(DevicePagesTest, AStarTheServiceRefusesTurnsBackAndSaysWhyForFourSeconds) {
  bootReady({deviceJson("dev-imac", "Studio iMac", "macos", true, "")});
  world.fake().override("POST", "favorites", Reply::error(503, "v2_service_unavailable"), 1);
  static_cast<QAbstractButton*>(key("favorite-device-dev-imac"))->click();
  EXPECT_TRUE(key("favorite-device-dev-imac")->property("favorite").toBool()) << "turned over at once";
  ASSERT_TRUE(spinUntil([&] { return key("agent-transient-message") != nullptr; }));
  settle();
  EXPECT_FALSE(key("favorite-device-dev-imac")->property("favorite").toBool()) << "and back";
  EXPECT_EQ(static_cast<QLabel*>(key("agent-transient-message"))->text().toStdString(), "服务暂不可用，请重试");
  EXPECT_FALSE(logged("已收藏设备 Studio iMac"));
  world.time().advance(3900ms);
  settle();
  EXPECT_NE(key("agent-transient-message"), nullptr);
  world.time().advance(100ms);
  settle();
  EXPECT_EQ(key("agent-transient-message"), nullptr);
}

TEST_F(DevicePagesTest, EmptySectionsAndTheAddDeviceHelp) {
  bootReady();
  world.fake().withState([](testing::FakeState& s) {
    s.devices.clear();
    return 0;
  });
  shell().deviceList().refresh();
  ASSERT_TRUE(spinUntil([&] { return shell().deviceList().devices() && shell().deviceList().devices()->empty(); }));
  settle();
  EXPECT_TRUE(shows("电脑 0"));
  EXPECT_TRUE(shows("暂无电脑设备"));
  EXPECT_FALSE(shows("手机/平板 0")) << "no phone section without phones";
  click("agent-add-device");
  QDialog* help = openDialog("agent-add-device-dialog");
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(showsText(help, "添加设备"));
  EXPECT_TRUE(showsText(help, "在另一台电脑安装 Tarvo Agent 并登录同一账号，再用手机 App 扫描二维码批准绑定。"));
  snapshot(help, "add-device-dialog");
  for (auto* b : help->findChildren<QAbstractButton*>()) {
    if (b->text() == "知道了") b->click();
  }
  settle();
  EXPECT_EQ(openDialog("agent-add-device-dialog"), nullptr);
}

// ---- the device detail page ----

TEST_F(DevicePagesTest, AnOwnedDevicesGrants) {
  bootReady({deviceJson("dev-imac", "Studio iMac", "macos", true, "", "2025-12-31T23:01:00.250Z")});
  world.fake().withState([](testing::FakeState& s) {
    s.grants.push_back(grantJson("grant-1", "dev-imac", "acct-bob", {"view", "control"}));
    s.grants.push_back(grantJson("grant-2", "dev-other", "acct-carol", {"view"}));
    s.grants.push_back(grantJson("grant-3", "dev-imac", "acct-dan", {}));
    return 0;
  });
  testing::tap(key("device-card-dev-imac"));
  ASSERT_NE(detail(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return detail()->grants().has_value(); }));
  settle();
  EXPECT_EQ(key("agent-sidebar"), nullptr) << "the detail covers the shell";
  EXPECT_EQ(static_cast<QLabel*>(key("agent-detail-title"))->text().toStdString(), "Studio iMac");
  EXPECT_EQ(static_cast<QLabel*>(key("agent-detail-origin"))->text().toStdString(), "我的设备");
  EXPECT_TRUE(shows("在线"));
  EXPECT_EQ(static_cast<QLabel*>(key("agent-detail-seen"))->text().toStdString(), "2025-12-31 23:01:00.250Z");
  EXPECT_EQ(static_cast<QLabel*>(key("agent-detail-fingerprint"))->text().toStdString(), "fp-dev-imac");
  ASSERT_EQ(detail()->grants()->size(), 2u) << "only this device's grants";
  EXPECT_NE(key("grant-grant-1"), nullptr);
  EXPECT_EQ(key("grant-grant-2"), nullptr);
  EXPECT_EQ(key("grant-grant-3")->findChild<QLabel*>("grant-scopes")->text().toStdString(), "");
  EXPECT_TRUE(shows("view · control"));
  EXPECT_TRUE(shows("解绑设备"));
  snapshot(app.get(), "detail-owned");

  auto* view = static_cast<QCheckBox*>(key("agent-grant-view"));
  auto* control = static_cast<QCheckBox*>(key("agent-grant-control"));
  auto* grantButton = static_cast<QAbstractButton*>(key("agent-grant-create"));
  auto* field = static_cast<QLineEdit*>(key("agent-grant-account"));
  // Without "观看 (view)" nothing can be granted, even with "控制 (control)".
  view->setChecked(false);
  control->setChecked(true);
  settle();
  EXPECT_FALSE(grantButton->isEnabled());
  view->setChecked(true);
  settle();
  EXPECT_TRUE(grantButton->isEnabled());
  // A blank account sends nothing and says nothing.
  for (const char* blank : {"", "   "}) {
    field->setText(blank);
    grantButton->click();
    settle();
    EXPECT_EQ(requests("POST", "grants"), 0u);
    EXPECT_EQ(key("agent-detail-error"), nullptr);
  }
  field->setText("  acct-erin ");
  grantButton->click();
  EXPECT_TRUE(detail()->busy());
  ASSERT_TRUE(spinUntil([&] { return !detail()->busy() && detail()->grants()->size() == 3u; }));
  settle();
  const auto sent = world.fake().requestsTo("POST", "grants").at(0).json();
  EXPECT_EQ(sent["device_id"], "dev-imac");
  EXPECT_EQ(sent["grantee_account_id"], "acct-erin");
  EXPECT_EQ(sent["scopes"], Json::array({"view", "control"}));
  EXPECT_EQ(field->text().toStdString(), "");
  EXPECT_FALSE(control->isChecked());
  EXPECT_TRUE(view->isChecked());

  // A failed action shows its error until the reload after it answers; that reload clears it.
  world.fake().override("DELETE", "grants/grant-1", Reply::error(500, "internal"), 1);
  testing::Trickle reload;
  world.fake().override("GET", "grants", Reply::trickled(reload, 100), 1);
  click("grant-revoke-grant-1");
  ASSERT_TRUE(spinUntil([&] { return detail()->error().has_value(); }));
  settle();
  EXPECT_EQ(static_cast<QLabel*>(key("agent-detail-error"))->text().toStdString(), "操作失败（internal）");
  EXPECT_NE(key("grant-grant-1"), nullptr);
  reload.close();  // the reload fails too: the error line stays, the rows stay
  ASSERT_TRUE(spinUntil([&] { return detail()->error() && *detail()->error() != "操作失败（internal）"; }));
  settle();
  EXPECT_NE(key("agent-detail-error"), nullptr);
  EXPECT_NE(key("grant-grant-1"), nullptr);
  click("grant-revoke-grant-1");
  ASSERT_TRUE(spinUntil([&] { return !detail()->error() && detail()->grants()->size() == 2u; }));
  settle();
  EXPECT_EQ(key("agent-detail-error"), nullptr);
  EXPECT_EQ(key("grant-grant-1"), nullptr);

  click("agent-detail-back");
  EXPECT_EQ(shell().topPage(), nullptr);
  EXPECT_NE(key("agent-sidebar"), nullptr);
}

TEST_F(DevicePagesTest, ADeviceSharedWithTheAccountIsOnlyShown) {
  Json shared = deviceJson("dev-box", "共享的 Linux 主机", "linux", false, "", std::nullopt, false);
  shared["fingerprint"] = "";
  bootReady({shared});
  click("device-info-dev-box");
  ASSERT_NE(detail(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return detail()->grants().has_value(); }));
  settle();
  EXPECT_EQ(static_cast<QLabel*>(key("agent-detail-origin"))->text().toStdString(), "被授权访问");
  EXPECT_TRUE(shows("离线"));
  EXPECT_TRUE(shows("这台设备由其他账号授权给你。远程连接请从手机端发起；此处可查看授予你的访问范围。"));
  EXPECT_EQ(key("agent-detail-grants"), nullptr);
  EXPECT_EQ(key("agent-detail-unbind"), nullptr);
  EXPECT_EQ(key("agent-detail-fingerprint"), nullptr);
  EXPECT_EQ(key("agent-detail-seen"), nullptr);
  snapshot(app.get(), "detail-not-owned");
}

TEST_F(DevicePagesTest, UnbindingThisMacReturnsToEnrolmentUnbindingAnotherDeviceStays) {
  bootReady({deviceJson("dev-imac", "Studio iMac", "macos", true, "")});
  ASSERT_TRUE(world.waitAuthenticated(2));

  // Another device: logged, the page stays on it, the list learns of it.
  click("device-info-dev-imac");
  ASSERT_NE(detail(), nullptr);
  const auto lists = deviceLists();
  click("agent-detail-unbind");
  QDialog* dialog = openDialog("agent-unbind-dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(showsText(dialog, "解绑后 Studio iMac 的所有授权与会话立即失效；本机凭据将被清除，需重新扫码绑定。"));
  clickIn(dialog, "confirm-dialog-yes");
  ASSERT_TRUE(spinUntil([&] { return logged("已解绑设备 Studio iMac") && !detail()->busy(); }));
  EXPECT_EQ(requests("POST", "devices/dev-imac/revoke"), 1u);
  EXPECT_NE(detail(), nullptr);
  EXPECT_EQ(detail()->device().deviceId, "dev-imac");
  ASSERT_TRUE(spinUntil([&] { return deviceLists() > lists && shell().deviceList().devices()->size() == 1u; }));
  EXPECT_EQ(world.hub->phase(), AgentPhase::ready);
  click("agent-detail-back");

  // This Mac, refused by the service: nothing else happens.
  click("device-info-dev-mac");
  ASSERT_NE(detail(), nullptr);
  EXPECT_EQ(static_cast<QLabel*>(key("agent-detail-origin"))->text().toStdString(), "本机");
  EXPECT_EQ(static_cast<QAbstractButton*>(key("agent-detail-unbind"))->text().toStdString(), "解绑本机（清除凭据）");
  snapshot(app.get(), "detail-this-mac");
  world.fake().override("POST", "devices/dev-mac/revoke", Reply::error(503, "v2_service_unavailable"), 1);
  click("agent-detail-unbind");
  clickIn(openDialog("agent-unbind-dialog"), "confirm-dialog-yes");
  ASSERT_TRUE(spinUntil([&] { return detail() && detail()->error().has_value(); }));
  EXPECT_EQ(world.hub->phase(), AgentPhase::ready);
  EXPECT_TRUE(world.hub->credentials().has_value());

  // Cancelled or closed, the dialog changes nothing.
  for (int way = 0; way < 2; ++way) {
    click("agent-detail-unbind");
    dialog = openDialog("agent-unbind-dialog");
    ASSERT_NE(dialog, nullptr);
    if (way == 0) {
      snapshot(dialog, "detail-unbind-dialog");
      clickIn(dialog, "confirm-dialog-no");
    } else {
      dialog->close();
      settle();
    }
    EXPECT_EQ(requests("POST", "devices/dev-mac/revoke"), 1u);
  }

  click("agent-detail-unbind");
  clickIn(openDialog("agent-unbind-dialog"), "confirm-dialog-yes");
  ASSERT_TRUE(spinUntil([&] { return world.hub->phase() == AgentPhase::enrolling; }));
  settle();
  EXPECT_EQ(shell().topPage(), nullptr) << "back at the shell";
  EXPECT_EQ(shell().title(), "绑定设备");
  EXPECT_FALSE(world.hub->credentials().has_value());
  EXPECT_TRUE(world.publisher->routes().empty()) << "the publisher stopped";
  EXPECT_TRUE(logged("设备已解绑，本地凭据已清除"));
}

// ---- the assist page ----

TEST_F(DevicePagesTest, RequestsForThisMacAndTheirSignedAnswers) {
  bootReady({deviceJson("dev-imac", "Studio iMac", "macos", true, "")});
  world.fake().withState([](testing::FakeState& s) {
    s.invites.push_back(inviteJson("inv-1", "dev-mac", "我的 MacBook", "awaiting_approval", {"view", "control", "file"},
                                   "acct-abcdefghijklm"));
    s.invites.push_back(inviteJson("inv-2", "dev-imac", "Studio iMac", "awaiting_approval", {"view"}, std::nullopt));
    s.invites.push_back(inviteJson("inv-3", "dev-mac", "我的 MacBook", "approved", {"view"}, "acct-x"));
    s.invites.push_back(inviteJson("inv-4", "dev-mac", "我的 MacBook", "awaiting_approval", {"view"}, std::nullopt));
    return 0;
  });
  click("agent-start-assist-nav");
  auto& page = shell().assistPage();
  advance(4s);  // the next poll; the earlier ones found nothing
  ASSERT_TRUE(spinUntil([&] { return page.invites().size() == 4u; }));
  settle();
  EXPECT_TRUE(shows("待处理请求"));
  ASSERT_NE(key("assist-request-inv-1"), nullptr);
  EXPECT_NE(key("assist-request-inv-4"), nullptr);
  EXPECT_EQ(key("assist-request-inv-2"), nullptr) << "another device's request";
  EXPECT_EQ(key("assist-request-inv-3"), nullptr) << "no longer waiting";
  EXPECT_EQ(key("assist-request-inv-1")->findChild<QLabel*>("assist-request-detail")->text().toStdString(),
            "账号 acct-a…jklm · 权限 观看与控制 · 文件传输 · 有效至 01-01 09:05");
  EXPECT_TRUE(logged("收到协助请求：我的 MacBook · 观看与控制 · 文件传输"));
  EXPECT_TRUE(logged("收到协助请求：Studio iMac · 仅观看")) << "every awaiting invite is logged";
  snapshot(app.get(), "assist-request");
  // Still waiting at the next polls: logged once.
  advance(8s);
  ASSERT_TRUE(spinUntil([&] { return requests("GET", "assist-invites") >= 3u; }));
  EXPECT_EQ(loggedCount("收到协助请求：Studio iMac · 仅观看"), 1u);

  // The question names the requesting account in full; "取消" is its default, Esc and closing approve nothing.
  for (int way = 0; way < 3; ++way) {
    click("agent-assist-approve-inv-1");
    QDialog* dialog = openDialog("agent-assist-approve-dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(showsText(dialog, "批准远程协助？"));
    EXPECT_TRUE(showsText(dialog, "我的 MacBook\n账号：acct-abcdefghijklm\n权限：观看与控制 · 文件传输\n授权将在 01-01 "
                                  "09:05 到期。"));
    auto* no = dialog->findChild<QPushButton*>("confirm-dialog-no");
    EXPECT_TRUE(no->isDefault());
    EXPECT_EQ(no->text().toStdString(), "取消");
    EXPECT_NE(testing::visibleByName(dialog, "agent-assist-confirm-approve"), nullptr);
    if (way == 0) snapshot(dialog, "assist-approve-dialog");
    if (way == 0) clickIn(dialog, "confirm-dialog-no");
    if (way == 1) testing::pressKey(dialog, Qt::Key_Escape);
    if (way == 2) dialog->close();
    settle();
    EXPECT_EQ(openDialog("agent-assist-approve-dialog"), nullptr);
    EXPECT_EQ(requests("POST", "assist-invites/inv-1/approve"), 0u);
  }

  // Approved: signed with the device key, checked by the service against the enrolled key.
  click("agent-assist-approve-inv-1");
  QDialog* dialog = openDialog("agent-assist-approve-dialog");
  static_cast<QAbstractButton*>(testing::visibleByName(dialog, "agent-assist-confirm-approve"))->click();
  ASSERT_TRUE(spinUntil([&] { return key("agent-transient-message") != nullptr; }));
  settle();
  EXPECT_EQ(static_cast<QLabel*>(key("agent-transient-message"))->text().toStdString(), "已批准协助请求");
  const auto approval = world.fake().requestsTo("POST", "assist-invites/inv-1/approve").at(0).json();
  EXPECT_EQ(approval["device_id"], "dev-mac");
  EXPECT_EQ(world.fake().withState([](testing::FakeState& s) { return s.invites[0]["state"].get<std::string>(); }),
            "approved");
  EXPECT_TRUE(logged("批准协助请求：inv-1"));
  EXPECT_EQ(key("assist-request-inv-1"), nullptr);

  // A rejection asks nothing first.
  click("agent-assist-reject-inv-4");
  EXPECT_EQ(openDialog("agent-assist-approve-dialog"), nullptr);
  ASSERT_TRUE(spinUntil([&] { return logged("拒绝协助请求：inv-4"); }));
  EXPECT_EQ(world.fake().withState([](testing::FakeState& s) { return s.invites[3]["state"].get<std::string>(); }),
            "rejected");

  // A signature the service does not accept, and a service that cannot be reached, fail the same way.
  world.fake().withState([](testing::FakeState& s) {
    s.invites.push_back(inviteJson("inv-5", "dev-mac", "我的 MacBook", "awaiting_approval", {"view"}, "acct-x"));
    for (auto& d : s.devices) {
      if (d["device_id"] == "dev-mac") d["public_key"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    }
    return 0;
  });
  advance(4s);
  ASSERT_TRUE(spinUntil([&] { return key("agent-assist-reject-inv-5") != nullptr; }));
  world.time().advance(4s);  // the earlier message goes
  settle();
  click("agent-assist-reject-inv-5");
  ASSERT_TRUE(spinUntil([&] { return key("agent-transient-message") != nullptr; }));
  settle();
  EXPECT_EQ(static_cast<QLabel*>(key("agent-transient-message"))->text().toStdString(), "处理请求失败，请检查连接后重试");
  EXPECT_NE(key("assist-request-inv-5"), nullptr);
  world.time().advance(4s);
  settle();
  EXPECT_EQ(key("agent-transient-message"), nullptr);
}

TEST_F(DevicePagesTest, OnlineComputersConnectAndOnlyTheConnectingCardWaits) {
  bootReady({
      deviceJson("dev-imac", "Studio iMac", "macos", true, ""),
      deviceJson("dev-pc", "Work PC", "windows", true, ""),
      deviceJson("dev-old", "Old Mac", "macos", false, ""),
      deviceJson("dev-phone", "Ann's iPhone", "ios", true, ""),
  });
  click("agent-start-assist-nav");
  EXPECT_TRUE(shows("协助其他电脑"));
  EXPECT_TRUE(shows("连接会使用你已有的设备授权。"));
  EXPECT_FALSE(shows("待处理请求"));
  EXPECT_NE(key("assist-computer-dev-imac"), nullptr);
  EXPECT_NE(key("assist-computer-dev-pc"), nullptr);
  for (const char* never : {"assist-computer-dev-mac", "assist-computer-dev-old", "assist-computer-dev-phone"}) {
    EXPECT_EQ(key(never), nullptr) << never;
  }

  // While the session is being made, only that card's button waits.
  testing::Trickle session;
  world.fake().override("POST", "sessions", Reply::trickled(session, 100), 1);
  click("agent-assist-connect-dev-imac");
  auto* imac = static_cast<ui::ThemedButton*>(key("agent-assist-connect-dev-imac"));
  auto* pc = static_cast<ui::ThemedButton*>(key("agent-assist-connect-dev-pc"));
  EXPECT_FALSE(imac->isEnabled());
  EXPECT_TRUE(imac->busy());
  EXPECT_TRUE(pc->isEnabled());
  EXPECT_EQ(shell().assistPage().connectingDeviceId(), "dev-imac");
  snapshot(app.get(), "assist-connecting");
  session.close();
  ASSERT_TRUE(spinUntil([&] { return key("agent-transient-message") != nullptr; }));
  settle();
  EXPECT_TRUE(static_cast<ui::ThemedButton*>(key("agent-assist-connect-dev-imac"))->isEnabled());
  EXPECT_FALSE(shell().assistPage().connectingDeviceId().has_value());
  EXPECT_EQ(static_cast<QLabel*>(key("agent-transient-message"))->text().toStdString().rfind("操作失败", 0), 0u);
  EXPECT_TRUE(viewerRoutes.empty());

  // Made: the viewer gets the first route, and the hub logs the connect.
  click("agent-assist-connect-dev-pc");
  ASSERT_TRUE(spinUntil([&] { return logged("正在连接 Work PC"); }));
  ASSERT_EQ(viewerRoutes.size(), 1u);
  EXPECT_EQ(viewerRoutes[0].deviceId, "dev-pc");
  EXPECT_EQ(viewerRoutes[0].relayId, "relay-a");
  EXPECT_EQ(world.fake().requestsTo("POST", "sessions").back().json()["scopes"], Json::array({"view", "control"}));
}

TEST_F(DevicePagesTest, NoComputerToAssist) {
  bootReady({deviceJson("dev-old", "Old Mac", "macos", false, "")});
  click("agent-start-assist-nav");
  EXPECT_TRUE(shows("没有可协助的在线电脑。获得访问授权后会显示在这里。"));
  snapshot(app.get(), "assist-empty");
  shell().assistPage().leave();
  EXPECT_FALSE(shell().assistPage().polling());
  const auto polls = requests("GET", "assist-invites");
  advance(12s);
  EXPECT_EQ(requests("GET", "assist-invites"), polls) << "no poll once the page is left";
}

}  // namespace
}  // namespace tarvo
