#pragma once

// The event loop's two long-lived tasks, the session server and the relay tunnel, and the operations that
// start and stop them and apply the official-relay switch. Everything here runs inside the event loop, one
// operation at a time, so the slots and the loaded settings need no lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/app/tray.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/runtime.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/tunnel/tunnel_relay_state.hpp"
#include "korvel-agent/wire/discovery.hpp"
#include "korvel-agent/wire/handshake.hpp"
#include "korvel-agent/wire/p2p_crypto_flag.hpp"
#include "korvel-agent/wire/pairing_store.hpp"

namespace korvel::core {
class Server;
class ListenerSocket;
}

namespace korvel::app {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedState8 = std::shared_ptr<std::atomic<std::uint8_t>>;

inline constexpr core::Duration kFirstRestartDelay = std::chrono::seconds(1);
inline constexpr core::Duration kMaxRestartDelay = std::chrono::seconds(30);

// The shell's shared cells.
struct ShellCells {
  SharedFlag server_running = std::make_shared<std::atomic<bool>>(true);
  SharedFlag official_nat = std::make_shared<std::atomic<bool>>(false);
  SharedState8 tunnel_state = std::make_shared<std::atomic<std::uint8_t>>(0);
  SharedState8 p2p_state = std::make_shared<std::atomic<std::uint8_t>>(0);
};

// What a relay tunnel is built from.
struct TunnelParams {
  std::vector<std::string> relay_urls;
  std::vector<std::string> explicit_urls;
  std::string token;
  std::uint16_t port = 0;
  SharedState8 tunnel_state;
  SharedState8 p2p_state;
  core::Key32 public_key{};
  std::shared_ptr<const core::PairingStore> pairing;
  core::P2pCryptoFlag p2p_crypto_flag;
};

// Runs a relay tunnel until it ends by itself.
using TunnelRunner = std::function<core::Awaitable<core::Expected<void>>(TunnelParams)>;
using PlatformFactory = std::function<core::Platform(const core::Config&)>;

// What the event loop reaches outside itself.
struct LoopServices {
  core::RuntimeContext runtime;
  PlatformFactory create_platform;
  // The relay tunnel; empty in a build without one.
  TunnelRunner run_tunnel;
  // The relay URL lists of the settings.
  std::function<std::vector<std::string>(const core::Config&)> all_relay_urls;
  std::function<std::vector<std::string>(const core::Config&)> explicit_relay_urls;
  std::function<std::string()> device_name;
  // The fleet configuration: started once, its refresh loop never stopped. Either may be empty.
  std::function<void(const std::filesystem::path& cache)> fleet_init;
  std::function<core::Awaitable<void>(std::filesystem::path cache, SharedFlag official_nat)> fleet_refresh_loop;
  // Asks the application to terminate (from the runtime thread).
  std::function<void()> terminate_app;
};

struct ServerSlot {
  core::CancellationToken token;
  core::JoinHandle<core::Expected<void>> task;
  std::shared_ptr<core::Server> server;
};

struct TunnelSlot {
  core::CancellationToken token;
  core::JoinHandle<void> task;
};

// The state the event loop owns.
struct AgentLoop {
  core::Config config;
  std::filesystem::path config_dir;
  std::optional<core::PrivateKey> key;
  core::Key32 public_key{};
  std::shared_ptr<const core::PairingStore> pairing;
  ShellCells cells;
  core::P2pCryptoFlag p2p_crypto_flag = core::make_p2p_crypto_flag();
  // What the servers read of the relay tunnel; it holds `p2p_crypto_flag`.
  std::shared_ptr<core::RelayState> relay_state = std::make_shared<core::tunnel::TunnelRelayState>(p2p_crypto_flag);
  TrayHandle tray;
  LoopServices services;
  std::optional<ServerSlot> server;
  std::optional<TunnelSlot> tunnel;
};

// The server task's restart policy around `run_once`: an exit while `token` is not cancelled is logged and
// retried after 1, 2, 4, 8, 16, then every 30 s. The pause does not watch the token; the next run sees it.
core::Awaitable<core::Expected<void>> server_task(std::function<core::Awaitable<core::Expected<void>>()> run_once,
                                                  core::CancellationToken token, core::Clock& clock);

// Builds the session server and spawns its task; does not wait. A `listener` bound at start-up is served on
// first.
ServerSlot spawn_server_task(const core::RuntimeContext& runtime, core::Config config, core::Platform platform,
                             core::PrivateKey key, std::shared_ptr<const core::PairingStore> pairing,
                             std::shared_ptr<core::RelayState> relay_state,
                             std::shared_ptr<core::ListenerSocket> listener = nullptr);

// Starts the relay tunnel when relays are configured and none runs; does not wait.
void start_tunnel_if_needed(AgentLoop& loop);
// Stops the server task and waits for it: its failure, or success (also for an empty slot).
core::Awaitable<core::Expected<void>> stop_server_task(AgentLoop& loop);
// Stops the tunnel task and waits for it; nothing for an empty slot.
core::Awaitable<void> stop_tunnel_task(AgentLoop& loop);
// Starts the server when none runs; does not wait.
void ensure_server_running(AgentLoop& loop);
// The official-relay switch: settings, file, tunnel restart, relay card, menu.
core::Awaitable<void> apply_official_nat_toggle(AgentLoop& loop, bool enabled);

}  // namespace korvel::app
