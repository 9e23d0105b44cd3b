#pragma once

// The ready phase's settings and notifications destinations.
//
// Settings: the service's address, the signed-in account with logout, the linked login identities, this
// Mac's binding, the two permissions that sharing needs (with a button that asks for them), and the app's
// version and protocol. Logout asks first; when the service cannot be told, the logout still completes here
// and a notice says so.
//
// Notifications: the account's notifications (a tap marks an unread one read), their error row, and the
// hub's local events, each time in local time.

#include "tarvo_video_next/agent/agent_page.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

class QLabel;

namespace tarvo {

class AgentServices;
class IdentityManagementCard;

class AgentSettingsPage : public AgentPage {
 public:
  AgentSettingsPage(AgentServices& hub, QWidget* parent = nullptr);
  ~AgentSettingsPage() override;

  void enter() override;
  void leave() override;
  void refresh() override;

  IdentityManagementCard& identityCard() const { return *identities_; }

 private:
  Task<void> logout();
  Task<void> requestPermissions();

  AgentServices& hub_;
  QLabel* address_ = nullptr;
  QLabel* email_ = nullptr;
  QLabel* accountId_ = nullptr;
  QLabel* deviceId_ = nullptr;
  QLabel* deviceAccount_ = nullptr;
  QLabel* screen_ = nullptr;
  QLabel* input_ = nullptr;
  IdentityManagementCard* identities_ = nullptr;

  TaskSet tasks_;  // last: its frames go first
};

class AgentNotificationsPage : public AgentPage {
 public:
  AgentNotificationsPage(AgentServices& hub, QWidget* parent = nullptr);
  void refresh() override;

 private:
  AgentServices& hub_;
  QWidget* list_ = nullptr;
};

// The label of a notification or event kind.
std::string agentKindLabel(const std::string& kind);

}  // namespace tarvo
