// The keychain adapter against a real Secret Service (run by testing/video/with-keyring).

#include "tarvo_video_next/foundation/keychain_store.hpp"

#include <gtest/gtest.h>

#include "testing/video/event_loop.hpp"

namespace tarvo {
namespace {

using testing::await;

TEST(KeychainSecureStore, WritesReadsOverwritesAndDeletesEntries) {
  KeychainSecureStore store("tarvo-keychain-test");
  EXPECT_EQ(await(store.read("tarvo.v2.auth_session")), std::nullopt);
  await(store.write("tarvo.v2.auth_session", "{\"a\":\"\xE8\xAE\xBE\xE5\xA4\x87\"}"));
  EXPECT_EQ(await(store.read("tarvo.v2.auth_session")), "{\"a\":\"\xE8\xAE\xBE\xE5\xA4\x87\"}");
  await(store.write("tarvo.v2.auth_session", "second"));
  EXPECT_EQ(await(store.read("tarvo.v2.auth_session")), "second");
  await(store.remove("tarvo.v2.auth_session"));
  EXPECT_EQ(await(store.read("tarvo.v2.auth_session")), std::nullopt);
  await(store.remove("tarvo.v2.auth_session"));  // deleting a missing entry succeeds
}

TEST(KeychainSecureStore, TwoInstancesOfOneServiceSeeTheSameEntriesAndOtherServicesDoNot) {
  KeychainSecureStore a("tarvo-keychain-test");
  KeychainSecureStore b("tarvo-keychain-test");
  KeychainSecureStore other("another-service");
  await(a.write("tarvo.v2.device_ed25519_seed", "seed-text"));
  EXPECT_EQ(await(b.read("tarvo.v2.device_ed25519_seed")), "seed-text");
  EXPECT_EQ(await(other.read("tarvo.v2.device_ed25519_seed")), std::nullopt);
  await(b.remove("tarvo.v2.device_ed25519_seed"));
  EXPECT_EQ(await(a.read("tarvo.v2.device_ed25519_seed")), std::nullopt);
}

}  // namespace
}  // namespace tarvo
