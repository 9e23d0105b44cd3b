#pragma once

// OpenID Connect ID tokens from the system's sign-in (Sign in with Apple, a Google sign-in) for a nonce the
// account service issued. The system calls go through `SignInSystem`, a small seam: this build's Linux
// system reports an unsupported platform, so neither method is offered; tests script a supported one.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

// The Google client settings of the build; all empty here, so Google is never offered.
struct PlatformAuthConfig {
  std::string googleClientId;
  std::string googleServerClientId;
  std::string googleRedirectUri;
  std::string googleIssuer;
};

struct AppleIdCredential {
  std::optional<std::string> identityToken;
};

class SignInSystem {
 public:
  virtual ~SignInSystem() = default;
  // Whether this is a platform the sign-in supports (macOS, iOS, Android).
  virtual bool isSupportedPlatform() const = 0;
  // Whether the system offers Sign in with Apple now.
  virtual Task<bool> isAppleSignInAvailable() = 0;
  // Asks for an Apple ID credential; the system's own failures (the user cancels) pass as they are.
  virtual Task<AppleIdCredential> requestAppleIdCredential(std::vector<std::string> scopes, std::string nonce) = 0;
  // A configured build's Google authorisation: an ID token bound to `nonce`.
  virtual Task<std::string> googleIdToken(PlatformAuthConfig config, std::string nonce) = 0;
};

// This machine: not a platform the sign-in supports.
class UnsupportedSignInSystem : public SignInSystem {
 public:
  bool isSupportedPlatform() const override { return false; }
  Task<bool> isAppleSignInAvailable() override;
  Task<AppleIdCredential> requestAppleIdCredential(std::vector<std::string> scopes, std::string nonce) override;
  Task<std::string> googleIdToken(PlatformAuthConfig config, std::string nonce) override;
};

class PlatformSignIn {
 public:
  PlatformSignIn(PlatformAuthConfig config, std::shared_ptr<SignInSystem> system);

  bool canUseApple() const;
  bool canUseGoogle() const;
  // Fail with PlatformAuthException: "provider_not_available", "provider_not_configured",
  // "missing_identity_token".
  Task<std::string> signInWithApple(std::string nonce);
  Task<std::string> signInWithGoogle(std::string nonce);

 private:
  bool googleConfigured() const;
  PlatformAuthConfig config_;
  std::shared_ptr<SignInSystem> system_;
};

// The build's configuration (empty).
PlatformAuthConfig buildPlatformAuthConfig();

}  // namespace tarvo
