#include "testing/noise_initiator.hpp"

#include <cstring>
#include <stdexcept>

namespace korvel::testing {

namespace {

core::EphemeralPrivateKey make_ephemeral(const std::optional<Key32>& fixed) {
  if (fixed) return core::EphemeralPrivateKey::from_bytes(*fixed);
  auto e = core::EphemeralPrivateKey::generate();
  if (!e) throw std::runtime_error("random source failed");
  return *e;
}

core::NoiseState literal_initial() {
  // The framework: a name of at most 32 bytes is used as h itself, and the (empty) prologue is mixed.
  core::NoiseState s;
  std::memcpy(s.h.data(), core::kNoiseProtocolName, 32);
  s.ck = s.h;
  s.mix_hash({});
  return s;
}

Key32 to_key(ByteView v) {
  Key32 k{};
  std::memcpy(k.data(), v.data(), 32);
  return k;
}

}  // namespace

NoiseInitiator::NoiseInitiator(const Key32& static_secret, std::optional<Key32> ephemeral_secret,
                               bool literal_framework)
    : s_(static_secret),
      e_(make_ephemeral(ephemeral_secret)),
      state_(literal_framework ? literal_initial() : core::NoiseState::initial()),
      literal_(literal_framework) {}

Result<Bytes, HandshakeError> NoiseInitiator::write_message_1() {
  if (step_ != 0) return core::unexpected(HandshakeError::out_of_order());
  const Key32 e_pub = e_.public_key();
  state_.mix_hash(e_pub);
  if (literal_) state_.mix_hash({});  // empty payload, no key yet
  step_ = 1;
  return Bytes(e_pub.begin(), e_pub.end());
}

Result<void, HandshakeError> NoiseInitiator::read_message_2(ByteView message) {
  const std::size_t expected = literal_ ? 96 : core::kHandshakeMessage2Size;
  if (step_ != 1) return core::unexpected(HandshakeError::out_of_order());
  if (message.size() != expected && !(literal_ && message.size() == core::kHandshakeMessage2Size)) {
    return core::unexpected(HandshakeError::bad_message_length(expected, message.size()));
  }
  re_ = to_key(message.first(32));
  state_.mix_hash(*re_);
  auto ee = e_.diffie_hellman(*re_);
  if (!ee) return core::unexpected(HandshakeError::authentication_failed());
  if (auto r = state_.mix_key(*ee); !r) return r;
  auto rs = state_.decrypt_and_hash(message.subspan(32, 48));
  if (!rs) return core::unexpected(rs.error());
  rs_ = to_key(*rs);
  auto es = e_.diffie_hellman(*rs_);
  if (!es) return core::unexpected(HandshakeError::authentication_failed());
  if (auto r = state_.mix_key(*es); !r) return r;
  step_ = 2;
  return {};
}

Result<Bytes, HandshakeError> NoiseInitiator::write_message_3() {
  if (step_ != 2) return core::unexpected(HandshakeError::out_of_order());
  auto sealed = state_.encrypt_and_hash(s_.public_key());
  if (!sealed) return core::unexpected(sealed.error());
  auto se = s_.diffie_hellman(*re_);
  if (!se) return core::unexpected(HandshakeError::authentication_failed());
  if (auto r = state_.mix_key(*se); !r) return core::unexpected(r.error());
  step_ = 3;
  return Bytes(sealed->begin(), sealed->end());
}

Result<SessionKeys, HandshakeError> NoiseInitiator::finish() {
  if (step_ != 3) return core::unexpected(HandshakeError::out_of_order());
  return SessionKeys::derive(state_);
}

std::optional<SessionKeys> handshake_in_memory(const core::PrivateKey& agent, const Key32& app_static) {
  NoiseInitiator app(app_static);
  core::ResponderHandshake responder(agent);
  auto m1 = app.write_message_1();
  if (!m1 || !responder.read_message_1(*m1)) return std::nullopt;
  auto m2 = responder.write_message_2();
  if (!m2 || !app.read_message_2(*m2)) return std::nullopt;
  auto m3 = app.write_message_3();
  if (!m3 || !responder.read_message_3(*m3)) return std::nullopt;
  auto keys = responder.finish();
  auto app_keys = app.finish();
  if (!keys || !app_keys || !(*keys == *app_keys)) return std::nullopt;
  return *keys;
}

}  // namespace korvel::testing
