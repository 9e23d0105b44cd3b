#pragma once

// The account-service world of a test: the run's test authority, virtual time, the fake service over TLS on
// loopback, an in-memory keychain and a scripted platform sign-in; `makeClient` builds an AuthApiClient
// over them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/auth/auth_api_client.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/fake_account_service.hpp"
#include "testing/video/tracked_timers.hpp"

namespace tarvo::testing {

// The run's certificate authority (one per test program).
const korvel::testing::TestAuthority& testAuthority();

// A platform sign-in the test scripts: supported or not, Apple available or not, the token it returns.
class ScriptedSignInSystem : public SignInSystem {
 public:
  bool supported = true;
  bool appleAvailable = true;
  std::optional<std::string> appleToken = std::string("apple-id-token");
  std::vector<std::string> nonces;                 // every nonce asked for, in order
  std::vector<std::vector<std::string>> scopes;    // the scopes of each Apple request

  bool isSupportedPlatform() const override { return supported; }
  Task<bool> isAppleSignInAvailable() override;
  Task<AppleIdCredential> requestAppleIdCredential(std::vector<std::string> scopes, std::string nonce) override;
  Task<std::string> googleIdToken(PlatformAuthConfig config, std::string nonce) override;
};

class AccountHarness {
 public:
  AccountHarness();

  VirtualTime time;
  // The clients' timers, on `time`.
  TrackedTimers clientTimers{time};
  FakeAccountService fake;
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  std::shared_ptr<ScriptedSignInSystem> system = std::make_shared<ScriptedSignInSystem>();
  PlatformAuthConfig signInConfig;

  // A client of the fake over its own credential store and device identity on the shared keychain.
  std::unique_ptr<AuthApiClient> makeClient(const std::string& baseUrl = "");
  // A store over the same keychain, as the app's second instance.
  std::shared_ptr<SecureCredentialStore> credentialStore();
};

}  // namespace tarvo::testing
