#pragma once

// A secure key-value store of text (the keychain). Every operation is asynchronous; a failure of the store
// itself is a StorageException. Reading a key that does not exist gives nothing; deleting one succeeds.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  virtual Task<std::optional<std::string>> read(std::string key) = 0;
  virtual Task<void> write(std::string key, std::string value) = 0;
  virtual Task<void> remove(std::string key) = 0;
};

// The test keychain: entries in memory, shared by every store made over the same `Keychain`, with failure
// injection per operation and a gate that holds operations until the test lets them finish.
class InMemorySecureStore : public SecureStore {
 public:
  enum class Op { read, write, remove };

  struct Keychain {
    std::map<std::string, std::string> entries;
    std::map<std::pair<Op, std::string>, int> calls;  // (operation, key) -> count
    std::map<Op, int> failures;                        // operation -> calls still to fail (-1: all)
    bool held = false;
    Completion<void> gate;
  };

  InMemorySecureStore() : InMemorySecureStore(std::make_shared<Keychain>()) {}
  explicit InMemorySecureStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

  const std::shared_ptr<Keychain>& keychain() const { return keychain_; }

  // The next `times` calls of `op` fail with StorageException("Keychain unavailable"); -1 fails all until
  // cleared with 0.
  void failNext(Op op, int times = 1) { keychain_->failures[op] = times; }
  // Operations started from now on wait until `release`.
  void hold();
  void release();

  int calls(Op op, const std::string& key) const;
  std::optional<std::string> entry(const std::string& key) const;
  void setEntry(const std::string& key, std::string value) { keychain_->entries[key] = std::move(value); }

 private:
  Task<void> enter(Op op, const std::string& key);
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace tarvo
