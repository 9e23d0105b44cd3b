#pragma once

// The far end of a direct path as a test script: it sends exact datagrams to the transport under test and
// hands back, undecoded, every datagram that reached it. Works on any datagram socket: an in-memory one
// on the virtual clock or a real UDP socket.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvel-agent/p2p/datagram_socket.hpp"
#include "korvel-agent/p2p/p2p_packet.hpp"

namespace korvel::testing {

class MemorySocket;

class ScriptedPeer {
 public:
  struct Datagram {
    p2p::SocketAddr from;
    std::vector<std::uint8_t> bytes;

    // Header fields (the datagram must decode).
    std::uint8_t type() const;
    std::uint32_t seq() const;
    std::vector<std::uint8_t> payload() const;
  };

  ScriptedPeer(std::shared_ptr<p2p::DatagramSocket> socket, p2p::SocketAddr target);

  p2p::DatagramSocket& socket() { return *socket_; }
  const p2p::SocketAddr& target() const { return target_; }
  void set_target(const p2p::SocketAddr& target) { target_ = target; }

  // Sends exactly these bytes to the target (or to `to`). Fails the test on a send error.
  void send_raw(std::span<const std::uint8_t> datagram);
  void send_raw_to(const p2p::SocketAddr& to, std::span<const std::uint8_t> datagram);
  // Sends one packet of the direct-path format.
  void send(std::uint8_t msg_type, std::uint32_t seq, std::span<const std::uint8_t> payload = {});
  void send(std::uint8_t msg_type, std::uint32_t seq, std::initializer_list<std::uint8_t> payload);

  // Everything received and not yet taken, oldest first.
  std::vector<Datagram> take_all();
  // Only those of one packet type (the others are taken too, and dropped).
  std::vector<Datagram> take_type(std::uint8_t msg_type);

  // Answers every DATA, whole or joined from its fragments, with its ACK at the moment it arrives,
  // before the sending side's send has returned (in-memory sockets only). Everything is still queued
  // for `take_all`. With `reply_probes`, every PROBE is answered the same way, as a live peer would.
  void ack_on_arrival(bool reply_probes = false);

 private:
  std::shared_ptr<p2p::DatagramSocket> socket_;
  p2p::SocketAddr target_;
};

}  // namespace korvel::testing
