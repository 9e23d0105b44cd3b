#include "tarvo_video_next/auth/device_identity.hpp"

#include <gtest/gtest.h>

#include "testing/video/event_loop.hpp"

#include "tarvo_video_next/foundation/base64url.hpp"

namespace tarvo {
namespace {

using Op = InMemorySecureStore::Op;

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

using testing::runNow;

TEST(DeviceIdentity, SignsTheRfc8032Vectors) {
  // RFC 8032 section 7.1, tests 1 (empty message) and 2 (the one byte "r").
  const struct {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "r",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    auto keychain = std::make_shared<InMemorySecureStore>();
    keychain->setEntry(kDeviceSeedKey, base64url::encode(hex(v.seed)));
    DeviceIdentity identity(keychain);
    const auto signature = runNow(identity.signDeviceChallenge(v.message));
    EXPECT_EQ(signature, base64url::encode(hex(v.signature), false));
    EXPECT_EQ(signature.size(), 86u);
    EXPECT_EQ(runNow(identity.publicKeyBase64()), base64url::encode(hex(v.publicKey), false));
    EXPECT_EQ(keychain->calls(Op::read, kDeviceSeedKey), 1);  // derived once, kept in memory
  }
}

TEST(DeviceIdentity, StoredSeedForms) {
  const auto seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string publicKey = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

  auto bare = std::make_shared<InMemorySecureStore>();
  bare->setEntry(kDeviceSeedKey, base64url::encode(seed, false));  // 43 characters, no padding
  EXPECT_EQ(runNow(DeviceIdentity(bare).publicKeyBase64()), publicKey);

  auto shortSeed = std::make_shared<InMemorySecureStore>();
  shortSeed->setEntry(kDeviceSeedKey, base64url::encode(std::vector<std::uint8_t>(31, 7)));
  const auto replaced = runNow(DeviceIdentity(shortSeed).publicKeyBase64());
  const auto written = shortSeed->entry(kDeviceSeedKey);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->size(), 44u);
  EXPECT_EQ(written->back(), '=');
  EXPECT_EQ(base64url::decode(*written)->size(), 32u);
  EXPECT_EQ(replaced.size(), 43u);

  auto garbage = std::make_shared<InMemorySecureStore>();
  garbage->setEntry(kDeviceSeedKey, "not base64url!");
  EXPECT_THROW(runNow(DeviceIdentity(garbage).publicKeyBase64()), FormatException);
  EXPECT_EQ(garbage->entry(kDeviceSeedKey), "not base64url!");  // left in place
}

TEST(DeviceIdentity, RemoveMakesANewKeyNextTime) {
  auto keychain = std::make_shared<InMemorySecureStore>();
  DeviceIdentity identity(keychain);
  const auto first = runNow(identity.publicKeyBase64());
  EXPECT_TRUE(keychain->entry(kDeviceSeedKey).has_value());
  runNow(identity.remove());
  EXPECT_FALSE(keychain->entry(kDeviceSeedKey).has_value());
  EXPECT_NE(runNow(identity.publicKeyBase64()), first);
}

TEST(DeviceIdentity, ConcurrentFirstUsesShareOneLoadAndMakeOneKey) {
  auto keychain = std::make_shared<InMemorySecureStore>();
  DeviceIdentity identity(keychain);
  keychain->hold();
  auto a = identity.publicKeyBase64();
  auto b = identity.signDeviceChallenge("tarvo-v2-agent\nrelay\nn1\nnonce\nacct\ndev");
  a.start();
  b.start();
  keychain->release();
  ASSERT_TRUE(a.done() && b.done());
  EXPECT_EQ(a.result().size(), 43u);
  EXPECT_EQ(b.result().size(), 86u);
  EXPECT_EQ(keychain->calls(Op::read, kDeviceSeedKey), 1);
  EXPECT_EQ(keychain->calls(Op::write, kDeviceSeedKey), 1);
}

TEST(DeviceIdentity, AFailedLoadIsSharedThenRetriedNotCached) {
  auto keychain = std::make_shared<InMemorySecureStore>();
  keychain->setEntry(kDeviceSeedKey, base64url::encode(std::vector<std::uint8_t>(32, 1)));
  DeviceIdentity identity(keychain);
  // The keychain is still locked: the one load fails for both callers waiting on it.
  keychain->hold();
  keychain->failNext(Op::read);
  auto a = identity.publicKeyBase64();
  auto b = identity.signDeviceChallenge("challenge");
  a.start();
  b.start();
  keychain->release();
  EXPECT_THROW(a.result(), StorageException);
  EXPECT_THROW(b.result(), StorageException);
  EXPECT_EQ(keychain->calls(Op::read, kDeviceSeedKey), 1);
  // Unlocked now: the next use reads the keychain again and gets the stored key, not a new one.
  const auto key = runNow(identity.publicKeyBase64());
  EXPECT_EQ(keychain->calls(Op::read, kDeviceSeedKey), 2);
  EXPECT_EQ(keychain->calls(Op::write, kDeviceSeedKey), 0);
  EXPECT_EQ(runNow(DeviceIdentity(keychain).publicKeyBase64()), key);
}

}  // namespace
}  // namespace tarvo
