#pragma once

// The app's side of a direct-path negotiation, as a test double: it reads the agent's signals from the
// relay pipe, learns its own public address from a STUN server, answers the offer, schedules go rounds and
// punches the agent's candidates at each, and on its UDP socket answers PUNCH with PUNCH_ACK and PROBE
// with PROBE_REPLY (and DATA with ACK). The DATA it receives (whole or joined from fragments) is kept for
// the test, which can also send its own frames to the agent as DATA. Works over real UDP or in memory, on
// any clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel-agent/p2p/datagram_socket.hpp"
#include "korvel-agent/p2p/p2p_signaling.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::testing {

struct FakeAppOptions {
  std::string nat_type = "cone";
  std::optional<p2p::SocketAddr> stun_server;  // asked for the app's public address before the answer
  std::vector<p2p::Endpoint> host;             // advertised host endpoints
  std::vector<p2p::Endpoint> srflx;            // advertised besides the learnt one
  bool answer = true;
  std::optional<std::string> session_id;       // sent in place of the offer's
  int go_rounds = 3;                           // rounds tried until the agent is heard
  core::Duration go_lead = std::chrono::milliseconds(200);
  core::Duration round_gap = std::chrono::seconds(1);
  bool punch = true;
  bool reply_probes = true;
  // Called with the first offer, before anything is answered.
  std::function<void(const p2p::P2pOffer&)> on_offer;
};

class FakeApp {
 public:
  FakeApp(core::Executor executor, std::shared_ptr<core::Clock> clock, std::function<std::uint64_t()> wall_ms,
          std::shared_ptr<p2p::DatagramSocket> socket, FakeAppOptions options);
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  // Starts the app on the relay pipe: `from_agent` carries the agent's signals, `to_agent` the app's.
  void start(core::Receiver<std::string> from_agent, core::Sender<std::string> to_agent);

  // Every signal received from the agent, in order.
  std::vector<p2p::P2pSignal> signals() const;
  // The address a PUNCH or PUNCH_ACK of the agent came from, once one came.
  std::optional<p2p::SocketAddr> agent_address() const;
  std::size_t probes_answered() const;
  std::size_t punches_sent() const;

  // A DATA payload from the agent, with the (real) time it arrived.
  struct Received {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
  };
  // The DATA payloads received since the last call, in arrival order (retransmissions included).
  std::vector<Received> take_frames();
  // Sends `frame` to the agent's address as one DATA datagram, unacknowledged; false before the agent was
  // heard or when it does not fit one datagram.
  bool send_frame(std::span<const std::uint8_t> frame);

  struct State;

 private:
  std::shared_ptr<State> st_;
  core::CancellationToken stop_;
};

}  // namespace korvel::testing
