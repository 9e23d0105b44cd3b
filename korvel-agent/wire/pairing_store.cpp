#include "korvel-agent/wire/pairing_store.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/base/settings_file.hpp"

namespace korvel::core {

namespace {

auto pairing_store_log() { return logger("core::pairing_store"); }

// What tells one state of the pin file from another: the path's own entry (a link, say) and what it leads
// to. Equal fingerprints are taken to mean the same content.
struct FileFingerprint {
  struct Entry {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const Entry& o) const {
      return present == o.present && dev == o.dev && ino == o.ino && mode == o.mode && uid == o.uid &&
             size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
             ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };
  Entry entry, target;
  bool operator==(const FileFingerprint&) const = default;

  static Entry of(const struct stat& st) {
    return Entry{true, st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_size, st.st_mtim, st.st_ctim};
  }
  // What the file is, where that alone refuses it for as long as it stays: no regular file behind the path,
  // another user's link or file, or a file larger than any pin.
  bool refused_for_good() const {
    if (!entry.present) return false;
    const Entry& file = S_ISLNK(entry.mode) ? target : entry;
    if (S_ISLNK(entry.mode) && owned_by_another_user(entry.uid)) return true;
    if (!file.present) return false;
    return !S_ISREG(file.mode) || owned_by_another_user(file.uid) ||
           static_cast<std::uint64_t>(file.size) > kMaxPinFileBytes;
  }

  static FileFingerprint take(const std::filesystem::path& path) {
    FileFingerprint f;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) f.entry = of(st);
    if (f.entry.present && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0) f.target = of(st);
    return f;
  }
};

}  // namespace

struct PairingStore::Cache {
  std::mutex mutex;  // guards what follows
  // What was read, with the state of the file it was read from. None: nothing read yet, the file was just
  // written, or the last read failed in a way that may pass (out of descriptors or memory, an I/O error).
  std::optional<FileFingerprint> fingerprint;
  Expected<std::optional<Key32>> outcome = std::optional<Key32>();
};

PairingStore::PairingStore(const std::filesystem::path& config_folder)
    : path_(config_folder / kPairedAppPubkeyFile), cache_(std::make_unique<Cache>()) {}

PairingStore::~PairingStore() = default;

Expected<std::optional<Key32>> PairingStore::read() const {
  std::lock_guard lock(cache_->mutex);
  const FileFingerprint now = FileFingerprint::take(path_);
  if (cache_->fingerprint && *cache_->fingerprint == now) return cache_->outcome;

  auto outcome = [&]() -> Expected<std::optional<Key32>> {
    auto file = read_settings_file(path_, kMaxPinFileBytes);
    if (!file) return unexpected(std::move(file).error());
    if (!*file) return std::optional<Key32>();
    if ((*file)->cut) {
      return unexpected(Error("the file is larger than any pin (" + std::to_string((*file)->size) + " bytes)")
                            .context("reading " + quoted_path(path_)));
    }
    const std::string& bytes = (*file)->bytes;
    if (bytes.size() != 32) {
      pairing_store_log()->warn("Paired app pubkey at {} is {} bytes (expected 32); treating as unpaired",
                                quoted_path(path_), bytes.size());
      return std::optional<Key32>();
    }
    Key32 key{};
    std::memcpy(key.data(), bytes.data(), key.size());
    return std::optional<Key32>(key);
  }();
  // A key, no pin, and a refusal for what the file is are kept until the file changes; any other error is
  // read again next time.
  if (outcome || now.refused_for_good()) {
    cache_->fingerprint = now;
    cache_->outcome = outcome;
  } else {
    cache_->fingerprint.reset();
  }
  return outcome;
}

void PairingStore::forget() const {
  std::lock_guard lock(cache_->mutex);
  cache_->fingerprint.reset();
}

std::optional<Key32> PairingStore::load() const {
  auto pinned = read();
  if (!pinned) {
    pairing_store_log()->warn("Paired app pubkey cannot be read ({}); treating as unpaired", pinned.error());
    return std::nullopt;
  }
  return *pinned;
}

PinOutcome PairingStore::store_if_empty(const Key32& key) const {
  auto pinned = read();
  if (!pinned) {
    // Whatever stands there is left alone.
    pairing_store_log()->warn("Failed to persist paired app pubkey: {}", pinned.error());
    return PinOutcome::WriteFailed;
  }
  if (*pinned) {
    if (constant_time_equal(**pinned, key)) return PinOutcome::AlreadyPinned;
    pairing_store_log()->warn(
        "Refusing to overwrite trusted app pubkey (TOFU). Use the tray 'reset pairing' item to re-pair with a new "
        "device.");
    return PinOutcome::Refused;
  }
  const auto written = write_file_atomic(path_, key);
  forget();
  if (!written) {
    pairing_store_log()->warn("Failed to persist paired app pubkey: {}", written.error());
    return PinOutcome::WriteFailed;
  }
  pairing_store_log()->info("Trusted app pubkey persisted (TOFU) at {}", quoted_path(path_));
  return PinOutcome::Stored;
}

bool PairingStore::replace(const Key32& key) const {
  const auto written = write_file_atomic(path_, key);
  forget();
  if (!written) {
    pairing_store_log()->warn("Failed to replace paired app pubkey: {}", written.error());
    return false;
  }
  pairing_store_log()->warn(
      "Trusted app pubkey REPLACED at {} (new device authenticated with a valid token; previous device kicked)",
      quoted_path(path_));
  return true;
}

}  // namespace korvel::core
