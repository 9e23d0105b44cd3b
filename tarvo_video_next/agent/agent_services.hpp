#pragma once

// The app's state hub and its shared helpers.
//
// `AgentServices` holds the app's phase (loading, logged out, enrolling, ready), moves between them on
// login, enrolment and logout, brings the publisher online on the device's relay routes, polls the account's
// notifications every 20 s, loads the sign-in providers, signs assist decisions with the device key and keeps
// a local log of recent events. The shell and the pages read its state and rebuild on `changed()`.
//
// Its operations start at once and run for as long as the hub lives, whether or not the caller waits for
// them: each returns a `Completion` that any number of callers may await. Bootstrap, logout and unbinding
// raise the hub's epoch; every step of bootstrap, login, enrolment and the device start checks it after each
// wait, so a continuation that a newer one overtook sets no phase and starts no publisher.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

namespace tarvo {

class AgentBackend;
class CredentialStore;
class DeviceIdentity;
class Publisher;

inline constexpr const char* kAgentVersion = "0.5.1+16";
inline constexpr Duration kNotificationPollInterval{20000};
inline constexpr std::size_t kAgentEventLimit = 200;

enum class AgentPhase { loading, loggedOut, enrolling, ready };

const char* toString(AgentPhase phase);

// One entry of the hub's local log.
struct AgentEvent {
  UtcTime at;        // shown in local time
  std::string kind;  // "claim", "signal", "error", "account", "assist", "favorite"
  std::string text;
};

// The hub's time.
struct AgentHubEnvironment {
  const Clock* clock = nullptr;   // none: the system clock
  TimerSource* timers = nullptr;  // none: timers on the Qt event loop
};

class AgentServices : public QObject {
  Q_OBJECT

 public:
  using Environment = AgentHubEnvironment;

  // The client, the credential store, the device identity, the publisher and the client's validated base
  // URL. None of them is owned; all must outlive the hub.
  AgentServices(AgentBackend& api, std::shared_ptr<CredentialStore> store, std::shared_ptr<DeviceIdentity> identity,
                Publisher& publisher, std::string baseUri, Environment environment = {});
  ~AgentServices() override;

  // ---- operations ----
  Completion<void> bootstrap();
  Completion<void> onLoggedIn();
  // StateError "device_credentials_missing" when the stored device credentials cannot be read.
  Completion<void> completeEnrollment();
  Completion<void> onDeviceRevoked();
  // Completes locally even when the service's logout fails, then fails with that error.
  Completion<void> logout();
  Completion<void> refreshAuthProviders();
  // `generation` defaults to the current poll generation.
  Completion<void> refreshNotifications(std::optional<std::uint64_t> generation = std::nullopt);
  Completion<void> markNotificationRead(std::string notificationId);
  Completion<void> markAllNotificationsRead();
  // StateError "assist_request_device_mismatch" for an invite that does not name this Mac of the signed-in
  // account, before anything is signed.
  Completion<void> decideAssistInvite(AssistInvite invite, bool approve);
  void log(const std::string& kind, const std::string& text);

  // Runs `task` for as long as the hub lives, whoever waits for it: the pages hand over service calls that
  // must finish even when the page is left (a login that stores a session, a claim that stores credentials).
  template <typename T>
  Completion<T> keep(Task<T> task) {
    return tasks_.run(std::move(task));
  }

  // ---- state ----
  AgentPhase phase() const { return phase_; }
  const std::string& phaseError() const { return phaseError_; }
  const std::optional<DeviceCredentials>& credentials() const { return credentials_; }
  const std::optional<AuthProviderAvailability>& providers() const { return providers_; }
  bool providersLoading() const { return providersLoading_; }
  const std::string& providersError() const { return providersError_; }
  const std::string& notificationsError() const { return notificationsError_; }
  const std::vector<AgentEvent>& events() const { return events_; }
  const std::vector<AccountNotification>& notifications() const { return notifications_; }
  int unreadNotificationCount() const;
  // The account of the client's current login session.
  std::optional<Account> signedInAccount() const;

  AgentBackend& api() const { return api_; }
  Publisher& publisher() const { return publisher_; }
  const std::string& baseUri() const { return baseUri_; }
  const Clock& clock() const { return *clock_; }
  TimerSource& timers() const { return *timers_; }

  // For the tests.
  std::uint64_t pollGeneration() const { return pollGeneration_; }
  bool polling() const { return pollTimer_.has_value(); }
  bool refreshing() const { return refreshing_; }

 signals:
  void changed();

 private:
  Task<void> runBootstrap();
  Task<void> runOnLoggedIn();
  Task<void> runCompleteEnrollment();
  Task<void> runOnDeviceRevoked();
  Task<void> runLogout();
  Task<void> runRefreshAuthProviders();
  Task<void> runRefreshNotifications(std::uint64_t generation);
  Task<void> runMarkRead(std::optional<std::string> notificationId);
  Task<void> runDecideAssistInvite(AssistInvite invite, bool approve);
  Task<void> afterAccountReady(Epoch::Token token);
  Task<void> startAgentRuntime(Epoch::Token token);
  Task<void> startPublisher(std::string primary, std::optional<std::string> standby);
  void startNotificationPolling();
  void stopNotificationPolling();
  std::optional<std::string> signedInAccountId() const;
  void notify() { emit changed(); }

  AgentBackend& api_;
  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<DeviceIdentity> identity_;
  Publisher& publisher_;
  std::string baseUri_;
  std::unique_ptr<Clock> ownClock_;
  std::unique_ptr<TimerSource> ownTimers_;
  const Clock* clock_ = nullptr;
  TimerSource* timers_ = nullptr;

  AgentPhase phase_ = AgentPhase::loading;
  std::string phaseError_;
  std::optional<DeviceCredentials> credentials_;
  std::optional<AuthProviderAvailability> providers_;
  bool providersLoading_ = false;
  std::string providersError_;
  std::string notificationsError_;
  std::vector<AgentEvent> events_;
  std::vector<AccountNotification> notifications_;
  std::optional<TimerId> pollTimer_;
  bool refreshing_ = false;
  std::uint64_t pollGeneration_ = 0;
  Epoch epoch_;

  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
