#pragma once

// Bookkeeping for delivery tests: numbered session-like frames, the copies of each that reached the
// receiving socket, and the frames the receiving transport handed over.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel-agent/p2p/p2p_packet.hpp"
#include "korvel-agent/p2p/p2p_transport.hpp"

namespace korvel::testing {

// One frame of a delivery test: an encrypted-session-like payload (version 2, a type byte, the frame's
// number, filler) of a given size.
struct TestFrame {
  std::uint32_t index = 0;
  std::uint8_t kind = 0;
  std::size_t size = 0;
  bool reliable = false;

  std::vector<std::uint8_t> payload() const;
  // Whether it leaves as fragments.
  bool fragmented() const { return size + p2p::kHeaderLen > p2p::kMaxDatagram; }
  static std::optional<std::uint32_t> index_of(std::span<const std::uint8_t> payload);
};

// A mix of small reliable, small unreliable and fragmented reliable frames.
std::vector<TestFrame> mixed_frames(std::size_t n);

// A transport on `socket` talking to `peer`, and the receiving end of its frame channel.
std::pair<std::shared_ptr<p2p::P2pTransport>, core::Receiver<p2p::IncomingFrame>> open_transport(
    p2p::TransportContext ctx, std::shared_ptr<p2p::DatagramSocket> socket, const p2p::SocketAddr& peer,
    std::size_t capacity = 32);
// Sends the frames as DATA, one after the other, each reliable or not as the frame says.
core::Awaitable<void> send_frames(std::shared_ptr<p2p::P2pTransport> transport, std::vector<TestFrame> frames);

class DeliveryLedger {
 public:
  // Tap for the receiving socket: counts whole DATA datagrams per frame as they are read.
  void on_datagram(std::span<const std::uint8_t> bytes);
  // Counts one frame handed over by the transport; checks its bytes against what was sent.
  void on_frame(const p2p::IncomingFrame& frame, const std::vector<TestFrame>& sent);

  std::size_t frames_seen() const;
  std::vector<std::uint32_t> delivery_order() const;
  // Every frame delivered; fragmented ones exactly once; whole ones exactly as often as their DATA
  // datagram reached the socket (the link's duplicates, and no copy of the transport's own). Empty
  // when all holds, else what did not.
  std::string check(const std::vector<TestFrame>& sent) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, int> arrivals_;
  std::map<std::uint32_t, int> deliveries_;
  std::vector<std::uint32_t> order_;
  std::vector<std::string> faults_;
};

}  // namespace korvel::testing
