#include "korvel-agent/app/agent_main.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "korvel-agent/app/event_loop.hpp"
#include "korvel-agent/app/identity.hpp"
#include "korvel-agent/app/qrcode.hpp"
#include "korvel-agent/app/relay_lists.hpp"
#include "korvel-agent/app/settings_window.hpp"
#include "korvel-agent/app/single_instance.hpp"
#include "korvel-agent/app/tray_menu.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/base/settings_file.hpp"
#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/session/server.hpp"
#include "korvel-agent/session/session.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/tunnel/tunnel_client.hpp"

namespace korvel::app {

namespace fs = std::filesystem;

namespace {

// The relay tunnel of the settings, until it ends by itself.
core::Awaitable<core::Expected<void>> run_relay_tunnel(TunnelParams p) {
  auto client = core::tunnel::TunnelClient::with_relays_p2p_state_pairing_and_crypto(
      std::move(p.relay_urls), std::move(p.token), p.port, p.tunnel_state, p.p2p_state, p.public_key, p.pairing,
      p.p2p_crypto_flag);
  const auto tunnel = std::move(client).with_explicit_urls(std::move(p.explicit_urls));
  auto ended = co_await tunnel.run();
  co_return ended;
}

auto agent_main_log() { return core::logger("korvel_agent"); }

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

}  // namespace

std::vector<fs::path> restrict_settings_access(const fs::path& folder) {
  std::vector<fs::path> changed;
  std::vector<std::string> parts;
  // Clears the group and other bits of `path` (mode `mode`); another user's are not this agent's to change.
  const auto tighten = [&](const fs::path& path, const struct stat& st) {
    const mode_t mode = st.st_mode;
    if (core::owned_by_another_user(st.st_uid)) return;
    const mode_t tightened = mode & 07700;
    if (::chmod(path.c_str(), tightened) != 0) {
      agent_main_log()->warn("Could not restrict access to {}: {}", core::quoted_path(path), std::strerror(errno));
      return;
    }
    changed.push_back(path);
    parts.push_back(core::quoted_path(path) + " from " + mode_text(mode) + " to " + mode_text(tightened));
  };
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return changed;
  if (st.st_mode & S_ISVTX) {
    if (st.st_mode & 077) {
      agent_main_log()->warn("The settings folder {} is shared (sticky, mode {}); its access is left as it is",
                  core::quoted_path(folder), mode_text(st.st_mode));
    }
  } else if (st.st_mode & 077) {
    tighten(folder, st);
  }
  const fs::path file = folder / core::kConfigFileName;
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) tighten(file, st);
  if (!parts.empty()) {
    std::string line = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) line += " and " + parts[i];
    agent_main_log()->info("Others could read the settings, which hold the token: changed {}", line);
  }
  return changed;
}

core::Expected<void> refuse_settings_others_can_change(const fs::path& folder) {
  // The owner of the folder or the file (and root) can always change them.
  const auto foreign = core::owned_by_another_user;
  std::vector<std::string> reasons;
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (foreign(st.st_uid)) {
      reasons.push_back(fmt::format("the folder {} belongs to user {}", core::quoted_path(folder), st.st_uid));
    } else if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
      // Others may put a file of their own in its place.
      reasons.push_back(fmt::format("the folder {} is writable by others (mode {})", core::quoted_path(folder),
                                    mode_text(st.st_mode)));
    }
  }
  // Only a regular file is read as the settings; anything else is refused when it is loaded.
  const fs::path file = folder / core::kConfigFileName;
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (foreign(st.st_uid)) {
      reasons.push_back(fmt::format("{} belongs to user {}", core::quoted_path(file), st.st_uid));
    } else if (st.st_mode & 022) {
      reasons.push_back(fmt::format("{} is writable by others (mode {})", core::quoted_path(file), mode_text(st.st_mode)));
    }
  }
  if (reasons.empty()) return {};
  std::string why = reasons.front();
  for (std::size_t i = 1; i < reasons.size(); ++i) why += " and " + reasons[i];
  return core::unexpected(core::Error(
      "other users can change the settings and so the token: " + why +
      ". Make the folder and \"config.toml\" yours and private (chown them to this user, then chmod 700 the "
      "folder and 600 the file), or name a folder of your own in TARVO_CONFIG_DIR"));
}

std::size_t token_characters(std::string_view token) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < token.size(); ++count) (void)common::next_code_point(token, pos);
  return count;
}

std::optional<rlim_t> open_files_target(rlim_t soft, rlim_t hard) {
  const rlim_t target = hard == RLIM_INFINITY ? kOpenFilesTarget : std::min(hard, kOpenFilesTarget);
  if (soft != RLIM_INFINITY && target > soft) return target;
  return std::nullopt;
}

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const auto target = open_files_target(limit.rlim_cur, limit.rlim_max);
  if (!target) return;
  limit.rlim_cur = *target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) agent_main_log()->info("Raised RLIMIT_NOFILE soft limit to {}", *target);
}

