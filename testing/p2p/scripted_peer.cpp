#include "testing/p2p/scripted_peer.hpp"

#include <gtest/gtest.h>

#include "korvel-agent/p2p/p2p_reassembly.hpp"
#include "testing/p2p/memory_network.hpp"

namespace korvel::testing {

std::uint8_t ScriptedPeer::Datagram::type() const { return p2p::decode_packet(bytes)->msg_type; }
std::uint32_t ScriptedPeer::Datagram::seq() const { return p2p::decode_packet(bytes)->seq; }
std::vector<std::uint8_t> ScriptedPeer::Datagram::payload() const {
  const auto p = p2p::decode_packet(bytes)->payload;
  return {p.begin(), p.end()};
}

ScriptedPeer::ScriptedPeer(std::shared_ptr<p2p::DatagramSocket> socket, p2p::SocketAddr target)
    : socket_(std::move(socket)), target_(target) {}

void ScriptedPeer::send_raw(std::span<const std::uint8_t> datagram) { send_raw_to(target_, datagram); }

void ScriptedPeer::send_raw_to(const p2p::SocketAddr& to, std::span<const std::uint8_t> datagram) {
  const bool v6 = socket_->local_addr().has_value() && socket_->local_addr()->is_v6();
  auto sent = socket_->try_send_to(datagram, to.destination_for(v6));
  ASSERT_TRUE(sent.has_value()) << "the peer's send buffer is full";
  ASSERT_TRUE(sent->has_value()) << sent->error().to_string();
}

void ScriptedPeer::send(std::uint8_t msg_type, std::uint32_t seq, std::span<const std::uint8_t> payload) {
  const auto packet = p2p::encode_packet(p2p::kPacketVersion, seq, msg_type, payload);
  send_raw(packet);
}

void ScriptedPeer::send(std::uint8_t msg_type, std::uint32_t seq, std::initializer_list<std::uint8_t> payload) {
  send(msg_type, seq, std::span<const std::uint8_t>(payload.begin(), payload.size()));
}

std::vector<ScriptedPeer::Datagram> ScriptedPeer::take_all() {
  std::vector<Datagram> out;
  std::vector<std::uint8_t> buf(p2p::kRecvBuffer);
  while (auto got = socket_->try_recv_from(buf)) {
    if (!*got) continue;
    out.push_back(Datagram{(*got)->from, std::vector<std::uint8_t>(buf.begin(), buf.begin() + (*got)->size)});
  }
  return out;
}

std::vector<ScriptedPeer::Datagram> ScriptedPeer::take_type(std::uint8_t msg_type) {
  std::vector<Datagram> out;
  for (auto& d : take_all()) {
    const auto decoded = p2p::decode_packet(d.bytes);
    if (decoded && decoded->msg_type == msg_type) out.push_back(std::move(d));
  }
  return out;
}

void ScriptedPeer::ack_on_arrival(bool reply_probes) {
  auto* memory = dynamic_cast<MemorySocket*>(socket_.get());
  ASSERT_NE(memory, nullptr) << "ack_on_arrival needs an in-memory socket";
  auto joiner = std::make_shared<p2p::Reassembly>();
  memory->set_on_deliver([memory, joiner, reply_probes](const p2p::SocketAddr& from,
                                                        std::span<const std::uint8_t> bytes) {
    auto decoded = p2p::decode_packet(bytes);
    if (reply_probes && decoded && decoded->msg_type == p2p::msg::kProbe) {
      const auto reply = p2p::encode_packet(p2p::kPacketVersion, 0, p2p::msg::kProbeReply, decoded->payload);
      (void)memory->try_send_to(reply, from);
      return;
    }
    std::optional<std::vector<std::uint8_t>> whole;
    if (decoded && decoded->msg_type == p2p::msg::kMsgFrag) {
      whole = joiner->ingest(decoded->payload, std::chrono::steady_clock::now());
      if (!whole) return;
      decoded = p2p::decode_packet(*whole);
    }
    if (!decoded || decoded->msg_type != p2p::msg::kData) return;
    const std::span<const std::uint8_t> empty;
    const auto ack = p2p::encode_packet(p2p::kPacketVersion, decoded->seq, p2p::msg::kAck, empty);
    (void)memory->try_send_to(ack, from);
  });
}

}  // namespace korvel::testing
