#include "tarvo_video_next/auth/platform_sign_in.hpp"

#include <QString>
#include <QUrl>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

Task<bool> UnsupportedSignInSystem::isAppleSignInAvailable() { co_return false; }

Task<AppleIdCredential> UnsupportedSignInSystem::requestAppleIdCredential(std::vector<std::string>, std::string) {
  throw PlatformAuthException("provider_not_available");
  co_return AppleIdCredential{};
}

Task<std::string> UnsupportedSignInSystem::googleIdToken(PlatformAuthConfig, std::string) {
  throw PlatformAuthException("provider_not_available");
  co_return std::string();
}

PlatformAuthConfig buildPlatformAuthConfig() { return {}; }

PlatformSignIn::PlatformSignIn(PlatformAuthConfig config, std::shared_ptr<SignInSystem> system)
    : config_(std::move(config)), system_(std::move(system)) {}

namespace {
bool nonEmpty(const std::string& s) { return !text::trim(s).empty(); }
}  // namespace

bool PlatformSignIn::googleConfigured() const {
  if (!nonEmpty(config_.googleClientId) || !nonEmpty(config_.googleServerClientId)) return false;
  const QUrl redirect(QString::fromStdString(config_.googleRedirectUri), QUrl::StrictMode);
  return redirect.isValid() && !redirect.scheme().isEmpty();
}

bool PlatformSignIn::canUseApple() const { return system_->isSupportedPlatform(); }

bool PlatformSignIn::canUseGoogle() const { return system_->isSupportedPlatform() && googleConfigured(); }

Task<std::string> PlatformSignIn::signInWithApple(std::string nonce) {
  if (!system_->isSupportedPlatform()) throw PlatformAuthException("provider_not_available");
  if (!co_await system_->isAppleSignInAvailable()) throw PlatformAuthException("provider_not_available");
  std::vector<std::string> scopes{"email", "fullName"};
  auto request = system_->requestAppleIdCredential(std::move(scopes), std::move(nonce));
  const auto credential = co_await std::move(request);
  if (!credential.identityToken || credential.identityToken->empty()) {
    throw PlatformAuthException("missing_identity_token");
  }
  co_return *credential.identityToken;
}

Task<std::string> PlatformSignIn::signInWithGoogle(std::string nonce) {
  if (!system_->isSupportedPlatform()) throw PlatformAuthException("provider_not_available");
  if (!googleConfigured()) throw PlatformAuthException("provider_not_configured");
  auto request = system_->googleIdToken(config_, std::move(nonce));
  co_return co_await std::move(request);
}

}  // namespace tarvo
