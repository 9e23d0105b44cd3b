#pragma once

// The ready phase's "开始协助" destination. It lists the assist requests that wait for this Mac's approval
// (polled every 4 s while the ready phase lasts) and lets the user approve, after a question that names the
// requesting account in full, or reject each; the hub signs the decision with the device key. Below, the
// account's other computers that are online, each with "连接", which opens a watching session through the
// phone-session services. The computers come from the app's one `DeviceListModel`.

#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/agent/agent_page.hpp"
#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

class QVBoxLayout;

namespace tarvo {

class AgentServices;
class DeviceListFrame;
class DeviceListModel;
class PhoneSessionServices;

inline constexpr Duration kAssistInvitePollInterval{4000};

// How the app's last watching session ended without the user: the viewer's last status and, when an error
// caused its last failure, that error in the app's words.
struct AssistSessionEnd {
  std::string status;
  std::string cause;
  bool operator==(const AssistSessionEnd&) const = default;
};

class AgentAssistPage : public AgentPage {
 public:
  AgentAssistPage(AgentServices& hub, DeviceListModel& devices, PhoneSessionServices* phone, QWidget* parent = nullptr);
  ~AgentAssistPage() override;

  // Starts afresh: no invites, a refresh now and every 4 s; `leave` stops the refreshes.
  void enter() override;
  void leave() override;
  void refresh() override;

  const std::vector<AssistInvite>& invites() const { return invites_; }
  const std::optional<std::string>& connectingDeviceId() const { return connectingDeviceId_; }
  bool polling() const { return pollTimer_.has_value(); }

  Task<void> refreshInvites();

  // Shows above the list how the last watching session ended on its own, until the next one starts; an empty
  // `end` takes it away. A new end is also logged.
  void showSessionEnd(std::optional<AssistSessionEnd> end);
  const std::optional<AssistSessionEnd>& sessionEnd() const { return sessionEnd_; }

 private:
  void rebuild();
  void fillList(QVBoxLayout* column, QWidget* body);
  QWidget* requestCard(QWidget* parent, const AssistInvite& invite);
  QWidget* computerCard(QWidget* parent, const Device& device);
  QWidget* sessionEndCard(QWidget* parent) const;
  Task<void> connectTo(Device device);
  Task<void> answerInvite(AssistInvite invite, bool approve);
  std::optional<std::string> thisMacId() const;

  AgentServices& hub_;
  DeviceListModel& devices_;
  PhoneSessionServices* phone_;
  std::vector<AssistInvite> invites_;
  std::optional<std::string> connectingDeviceId_;
  std::string connectedName_;  // the computer of the last connect
  std::optional<AssistSessionEnd> sessionEnd_;
  std::optional<TimerId> pollTimer_;
  Epoch shown_;
  std::optional<std::string> shownOwnId_;

  DeviceListFrame* frame_ = nullptr;
  Subscription listChanges_;

  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
