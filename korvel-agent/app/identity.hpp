#pragma once

// The agent's long-term identity key: 32 raw bytes in "identity.key" of the configuration folder.

#include <filesystem>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/handshake.hpp"

namespace korvel::app {

inline constexpr char kIdentityKeyFile[] = "identity.key";

// Reads the key, or makes and stores a new one when the file is missing or does not hold exactly 32 bytes.
// A file that exists but cannot be read, or a new key that cannot be written, is an error. The file is
// written 0600 through a temporary file and a rename, so a crash never leaves a short key behind.
core::Expected<core::PrivateKey> load_or_create_identity_key(const std::filesystem::path& path);

// Writes `key` to `path` again when nothing stands there (its folder removed while the agent runs), so that
// the next start keeps this identity; whatever stands there is left alone. An error when it cannot be written.
core::Expected<void> write_back_identity_key(const std::filesystem::path& path, const core::PrivateKey& key);

}  // namespace korvel::app
