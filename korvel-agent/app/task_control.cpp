#include "korvel-agent/app/task_control.hpp"

#include <algorithm>

#include "common/hex.hpp"
#include "korvel-agent/app/qrcode.hpp"
#include "korvel-agent/base/duration_text.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/session/server.hpp"
#include "korvel-agent/settings/config.hpp"

namespace korvel::app {

namespace {

auto task_control_log() { return core::logger("korvel_agent"); }

std::string outcome_text(const core::Expected<void>& outcome) {
  return outcome ? "ok" : "error: " + outcome.error().to_string();
}

core::Awaitable<void> tunnel_task(TunnelRunner run, TunnelParams params, core::CancellationToken token) {
  auto op = run(std::move(params));
  auto outcome = co_await core::until_cancelled(token, std::move(op));
  if (!outcome) {
    task_control_log()->info("Relay tunnel cancelled");
    co_return;
  }
  if (!*outcome) task_control_log()->error("Relay tunnel error: {}", outcome->error());
}

}  // namespace

core::Awaitable<core::Expected<void>> server_task(std::function<core::Awaitable<core::Expected<void>>()> run_once,
                                                  core::CancellationToken token, core::Clock& clock) {
  core::Duration delay = kFirstRestartDelay;
  for (;;) {
    // A stop that came during the pause: nothing to run (a run would only fail to bind again).
    if (token.is_cancelled()) co_return core::Expected<void>();
    auto outcome = co_await run_once();
    if (token.is_cancelled()) co_return outcome;
    task_control_log()->error("WebSocket server exited unexpectedly ({}); restarting in {}", outcome_text(outcome),
                 core::duration_text(delay));
    co_await core::sleep_for(clock, delay);
    delay = std::min(delay * 2, kMaxRestartDelay);
  }
}

ServerSlot spawn_server_task(const core::RuntimeContext& runtime, core::Config config, core::Platform platform,
                             core::PrivateKey key, std::shared_ptr<const core::PairingStore> pairing,
                             std::shared_ptr<core::RelayState> relay_state,
                             std::shared_ptr<core::ListenerSocket> listener) {
  core::CancellationToken token;
  auto server = core::Server::create(std::move(config), std::move(platform), std::move(key), std::move(pairing),
                                     std::move(relay_state), runtime);
  if (listener && listener->valid()) server->adopt_listener(std::move(*listener));
  std::function<core::Awaitable<core::Expected<void>>()> run_once = [server, token] {
    return core::Server::run_until_cancelled(server, token);
  };
  // The task watches the slot's token itself (not through its own), so its back-off pause runs to the end.
  auto task = core::spawn(runtime.executor, server_task(std::move(run_once), token, *runtime.clock));
  return ServerSlot{token, std::move(task), std::move(server)};
}

void start_tunnel_if_needed(AgentLoop& loop) {
  if (loop.tunnel) return;
  const std::vector<std::string> urls =
      loop.services.all_relay_urls ? loop.services.all_relay_urls(loop.config) : std::vector<std::string>{};
  if (urls.empty()) {
    loop.cells.tunnel_state->store(0);
    task_control_log()->info(
        "Relay tunnel not started (direct-only; set relay_url or enable_official_nat / TARVO_ENABLE_OFFICIAL_NAT to "
        "use NAT)");
    return;
  }
  if (!loop.services.run_tunnel) {
    loop.cells.tunnel_state->store(0);
    task_control_log()->warn("Relay tunnel not started ({} relay URL(s) configured, but this build has no relay tunnel; serving "
                "direct connections only)",
                urls.size());
    return;
  }
  TunnelParams params;
  params.relay_urls = urls;
  params.explicit_urls =
      loop.services.explicit_relay_urls ? loop.services.explicit_relay_urls(loop.config) : std::vector<std::string>{};
  params.token = loop.config.token;
  params.port = loop.config.port;
  params.tunnel_state = loop.cells.tunnel_state;
  params.p2p_state = loop.cells.p2p_state;
  params.public_key = loop.public_key;
  params.pairing = loop.pairing;
  params.p2p_crypto_flag = loop.p2p_crypto_flag;
  core::CancellationToken token;
  auto task = core::spawn(loop.services.runtime.executor, tunnel_task(loop.services.run_tunnel, std::move(params), token));
  loop.tunnel.emplace(TunnelSlot{token, std::move(task)});
  task_control_log()->info("Relay tunnel started ({} relay URL(s) configured)", urls.size());
}

core::Awaitable<core::Expected<void>> stop_server_task(AgentLoop& loop) {
  if (loop.server) {
    ServerSlot slot = std::move(*loop.server);
    loop.server.reset();
    slot.token.cancel();
    auto ended = co_await slot.task.join();
    if (!ended) co_return core::unexpected(core::Error(ended.error().to_string()));
    if (!*ended) co_return core::unexpected(ended->error());
  }
  loop.cells.server_running->store(false);
  loop.tray.refresh();
  co_return core::Expected<void>();
}

core::Awaitable<void> stop_tunnel_task(AgentLoop& loop) {
  if (!loop.tunnel) co_return;
  TunnelSlot slot = std::move(*loop.tunnel);
  loop.tunnel.reset();
  slot.token.cancel();
  (void)co_await slot.task.join();
  loop.cells.tunnel_state->store(0);
  task_control_log()->info("Relay tunnel stopped");
}

void ensure_server_running(AgentLoop& loop) {
  if (loop.server) {
    task_control_log()->info("Agent server already running");
    loop.cells.server_running->store(true);
    loop.tray.refresh();
    return;
  }
  task_control_log()->info("Platform: macOS");
  core::Platform platform = loop.services.create_platform(loop.config);
  loop.server.emplace(spawn_server_task(loop.services.runtime, loop.config.clone(), std::move(platform), *loop.key,
                                        loop.pairing, loop.relay_state));
  loop.cells.server_running->store(true);
  loop.tray.refresh();
  task_control_log()->info("Starting WebSocket server...");
}

core::Awaitable<void> apply_official_nat_toggle(AgentLoop& loop, bool enabled) {
  loop.config.enable_official_nat = enabled;
  loop.cells.official_nat->store(enabled);
  // Only this key: the recorded settings hold every other change made since the start (a preferred terminal).
  core::config::update_running_settings(loop.config_dir / core::kConfigFileName,
                                        [enabled](core::Config& c) { c.enable_official_nat = enabled; });
  if (auto persisted = update_bool_in_config(loop.config_dir, "enable_official_nat", enabled); persisted) {
    task_control_log()->info("Persisted enable_official_nat={}", enabled);
  } else {
    task_control_log()->warn("Failed to persist enable_official_nat={}: {}", enabled, persisted.error());
  }

  co_await stop_tunnel_task(loop);
  start_tunnel_if_needed(loop);

  const std::vector<std::string> urls =
      loop.services.all_relay_urls ? loop.services.all_relay_urls(loop.config) : std::vector<std::string>{};
  const core::DualChoice choice = core::qr_primary_and_backup(urls);
  const auto path = loop.config_dir / kRelayQrFileName;
  if (!choice.primary) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  } else {
    const std::string device = loop.services.device_name ? loop.services.device_name() : "device";
    std::optional<std::string_view> backup;
    if (choice.backup) backup = *choice.backup;
    const std::string pk_hex = common::to_hex(loop.public_key);
    if (write_relay_card(loop.config_dir, *choice.primary, loop.config.token, pk_hex, device, backup)) {
      task_control_log()->info("Relay QR regenerated after official NAT toggle");
    }
  }
  loop.tray.set_relay_url(choice.primary);
  loop.tray.refresh();
}

}  // namespace korvel::app
