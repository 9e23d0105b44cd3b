#include "tarvo_video_next/foundation/secure_store.hpp"

namespace tarvo {

void InMemorySecureStore::hold() {
  if (keychain_->held) return;
  keychain_->held = true;
  keychain_->gate = Completion<void>();
}

void InMemorySecureStore::release() {
  if (!keychain_->held) return;
  keychain_->held = false;
  auto gate = keychain_->gate;
  gate.set();
}

int InMemorySecureStore::calls(Op op, const std::string& key) const {
  const auto it = keychain_->calls.find({op, key});
  return it == keychain_->calls.end() ? 0 : it->second;
}

std::optional<std::string> InMemorySecureStore::entry(const std::string& key) const {
  const auto it = keychain_->entries.find(key);
  if (it == keychain_->entries.end()) return std::nullopt;
  return it->second;
}

Task<void> InMemorySecureStore::enter(Op op, const std::string& key) {
  const auto keychain = keychain_;
  ++keychain->calls[{op, key}];
  if (keychain->held) {
    const auto gate = keychain->gate;
    co_await gate;
  }
  auto& failures = keychain->failures[op];
  if (failures != 0) {
    if (failures > 0) --failures;
    throw StorageException("Keychain unavailable");
  }
}

Task<std::optional<std::string>> InMemorySecureStore::read(std::string key) {
  co_await enter(Op::read, key);
  co_return entry(key);
}

Task<void> InMemorySecureStore::write(std::string key, std::string value) {
  co_await enter(Op::write, key);
  keychain_->entries[key] = std::move(value);
}

Task<void> InMemorySecureStore::remove(std::string key) {
  co_await enter(Op::remove, key);
  keychain_->entries.erase(key);
}

}  // namespace tarvo
