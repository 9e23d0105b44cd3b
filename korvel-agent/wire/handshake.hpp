#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/crypto.hpp"
#include "korvel-agent/wire/handshake_error.hpp"

namespace korvel::core {

inline constexpr char kNoiseProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kHandshakeMessage1Size = 32;
inline constexpr std::size_t kHandshakeMessage2Size = 80;
inline constexpr std::size_t kHandshakeMessage3Size = 48;

using HandshakeMessage2 = std::array<std::uint8_t, kHandshakeMessage2Size>;
using EncryptedKey = std::array<std::uint8_t, 32 + kAeadTagSize>;

// The agent's long-term X25519 secret, kept as generated and wiped on destruction.
class PrivateKey {
 public:
  explicit PrivateKey(const Key32& secret) : secret_(secret) {}
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey() { secure_wipe(secret_); }

  Key32 public_key() const;
  // Nothing for a low-order peer key.
  std::optional<Key32> diffie_hellman(const Key32& peer_public) const;
  const Key32& secret_bytes() const { return secret_; }

 private:
  Key32 secret_;
};

// A fresh X25519 secret from the system random source.
class EphemeralPrivateKey {
 public:
  static std::optional<EphemeralPrivateKey> generate();
  static EphemeralPrivateKey from_bytes(const Key32& secret) { return EphemeralPrivateKey(secret); }
  EphemeralPrivateKey(const EphemeralPrivateKey&) = default;
  EphemeralPrivateKey& operator=(const EphemeralPrivateKey&) = default;
  ~EphemeralPrivateKey() { secure_wipe(secret_); }

  Key32 public_key() const;
  std::optional<Key32> diffie_hellman(const Key32& peer_public) const;
  const Key32& secret_bytes() const { return secret_; }

 private:
  explicit EphemeralPrivateKey(const Key32& secret) : secret_(secret) {}
  Key32 secret_;
};

// Noise symmetric state.
struct NoiseState {
  Key32 ck{};
  Key32 h{};
  std::uint64_t n = 0;
  std::optional<Key32> k;

  // h = SHA-256(protocol name); ck = h. No prologue is mixed.
  static NoiseState initial();
  ~NoiseState();
  NoiseState() = default;
  NoiseState(const NoiseState&) = default;
  NoiseState& operator=(const NoiseState&) = default;

  Result<void, HandshakeError> mix_key(const Key32& input_key_material);
  void mix_hash(ByteView data);
  // Seal with k, nonce n and associated data h, then mix the ciphertext into h and step n.
  Result<EncryptedKey, HandshakeError> encrypt_and_hash(const Key32& plaintext);
  // Open likewise; the ciphertext is mixed into h and n steps only on success.
  Result<std::vector<std::uint8_t>, HandshakeError> decrypt_and_hash(ByteView ciphertext);
};

struct SessionKeys {
  Key32 tcp_i_to_r{};
  Key32 tcp_r_to_i{};
  Key32 udp_i_to_r{};
  Key32 udp_r_to_i{};
  Key32 handshake_hash{};

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();

  static Result<SessionKeys, HandshakeError> derive(const NoiseState& state);
  friend bool operator==(const SessionKeys&, const SessionKeys&) = default;
};

// Noise XX responder: read 1 (e), write 2 (e, ee, s, es), read 3 (s, se), finish.
class ResponderHandshake {
 public:
  explicit ResponderHandshake(const PrivateKey& static_key);
  ResponderHandshake(const ResponderHandshake&) = delete;
  ResponderHandshake& operator=(const ResponderHandshake&) = delete;
  ~ResponderHandshake();

  Result<void, HandshakeError> read_message_1(ByteView message);
  Result<HandshakeMessage2, HandshakeError> write_message_2();
  // The same with a given ephemeral key (fixed-key tests).
  Result<HandshakeMessage2, HandshakeError> write_message_2(const EphemeralPrivateKey& ephemeral);
  Result<void, HandshakeError> read_message_3(ByteView message);
  // Ends the handshake; the static and ephemeral copies are wiped whatever the outcome.
  Result<SessionKeys, HandshakeError> finish();

  std::uint8_t stage() const { return stage_; }
  // The initiator's static key, known after message 3.
  const std::optional<Key32>& remote_static() const { return rs_; }

 private:
  void wipe_secrets();

  Key32 s_;
  NoiseState state_;
  std::uint8_t stage_ = 0;
  std::optional<EphemeralPrivateKey> e_;
  std::optional<Key32> re_;
  std::optional<Key32> rs_;
};

}  // namespace korvel::core
