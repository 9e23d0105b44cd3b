#include "tarvo_video_next/auth/credential_store.hpp"

#include <gtest/gtest.h>

#include "testing/video/event_loop.hpp"

namespace tarvo {
namespace {

using Op = InMemorySecureStore::Op;

using testing::runNow;

AuthSession session(const std::string& account) {
  AuthSession s;
  s.account.accountId = account;
  s.accessToken = "access";
  s.refreshToken = "refresh";
  s.accessExpiresAt = UtcTime{std::chrono::seconds{1767225600}};
  s.refreshExpiresAt = UtcTime{std::chrono::seconds{1769904000}};
  return s;
}

TEST(SecureCredentialStore, DamagedOrForeignEntriesReadAsNothingAndStay) {
  auto keychain = std::make_shared<InMemorySecureStore>();
  SecureCredentialStore store(keychain);
  const char* sessions[] = {"[]", "null", "", "{", "{\"account\":{\"account_id\":\"a\"},\"access_token\":\"t\"}",
                            "{\"account\":{\"account_id\":\"a\"},\"access_token\":\"t\",\"access_expires_at\":\"x\","
                            "\"refresh_token\":\"r\",\"refresh_expires_at\":\"2026-01-01T00:00:00Z\"}"};
  for (const char* text : sessions) {
    keychain->setEntry(kAuthSessionKey, text);
    EXPECT_EQ(runNow(store.readAuthSession()), std::nullopt) << text;
    EXPECT_EQ(keychain->entry(kAuthSessionKey), text);
  }
  keychain->setEntry(kAgentDeviceKey, R"({"account_id":"a","device_id":7,"device_token":"t"})");
  EXPECT_EQ(runNow(store.readDeviceCredentials()), std::nullopt);
}

TEST(SecureCredentialStore, KeychainFailuresReachTheCaller) {
  auto keychain = std::make_shared<InMemorySecureStore>();
  SecureCredentialStore store(keychain);
  keychain->failNext(Op::read);
  EXPECT_THROW(runNow(store.readAuthSession()), StorageException);
  keychain->failNext(Op::write);
  EXPECT_THROW(runNow(store.writeAuthSession(session("a"))), StorageException);
}

TEST(SecureCredentialStore, DeviceCredentialsTravelWithTheirTokenEntry) {
  auto keychain = std::make_shared<InMemorySecureStore>();
  SecureCredentialStore store(keychain);
  runNow(store.writeDeviceCredentials(DeviceCredentials{"acct", "dev-1", "token-1"}));
  EXPECT_EQ(keychain->entry(kAgentDeviceKey), R"({"account_id":"acct","device_id":"dev-1","device_token":"token-1"})");
  EXPECT_EQ(keychain->entry("tarvo.v2.device_token.dev-1"), "token-1");
  EXPECT_EQ(runNow(store.readDeviceCredentials()), (DeviceCredentials{"acct", "dev-1", "token-1"}));
  runNow(store.clearDeviceCredentials());
  EXPECT_EQ(keychain->entry(kAgentDeviceKey), std::nullopt);
  EXPECT_EQ(keychain->entry("tarvo.v2.device_token.dev-1"), std::nullopt);

  // A damaged credentials entry leaves its token entry behind.
  runNow(store.writeDeviceToken("dev-2", "token-2"));
  keychain->setEntry(kAgentDeviceKey, "{damaged");
  runNow(store.clearDeviceCredentials());
  EXPECT_EQ(keychain->entry(kAgentDeviceKey), std::nullopt);
  EXPECT_EQ(keychain->entry("tarvo.v2.device_token.dev-2"), "token-2");
}

TEST(SecureCredentialStore, ASessionWrittenByOneInstanceIsReadByTheOther) {
  auto keychain = std::make_shared<InMemorySecureStore>();
  SecureCredentialStore main(keychain);
  SecureCredentialStore clients(keychain);
  runNow(main.writeAuthSession(session("acct-9")));
  const auto read = runNow(clients.readAuthSession());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->account.accountId, "acct-9");
  runNow(clients.clearAuthSession());
  EXPECT_EQ(runNow(main.readAuthSession()), std::nullopt);
}

}  // namespace
}  // namespace tarvo
