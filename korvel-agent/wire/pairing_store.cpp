#include "korvel-agent/wire/pairing_store.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"

namespace korvel::core {

namespace {
auto pairing_store_log() { return logger("core::pairing_store"); }
}  // namespace

PairingStore::PairingStore(const std::filesystem::path& config_folder) : path_(config_folder / kPairedAppPubkeyFile) {}

std::optional<Key32> PairingStore::load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (bytes.size() != 32) {
    pairing_store_log()->warn("Paired app pubkey at {} is {} bytes (expected 32); treating as unpaired", quoted_path(path_),
                bytes.size());
    return std::nullopt;
  }
  Key32 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

PinOutcome PairingStore::store_if_empty(const Key32& key) const {
  if (auto pinned = load()) {
    if (constant_time_equal(*pinned, key)) return PinOutcome::AlreadyPinned;
    pairing_store_log()->warn(
        "Refusing to overwrite trusted app pubkey (TOFU). Use the tray 'reset pairing' item to re-pair with a new "
        "device.");
    return PinOutcome::Refused;
  }
  if (auto written = write_file_atomic(path_, key); !written) {
    pairing_store_log()->warn("Failed to persist paired app pubkey: {}", written.error());
    return PinOutcome::WriteFailed;
  }
  pairing_store_log()->info("Trusted app pubkey persisted (TOFU) at {}", quoted_path(path_));
  return PinOutcome::Stored;
}

bool PairingStore::replace(const Key32& key) const {
  if (auto written = write_file_atomic(path_, key); !written) {
    pairing_store_log()->warn("Failed to replace paired app pubkey: {}", written.error());
    return false;
  }
  pairing_store_log()->warn(
      "Trusted app pubkey REPLACED at {} (new device authenticated with a valid token; previous device kicked)",
      quoted_path(path_));
  return true;
}

}  // namespace korvel::core
