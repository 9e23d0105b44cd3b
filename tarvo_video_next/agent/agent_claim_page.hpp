#pragma once

// The page that enrols this Mac while the hub is enrolling: it starts a device claim, shows the claim's QR
// code for the phone app, waits for the phone's approval, shows the confirmation code both screens display,
// and once the user confirms that the codes agree, confirms the claim and hands over to the hub. A wait that
// fails (the service cannot be reached, an unknown claim state) ends in the failed step with its error and
// the button that starts again.

#include <optional>
#include <string>

#include "tarvo_video_next/agent/agent_page.hpp"
#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

class QLabel;

namespace tarvo {

class AgentServices;
class QrView;

namespace ui {
class ThemedButton;
}

enum class ClaimStep { idle, waitingScan, approved, confirming, failed };

class AgentClaimPage : public AgentPage {
 public:
  AgentClaimPage(AgentServices& hub, AgentUiEnvironment env, QWidget* parent = nullptr);
  ~AgentClaimPage() override;

  void enter() override;
  void leave() override;
  void refresh() override;

  ClaimStep step() const { return step_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& errorText() const { return error_; }
  const std::optional<DeviceClaim>& claim() const { return claim_; }

 private:
  Task<void> startClaim();
  Task<void> pollApproval(DeviceClaim claim);
  Task<void> confirm();

  AgentServices& hub_;
  std::function<std::string()> hostName_;
  ClaimStep step_ = ClaimStep::idle;
  std::optional<DeviceClaim> claim_;
  std::optional<std::string> error_;
  bool busy_ = false;
  Epoch shown_;

  ui::ThemedButton* generate_ = nullptr;
  QWidget* qrBlock_ = nullptr;
  QrView* qrView_ = nullptr;
  QWidget* codeBlock_ = nullptr;
  QLabel* code_ = nullptr;
  QLabel* expiry_ = nullptr;
  ui::ThemedButton* confirm_ = nullptr;
  ui::ThemedButton* copy_ = nullptr;
  ui::ThemedButton* regenerate_ = nullptr;
  QLabel* errorLabel_ = nullptr;

  TaskSet waits_;  // the approval waits: dropped when the page is left
  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
