#pragma once

// The session server: the agent's only listener. Every client (direct, or relayed through a local connection
// that the relay tunnel opens) is a WebSocket connection on the configured port; after the Noise XX handshake
// it authenticates with its token, and the newest authenticated client is the one live session.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/runtime.hpp"
#include "korvel-agent/runtime/sync.hpp"
#include "korvel-agent/session/auth_throttle.hpp"
#include "korvel-agent/session/guess_budget.hpp"
#include "korvel-agent/session/paired_addresses.hpp"
#include "korvel-agent/session/pending_connections.hpp"
#include "korvel-agent/session/relay_state.hpp"
#include "korvel-agent/session/session.hpp"
#include "korvel-agent/session/unauthenticated_log.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/wire/discovery.hpp"
#include "korvel-agent/wire/handshake.hpp"
#include "korvel-agent/wire/pairing_store.hpp"

namespace korvel::core {

// A u32 setting shared by the sessions and capture loops; the lock is held for one read or write.
class U32Cell {
 public:
  explicit U32Cell(std::uint32_t value) : value_(value) {}
  std::uint32_t get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::uint32_t value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t value_;
};

// Binds the listening socket: an IPv6 socket that also takes IPv4 clients, bound to the any-address and the
// port, listening and non-blocking; its descriptor, owned by the caller.
Expected<int> bind_dual_stack_tcp(std::uint16_t port);

// A listening socket bound before the server runs. The shell makes one when the settings ask for any free
// port (0), so that the banner, the log and the pairing cards can show the port actually bound.
class ListenerSocket {
 public:
  ListenerSocket() = default;
  explicit ListenerSocket(int fd) : fd_(fd) {}
  ~ListenerSocket();
  ListenerSocket(ListenerSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ListenerSocket& operator=(ListenerSocket&& other) noexcept;
  ListenerSocket(const ListenerSocket&) = delete;
  ListenerSocket& operator=(const ListenerSocket&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The bound port; 0 for an empty socket.
  std::uint16_t port() const;
  // Hands the descriptor over.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Binds, listens and makes the socket non-blocking: dual-stack when possible, else IPv4 only.
Expected<ListenerSocket> bind_listener_socket(std::uint16_t port);

class Server : public std::enable_shared_from_this<Server> {
 public:
  using DualStackBind = std::function<Expected<int>(std::uint16_t port)>;

  // Built once by the shell, with the relay tunnel's state (which holds the direct-path flag the shell also
  // hands to the tunnel). The server reads `port` (0: any free port), `token`, `capture_fps` and
  // `jpeg_quality` of `config`.
  static std::shared_ptr<Server> create(Config config, Platform platform, PrivateKey static_key,
                                        std::shared_ptr<const PairingStore> pairing_store,
                                        std::shared_ptr<RelayState> relay_state, RuntimeContext runtime);

  // Binds, accepts and serves until `token` fires, then waits for every connection to end: success after a
  // requested stop, or the error (bind failure, a connection task that ended abnormally). May run again.
  // The accepting and draining run in a task of their own, so the caller may itself be cancelled by `token`.
  static Awaitable<Expected<void>> run_until_cancelled(std::shared_ptr<Server> server, CancellationToken token);

  const Config& config() const { return config_; }
  Locked<Platform>& platform() { return platform_; }
  U32Cell& active_fps() { return active_fps_; }
  U32Cell& active_jpeg_quality() { return active_jpeg_quality_; }
  U32Cell& jpeg_quality_ceiling() { return jpeg_quality_ceiling_; }
  const PrivateKey& static_key() const { return static_key_; }
  const Key32& public_key() const { return public_key_; }
  const PairingStore& pairing_store() const { return *pairing_store_; }
  RelayState& relay_state() const { return *relay_state_; }
  const std::shared_ptr<RelayState>& relay_state_ptr() const { return relay_state_; }
  const P2pCryptoFlag& p2p_crypto_flag() const { return relay_state_->p2p_crypto_flag(); }
  const RuntimeContext& runtime() const { return runtime_; }
  Clock& clock() const { return *runtime_.clock; }

  // Connections not yet authenticated (bounded), the slow-down of failed authentications per source, the one
  // budget of token checks for everyone but the paired app, the addresses the paired app came from lately, and
  // the bounded log of connections that have not authenticated.
  PendingConnections& pending_connections() { return pending_; }
  AuthThrottle& auth_throttle() { return auth_throttle_; }
  GuessBudget& guess_budget() { return guess_budget_; }
  PairedAddresses& paired_addresses() { return paired_addresses_; }
  UnauthenticatedLog& unauthenticated_log() { return unauthenticated_log_; }

  // The live session's stop handle (at most one).
  Locked<std::optional<SessionRegistration>>& current_session() { return current_session_; }
  // The next session number: counts from 1 and never gives 0.
  std::uint64_t next_session_number();

  // The handlers sessions dispatch to. Change them only while the server is not running.
  HandlerTable& handlers() { return handlers_; }
  const HandlerTable& handlers() const { return handlers_; }
  WatcherStart& watcher_start() { return watcher_start_; }
  const WatcherStart& watcher_start() const { return watcher_start_; }
  // The dual-stack bind (replaced in tests to take the IPv4-only path). Only while the server is not running.
  void set_dual_stack_bind(DualStackBind bind) { dual_stack_bind_ = std::move(bind); }
  const DualStackBind& dual_stack_bind() const { return dual_stack_bind_; }
  // A socket bound and listening already: the next run serves on it in place of binding `port`. Only while
  // the server is not running.
  void adopt_listener(ListenerSocket listener);
  ListenerSocket take_adopted_listener();

  // The port while listening (the bound one when the configured port is 0).
  std::optional<std::uint16_t> listening_port() const;
  // Connections being served, and sessions past their handshake.
  std::size_t live_connections() const { return live_connections_.load(); }
  std::size_t live_sessions() const { return live_sessions_.load(); }

  // Bookkeeping of the connection tasks (server internals).
  void set_listening_port(std::optional<std::uint16_t> port);
  std::atomic<std::size_t>& live_connections_counter() { return live_connections_; }
  std::atomic<std::size_t>& live_sessions_counter() { return live_sessions_; }

  Server(Config config, Platform platform, PrivateKey static_key,
         std::shared_ptr<const PairingStore> pairing_store, std::shared_ptr<RelayState> relay_state,
         RuntimeContext runtime);

 private:
  Config config_;
  Locked<Platform> platform_;
  U32Cell active_fps_;
  U32Cell active_jpeg_quality_;
  U32Cell jpeg_quality_ceiling_;
  PrivateKey static_key_;
  Key32 public_key_;
  std::shared_ptr<const PairingStore> pairing_store_;
  Locked<std::optional<SessionRegistration>> current_session_;
  std::mutex session_counter_mutex_;
  std::uint64_t session_counter_ = 1;
  std::shared_ptr<RelayState> relay_state_;
  RuntimeContext runtime_;
  HandlerTable handlers_;
  WatcherStart watcher_start_;
  DualStackBind dual_stack_bind_;
  std::mutex adopted_mutex_;  // guards adopted_
  ListenerSocket adopted_;
  PendingConnections pending_;
  AuthThrottle auth_throttle_;
  GuessBudget guess_budget_;
  PairedAddresses paired_addresses_;
  UnauthenticatedLog unauthenticated_log_;
  std::atomic<int> listening_port_{-1};
  std::atomic<std::size_t> live_connections_{0};
  std::atomic<std::size_t> live_sessions_{0};
};

}  // namespace korvel::core
