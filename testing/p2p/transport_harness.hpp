#pragma once

// One direct-path transport under test on an in-memory network and the test's virtual clock, with a
// scripted raw peer at the far end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "korvel-agent/p2p/p2p_transport.hpp"
#include "testing/p2p/memory_network.hpp"
#include "testing/p2p/scripted_peer.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::testing {

// A transport context on `clock`, whose probe stamps are virtual microseconds.
p2p::TransportContext virtual_context(const core::Executor& executor, const std::shared_ptr<core::Clock>& clock);

class TransportHarness {
 public:
  struct Options {
    p2p::SocketAddr local = p2p::SocketAddr::v4(10, 0, 0, 1, 4000);
    p2p::SocketAddr remote = p2p::SocketAddr::v4(10, 0, 0, 2, 5000);
    bool dual_stack = false;  // the transport's socket is IPv6, reaching IPv4 peers through mapped addresses
    std::size_t frame_capacity = 32;
    std::optional<p2p::PunchId> punch_id;
  };

  TransportHarness() : TransportHarness(Options{}) {}
  explicit TransportHarness(Options options);
  ~TransportHarness();

  // spawn_io.
  void spawn();

  // Runs one send_packet to its end (time moves as it needs).
  core::Expected<void> send(std::uint8_t msg_type, std::vector<std::uint8_t> payload, bool reliable);
  // Starts one send_packet and leaves it running.
  core::JoinHandle<core::Expected<void>> start_send(std::uint8_t msg_type, std::vector<std::uint8_t> payload,
                                                    bool reliable);
  // Runs soft_down to its end.
  void soft_down();
  // Frames waiting in the channel.
  std::vector<p2p::IncomingFrame> take_frames();
  // Milliseconds of virtual time from the harness's start to `t`.
  long ms_at(core::TimePoint t) const;
  long now_ms() { return ms_at(rt.clock().now()); }

  Options options;
  TestRuntime rt;
  std::shared_ptr<MemoryNetwork> net;
  std::shared_ptr<MemorySocket> local_socket;
  std::shared_ptr<MemorySocket> remote_socket;
  ScriptedPeer peer;
  std::shared_ptr<p2p::P2pTransport> transport;
  p2p::SocketAddr local_addr;  // as with_socket reported it
  core::Receiver<p2p::IncomingFrame> frames;
  std::optional<core::OneShotReceiver<p2p::SocketAddr>> punch_rx;
  core::JoinHandle<void> io;
  core::TimePoint start;
};

}  // namespace korvel::testing
