#include "korvel-agent/app/tray_menu.hpp"

#include <gtest/gtest.h>

#include "testing/app_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::app {
namespace {

using testing::TempDir;

const std::string kTrayToken = "0123456789abcdef0123456789abcdef";

// A menu set up as the start-up does, with the test thread as the main thread.
struct MenuFixture {
  TempDir dir;
  test::ScopedEnv home{"HOME", dir.path().string()};
  AppHost host;
  RecordingLauncher launcher;
  std::optional<std::string> update;
  std::string stored_terminal;
  int settings_windows = 0;
  SharedFlag server_running = std::make_shared<std::atomic<bool>>(true);
  SharedFlag official_nat = std::make_shared<std::atomic<bool>>(false);
  std::optional<ControlReceiver> rx;
  TrayHandle tray;

  explicit MenuFixture(std::vector<std::string> ips = {"192.168.1.20", "2001:db8::5"},
                       std::optional<std::string> relay = std::string("wss://relay.example/agent"),
                       std::string token = kTrayToken) {
    TrayServices services;
    services.host = &host;
    services.launcher = &launcher;
    services.update_available = [this] { return update; };
    services.read_preferred_terminal_key = [this] { return stored_terminal; };
    services.show_settings_window = [this] { ++settings_windows; };
    auto [tx, r] = sync_channel<AgentControlMessage>();
    rx.emplace(std::move(r));
    TrayInputs in;
    in.control_tx = std::move(tx);
    in.local_ips = std::move(ips);
    in.token = std::move(token);
    in.config_dir = dir.path();
    in.public_key_hex = std::string(64, 'c');
    in.device_name = "dev";
    in.relay_url = std::move(relay);
    in.server_running = server_running;
    in.official_nat = official_nat;
    in.port = 9876;
    tray = setup_tray(services, std::move(in));
  }

  Menu& menu() { return *host.status_item()->menu; }
  MenuItem& item(std::initializer_list<std::string_view> path) {
    MenuItem* found = menu().find(path);
    if (!found) throw std::runtime_error("no such item in\n" + menu().dump());
    return *found;
  }
  // Messages the handlers sent so far.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    tray.delegate()->state()->control_tx.send(control::OpenSettings{});  // a marker to stop at
    for (;;) {
      auto m = rx->recv();
      if (!m) break;
      const std::string text = describe(*m);
      if (text == "OpenSettings" && marker_next_) break;
      out.push_back(text);
    }
    return out;
  }
  bool marker_next_ = true;
};

TEST(TrayMenu, FullMenuAsBuiltAtStartUp) {
  MenuFixture f;
  f.update = "0.0.190";
  f.stored_terminal = "iTerm";
  f.tray.delegate()->refresh_menu();
  EXPECT_EQ(f.host.status_item()->title, "KV");
  EXPECT_EQ(f.host.status_item()->length, kStatusItemLength);
  EXPECT_EQ(f.menu().dump(),
            "[ ] Tarvo-Agent  (disabled)\n"
            "----\n"
            "[ ] New version 0.0.190 available  (disabled)\n"
            "[ ] Download update  -> handleUpdateDownload:\n"
            "----\n"
            "[ ] QR for Tarvo_NAT  -> handleOpenQr:\n"
            "[ ] QR for user IP  >\n"
            "    [ ] 192.168.1.20  -> handleOpenQr:\n"
            "    [ ] 2001:db8::5  -> handleOpenQr:\n"
            "[x] Agent Enabled  -> handleToggle:\n"
            "[ ] Official Tarvo_NAT  -> handleOfficialNat:\n"
            "[ ] Advanced  >\n"
            "    [ ] Token: *** (fp 3eb1bd43)  (disabled)\n"
            "    [ ] Port: 9876  (disabled)\n"
            "    [ ] Show Token  -> handleShowToken:\n"
            "    [ ] Start at Login  -> handleAutostart:\n"
            "    [ ] New Terminal Type  >\n"
            "        [ ] Auto (running / last used)  -> handleTerminalType:\n"
            "        [ ] Terminal  -> handleTerminalType:\n"
            "        [x] iTerm2  -> handleTerminalType:\n"
            "        [ ] Alacritty  -> handleTerminalType:\n"
            "        [ ] WezTerm  -> handleTerminalType:\n"
            "        [ ] kitty  -> handleTerminalType:\n"
            "        [ ] Ghostty  -> handleTerminalType:\n"
            "        [ ] Wave  -> handleTerminalType:\n"
            "    [ ] Permissions...  -> handleSettings:  key ,\n"
            "----\n"
            "[ ] Quit  -> handleQuit:  key q\n");
  EXPECT_EQ(f.item({"QR for user IP", "2001:db8::5"}).represented_object,
            (f.dir.path() / "qrcode-2001-db8--5.png").string());
  EXPECT_EQ(f.item({"QR for Tarvo_NAT"}).represented_object, (f.dir.path() / "qrcode-relay.png").string());
  // The cards were written at set-up.
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "qrcode-192-168-1-20.png"));
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "qrcode-relay.png"));
}

