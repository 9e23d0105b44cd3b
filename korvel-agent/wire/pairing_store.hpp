#pragma once

#include <filesystem>
#include <optional>

#include "korvel-agent/wire/crypto.hpp"

namespace korvel::core {

inline constexpr char kPairedAppPubkeyFile[] = "paired_app_pubkey";

enum class PinOutcome : std::uint8_t {
  Stored = 0,
  AlreadyPinned = 1,
  Refused = 2,      // a different app is pinned
  WriteFailed = 3,  // nothing was pinned, and writing the pin failed
};

// The pinned static key of the one trusted app: 32 raw bytes in "paired_app_pubkey". No copy is kept in
// memory; every call reads or writes the file.
class PairingStore {
 public:
  explicit PairingStore(const std::filesystem::path& config_folder);

  std::optional<Key32> load() const;
  PinOutcome store_if_empty(const Key32& key) const;
  // Overwrites whatever is pinned; true when the file was written.
  bool replace(const Key32& key) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvel::core
