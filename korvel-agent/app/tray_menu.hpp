#pragma once

// The status-bar menu: one status item whose menu shows the agent's state and offers the user's actions.
// Server and relay actions become control messages for the event loop; actions that only touch a local file
// or start a program are done here. Everything runs on the main thread except `request_refresh`.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/app/app_host.hpp"
#include "korvel-agent/app/control.hpp"
#include "korvel-agent/app/launcher.hpp"
#include "korvel-agent/app/menu.hpp"
#include "korvel-agent/app/qrcode.hpp"
#include "korvel-agent/app/tray.hpp"

namespace korvel::app {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr char kDownloadPageUrl[] = "https://tarvo.app/download.html";
inline constexpr double kStatusItemLength = 22;

// The menu's state.
struct TrayState {
  ControlSender control_tx;
  std::filesystem::path config_dir;
  std::string token;
  std::mutex relay_url_mutex;  // guards relay_url
  std::optional<std::string> relay_url;
  SharedFlag server_running;
  SharedFlag official_nat;
  std::shared_ptr<SharedAddresses> local_ips;
  std::uint16_t port = 0;

  std::optional<std::string> relay_url_copy() {
    std::lock_guard lock(relay_url_mutex);
    return relay_url;
  }
};

// What the menu reaches outside itself.
struct TrayServices {
  AppHost* host = nullptr;
  Launcher* launcher = nullptr;  // `open`
  // The newer agent version, when one is published.
  std::function<std::optional<std::string>()> update_available;
  // The stored preferred terminal key ("" for none).
  std::function<std::string()> read_preferred_terminal_key;
  // Opens the permissions window.
  std::function<void()> show_settings_window;
  // The IP poller's lookup; none: no poller.
  std::function<std::vector<std::string>()> lookup_addresses;
  std::chrono::milliseconds poll_period = std::chrono::seconds(10);
};

// What the start-up hands to `setup_tray`.
struct TrayInputs {
  ControlSender control_tx;
  std::vector<std::string> local_ips;
  std::string token;
  std::filesystem::path config_dir;
  std::string public_key_hex;
  std::string device_name;
  std::optional<std::string> relay_url;
  std::optional<std::string> backup_relay_url;
  SharedFlag server_running;
  SharedFlag official_nat;
  std::uint16_t port = 0;
};

// The one popover that shows a pairing card under the status item.
struct Popover {
  bool shown = false;
  std::string image_path;
  double width = 0;  // content size in points: half the image's pixels
  double height = 0;
};

// The target of every menu action (the delegate of the status item).
class TrayDelegate final : public MenuTarget, public std::enable_shared_from_this<TrayDelegate> {
 public:
  explicit TrayDelegate(TrayServices services);
  ~TrayDelegate() override;

  void perform(std::string_view selector, MenuItem& sender) override;

  void handle_quit();
  void handle_toggle();
  void handle_official_nat();
  void handle_autostart();
  void handle_settings();
  void handle_show_token();
  void handle_terminal_type(MenuItem& sender);
  void handle_open_qr(MenuItem& sender);
  void handle_update_download();
  // Rebuilds the menu from the state and installs it. Main thread.
  void refresh_menu();
  // Queues `refresh_menu` on the main thread without waiting. Any thread.
  void request_refresh();

  // Null until `setup_tray` stored it.
  std::shared_ptr<TrayState> state() const;
  void set_state(std::shared_ptr<TrayState> state);
  std::shared_ptr<StatusItem> status_item() const { return status_item_; }
  void set_status_item(std::shared_ptr<StatusItem> item) { status_item_ = std::move(item); }
  const Popover& popover() const { return popover_; }
  const TrayServices& services() const { return services_; }

  void start_ip_poller(IpPoller::Options options);
  void stop_ip_poller();

 private:
  // Sends a control message; false (with a warning) when the event loop's side is gone.
  bool send(const AgentControlMessage& message);

  TrayServices services_;
  mutable std::mutex state_mutex_;  // guards state_
  std::shared_ptr<TrayState> state_;
  std::shared_ptr<StatusItem> status_item_;
  Popover popover_;
  std::unique_ptr<IpPoller> poller_;
};

// "Token: ***", and for a token of more than 12 characters a short fingerprint: "Token: *** (fp 1a2b3c4d)".
std::string token_menu_line(const std::string& token);

// The whole menu, its action items targeting `delegate`.
std::shared_ptr<Menu> build_menu(const std::shared_ptr<TrayDelegate>& delegate, const std::vector<std::string>& ips,
                                 std::uint16_t port, const std::string& token,
                                 const std::filesystem::path& config_dir, const std::optional<std::string>& relay_url);

// Writes the pairing cards, makes the state, the delegate and the status item with its menu, and starts the
// IP poller. Main thread, once, before the runtime thread starts.
TrayHandle setup_tray(TrayServices services, TrayInputs inputs);

}  // namespace korvel::app
