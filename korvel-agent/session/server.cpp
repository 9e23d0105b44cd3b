#include "korvel-agent/session/server.hpp"

namespace korvel::core {

Server::Server(Config config, Platform platform, PrivateKey static_key,
               std::shared_ptr<const PairingStore> pairing_store, std::shared_ptr<RelayState> relay_state,
               RuntimeContext runtime)
    : config_(std::move(config)),
      platform_(std::move(platform)),
      active_fps_(config::normalize_capture_fps(config_.capture_fps)),
      active_jpeg_quality_(config::normalize_jpeg_quality(config_.jpeg_quality)),
      jpeg_quality_ceiling_(config::normalize_jpeg_quality(config_.jpeg_quality)),
      static_key_(std::move(static_key)),
      public_key_(static_key_.public_key()),
      pairing_store_(std::move(pairing_store)),
      relay_state_(std::move(relay_state)),
      runtime_(std::move(runtime)),
      handlers_(default_handlers()),
      watcher_start_(default_watcher_start()),
      dual_stack_bind_(bind_dual_stack_tcp),
      pending_(runtime_.clock),
      unauthenticated_log_(runtime_.clock, runtime_.executor) {}

std::shared_ptr<Server> Server::create(Config config, Platform platform, PrivateKey static_key,
                                       std::shared_ptr<const PairingStore> pairing_store,
                                       std::shared_ptr<RelayState> relay_state, RuntimeContext runtime) {
  return std::make_shared<Server>(std::move(config), std::move(platform), std::move(static_key),
                                  std::move(pairing_store), std::move(relay_state), std::move(runtime));
}

std::uint64_t Server::next_session_number() {
  std::lock_guard lock(session_counter_mutex_);
  const std::uint64_t number = session_counter_;
  session_counter_ = number + 1 == 0 ? 1 : number + 1;
  return number;
}

std::optional<std::uint16_t> Server::listening_port() const {
  const int port = listening_port_.load();
  if (port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

void Server::adopt_listener(ListenerSocket listener) {
  std::lock_guard lock(adopted_mutex_);
  adopted_ = std::move(listener);
}

ListenerSocket Server::take_adopted_listener() {
  std::lock_guard lock(adopted_mutex_);
  return std::move(adopted_);
}

void Server::set_listening_port(std::optional<std::uint16_t> port) { listening_port_.store(port ? *port : -1); }

}  // namespace korvel::core
