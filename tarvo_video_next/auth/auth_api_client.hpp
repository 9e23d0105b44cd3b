#pragma once

// The account-service client: every operation of the service over HTTPS with JSON bodies below "/v2/", the
// login session (cached, and stored through the credential store), single-flight token refresh, and the
// response checks. Connection errors and the two 12 s time-outs reach callers as TransportException and
// TimeoutException; everything the service or the checks refuse is an AuthApiException.

#include <memory>
#include <string>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/auth/platform_sign_in.hpp"
#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/foundation/clock.hpp"

namespace tarvo {

class AuthApiClient : public AgentBackend {
 public:
  // What the app makes for itself; tests pass their own.
  struct Dependencies {
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<PlatformSignIn> signIn;
    std::shared_ptr<DeviceIdentity> identity;
    Clock* clock = nullptr;
    TimerSource* timers = nullptr;
    // PEM certificates to trust in place of the system's (a test authority); empty: the system's, and those
    // of SSL_CERT_FILE and SSL_CERT_DIR.
    std::string trustedCaPem;
  };

  // The app's client: keychain-backed store and identity, the build's sign-in configuration, system time
  // and trust. Fails with FormatException("Server URL must use HTTPS") on a base URL that is not a plain
  // https origin (user information, a query or a fragment are refused; a path is dropped).
  explicit AuthApiClient(const std::string& baseUrl);
  AuthApiClient(const std::string& baseUrl, Dependencies dependencies);
  ~AuthApiClient() override;
  AuthApiClient(const AuthApiClient&) = delete;
  AuthApiClient& operator=(const AuthApiClient&) = delete;

  // The build's account-service base URL.
  static std::string defaultBaseUrl();
  // The validated base: "https://host[:port]".
  const std::string& baseUrl() const;

  // AuthRepository
  Task<std::optional<Account>> restoreSession() override;
  Task<AuthProviderAvailability> loadAuthProviders() override;
  Task<EmailChallenge> startEmailLogin(std::string email) override;
  Task<Account> verifyEmail(std::string challengeId, std::string code) override;
  Task<Account> signInWithApple() override;
  Task<Account> signInWithGoogle() override;
  Task<QrLoginChallenge> startQrLogin(std::string deviceName, std::string platform) override;
  Task<std::optional<Account>> pollQrLogin(std::shared_ptr<QrLoginCancellation> cancellation, std::string challengeId,
                                           std::string pollSecret) override;
  Task<void> logout() override;
  Task<std::vector<LinkedIdentity>> listLinkedIdentities() override;
  Task<EmailChallenge> startEmailIdentityLink(std::string email) override;
  Task<LinkedIdentity> verifyEmailIdentityLink(std::string challengeId, std::string code) override;
  Task<LinkedIdentity> linkWithApple() override;
  Task<LinkedIdentity> linkWithGoogle() override;
  Task<OidcIdentityLinkChallenge> startOidcIdentityLink(std::string provider) override;
  Task<LinkedIdentity> completeOidcIdentityLink(std::string challengeId, std::string idToken, std::string nonce,
                                                std::string provider) override;
  const std::optional<AuthSession>& cachedSession() const override;
  Subscription listenAccount(std::function<void(const std::optional<Account>&)> listener) override;

  // DeviceRepository
  Task<std::vector<Device>> listDevices() override;
  Subscription watchDevices(std::function<void(const std::vector<Device>&)> onList,
                            std::function<void(std::exception_ptr)> onError) override;
  Task<void> revokeDevice(std::string deviceId) override;
  Task<void> setFavorite(std::string deviceId, bool favorite) override;
  Task<DeviceClaim> startDeviceClaim(std::string name, std::string platform, Json capabilities) override;
  Task<std::optional<DeviceClaimApproval>> waitForDeviceClaimApproval(std::string claimId,
                                                                      std::string claimSecret) override;
  Task<DeviceCredentials> confirmDeviceClaim(std::string claimId, std::string claimSecret,
                                             std::string confirmationCode) override;
  Task<SessionRequest> createSession(std::string deviceId, std::string mode, std::vector<std::string> scopes) override;
  Task<RelayRoute> renewRoute(std::string sessionId, std::optional<std::string> relayId,
                              std::optional<std::string> failedRelayId, std::int64_t expectedRouteEpoch,
                              std::optional<std::string> failure) override;
  Task<std::vector<RelayRoute>> listRelays() override;
  Task<std::optional<AgentDeviceConfig>> loadAgentDeviceConfig() override;

  // GrantRepository
  Task<std::vector<AccessGrant>> listGrants() override;
  Task<AccessGrant> createGrant(std::string deviceId, std::string granteeAccountId,
                                std::vector<std::string> scopes) override;
  Task<void> revokeGrant(std::string grantId) override;

  // AssistInviteRepository
  Task<std::vector<AssistInvite>> listAssistInvites() override;
  Task<void> approveAssistInvite(AssistDecision decision) override;
  Task<void> rejectAssistInvite(AssistDecision decision) override;

  // NotificationRepository
  Task<std::vector<AccountNotification>> listNotifications() override;
  Task<void> markNotificationRead(std::string notificationId) override;
  Task<void> markAllNotificationsRead() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The response body limit and the two waits of one exchange.
inline constexpr std::size_t kMaxResponseBytes = 1048576;
inline constexpr Duration kOpenTimeout{12000};
inline constexpr Duration kHeadersTimeout{12000};

}  // namespace tarvo
