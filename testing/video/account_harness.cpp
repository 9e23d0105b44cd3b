#include "testing/video/account_harness.hpp"

namespace tarvo::testing {

const korvel::testing::TestAuthority& testAuthority() {
  static const korvel::testing::TestAuthority authority("Tarvo Test CA");
  return authority;
}

Task<bool> ScriptedSignInSystem::isAppleSignInAvailable() { co_return appleAvailable; }

Task<AppleIdCredential> ScriptedSignInSystem::requestAppleIdCredential(std::vector<std::string> s, std::string nonce) {
  scopes.push_back(std::move(s));
  nonces.push_back(std::move(nonce));
  co_return AppleIdCredential{appleToken};
}

Task<std::string> ScriptedSignInSystem::googleIdToken(PlatformAuthConfig, std::string nonce) {
  nonces.push_back(std::move(nonce));
  co_return std::string("google-id-token");
}

AccountHarness::AccountHarness() : fake(testAuthority()) { fake.setNow(time.now()); }

std::unique_ptr<AuthApiClient> AccountHarness::makeClient(const std::string& baseUrl) {
  AuthApiClient::Dependencies d;
  d.credentials = credentialStore();
  d.identity = std::make_shared<DeviceIdentity>(keychain);
  d.signIn = std::make_shared<PlatformSignIn>(signInConfig, system);
  d.clock = &time;
  d.timers = &clientTimers;
  d.trustedCaPem = testAuthority().ca_pem();
  return std::make_unique<AuthApiClient>(baseUrl.empty() ? fake.baseUrl() : baseUrl, std::move(d));
}

std::shared_ptr<SecureCredentialStore> AccountHarness::credentialStore() {
  return std::make_shared<SecureCredentialStore>(keychain);
}

}  // namespace tarvo::testing
