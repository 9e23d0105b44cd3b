#pragma once

// A session server under test: the real server on a real multi-threaded runtime and real loopback sockets,
// with the scripted `FakePlatform` (or a platform the test gives), a pairing store in a temporary folder, and virtual time (a `ManualClock`)
// so that 15 s and 20 s limits pass when the test moves the clock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/runtime.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/session/server.hpp"
#include "korvel-agent/wire/pairing_store.hpp"
#include "testing/fake_platform.hpp"
#include "testing/fake_relay_state.hpp"
#include "testing/test_client.hpp"

namespace korvel::testing {

// A folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls `pred` until it holds or `limit` of real time has passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether this machine has an IPv6 loopback address to bind.
bool ipv6_loopback_available();

class ServerHarness {
 public:
  inline static const std::string kToken = "correct-token";

  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    std::string token = kToken;
    std::uint32_t capture_fps = 10;
    std::uint32_t jpeg_quality = 55;
    unsigned workers = 2;
    // Replaces the dual-stack bind (for the IPv4-only path).
    core::Server::DualStackBind dual_stack_bind;
    // The platform the server runs on, in place of the fake's (whose script then goes unused).
    std::function<core::Platform()> make_platform;
  };

  ServerHarness();
  explicit ServerHarness(Options options);
  // Stops a running server first.
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  // Runs the server until `stop`; waits until it listens. False when it did not come up.
  bool start();
  // Cancels the server's token and waits for `run_until_cancelled` to return.
  core::Expected<void> stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool running() const;
  // The result of `run_until_cancelled` once it returned on its own (a bind failure, ...).
  std::optional<core::Expected<void>> finished_result(std::chrono::milliseconds limit);

  std::uint16_t port() const;
  core::Server& server() { return *server_; }
  std::shared_ptr<core::Server> server_ptr() { return server_; }
  FakePlatform& platform() { return platform_; }
  FakeRelayState& relay_state() { return *relay_state_; }
  core::ManualClock& clock() { return *clock_; }
  const core::PairingStore& pairing() const { return *pairing_; }
  const std::filesystem::path& config_dir() const { return dir_.path(); }
  core::Key32 agent_public_key() const { return server_->public_key(); }

  // Moves virtual time forward (timers due in between fire in order).
  void advance(core::Duration d) { clock_->advance(d); }
  // Moves virtual time in `step`s until `pred` holds (or `limit` of virtual time has passed); true when it held.
  bool advance_until(const std::function<bool()>& pred, core::Duration step, core::Duration limit);

  std::unique_ptr<TestClient> client();
  // A client that completed the handshake and authentication with the right token; it has read AuthResult and
  // AgentHello (not the LockState that follows).
  std::unique_ptr<TestClient> authenticated_client(const core::Key32& app_static = app_key(1));

 private:
  TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_;
  std::unique_ptr<core::Runtime> runtime_;
  FakePlatform platform_;
  std::shared_ptr<FakeRelayState> relay_state_ = std::make_shared<FakeRelayState>();
  std::shared_ptr<core::PairingStore> pairing_;
  std::shared_ptr<core::Server> server_;
  std::shared_ptr<ClientIo> io_;
  std::optional<core::CancellationToken> token_;
  std::optional<core::JoinHandle<core::Expected<void>>> run_;
};

}  // namespace korvel::testing
