#pragma once

#include <optional>

#include "korvel-agent/wire/handshake.hpp"
#include "korvel-agent/wire/protocol.hpp"
#include "korvel-agent/wire/transport_crypto.hpp"

namespace korvel::testing {

using core::Bytes;
using core::ByteView;
using core::HandshakeError;
using core::Key32;
using core::Result;
using core::SessionKeys;

// The app's side of the agent's Noise XX handshake, with the agent's departures from the published framework
// (hashed protocol name, no prologue, no payloads, four labelled path keys). With `literal_framework` it
// instead follows the published framework to the letter, which the agent must refuse.
class NoiseInitiator {
 public:
  explicit NoiseInitiator(const Key32& static_secret, std::optional<Key32> ephemeral_secret = std::nullopt,
                          bool literal_framework = false);

  Result<Bytes, HandshakeError> write_message_1();
  Result<void, HandshakeError> read_message_2(ByteView message);
  Result<Bytes, HandshakeError> write_message_3();
  Result<SessionKeys, HandshakeError> finish();

  const std::optional<Key32>& remote_static() const { return rs_; }
  const Key32& handshake_hash() const { return state_.h; }

 private:
  core::PrivateKey s_;
  core::EphemeralPrivateKey e_;
  core::NoiseState state_;
  bool literal_;
  int step_ = 0;
  std::optional<Key32> re_;
  std::optional<Key32> rs_;
};

// Runs a whole handshake in memory between the agent's responder and an initiator with `app_static`;
// the session keys (the same on both sides) or nothing if any step failed.
std::optional<SessionKeys> handshake_in_memory(const core::PrivateKey& agent, const Key32& app_static);

// The app's ends of the session channels: it sends with the i-to-r keys and receives with the r-to-i keys.
struct ClientChannels {
  explicit ClientChannels(const SessionKeys& keys, std::uint64_t first_counter = 0)
      : send_tcp(keys, core::KeySlot::TcpIToR, core::kRekeyInterval, first_counter),
        send_udp(keys, core::KeySlot::UdpIToR, core::kRekeyInterval, first_counter),
        recv_tcp(keys, core::KeySlot::TcpRToI),
        recv_udp(keys, core::KeySlot::UdpRToI) {}

  core::SendChannel send_tcp;
  core::SendChannel send_udp;
  core::RecvChannel recv_tcp;
  core::RecvChannel recv_udp;
};

}  // namespace korvel::testing
