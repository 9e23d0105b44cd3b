#include "korvel-agent/app/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/wire/crypto.hpp"

namespace korvel::app {

namespace {

auto identity_log() { return core::logger("korvel_agent"); }

constexpr std::size_t kReadLimit = 4096;

core::Error os_error(int err) { return core::Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"); }

// The whole file; the bytes are wiped by the caller.
core::Expected<std::vector<std::uint8_t>> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::unexpected(os_error(errno));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kReadLimit + 256);  // no reallocation leaves copies of the key behind
  std::uint8_t chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      core::secure_wipe(bytes.data(), bytes.size());
      return core::unexpected(os_error(err));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    // Far past any key: stop reading a file that is plainly something else.
    if (bytes.size() > kReadLimit) break;
  }
  core::secure_wipe(chunk, sizeof chunk);
  ::close(fd);
  return bytes;
}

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
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return create_key(path);

  auto bytes = read_all(path);
  if (!bytes) return core::unexpected(bytes.error().context("failed to read identity key " + core::quoted_path(path)));
  if (bytes->size() == 32) {
    core::Key32 secret{};
    std::memcpy(secret.data(), bytes->data(), 32);
    core::secure_wipe(bytes->data(), bytes->size());
    core::PrivateKey key(secret);
    core::secure_wipe(secret.data(), secret.size());
    identity_log()->info("Loaded identity key from {}", core::quoted_path(path));
    return key;
  }
  const auto length = bytes->size() > kReadLimit ? static_cast<std::uintmax_t>(st.st_size) : bytes->size();
  identity_log()->warn("Identity key at {} is {} bytes (expected 32); regenerating", core::quoted_path(path), length);
  core::secure_wipe(bytes->data(), bytes->size());
  return create_key(path);
}

}  // namespace korvel::app