TEST(TrayMenu, OptionalPartsAndTokenLine) {
  MenuFixture f({}, std::nullopt, "short-token");
  const std::string dump = f.menu().dump();
  EXPECT_EQ(dump.find("QR for"), std::string::npos);
  EXPECT_EQ(dump.find("New version"), std::string::npos);
  EXPECT_EQ(dump.rfind("[ ] Tarvo-Agent  (disabled)\n----\n[x] Agent Enabled", 0), 0u) << dump;
  EXPECT_TRUE(f.menu().find({"Advanced", "Token: ***"}));
  // The token's characters never reach the menu.
  EXPECT_EQ(token_menu_line(kTrayToken).find(kTrayToken.substr(0, 4)), std::string::npos);
  EXPECT_EQ(token_menu_line("123456789012"), "Token: ***");
}

TEST(TrayMenu, TerminalMarksFollowTheStoredKeyExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"iTerm", "iTerm2"}, {"", "Auto (running / last used)"}, {"iTerm2", ""}, {"Warp", ""}, {"Wave", "Wave"}};
  for (const auto& [stored, marked] : cases) {
    MenuFixture f;
    f.stored_terminal = stored;
    f.tray.delegate()->refresh_menu();
    std::vector<std::string> checked;
    for (const auto& i : f.item({"Advanced", "New Terminal Type"}).submenu->items()) {
      if (i->checked) checked.push_back(i->title);
    }
    EXPECT_EQ(checked, marked.empty() ? std::vector<std::string>{} : std::vector<std::string>{marked}) << stored;
  }
}

TEST(TrayMenu, ServerAndRelayActionsBecomeControlMessages) {
  MenuFixture f;
  testing::LogCapture log("korvel_agent::tray_macos");
  EXPECT_TRUE(f.item({"Agent Enabled"}).invoke());
  f.server_running->store(false);
  f.item({"Agent Enabled"}).invoke();
  f.item({"Official Tarvo_NAT"}).invoke();
  f.item({"Official Tarvo_NAT"}).invoke();  // a second click before the loop reacts
  f.item({"Quit"}).invoke();
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"Stop", "Start", "SetOfficialNat(true)", "SetOfficialNat(false)",
                                                "Quit"}));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Quit requested from macOS menu bar"));
  // The mark stays on whatever the server does.
  f.tray.delegate()->refresh_menu();
  EXPECT_TRUE(f.item({"Agent Enabled"}).checked);
}

TEST(TrayMenu, OfficialRelaySwitchRestoresItsFlagWhenNobodyListens) {
  MenuFixture f;
  f.rx.reset();  // the event loop's side is gone
  testing::LogCapture log("korvel_agent::tray_macos");
  f.item({"Official Tarvo_NAT"}).invoke();
  EXPECT_FALSE(f.official_nat->load());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to send tray control message: "));
  f.item({"Quit"}).invoke();
  EXPECT_EQ(log.count("Failed to send tray control message"), 2u);
}

TEST(TrayMenu, SettingsItemSendsAndOpensTheWindow) {
  MenuFixture f;
  f.marker_next_ = false;
  f.item({"Advanced", "Permissions..."}).invoke();
  EXPECT_EQ(f.settings_windows, 1);
  auto first = f.rx->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "OpenSettings");
}

