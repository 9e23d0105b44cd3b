#pragma once

// One negotiation under test in virtual time: the agent's sockets, fake STUN servers and the app's socket
// on an in-memory network, the relay as two text channels the test reads and writes, and a wall clock
// that follows the test's clock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/p2p/p2p.hpp"
#include "testing/map_resolver.hpp"
#include "testing/p2p/fake_app.hpp"
#include "testing/p2p/fake_stun_server.hpp"
#include "testing/p2p/memory_network.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::testing {

class NegotiationHarness {
 public:
  struct Options {
    // One fake STUN server per entry, at 198.51.100.1, .2, ... port 3478. Every server reports the
    // agent's addresses 10.0.0.1:p as 203.0.113.1:p ("a cone NAT") unless its options say otherwise.
    std::vector<FakeStunOptions> stun{FakeStunOptions{}};
    std::optional<std::string> birthday = "0";
    // Binds that succeed before every further bind fails (none: all succeed).
    std::optional<std::size_t> binds_before_failure;
    bool dual_stack_sockets = false;
    // The negotiation socket's local address cannot be read once bound (the transport cannot be built).
    bool unreadable_local_addr = false;
  };

  static constexpr std::uint64_t kWallStart = 1'700'000'000'000;
  static const p2p::SocketAddr kAgentIp;   // 10.0.0.1
  static const p2p::SocketAddr kAppAddr;   // 192.0.2.10:5000

  NegotiationHarness() : NegotiationHarness(Options{}) {}
  explicit NegotiationHarness(Options options);
  ~NegotiationHarness();

  // The STUN servers' "NAT": 10.0.0.1:p as 203.0.113.1:p.
  static p2p::SocketAddr cone_map(const p2p::SocketAddr& source);

  // Spawns Negotiation::run.
  void start(std::string session_id = "0123456789abcdef");
  // A fake app on the relay pipe instead of the test.
  FakeApp& attach_app(FakeAppOptions options);

  // Texts the agent sent to the relay so far, oldest first (taken).
  std::vector<std::string> take_texts();
  // Signals among them.
  std::vector<p2p::P2pSignal> take_signals();
  void send_text(const std::string& text);
  void send(const p2p::P2pSignal& signal);
  // Lets time run until the negotiation ends (at most `limit`).
  std::optional<p2p::Outcome> finish(core::Duration limit = std::chrono::seconds(60));
  std::uint64_t wall_ms() const;
  long elapsed_ms() const;
  // PUNCH datagrams the agent's sockets sent (to anyone) since the start.
  std::vector<NetDatagram> agent_datagrams(std::uint8_t msg_type) const;

  Options options;
  TestRuntime rt;
  std::shared_ptr<MemoryNetwork> net;
  std::vector<std::unique_ptr<FakeStunServer>> stun;
  std::shared_ptr<MapResolver> resolver;
  std::shared_ptr<p2p::DeadStun> dead;
  p2p::NegotiationEnv env;
  std::vector<std::shared_ptr<MemorySocket>> agent_sockets;  // in bind order: the first is the negotiation's
  std::shared_ptr<MemorySocket> app_socket;
  std::unique_ptr<FakeApp> app;
  p2p::Negotiation::StateCell state = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<p2p::Negotiation> negotiation;
  core::Receiver<std::string> from_agent;  // what the agent sends to the relay
  core::Sender<std::string> to_agent;      // what the relay hands the agent
  core::JoinHandle<p2p::Outcome> task;
  core::TimePoint started;

 private:
  core::Receiver<std::string> agent_rx_;   // handed to run
  core::Sender<std::string> agent_tx_;
  std::size_t binds_ = 0;
};

}  // namespace korvel::testing
