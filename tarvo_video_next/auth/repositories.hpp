#pragma once

// The account service as the rest of the app sees it: five repositories, combined as `AgentBackend`.
// `AuthApiClient` implements it; the interfaces add no behaviour.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

// Ends a desktop QR-login sequence; answers that arrive after `cancel` are dropped.
class QrLoginCancellation {
 public:
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }

 private:
  bool cancelled_ = false;
};

class AuthRepository {
 public:
  virtual ~AuthRepository() = default;
  virtual Task<std::optional<Account>> restoreSession() = 0;
  virtual Task<AuthProviderAvailability> loadAuthProviders() = 0;
  virtual Task<EmailChallenge> startEmailLogin(std::string email) = 0;
  virtual Task<Account> verifyEmail(std::string challengeId, std::string code) = 0;
  virtual Task<Account> signInWithApple() = 0;
  virtual Task<Account> signInWithGoogle() = 0;
  virtual Task<QrLoginChallenge> startQrLogin(std::string deviceName, std::string platform) = 0;
  // Nothing means "not yet" or "cancelled".
  virtual Task<std::optional<Account>> pollQrLogin(std::shared_ptr<QrLoginCancellation> cancellation,
                                                   std::string challengeId, std::string pollSecret) = 0;
  virtual Task<void> logout() = 0;
  virtual Task<std::vector<LinkedIdentity>> listLinkedIdentities() = 0;
  virtual Task<EmailChallenge> startEmailIdentityLink(std::string email) = 0;
  virtual Task<LinkedIdentity> verifyEmailIdentityLink(std::string challengeId, std::string code) = 0;
  virtual Task<LinkedIdentity> linkWithApple() = 0;
  virtual Task<LinkedIdentity> linkWithGoogle() = 0;
  virtual Task<OidcIdentityLinkChallenge> startOidcIdentityLink(std::string provider) = 0;
  virtual Task<LinkedIdentity> completeOidcIdentityLink(std::string challengeId, std::string idToken,
                                                        std::string nonce, std::string provider) = 0;

  // The signed-in session as last cached (read-only for other parts of the app).
  virtual const std::optional<AuthSession>& cachedSession() const = 0;
  // The account after every login, refresh and restore; nothing when the session is cleared.
  virtual Subscription listenAccount(std::function<void(const std::optional<Account>&)> listener) = 0;
};

class DeviceRepository {
 public:
  virtual ~DeviceRepository() = default;
  virtual Task<std::vector<Device>> listDevices() = 0;
  // Emits the device list now and 15 s after each list, until the subscription ends; the first failed
  // fetch ends it with `onError`.
  virtual Subscription watchDevices(std::function<void(const std::vector<Device>&)> onList,
                                    std::function<void(std::exception_ptr)> onError) = 0;
  virtual Task<void> revokeDevice(std::string deviceId) = 0;
  virtual Task<void> setFavorite(std::string deviceId, bool favorite) = 0;
  virtual Task<DeviceClaim> startDeviceClaim(std::string name, std::string platform, Json capabilities) = 0;
  virtual Task<std::optional<DeviceClaimApproval>> waitForDeviceClaimApproval(std::string claimId,
                                                                              std::string claimSecret) = 0;
  virtual Task<DeviceCredentials> confirmDeviceClaim(std::string claimId, std::string claimSecret,
                                                     std::string confirmationCode) = 0;
  virtual Task<SessionRequest> createSession(std::string deviceId, std::string mode,
                                             std::vector<std::string> scopes) = 0;
  virtual Task<RelayRoute> renewRoute(std::string sessionId, std::optional<std::string> relayId,
                                      std::optional<std::string> failedRelayId, std::int64_t expectedRouteEpoch,
                                      std::optional<std::string> failure) = 0;
  virtual Task<std::vector<RelayRoute>> listRelays() = 0;
  virtual Task<std::optional<AgentDeviceConfig>> loadAgentDeviceConfig() = 0;
};

class GrantRepository {
 public:
  virtual ~GrantRepository() = default;
  virtual Task<std::vector<AccessGrant>> listGrants() = 0;
  virtual Task<AccessGrant> createGrant(std::string deviceId, std::string granteeAccountId,
                                        std::vector<std::string> scopes) = 0;
  virtual Task<void> revokeGrant(std::string grantId) = 0;
};

// An answer to an assist invite, signed by this Mac's device key.
struct AssistDecision {
  std::string deviceId;
  std::string inviteId;
  std::int64_t issuedAt = 0;  // Unix seconds
  std::string signature;
};

class AssistInviteRepository {
 public:
  virtual ~AssistInviteRepository() = default;
  virtual Task<std::vector<AssistInvite>> listAssistInvites() = 0;
  virtual Task<void> approveAssistInvite(AssistDecision decision) = 0;
  virtual Task<void> rejectAssistInvite(AssistDecision decision) = 0;
};

class NotificationRepository {
 public:
  virtual ~NotificationRepository() = default;
  virtual Task<std::vector<AccountNotification>> listNotifications() = 0;
  virtual Task<void> markNotificationRead(std::string notificationId) = 0;
  virtual Task<void> markAllNotificationsRead() = 0;
};

class AgentBackend : public AuthRepository,
                     public DeviceRepository,
                     public GrantRepository,
                     public AssistInviteRepository,
                     public NotificationRepository {};

}  // namespace tarvo
