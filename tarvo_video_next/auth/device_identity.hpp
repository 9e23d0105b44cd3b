#pragma once

// This Mac's long-term Ed25519 key. Its 32-byte seed lives in the keychain as padded base64url under
// "tarvo.v2.device_ed25519_seed"; the key pair is derived once per instance and kept in memory. The seed and
// the key never appear in a log or an error text.

#include <cstdint>
#include <memory>
#include <string>

#include "tarvo_video_next/foundation/secure_store.hpp"

namespace tarvo {

inline constexpr const char* kDeviceSeedKey = "tarvo.v2.device_ed25519_seed";

class DeviceIdentity {
 public:
  explicit DeviceIdentity(std::shared_ptr<SecureStore> store);
  ~DeviceIdentity();
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;

  // The Ed25519 signature of the text's UTF-8 bytes, base64url without padding (86 characters).
  Task<std::string> signDeviceChallenge(std::string text);
  // The public key, base64url without padding (43 characters).
  Task<std::string> publicKeyBase64();
  // Forgets the key pair and deletes the stored seed; the next use makes a new key.
  Task<void> remove();

  struct KeyPair;
  struct State;

 private:
  Task<std::shared_ptr<const KeyPair>> keyPair();
  std::shared_ptr<State> state_;
};

}  // namespace tarvo
