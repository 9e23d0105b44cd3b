#include "tarvo_video_next/auth/device_identity.hpp"

#include <array>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tarvo_video_next/foundation/base64url.hpp"
#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {

struct DeviceIdentity::KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::array<std::uint8_t, 32> publicKey{};
};

// Shared with a load in flight, so a load that outlives the instance touches nothing freed.
struct DeviceIdentity::State {
  std::shared_ptr<SecureStore> store;
  std::shared_ptr<const KeyPair> cached;
  std::optional<Completion<std::shared_ptr<const KeyPair>>> loading;
  std::uint64_t generation = 0;  // moves on at every remove()
};

namespace {

using KeyPairPtr = std::shared_ptr<const DeviceIdentity::KeyPair>;

KeyPairPtr derive(const std::uint8_t* seed) {
  auto pair = std::make_shared<DeviceIdentity::KeyPair>();
  pair->key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
  std::size_t len = pair->publicKey.size();
  if (!pair->key || EVP_PKEY_get_raw_public_key(pair->key.get(), pair->publicKey.data(), &len) != 1 || len != 32) {
    throw StateError("Ed25519 key derivation failed");
  }
  return pair;
}

// Reads the seed, or makes and stores a new one. A seed of the wrong length is replaced; one that is not
// base64url fails the load and stays.
Task<KeyPairPtr> loadOrCreate(std::shared_ptr<SecureStore> store) {
  const auto stored = co_await store->read(kDeviceSeedKey);
  if (stored) {
    auto seed = base64url::decode(*stored);
    if (!seed) throw FormatException("Invalid device key seed");
    if (seed->size() == 32) {
      auto pair = derive(seed->data());
      OPENSSL_cleanse(seed->data(), seed->size());
      co_return pair;
    }
    OPENSSL_cleanse(seed->data(), seed->size());
    co_await store->remove(kDeviceSeedKey);
  }
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) throw StateError("No random source");
  auto pair = derive(seed.data());
  auto text = base64url::encode(seed, true);
  OPENSSL_cleanse(seed.data(), seed.size());
  co_await store->write(kDeviceSeedKey, text);
  OPENSSL_cleanse(text.data(), text.size());
  co_return pair;
}

// One load shared by every caller that comes while it runs. Success is kept; a failure is handed to the
// callers waiting now and then forgotten, so the next use reads the keychain again (a keychain still locked
// at login must not break device proofs until the app restarts).
Task<KeyPairPtr> loadAndRecord(std::shared_ptr<DeviceIdentity::State> state, std::uint64_t generation) {
  std::exception_ptr error;
  KeyPairPtr pair;
  try {
    pair = co_await loadOrCreate(state->store);
  } catch (...) {
    error = std::current_exception();
  }
  if (state->generation == generation) {
    state->loading.reset();
    if (!error) state->cached = pair;
  }
  if (error) std::rethrow_exception(error);
  co_return pair;
}

}  // namespace

DeviceIdentity::DeviceIdentity(std::shared_ptr<SecureStore> store) : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
}

DeviceIdentity::~DeviceIdentity() = default;

Task<std::shared_ptr<const DeviceIdentity::KeyPair>> DeviceIdentity::keyPair() {
  const auto state = state_;
  if (state->cached) co_return state->cached;
  if (!state->loading) {
    auto load = share(loadAndRecord(state, state->generation));
    // A load that finished at once has already recorded its outcome.
    if (!load.done()) state->loading = load;
    co_return co_await load;
  }
  const auto load = *state->loading;
  co_return co_await load;
}

Task<std::string> DeviceIdentity::signDeviceChallenge(std::string text) {
  const auto pair = co_await keyPair();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature{};
  std::size_t len = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pair->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1 ||
      len != 64) {
    throw StateError("Ed25519 signing failed");
  }
  co_return base64url::encode(signature, false);
}

Task<std::string> DeviceIdentity::publicKeyBase64() {
  const auto pair = co_await keyPair();
  co_return base64url::encode(pair->publicKey, false);
}

Task<void> DeviceIdentity::remove() {
  const auto state = state_;
  ++state->generation;
  state->cached.reset();
  state->loading.reset();
  co_await state->store->remove(kDeviceSeedKey);
}

}  // namespace tarvo
