// GCC 12 false positive inside the coroutine frames of the runtime kit (asio's frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvel-agent/app/event_loop.hpp"

#include <limits>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/session/server.hpp"
#include "korvel-agent/tunnel/tunnel_relay_state.hpp"

namespace korvel::app {

namespace {

auto event_loop_log() { return core::logger("korvel_agent"); }

std::string window_tag(const core::WindowInfo& w) {
  if (w.has_claude) return "[CLAUDE]";
  if (w.has_codex) return "[CODEX]";
  if (w.has_grok) return "[GROK]";
  if (w.has_agy) return "[AGY]";
  return "";
}

void log_window_listing(core::Platform& platform) {
  auto windows = platform.discovery ? platform.discovery->list_windows()
                                    : core::Expected<std::vector<core::WindowInfo>>(
                                          core::unexpected(core::Error("no window discovery")));
  if (!windows) {
    event_loop_log()->warn("Window enumeration failed: {}", windows.error());
    return;
  }
  event_loop_log()->info("Found {} windows:", windows->size());
  for (const auto& w : *windows) {
    event_loop_log()->info("  [{}] {} ({}x{}) {}", w.app_name, w.title, w.width, w.height, window_tag(w));
  }
}

std::string task_end_text(const core::TaskResult<core::Expected<void>>& ended) {
  if (!ended) return ended.error().to_string();
  if (!*ended) return ended->error().to_string();
  return "the server task ended";
}

}  // namespace

ControlBridge::ControlBridge(ControlReceiver from, core::Sender<AgentControlMessage> to) : closer_(from.closer()) {
  thread_ = std::thread([from = std::move(from), to = std::move(to)]() mutable {
    for (;;) {
      auto message = from.recv();
      if (!message) return;
      if (!to.try_send(std::move(*message))) return;  // the loop's end is gone
    }
  });
}

ControlBridge::~ControlBridge() { stop(); }

void ControlBridge::stop() {
  closer_.close();
  if (thread_.joinable()) thread_.join();
}

core::Awaitable<core::Expected<void>> agent_event_loop(AgentLoop& loop, AsyncControlReceiver& rx,
                                                       core::Interval& tick) {
  core::FairOrder order;
  for (;;) {
    std::size_t event = 0;
    if (loop.server) {
      event = co_await core::first_ready_fair(order, rx, tick, loop.server->task);
    } else {
      event = co_await core::first_ready_fair(order, rx, tick);
    }

    if (event == 1) {
      if (tick.try_tick()) loop.tray.refresh();
      continue;
    }
    if (event == 2) {
      ServerSlot slot = std::move(*loop.server);
      loop.server.reset();
      auto ended = co_await slot.task.join();
      loop.cells.server_running->store(false);
      loop.tray.refresh();
      event_loop_log()->error("WebSocket server exited with error: {}", task_end_text(ended));
      continue;
    }

    auto message = rx.try_recv();
    if (!message) {
      if (rx.is_finished()) break;
      continue;
    }
    if (std::holds_alternative<control::Start>(*message)) {
      event_loop_log()->info("Starting WebSocket server from tray request");
      ensure_server_running(loop);
    } else if (std::holds_alternative<control::Stop>(*message)) {
      if (loop.server) {
        event_loop_log()->info("Stopping WebSocket server from tray request");
        auto stopped = co_await stop_server_task(loop);
        if (!stopped) co_return stopped;
      } else {
        event_loop_log()->info("Ignoring tray stop request because server is already stopped");
        loop.cells.server_running->store(false);
        loop.tray.refresh();
      }
    } else if (std::holds_alternative<control::Quit>(*message)) {
      if (loop.server) {
        event_loop_log()->info("Stopping WebSocket server and quitting from tray request");
        co_await stop_tunnel_task(loop);
        auto stopped = co_await stop_server_task(loop);
        if (!stopped) co_return stopped;
      } else {
        event_loop_log()->info("Quitting from tray request while server is already stopped");
        co_await stop_tunnel_task(loop);
        loop.cells.server_running->store(false);
        loop.tray.refresh();
      }
      break;
    } else if (const auto* nat = std::get_if<control::SetOfficialNat>(&*message)) {
      const bool enabled = nat->enabled;
      co_await apply_official_nat_toggle(loop, enabled);
    } else {
      event_loop_log()->info("Settings window requested from tray");
    }
  }

  co_await stop_tunnel_task(loop);
  auto stopped = co_await stop_server_task(loop);
  if (!stopped) co_return stopped;
  co_return core::Expected<void>();
}

core::Awaitable<void> macos_main(RuntimeInputs inputs, LoopServices services) {
  // The loop's channel and the bridge from the menu's channel into it.
  auto ends = core::channel<AgentControlMessage>(std::numeric_limits<std::size_t>::max());
  AsyncControlReceiver async_rx = std::move(ends.second);
  auto bridge = std::make_unique<ControlBridge>(std::move(inputs.control_rx), std::move(ends.first));

  AgentLoop loop;
  loop.config = std::move(inputs.config);
  loop.config_dir = std::move(inputs.config_dir);
  loop.key = std::move(inputs.key);
  loop.pairing = std::move(inputs.pairing);
  loop.cells = std::move(inputs.cells);
  loop.tray = std::move(inputs.tray);
  loop.services = std::move(services);

  // The platform and one listing of its windows.
  event_loop_log()->info("Platform: macOS");
  core::Platform platform = loop.services.create_platform(loop.config);
  log_window_listing(platform);

  // The direct-path flag every server and the tunnel share.
  loop.p2p_crypto_flag = core::make_p2p_crypto_flag();
  loop.relay_state = std::make_shared<core::tunnel::TunnelRelayState>(loop.p2p_crypto_flag);

  // The fleet configuration.
  const auto fleet_cache = loop.config_dir / "fleet-cache.json";
  if (loop.services.fleet_init) loop.services.fleet_init(fleet_cache);
  if (loop.services.fleet_refresh_loop) {
    auto refresh = loop.services.fleet_refresh_loop(fleet_cache, loop.cells.official_nat);
    (void)core::spawn(loop.services.runtime.executor, std::move(refresh));
  }

  // The session server.
  loop.server.emplace(spawn_server_task(loop.services.runtime, loop.config.clone(), std::move(platform), *loop.key,
                                        loop.pairing, loop.relay_state, std::move(inputs.listener)));
  event_loop_log()->info("Starting WebSocket server...");

  // The relay tunnel.
  loop.public_key = loop.key->public_key();
  start_tunnel_if_needed(loop);

  // The menu tick, and the loop.
  core::Interval tick(*loop.services.runtime.clock, kMenuTickPeriod);
  auto result = co_await agent_event_loop(loop, async_rx, tick);

  // The loop has ended: on an error, say so; then stop the bridge and quit the application.
  if (!result) event_loop_log()->error("Agent event loop error: {}", result.error());

  bridge->stop();
  if (loop.services.terminate_app) loop.services.terminate_app();
}

}  // namespace korvel::app
