#include "tarvo_video_next/auth/credential_store.hpp"

namespace tarvo {

namespace {

// The stored object, or nothing when the text is absent, empty, not JSON or not an object.
std::optional<Json> storedObject(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    Json j = parseJson(*text);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

template <typename T, typename Decode>
std::optional<T> tolerant(const std::optional<std::string>& text, Decode decode) {
  const auto object = storedObject(text);
  if (!object) return std::nullopt;
  try {
    return decode(*object);
  } catch (const FormatException&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

}  // namespace

SecureCredentialStore::SecureCredentialStore(std::shared_ptr<SecureStore> store) : store_(std::move(store)) {}

Task<std::optional<AuthSession>> SecureCredentialStore::readAuthSession() {
  const auto text = co_await store_->read(kAuthSessionKey);
  co_return tolerant<AuthSession>(text, [](const Json& j) { return AuthSession::fromStoredJson(j); });
}

Task<void> SecureCredentialStore::writeAuthSession(AuthSession session) {
  auto value = session.toStoredValue();
  co_await store_->write(kAuthSessionKey, std::move(value));
}

Task<void> SecureCredentialStore::clearAuthSession() { co_await store_->remove(kAuthSessionKey); }

Task<std::optional<DeviceCredentials>> SecureCredentialStore::readDeviceCredentials() {
  const auto text = co_await store_->read(kAgentDeviceKey);
  co_return tolerant<DeviceCredentials>(text, [](const Json& j) { return DeviceCredentials::fromJson(j); });
}

Task<void> SecureCredentialStore::writeDeviceCredentials(DeviceCredentials credentials) {
  auto value = dumpJson(credentials.toJson());
  co_await store_->write(kAgentDeviceKey, std::move(value));
  co_await writeDeviceToken(credentials.deviceId, credentials.deviceToken);
}

Task<void> SecureCredentialStore::writeDeviceToken(std::string deviceId, std::string token) {
  co_await store_->write(kDeviceTokenKeyPrefix + deviceId, std::move(token));
}

Task<void> SecureCredentialStore::clearDeviceCredentials() {
  const auto credentials = co_await readDeviceCredentials();
  co_await store_->remove(kAgentDeviceKey);
  if (credentials) co_await clearDeviceToken(credentials->deviceId);
}

Task<void> SecureCredentialStore::clearDeviceToken(std::string deviceId) {
  co_await store_->remove(kDeviceTokenKeyPrefix + deviceId);
}

}  // namespace tarvo