TEST(TrayMenu, TerminalChoiceIsStoredAndMarked) {
  MenuFixture f;
  test::write_text(f.dir.path() / "config.toml", "port = 9876\ntoken = \"" + kTrayToken + "\"\n");
  testing::LogCapture log("korvel_agent::tray_macos");
  MenuItem& kitty = f.item({"Advanced", "New Terminal Type", "kitty"});
  kitty.invoke();
  EXPECT_EQ(test::read_text(f.dir.path() / "config.toml"),
            "port = 9876\ntoken = \"" + kTrayToken + "\"\npreferred_terminal = \"kitty\"\n");
  EXPECT_TRUE(log.contains(spdlog::level::info, "preferred_terminal set to kitty (tray)"));
  for (const auto& i : kitty.menu()->items()) EXPECT_EQ(i->checked, i.get() == &kitty) << i->title;

  MenuItem& automatic = f.item({"Advanced", "New Terminal Type", "Auto (running / last used)"});
  automatic.invoke();
  EXPECT_TRUE(log.contains(spdlog::level::info, "preferred_terminal set to auto (tray)"));
  EXPECT_TRUE(automatic.checked);
  EXPECT_FALSE(kitty.checked);

  // A failed store leaves the marks alone.
  std::filesystem::remove(f.dir.path() / "config.toml");
  std::filesystem::create_directory(f.dir.path() / "config.toml");
  kitty.invoke();
  EXPECT_TRUE(log.contains(spdlog::level::warn, "failed to persist preferred_terminal: "));
  EXPECT_TRUE(automatic.checked);
  EXPECT_FALSE(kitty.checked);
}

TEST(TrayMenu, FilesAndPagesAreOpened) {
  MenuFixture f;
  f.update = "0.0.190";
  f.tray.delegate()->refresh_menu();
  f.item({"Advanced", "Show Token"}).invoke();
  f.item({"Download update"}).invoke();
  EXPECT_EQ(f.launcher.opened(),
            (std::vector<std::string>{(f.dir.path() / "config.toml").string(), kDownloadPageUrl}));
}

TEST(TrayMenu, QrItemsToggleThePopover) {
  MenuFixture f;
  MenuItem& card = f.item({"QR for user IP", "192.168.1.20"});
  card.invoke();
  const Popover& p = f.tray.delegate()->popover();
  EXPECT_TRUE(p.shown);
  EXPECT_EQ(p.width, 390);
  EXPECT_EQ(p.height, 340);
  card.invoke();  // showing: closes
  EXPECT_FALSE(p.shown);
  // A card that cannot be loaded goes to the opener instead.
  std::filesystem::remove(f.dir.path() / "qrcode-relay.png");
  f.item({"QR for Tarvo_NAT"}).invoke();
  EXPECT_FALSE(p.shown);
  EXPECT_EQ(f.launcher.opened(), (std::vector<std::string>{(f.dir.path() / "qrcode-relay.png").string()}));
}

TEST(TrayMenu, StartAtLoginTogglesAndShowsAtTheNextRebuild) {
  MenuFixture f;
  f.item({"Advanced", "Start at Login"}).invoke();
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "Library/LaunchAgents/com.korvel.agent.plist"));
  EXPECT_FALSE(f.item({"Advanced", "Start at Login"}).checked);
  f.tray.delegate()->refresh_menu();
  EXPECT_TRUE(f.item({"Advanced", "Start at Login"}).checked);
}

TEST(TrayHandle, RebuildRequestsGoThroughTheMainQueue) {
  MenuFixture f;
  f.host.run_pending();
  TrayHandle().refresh();  // an empty handle does nothing
  EXPECT_EQ(f.host.run_pending(), 0u);
  f.tray.set_relay_url(std::nullopt);
  f.tray.refresh();
  f.tray.refresh();
  EXPECT_FALSE(f.menu().find({"QR for Tarvo_NAT"}) == nullptr);  // not rebuilt until the main thread runs
  EXPECT_EQ(f.host.run_pending(), 2u);
  EXPECT_EQ(f.menu().find({"QR for Tarvo_NAT"}), nullptr);
}

}  // namespace
}  // namespace korvel::app
