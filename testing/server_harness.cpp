#include "testing/server_harness.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace korvel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

ServerHarness::ServerHarness() : ServerHarness(Options{}) {}

ServerHarness::ServerHarness(Options options)
    : clock_(std::make_shared<core::ManualClock>()),
      runtime_(std::make_unique<core::Runtime>(options.workers, 4)),
      pairing_(std::make_shared<core::PairingStore>(dir_.path())),
      io_(std::make_shared<ClientIo>()) {
  core::Key32 agent_secret{};
  for (std::size_t i = 0; i < agent_secret.size(); ++i) agent_secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  core::RuntimeContext context{runtime_->executor(), clock_, runtime_->context().blocking};
  core::Config config;
  config.port = options.port;
  config.token = options.token;
  config.capture_fps = options.capture_fps;
  config.jpeg_quality = options.jpeg_quality;
  core::Platform platform = options.make_platform ? options.make_platform() : platform_.platform();
  server_ = core::Server::create(std::move(config), std::move(platform), core::PrivateKey(agent_secret), pairing_,
                                 relay_state_, context);
  if (options.dual_stack_bind) server_->set_dual_stack_bind(std::move(options.dual_stack_bind));
}

ServerHarness::~ServerHarness() {
  if (running()) (void)stop();
  // A run that did not end on the stop is dropped before its runtime: its handle refers to the runtime.
  run_.reset();
  runtime_.reset();  // the runtime goes before the server and the platform its tasks use
}

bool ServerHarness::start() {
  token_ = core::CancellationToken();
  run_.emplace(core::spawn(runtime_->executor(), core::Server::run_until_cancelled(server_, *token_)));
  return eventually([&] { return server_->listening_port().has_value() || run_->is_finished(); }) &&
         server_->listening_port().has_value();
}

core::Expected<void> ServerHarness::stop(std::chrono::milliseconds limit) {
  if (!run_) return core::unexpected(core::Error("not running"));
  token_->cancel();
  if (!eventually([&] { return run_->is_finished(); }, limit)) {
    return core::unexpected(core::Error("run_until_cancelled did not return after the stop"));
  }
  auto result = run_->join_blocking();
  run_.reset();
  if (!result) return core::unexpected(core::Error(result.error().to_string()));
  return std::move(*result);
}

bool ServerHarness::running() const { return run_.has_value() && !run_->is_finished(); }

std::optional<core::Expected<void>> ServerHarness::finished_result(std::chrono::milliseconds limit) {
  if (!run_ || !eventually([&] { return run_->is_finished(); }, limit)) return std::nullopt;
  auto result = run_->join_blocking();
  run_.reset();
  if (!result) return core::Expected<void>(core::unexpected(core::Error(result.error().to_string())));
  return std::move(*result);
}

std::uint16_t ServerHarness::port() const { return server_->listening_port().value_or(0); }

bool ServerHarness::advance_until(const std::function<bool()>& pred, core::Duration step, core::Duration limit) {
  for (core::Duration passed{}; passed <= limit; passed += step) {
    if (eventually(pred, std::chrono::milliseconds(20))) return true;
    clock_->advance(step);
  }
  return pred();
}

std::unique_ptr<TestClient> ServerHarness::client() { return std::make_unique<TestClient>(io_, port()); }

std::unique_ptr<TestClient> ServerHarness::authenticated_client(const core::Key32& app_static) {
  auto c = client();
  auto result = c->authenticate(kToken, app_static);
  if (!result) throw std::runtime_error("authentication failed: " + result.error().to_string());
  if (!result->success) throw std::runtime_error("authentication refused: " + result->error.value_or(""));
  return c;
}

}  // namespace korvel::testing
