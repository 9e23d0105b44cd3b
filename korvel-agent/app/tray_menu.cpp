#include "korvel-agent/app/tray_menu.hpp"

#include "korvel-agent/app/autostart.hpp"
#include "korvel-agent/app/png_image.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/base/settings_file.hpp"
#include "korvel-agent/wire/fingerprint.hpp"

namespace korvel::app {

namespace fs = std::filesystem;

namespace {

auto tray_menu_log() { return core::logger("korvel_agent::tray_macos"); }

// Far larger than any pairing card.
constexpr std::size_t kMaxCardBytes = std::size_t{8} << 20;

// The pixel size of a pairing card; none when it cannot be read as one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& path) {
  auto file = core::read_settings_file(path, kMaxCardBytes);
  if (!file || !*file || (*file)->cut) return std::nullopt;
  const std::string& bytes = (*file)->bytes;
  auto image = decode_png(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 1);
  if (!image) return std::nullopt;
  return std::make_pair(image->width, image->height);
}

}  // namespace

std::string token_menu_line(const std::string& token) {
  if (token.size() <= 12) return "Token: ***";
  const std::string fp =
      core::fingerprint_hex(core::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  return "Token: *** (fp " + fp.substr(0, 8) + ")";
}

TrayDelegate::TrayDelegate(TrayServices services) : services_(std::move(services)) {}

TrayDelegate::~TrayDelegate() { stop_ip_poller(); }

std::shared_ptr<TrayState> TrayDelegate::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void TrayDelegate::set_state(std::shared_ptr<TrayState> state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

void TrayDelegate::perform(std::string_view selector, MenuItem& sender) {
  if (selector == "handleQuit:") return handle_quit();
  if (selector == "handleToggle:") return handle_toggle();
  if (selector == "handleOfficialNat:") return handle_official_nat();
  if (selector == "handleAutostart:") return handle_autostart();
  if (selector == "handleSettings:") return handle_settings();
  if (selector == "handleShowToken:") return handle_show_token();
  if (selector == "handleTerminalType:") return handle_terminal_type(sender);
  if (selector == "handleOpenQr:") return handle_open_qr(sender);
  if (selector == "refreshMenu:") return refresh_menu();
  if (selector == "handleUpdateDownload:") return handle_update_download();
  tray_menu_log()->warn("Unknown menu action {}", selector);
}

bool TrayDelegate::send(const AgentControlMessage& message) {
  auto st = state();
  if (!st) return false;
  if (!st->control_tx.send(message)) {
    tray_menu_log()->warn("Failed to send tray control message: {}", "sending on a closed channel");
    return false;
  }
  return true;
}

void TrayDelegate::handle_quit() {
  if (!state()) return;
  tray_menu_log()->info("Quit requested from macOS menu bar");
  send(control::Quit{});
}

void TrayDelegate::handle_toggle() {
  auto st = state();
  if (!st) return;
  if (st->server_running->load()) {
    send(control::Stop{});
  } else {
    send(control::Start{});
  }
}

void TrayDelegate::handle_official_nat() {
  auto st = state();
  if (!st) return;
  // Flipped before sending, so a second click before the event loop reacts sends the opposite again.
  const bool enabled = !st->official_nat->load();
  st->official_nat->store(enabled);
  if (!send(control::SetOfficialNat{enabled})) {
    // Nobody will apply the switch: the flag goes back to what the agent runs with.
    st->official_nat->store(!enabled);
  }
}

void TrayDelegate::handle_autostart() { autostart::toggle(); }

void TrayDelegate::handle_settings() {
  if (state()) send(control::OpenSettings{});
  if (services_.show_settings_window) services_.show_settings_window();
}

void TrayDelegate::handle_show_token() {
  auto st = state();
  if (!st || !services_.launcher) return;
  (void)services_.launcher->open((st->config_dir / "config.toml").string());
}

void TrayDelegate::handle_terminal_type(MenuItem& sender) {
  auto st = state();
  if (!st || !sender.represented_object) return;
  const std::string key = *sender.represented_object;
  auto stored = update_string_in_config(st->config_dir, "preferred_terminal", key);
  if (!stored) {
    tray_menu_log()->warn("failed to persist preferred_terminal: {}", stored.error());
    return;
  }
  tray_menu_log()->info("preferred_terminal set to {} (tray)", key.empty() ? "auto" : key);
  if (Menu* menu = sender.menu()) {
    for (const auto& item : menu->items()) item->checked = false;
  }
  sender.checked = true;
}

void TrayDelegate::handle_open_qr(MenuItem& sender) {
  if (!sender.represented_object) return;
  const std::string path = *sender.represented_object;
  const auto open_file = [&] {
    if (services_.launcher) (void)services_.launcher->open(path);
  };
  if (!status_item_) return open_file();
  if (popover_.shown) {
    popover_.shown = false;
    return;
  }
  const auto size = png_size(path);
  if (!size) return open_file();
  popover_.image_path = path;
  popover_.width = size->first / 2.0;
  popover_.height = size->second / 2.0;
  popover_.shown = true;
}

void TrayDelegate::handle_update_download() {
  if (services_.launcher) (void)services_.launcher->open(kDownloadPageUrl);
}

void TrayDelegate::refresh_menu() {
  tray_menu_log()->debug("Tray menu refresh requested");
  auto st = state();
  if (!st) return;
  const std::vector<std::string> ips = st->local_ips->copy();
  if (!status_item_) return;
  status_item_->menu = build_menu(shared_from_this(), ips, st->port, st->token, st->config_dir, st->relay_url_copy());
}

void TrayDelegate::request_refresh() {
  if (!services_.host) return;
  std::weak_ptr<TrayDelegate> weak = weak_from_this();
  services_.host->perform_on_main([weak] {
    if (auto self = weak.lock()) self->refresh_menu();
  });
}

void TrayDelegate::start_ip_poller(IpPoller::Options options) {
  poller_ = std::make_unique<IpPoller>(std::move(options));
  poller_->start();
}

void TrayDelegate::stop_ip_poller() {
  if (poller_) poller_->stop();
}

std::shared_ptr<Menu> build_menu(const std::shared_ptr<TrayDelegate>& delegate, const std::vector<std::string>& ips,
                                 std::uint16_t port, const std::string& token, const fs::path& config_dir,
                                 const std::optional<std::string>& relay_url) {
  const auto& services = delegate->services();
  auto menu = std::make_shared<Menu>();
  menu->add(make_disabled_item("Tarvo-Agent"));
  menu->add(make_separator_item());

  if (auto version = services.update_available ? services.update_available() : std::nullopt) {
    menu->add(make_disabled_item("New version " + *version + " available"));
    menu->add(make_menu_item("Download update", "handleUpdateDownload:", delegate));
    menu->add(make_separator_item());
  }

  if (relay_url) {
    auto item = make_menu_item("QR for Tarvo_NAT", "handleOpenQr:", delegate);
    item->represented_object = (config_dir / kRelayQrFileName).string();
    menu->add(std::move(item));
  }
  if (!ips.empty()) {
    auto sub = std::make_shared<Menu>();
    for (const auto& ip : ips) {
      auto item = make_menu_item(ip, "handleOpenQr:", delegate);
      item->represented_object = (config_dir / qr_file_name(ip)).string();
      sub->add(std::move(item));
    }
    menu->add(make_submenu_item("QR for user IP", std::move(sub)));
  }

  auto toggle = make_menu_item("Agent Enabled", "handleToggle:", delegate);
  toggle->checked = true;  // always on, whatever the server does
  menu->add(std::move(toggle));

  auto nat = make_menu_item("Official Tarvo_NAT", "handleOfficialNat:", delegate);
  const auto st = delegate->state();
  nat->checked = st && st->official_nat->load();
  menu->add(std::move(nat));

  auto advanced = std::make_shared<Menu>();
  advanced->add(make_disabled_item(token_menu_line(token)));
  advanced->add(make_disabled_item("Port: " + std::to_string(port)));
  advanced->add(make_menu_item("Show Token", "handleShowToken:", delegate));
  auto autostart_item = make_menu_item("Start at Login", "handleAutostart:", delegate);
  autostart_item->checked = autostart::is_enabled();
  advanced->add(std::move(autostart_item));
  auto terminals = std::make_shared<Menu>();
  const std::string stored = services.read_preferred_terminal_key ? services.read_preferred_terminal_key() : "";
  for (const auto& row : TERMINAL_TYPES) {
    auto item = make_menu_item(std::string(row.label), "handleTerminalType:", delegate);
    item->represented_object = std::string(row.key);
    item->checked = row.key == stored;
    terminals->add(std::move(item));
  }
  advanced->add(make_submenu_item("New Terminal Type", std::move(terminals)));
  advanced->add(make_menu_item("Permissions...", "handleSettings:", delegate, ","));
  menu->add(make_submenu_item("Advanced", std::move(advanced)));

  menu->add(make_separator_item());
  menu->add(make_menu_item("Quit", "handleQuit:", delegate, "q"));
  return menu;
}

TrayHandle setup_tray(TrayServices services, TrayInputs inputs) {
  // The pairing cards.
  write_missing_direct_cards(inputs.config_dir, inputs.local_ips, inputs.port, inputs.token);
  if (inputs.relay_url) {
    std::optional<std::string_view> backup;
    if (inputs.backup_relay_url) backup = *inputs.backup_relay_url;
    if (write_relay_card(inputs.config_dir, *inputs.relay_url, inputs.token, inputs.public_key_hex,
                         inputs.device_name, backup)) {
      tray_menu_log()->info("Relay QR code saved: {}", core::quoted_path(inputs.config_dir / kRelayQrFileName));
    }
  }

  // The state the menu's actions share.
  auto state = std::make_shared<TrayState>();
  state->control_tx = std::move(inputs.control_tx);
  state->config_dir = inputs.config_dir;
  state->token = inputs.token;
  state->relay_url = inputs.relay_url;
  state->server_running = inputs.server_running;
  state->official_nat = inputs.official_nat;
  state->local_ips = std::make_shared<SharedAddresses>();
  state->local_ips->ips = inputs.local_ips;
  state->port = inputs.port;

  // The delegate, the status item and its menu.
  auto delegate = std::make_shared<TrayDelegate>(services);
  delegate->set_state(state);
  if (services.host) {
    auto item = services.host->create_status_item(kStatusItemLength);
    item->length = kStatusItemLength;
    // No status-bar artwork is drawn here: the title stays.
    item->title = "KV";
    delegate->set_status_item(item);
    item->menu = build_menu(delegate, inputs.local_ips, inputs.port, inputs.token, inputs.config_dir,
                            inputs.relay_url);
  }

  // The IP poller.
  if (services.lookup_addresses) {
    std::weak_ptr<TrayDelegate> weak = delegate;
    IpPoller::Options options;
    options.addresses = state->local_ips;
    options.lookup = services.lookup_addresses;
    options.folder = inputs.config_dir;
    options.port = inputs.port;
    options.token = inputs.token;
    options.period = services.poll_period;
    options.request_rebuild = [weak] {
      if (auto d = weak.lock()) d->request_refresh();
    };
    delegate->start_ip_poller(std::move(options));
  }
  return TrayHandle(delegate);
}

}  // namespace korvel::app
