#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/crypto.hpp"

namespace korvel::core {

inline constexpr char kPairedAppPubkeyFile[] = "paired_app_pubkey";
// A pin file larger than this is no damaged pin but something else: it is not read, and not overwritten.
inline constexpr std::size_t kMaxPinFileBytes = 4096;

enum class PinOutcome : std::uint8_t {
  Stored = 0,
  AlreadyPinned = 1,
  Refused = 2,      // a different app is pinned
  WriteFailed = 3,  // nothing was pinned, and writing the pin failed (or the pin file could not be read)
};

// The pinned static key of the one trusted app: 32 raw bytes in "paired_app_pubkey". What the file held is
// kept until the file changes (its identity, size or times), so most calls only look at the file's metadata;
// so is a refusal for what the file is (no regular file, another user's, too large). A read that failed
// otherwise (out of descriptors, an I/O error) is tried again on the next call.
class PairingStore {
 public:
  explicit PairingStore(const std::filesystem::path& config_folder);
  ~PairingStore();
  PairingStore(const PairingStore&) = delete;
  PairingStore& operator=(const PairingStore&) = delete;

  // The pinned key; none when nothing is pinned (no file, or a file of another length, which is warned
  // about); an error when the file is there but is no pin file that can be read (a pipe, a device, a
  // folder, another user's file or link, a file larger than any pin).
  Expected<std::optional<Key32>> read() const;
  // `read`, with a file that cannot be read counted as nothing pinned (and warned about).
  std::optional<Key32> load() const;
  PinOutcome store_if_empty(const Key32& key) const;
  // Overwrites whatever is pinned; true when the file was written.
  bool replace(const Key32& key) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Cache;
  void forget() const;  // the next read reads the file
  std::filesystem::path path_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace korvel::core
