#pragma once

#include <string>

#include "tarvo_video_next/foundation/secure_store.hpp"

namespace tarvo {

// The keychain service under which the app keeps all its entries.
inline constexpr const char* kAppKeychainService = "tarvo_video_next";

// The system keychain through QtKeychain (on Linux the Secret Service). The insecure plain-file fallback is
// off: without a keychain backend every operation fails with StorageException.
class KeychainSecureStore : public SecureStore {
 public:
  explicit KeychainSecureStore(std::string service);

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

 private:
  std::string service_;
};

}  // namespace tarvo
