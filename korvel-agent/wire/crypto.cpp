#include "korvel-agent/wire/crypto.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace korvel::core {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // cleanses the key schedule
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Fetched once; the library keeps them for the life of the process.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

OSSL_PARAM octets(const char* name, ByteView v) {
  // OpenSSL wants a non-null pointer even for an empty string.
  static const unsigned char empty = 0;
  return OSSL_PARAM_construct_octet_string(
      name, const_cast<unsigned char*>(v.empty() ? &empty : v.data()), v.size());
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

void secure_wipe(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  if (!fits_int(out.size())) return false;
  return RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<Key32> x25519_public_key(const Key32& secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!key || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  Key32 shared{};
  std::size_t len = shared.size();
  // The library refuses an all-zero result (a low-order peer point).
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    secure_wipe(shared);
    return std::nullopt;
  }
  static const Key32 zero{};
  if (CRYPTO_memcmp(shared.data(), zero.data(), zero.size()) == 0) return std::nullopt;
  return shared;
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr);
  return out;
}

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(new Impl) { EVP_DigestInit_ex(impl_->ctx.get(), sha256_md(), nullptr); }
Sha256::~Sha256() { delete impl_; }
void Sha256::update(ByteView data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len);
  EVP_DigestInit_ex(impl_->ctx.get(), sha256_md(), nullptr);
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out{};
  std::size_t len = 0;
  static const unsigned char empty = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &empty : key.data(), key.size(),
            data.data(), data.size(), out.data(), out.size(), &len);
  return out;
}

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > 255 * 32) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_kdf());
  if (!ctx) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) secure_wipe(out.data(), out.size());
  return ok;
}

Nonce12 session_nonce(std::uint64_t counter) {
  Nonce12 n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

namespace {

// The library's fast path wants the bulk of the data in one update that starts on a block boundary,
// so the first bytes of a split message go through a small staging block and the rest straight through.
constexpr std::size_t kStage = 256;

// Walks a sequence of parts from a running position.
template <class Part>
struct PartCursor {
  std::span<const Part> parts;
  std::size_t index = 0;
  std::size_t offset = 0;

  // The next contiguous piece of at most `limit` bytes (empty at the end).
  Part next(std::size_t limit) {
    while (index < parts.size() && offset == parts[index].size()) {
      ++index;
      offset = 0;
    }
    if (index == parts.size()) return {};
    const std::size_t n = std::min(limit, parts[index].size() - offset);
    Part piece = parts[index].subspan(offset, n);
    offset += n;
    return piece;
  }
};

}  // namespace

bool aead_seal(const Key32& key, const Nonce12& nonce, ByteView aad, std::span<const ByteView> plaintext_parts,
               std::span<std::uint8_t> out) {
  std::size_t total = 0;
  for (auto p : plaintext_parts) total += p.size();
  if (out.size() != total + kAeadTagSize || !fits_int(out.size()) || !fits_int(aad.size())) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1) {
    return false;
  }
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  PartCursor<ByteView> cursor{plaintext_parts};
  std::size_t at = 0;
  auto update = [&](const std::uint8_t* in, std::size_t n) {
    if (EVP_EncryptUpdate(ctx.get(), out.data() + at, &len, in, static_cast<int>(n)) != 1) return false;
    at += static_cast<std::size_t>(len);
    return true;
  };
  if (plaintext_parts.size() > 1 && total > 0) {
    std::uint8_t stage[kStage];
    std::size_t staged = 0;
    for (ByteView piece; staged < kStage && !(piece = cursor.next(kStage - staged)).empty(); staged += piece.size()) {
      std::memcpy(stage + staged, piece.data(), piece.size());
    }
    const bool ok = update(stage, staged);
    OPENSSL_cleanse(stage, staged);
    if (!ok) return false;
  }
  for (ByteView piece; !(piece = cursor.next(SIZE_MAX)).empty();) {
    if (!update(piece.data(), piece.size())) return false;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + at, &len) != 1) return false;
  at += static_cast<std::size_t>(len);
  if (at != total) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + total) == 1;
}

bool aead_open(const Key32& key, const Nonce12& nonce, ByteView aad, ByteView ciphertext,
               std::span<const std::span<std::uint8_t>> out_parts) {
  if (ciphertext.size() < kAeadTagSize || !fits_int(ciphertext.size()) || !fits_int(aad.size())) return false;
  const std::size_t body = ciphertext.size() - kAeadTagSize;
  std::size_t total = 0;
  for (auto p : out_parts) total += p.size();
  if (total != body) return false;

  auto wipe_outputs = [&] {
    for (auto p : out_parts) secure_wipe(p.data(), p.size());
  };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1) {
    return false;
  }
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  PartCursor<std::span<std::uint8_t>> cursor{out_parts};
  std::size_t at = 0;
  bool ok = true;
  if (out_parts.size() > 1 && body > 0) {
    std::uint8_t stage[kStage];
    const std::size_t staged = std::min(body, kStage);
    ok = EVP_DecryptUpdate(ctx.get(), stage, &len, ciphertext.data(), static_cast<int>(staged)) == 1 &&
         static_cast<std::size_t>(len) == staged;
    for (std::size_t done = 0; ok && done < staged;) {
      auto piece = cursor.next(staged - done);
      std::memcpy(piece.data(), stage + done, piece.size());
      done += piece.size();
    }
    OPENSSL_cleanse(stage, sizeof stage);
    at = staged;
  }
  for (std::span<std::uint8_t> piece; ok && !(piece = cursor.next(SIZE_MAX)).empty(); at += piece.size()) {
    ok = EVP_DecryptUpdate(ctx.get(), piece.data(), &len, ciphertext.data() + at, static_cast<int>(piece.size())) ==
             1 &&
         static_cast<std::size_t>(len) == piece.size();
  }
  std::uint8_t final_block[16];
  if (!ok ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                          const_cast<std::uint8_t*>(ciphertext.data() + body)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), final_block, &len) != 1) {
    wipe_outputs();
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> aead_encrypt(const Key32& key, const Nonce12& nonce, ByteView plaintext,
                                                      ByteView aad) {
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  const ByteView parts[] = {plaintext};
  if (!aead_seal(key, nonce, aad, parts, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> aead_decrypt(const Key32& key, const Nonce12& nonce, ByteView ciphertext,
                                                      ByteView aad) {
  if (ciphertext.size() < kAeadTagSize) return std::nullopt;
  std::vector<std::uint8_t> out(ciphertext.size() - kAeadTagSize);
  const std::span<std::uint8_t> parts[] = {out};
  if (!aead_open(key, nonce, aad, ciphertext, parts)) return std::nullopt;
  return out;
}

}  // namespace korvel::core
