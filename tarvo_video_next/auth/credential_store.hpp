#pragma once

// This Mac's login session and device credentials in the keychain. The store keeps no copy in memory, so
// every instance over the same keychain sees the same entries. A damaged or foreign entry reads as absent
// (and stays until overwritten or cleared); a failure of the keychain itself reaches the caller.

#include <memory>
#include <optional>
#include <string>

#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"

namespace tarvo {

inline constexpr const char* kAuthSessionKey = "tarvo.v2.auth_session";
inline constexpr const char* kAgentDeviceKey = "tarvo.v2.agent_device";
inline constexpr const char* kDeviceTokenKeyPrefix = "tarvo.v2.device_token.";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Task<std::optional<AuthSession>> readAuthSession() = 0;
  virtual Task<void> writeAuthSession(AuthSession session) = 0;
  virtual Task<void> clearAuthSession() = 0;
  virtual Task<std::optional<DeviceCredentials>> readDeviceCredentials() = 0;
  virtual Task<void> writeDeviceCredentials(DeviceCredentials credentials) = 0;
  virtual Task<void> writeDeviceToken(std::string deviceId, std::string token) = 0;
  virtual Task<void> clearDeviceCredentials() = 0;
  virtual Task<void> clearDeviceToken(std::string deviceId) = 0;
};

class SecureCredentialStore : public CredentialStore {
 public:
  explicit SecureCredentialStore(std::shared_ptr<SecureStore> store);

  Task<std::optional<AuthSession>> readAuthSession() override;
  Task<void> writeAuthSession(AuthSession session) override;
  Task<void> clearAuthSession() override;
  Task<std::optional<DeviceCredentials>> readDeviceCredentials() override;
  Task<void> writeDeviceCredentials(DeviceCredentials credentials) override;
  Task<void> writeDeviceToken(std::string deviceId, std::string token) override;
  Task<void> clearDeviceCredentials() override;
  Task<void> clearDeviceToken(std::string deviceId) override;

 private:
  std::shared_ptr<SecureStore> store_;
};

}  // namespace tarvo
