#include "korvel-agent/wire/handshake.hpp"

#include <cstring>
#include <new>

namespace korvel::core {

namespace {

Key32 public_of(const Key32& secret) {
  auto pub = x25519_public_key(secret);
  if (!pub) throw std::bad_alloc();  // only an allocation failure inside the library gets here
  return *pub;
}

ByteView as_bytes(const char* text, std::size_t n) { return {reinterpret_cast<const std::uint8_t*>(text), n}; }

}  // namespace

Key32 PrivateKey::public_key() const { return public_of(secret_); }
std::optional<Key32> PrivateKey::diffie_hellman(const Key32& peer) const { return x25519(secret_, peer); }

std::optional<EphemeralPrivateKey> EphemeralPrivateKey::generate() {
  Key32 secret{};
  if (!random_bytes(secret)) return std::nullopt;
  EphemeralPrivateKey key(secret);
  secure_wipe(secret);
  return key;
}
Key32 EphemeralPrivateKey::public_key() const { return public_of(secret_); }
std::optional<Key32> EphemeralPrivateKey::diffie_hellman(const Key32& peer) const { return x25519(secret_, peer); }

NoiseState NoiseState::initial() {
  NoiseState s;
  s.h = sha256(as_bytes(kNoiseProtocolName, sizeof(kNoiseProtocolName) - 1));
  s.ck = s.h;
  return s;
}

NoiseState::~NoiseState() {
  secure_wipe(ck);
  if (k) secure_wipe(*k);
}

Result<void, HandshakeError> NoiseState::mix_key(const Key32& ikm) {
  std::array<std::uint8_t, 64> out{};
  if (!hkdf_sha256(ck, ikm, {}, out)) return unexpected(HandshakeError::key_derivation_failed());
  std::memcpy(ck.data(), out.data(), 32);
  Key32 key{};
  std::memcpy(key.data(), out.data() + 32, 32);
  k = key;
  n = 0;
  secure_wipe(key);
  secure_wipe(out);
  return {};
}

void NoiseState::mix_hash(ByteView data) {
  Sha256 hash;
  hash.update(h);
  hash.update(data);
  h = hash.finish();
}

Result<EncryptedKey, HandshakeError> NoiseState::encrypt_and_hash(const Key32& plaintext) {
  if (!k) return unexpected(HandshakeError::out_of_order());
  EncryptedKey out{};
  const ByteView parts[] = {plaintext};
  if (!aead_seal(*k, session_nonce(n), h, parts, out)) return unexpected(HandshakeError::authentication_failed());
  mix_hash(out);
  ++n;
  return out;
}

Result<std::vector<std::uint8_t>, HandshakeError> NoiseState::decrypt_and_hash(ByteView ciphertext) {
  if (!k) return unexpected(HandshakeError::out_of_order());
  auto plain = aead_decrypt(*k, session_nonce(n), ciphertext, h);
  if (!plain) return unexpected(HandshakeError::authentication_failed());
  mix_hash(ciphertext);
  ++n;
  return std::move(*plain);
}

SessionKeys::~SessionKeys() {
  secure_wipe(tcp_i_to_r);
  secure_wipe(tcp_r_to_i);
  secure_wipe(udp_i_to_r);
  secure_wipe(udp_r_to_i);
}

Result<SessionKeys, HandshakeError> SessionKeys::derive(const NoiseState& state) {
  std::array<std::uint8_t, 64> split{};
  if (!hkdf_sha256(state.ck, {}, {}, split)) return unexpected(HandshakeError::key_derivation_failed());
  const ByteView k1(split.data(), 32);
  const ByteView k2(split.data() + 32, 32);
  SessionKeys keys;
  const struct {
    Key32* out;
    ByteView ikm;
    const char* label;
  } table[] = {
      {&keys.tcp_i_to_r, k1, "noise-xx-tcp-i-to-r"},
      {&keys.tcp_r_to_i, k2, "noise-xx-tcp-r-to-i"},
      {&keys.udp_i_to_r, k1, "noise-xx-udp-i-to-r"},
      {&keys.udp_r_to_i, k2, "noise-xx-udp-r-to-i"},
  };
  bool ok = true;
  for (const auto& row : table) ok = ok && hkdf_sha256({}, row.ikm, as_bytes(row.label, 19), *row.out);
  secure_wipe(split);
  if (!ok) return unexpected(HandshakeError::key_derivation_failed());
  keys.handshake_hash = state.h;
  return keys;
}

ResponderHandshake::ResponderHandshake(const PrivateKey& static_key)
    : s_(static_key.secret_bytes()), state_(NoiseState::initial()) {}

ResponderHandshake::~ResponderHandshake() { wipe_secrets(); }

void ResponderHandshake::wipe_secrets() {
  secure_wipe(s_);
  e_.reset();  // the ephemeral key wipes itself
}

Result<void, HandshakeError> ResponderHandshake::read_message_1(ByteView message) {
  if (stage_ != 0) return unexpected(HandshakeError::out_of_order());
  if (message.size() != kHandshakeMessage1Size) {
    return unexpected(HandshakeError::bad_message_length(kHandshakeMessage1Size, message.size()));
  }
  Key32 re{};
  std::memcpy(re.data(), message.data(), re.size());
  re_ = re;
  state_.mix_hash(re);
  stage_ = 1;
  return {};
}

Result<HandshakeMessage2, HandshakeError> ResponderHandshake::write_message_2() {
  if (stage_ != 1) return unexpected(HandshakeError::out_of_order());
  auto e = EphemeralPrivateKey::generate();
  if (!e) return unexpected(HandshakeError::key_derivation_failed());
  return write_message_2(*e);
}

Result<HandshakeMessage2, HandshakeError> ResponderHandshake::write_message_2(const EphemeralPrivateKey& ephemeral) {
  if (stage_ != 1 || !re_) return unexpected(HandshakeError::out_of_order());
  // Work on a copy so that a failed step leaves the state as it was.
  NoiseState next = state_;
  const Key32 e_pub = ephemeral.public_key();
  next.mix_hash(e_pub);

  auto ee = ephemeral.diffie_hellman(*re_);
  if (!ee) return unexpected(HandshakeError::authentication_failed());
  auto mixed = next.mix_key(*ee);
  secure_wipe(*ee);
  if (!mixed) return unexpected(mixed.error());

  auto encrypted_static = next.encrypt_and_hash(public_of(s_));
  if (!encrypted_static) return unexpected(encrypted_static.error());

  auto es = x25519(s_, *re_);
  if (!es) return unexpected(HandshakeError::authentication_failed());
  mixed = next.mix_key(*es);
  secure_wipe(*es);
  if (!mixed) return unexpected(mixed.error());

  HandshakeMessage2 out{};
  std::memcpy(out.data(), e_pub.data(), 32);
  std::memcpy(out.data() + 32, encrypted_static->data(), encrypted_static->size());
  state_ = next;
  e_ = ephemeral;
  return out;
}

Result<void, HandshakeError> ResponderHandshake::read_message_3(ByteView message) {
  if (stage_ != 1) return unexpected(HandshakeError::out_of_order());
  if (message.size() != kHandshakeMessage3Size) {
    return unexpected(HandshakeError::bad_message_length(kHandshakeMessage3Size, message.size()));
  }
  if (!state_.k) return unexpected(HandshakeError::out_of_order());
  NoiseState next = state_;
  auto plain = next.decrypt_and_hash(message);
  if (!plain) return unexpected(plain.error());
  if (plain->size() != 32) {
    secure_wipe(*plain);
    return unexpected(HandshakeError::bad_decrypted_length(plain->size()));
  }
  Key32 rs{};
  std::memcpy(rs.data(), plain->data(), 32);
  if (!e_) return unexpected(HandshakeError::out_of_order());
  auto se = e_->diffie_hellman(rs);
  if (!se) return unexpected(HandshakeError::authentication_failed());
  auto mixed = next.mix_key(*se);
  secure_wipe(*se);
  if (!mixed) return unexpected(mixed.error());
  state_ = next;
  rs_ = rs;
  stage_ = 2;
  return {};
}

Result<SessionKeys, HandshakeError> ResponderHandshake::finish() {
  wipe_secrets();
  if (stage_ != 2) return unexpected(HandshakeError::out_of_order());
  auto keys = SessionKeys::derive(state_);
  stage_ = 3;  // consumed
  return keys;
}

}  // namespace korvel::core