std::string banner_text(std::uint16_t port, const std::vector<std::string>& addresses, bool port_in_use) {
  std::string out = "=== Tarvo-Agent ===\n";
  out += "Port: " + std::to_string(port) + (port_in_use ? " (not listening: the port cannot be bound; retrying)" : "") + "\n";
  out += "Token: ***\n";
  for (const auto& a : addresses) out += "Connect: " + connect_host(a) + ":" + std::to_string(port) + "?token=***\n";
  out += std::string(29, '=') + "\n";
  return out;
}

core::Expected<void> agent_main(AgentEnvironment& env) {
  // Logging (the TLS client needs no provider set up here).
  core::init_logging();

  // The settings folder: private, and nobody else's to change.
  core::config::set_user_config_dir_lookup(core::config::desktop_user_config_dir);
  auto resolved_dir = core::config::config_dir();
  if (!resolved_dir) return core::unexpected(std::move(resolved_dir).error());
  const fs::path config_dir = std::move(*resolved_dir);
  const fs::path config_path = config_dir / core::kConfigFileName;
  (void)restrict_settings_access(config_dir);
  if (auto safe = refuse_settings_others_can_change(config_dir); !safe) return core::unexpected(std::move(safe).error());

  // One agent per settings folder, decided before "config.toml" is read: of two first starts, only the one
  // that serves creates the file and its token.
  if (auto locked = single_instance::acquire_or_exit(config_dir / single_instance::kLockFileName); !locked) {
    return core::unexpected(std::move(locked).error());
  }
  auto loaded = core::Config::load(config_path);
  if (!loaded) return core::unexpected(std::move(loaded).error());
  if (auto environment = core::config::check_environment(); !environment) {
    return core::unexpected(std::move(environment).error());
  }
  core::Config config = std::move(*loaded);
  // A later rewrite of one key finds these if the file has gone meanwhile.
  core::config::set_running_settings(config_path, config);
  agent_main_log()->info("Config loaded from {}", core::quoted_path(config_path));
  agent_main_log()->info("Port: {}, TLS: {}", config.port, config.use_tls);
  if (const std::size_t length = token_characters(config.token); length < kShortTokenCharacters) {
    agent_main_log()->warn("The token in the settings has only {} characters; one of at least {} is much harder to guess",
                length, kShortTokenCharacters);
  }

  // A build line in the log; room for many connections.
  agent_main_log()->info("Agent build {} started (pid {})", core::kAgentVersion, ::getpid());
  raise_open_files_limit();

  // The port is bound now, so that everything that shows it shows one the agent holds. Port 0 asks for any
  // free port. A port another program holds is said so; the server keeps trying it (its restart pauses).
  core::ListenerSocket listener;
  bool port_in_use = false;
  if (config.port != 0) {
    auto bound = core::bind_listener_socket(config.port);
    if (bound) {
      listener = std::move(*bound);
    } else {
      port_in_use = true;
      agent_main_log()->warn(
          "Port {} cannot be listened on ({}); nothing is served until it can, and the agent keeps trying with "
          "pauses of up to 30s",
          config.port, bound.error());
    }
  } else {
    auto bound = core::bind_listener_socket(0);
    if (!bound) return core::unexpected(std::move(bound).error().context("could not bind a free port"));
    listener = std::move(*bound);
    config.port = listener.port();
    agent_main_log()->info("Port 0 in the settings: serving on free port {}", config.port);
    if (const std::size_t removed = remove_direct_cards(config_dir); removed > 0) {
      agent_main_log()->info("Removed {} pairing card(s) of an earlier start, which named another port", removed);
    }
  }

  // The local addresses; the token never reaches the log.
  LocalAddressSources sources;
  sources.runner = &env.runner;
  const std::vector<std::string> local_ips = get_local_ips(sources);
  for (const auto& ip : local_ips) agent_main_log()->info("Connect: {}:{}?token={}", connect_host(ip), config.port, "***");

  // No idle sleep while the agent runs; the identity key; the pinned app key.
  auto power = PowerAssertion::prevent_idle_system_sleep(env.power, kPowerAssertionName);
  auto key = load_or_create_identity_key(config_dir / kIdentityKeyFile);
  if (!key) return core::unexpected(std::move(key).error());
  // Should the settings folder go while the agent runs, the next rewrite of a setting writes this key back
  // with the settings: the next start serves the same identity the paired phone knows.
  core::config::write_back_with_running_settings([running_key = *key](const fs::path& folder) {
    return write_back_identity_key(folder / kIdentityKeyFile, running_key);
  });
  const core::Key32 public_key = key->public_key();
  const std::string public_key_hex = common::to_hex(public_key);
  auto pairing = std::make_shared<const core::PairingStore>(config_dir);

  // The Mac the platform services run on.
  auto mac = SimulatedMac::from_environment();
  if (!mac) return core::unexpected(std::move(mac).error());

  // The cells the menu and the runtime share, and the menu's channel into the runtime.
  ShellCells cells;
  cells.server_running->store(true);
  cells.official_nat->store(relays::official_nat_enabled(config));
  auto [control_tx, control_rx] = sync_channel<AgentControlMessage>();

  // An accessory application: no Dock icon.
  env.host.set_activation_policy(ActivationPolicy::Accessory);

  // The pairing cards and the status-bar menu.
  const std::string device_name = device_display_name(env.runner);
  const core::DualChoice relays_for_qr = core::qr_primary_and_backup(relays::all_relay_urls(config));

  TrayServices tray_services;
  tray_services.host = &env.host;
  tray_services.launcher = &env.launcher;
  tray_services.update_available = relays::agent_update_available;
  tray_services.read_preferred_terminal_key = read_preferred_terminal_key;
  SettingsServices settings_services{&env.host, [mac = *mac] { return mac->system(); }};
  tray_services.show_settings_window = [settings_services] { (void)show_settings_window(settings_services); };
  tray_services.lookup_addresses = [sources] { return get_local_ips(sources); };

  TrayInputs inputs;
  inputs.control_tx = std::move(control_tx);
  inputs.local_ips = local_ips;
  inputs.token = config.token;
  inputs.config_dir = config_dir;
  inputs.public_key_hex = public_key_hex;
  inputs.device_name = device_name;
  inputs.relay_url = relays_for_qr.primary;
  inputs.backup_relay_url = relays_for_qr.backup;
  inputs.server_running = cells.server_running;
  inputs.official_nat = cells.official_nat;
  inputs.port = config.port;
  const TrayHandle tray = setup_tray(tray_services, std::move(inputs));
  if (env.on_tray) env.on_tray(tray);

  // The runtime thread, which runs the event loop until the agent quits.
  RuntimeInputs runtime_inputs;
  runtime_inputs.control_rx = std::move(control_rx);
  runtime_inputs.config = config.clone();
  runtime_inputs.config_dir = config_dir;
  runtime_inputs.cells = cells;
  runtime_inputs.pairing = pairing;
  runtime_inputs.key = std::move(*key);
  runtime_inputs.tray = tray;
  runtime_inputs.listener = std::make_shared<core::ListenerSocket>(std::move(listener));

  LoopServices loop_services;
  loop_services.create_platform = [mac = *mac](const core::Config& c) { return mac->create_platform(c); };
  loop_services.all_relay_urls = relays::all_relay_urls;
  loop_services.explicit_relay_urls = relays::explicit_relay_urls;
  loop_services.run_tunnel = run_relay_tunnel;
  loop_services.device_name = [&runner = env.runner] { return device_display_name(runner); };
  loop_services.fleet_init = relays::fleet_init;
  loop_services.fleet_refresh_loop = relays::fleet_refresh_loop;
  loop_services.terminate_app = [&host = env.host] { host.terminate(); };

  std::thread runtime_thread;
  try {
    runtime_thread = std::thread([inputs = std::move(runtime_inputs), services = std::move(loop_services),
                                  &host = env.host]() mutable {
      ::pthread_setname_np(::pthread_self(), "korvel-runtime");
      std::unique_ptr<core::Runtime> runtime;
      try {
        runtime = std::make_unique<core::Runtime>();
      } catch (const std::exception& e) {
        agent_main_log()->critical("failed to build the async runtime: {}", e.what());
        return;
      }
      services.runtime = runtime->context();
      auto ended = runtime->block_on(macos_main(std::move(inputs), std::move(services)));
      if (!ended) {
        agent_main_log()->error("Agent runtime body ended abnormally: {}", ended.error().to_string());
        host.terminate();
      }
    });
  } catch (const std::system_error& e) {
    agent_main_log()->critical("failed to spawn the runtime thread: {}", e.what());
    std::abort();
  }

  // The banner.
  const std::string banner = banner_text(config.port, local_ips, port_in_use);
  std::fwrite(banner.data(), 1, banner.size(), env.banner_out);
  std::fflush(env.banner_out);

  // The main run loop, until the runtime thread terminates the application.
  env.host.run();

  // Wait for the runtime thread, then stop the address poller and release the power hold.
  runtime_thread.join();
  if (tray.delegate()) tray.delegate()->stop_ip_poller();
  power.reset();
  return {};
}

}  // namespace korvel::app
