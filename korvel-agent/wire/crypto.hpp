#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel-agent/base/buffer.hpp"

namespace korvel::core {

using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kAeadTagSize = 16;

// Overwrites memory in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size);
template <class T, std::size_t N>
void secure_wipe(std::array<T, N>& a) {
  secure_wipe(a.data(), sizeof(T) * N);
}
inline void secure_wipe(std::vector<std::uint8_t>& v) { secure_wipe(v.data(), v.size()); }

// Constant-time equality of two equally long buffers.
bool constant_time_equal(ByteView a, ByteView b);

// Fills `out` from the operating system's random source; false if the source failed.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);

// X25519 (RFC 7748). The secret is clamped inside the function.
std::optional<Key32> x25519_public_key(const Key32& secret);
// Nothing when the peer key is a low-order point (all-zero shared secret) or the library fails.
std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public);

Sha256Digest sha256(ByteView data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Sha256Digest finish();

 private:
  struct Impl;
  Impl* impl_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869), extract then expand into `out` (at most 255 * 32 bytes).
[[nodiscard]] bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

// The session nonce: 4 zero bytes, then the counter little-endian.
Nonce12 session_nonce(std::uint64_t counter);

// ChaCha20-Poly1305 (RFC 8439). The plaintext is given as consecutive parts (a frame header and its
// payload, say) so callers need not join them first. `out` receives the ciphertext and then the 16-byte
// tag: its size must be the total plaintext size plus 16.
[[nodiscard]] bool aead_seal(const Key32& key, const Nonce12& nonce, ByteView aad,
                             std::span<const ByteView> plaintext_parts, std::span<std::uint8_t> out);
// Opens `ciphertext` (tag last) into consecutive output parts whose sizes add up to the ciphertext size
// less 16. On failure the outputs are wiped and false is returned.
[[nodiscard]] bool aead_open(const Key32& key, const Nonce12& nonce, ByteView aad, ByteView ciphertext,
                             std::span<const std::span<std::uint8_t>> out_parts);

// Single-buffer forms: ciphertext with the tag appended, or nothing on failure.
std::optional<std::vector<std::uint8_t>> aead_encrypt(const Key32& key, const Nonce12& nonce,
                                                      ByteView plaintext, ByteView aad);
std::optional<std::vector<std::uint8_t>> aead_decrypt(const Key32& key, const Nonce12& nonce,
                                                      ByteView ciphertext, ByteView aad);

}  // namespace korvel::core
