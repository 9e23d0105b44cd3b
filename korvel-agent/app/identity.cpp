#include "korvel-agent/app/identity.hpp"

#include <cstring>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/base/settings_file.hpp"
#include "korvel-agent/wire/crypto.hpp"

namespace korvel::app {

namespace {

auto identity_log() { return core::logger("korvel_agent"); }

// Far past any key: a larger file is plainly something else, and is neither read nor replaced.
constexpr std::size_t kReadLimit = 4096;

core::Expected<core::PrivateKey> create_key(const std::filesystem::path& path) {
  auto fresh = core::EphemeralPrivateKey::generate();
  if (!fresh) return core::unexpected(core::Error("the system random source failed"));
  const core::Key32& secret = fresh->secret_bytes();
  auto written = core::write_file_atomic(path, core::ByteView(secret.data(), secret.size()), 0600, 0700);
  if (!written) {
    return core::unexpected(written.error().context("failed to write identity key " + core::quoted_path(path)));
  }
  identity_log()->info("Generated new identity key at {}", core::quoted_path(path));
  return core::PrivateKey(secret);
}

}  // namespace

core::Expected<core::PrivateKey> load_or_create_identity_key(const std::filesystem::path& path) {
  if (path.has_parent_path()) (void)core::create_folders(path.parent_path(), 0700);
  auto file = core::read_settings_file(path, kReadLimit);
  if (!file) return core::unexpected(std::move(file).error().context("failed to read identity key"));
  if (!*file) return create_key(path);
  core::SettingsFile& bytes = **file;
  if (bytes.cut) {
    return core::unexpected(core::Error("the file is larger than any key (" + std::to_string(bytes.size) + " bytes)")
                                .context("reading " + core::quoted_path(path))
                                .context("failed to read identity key"));
  }
  if (bytes.bytes.size() == 32) {
    core::Key32 secret{};
    std::memcpy(secret.data(), bytes.bytes.data(), 32);
    bytes.wipe();
    core::PrivateKey key(secret);
    core::secure_wipe(secret.data(), secret.size());
    identity_log()->info("Loaded identity key from {}", core::quoted_path(path));
    return key;
  }
  const std::size_t length = bytes.bytes.size();
  bytes.wipe();
  identity_log()->warn("Identity key at {} is {} bytes (expected 32); regenerating", core::quoted_path(path), length);
  return create_key(path);
}

core::Expected<void> write_back_identity_key(const std::filesystem::path& path, const core::PrivateKey& key) {
  auto file = core::read_settings_file(path, kReadLimit);
  if (!file) return core::unexpected(std::move(file).error().context("failed to read identity key"));
  if (*file) {
    // A key stands there: what the next start loads, not this agent's to replace.
    (*file)->wipe();
    return {};
  }
  const core::Key32& secret = key.secret_bytes();
  auto written = core::write_file_atomic(path, core::ByteView(secret.data(), secret.size()), 0600, 0700);
  if (!written) {
    return core::unexpected(written.error().context("failed to write identity key " + core::quoted_path(path) + " again"));
  }
  identity_log()->warn("The identity key {} was missing; writing the key the agent runs with again",
                       core::quoted_path(path));
  return {};
}

}  // namespace korvel::app
