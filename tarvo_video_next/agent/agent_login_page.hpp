#pragma once

// The page shown while nobody is signed in. Three views: the start view, the sign-in view (an e-mail code,
// Apple, Google, as the service offers them) and the QR login view, whose code the phone app approves. The
// QR view runs on the hub's clock and timers: the first poll 2 s after the code is shown, each next one 2 s
// after the previous answer, a countdown every second until the challenge expires. Each QR step remembers
// its attempt and drops its result once the attempt has moved on, the page was left or the challenge expired.

#include <memory>
#include <optional>
#include <string>

#include "tarvo_video_next/agent/agent_page.hpp"
#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

class QLabel;
class QLineEdit;
class QStackedWidget;

namespace tarvo {

class AgentServices;
class QrView;

namespace ui {
class ThemedButton;
}

class AgentLoginPage : public AgentPage {
 public:
  AgentLoginPage(AgentServices& hub, AgentUiEnvironment env, QWidget* parent = nullptr);
  ~AgentLoginPage() override;

  void enter() override;
  void leave() override;
  void refresh() override;

  // The state the tests look at.
  bool busy() const { return busy_; }
  bool qrPolling() const { return qrPolling_; }
  bool qrExpired() const { return qrExpired_; }
  bool qrStarting() const { return qrStarting_; }
  const std::optional<std::string>& qrError() const { return qrError_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<QrLoginChallenge>& qrChallenge() const { return qrChallenge_; }
  Duration qrRemaining() const { return qrRemaining_; }

 private:
  void buildStartView(QWidget* view);
  void buildCredentialsView(QWidget* view);
  void buildQrView(QWidget* view);

  Task<void> run(Task<void> action);
  Task<void> sendCodeSteps(std::string email);
  Task<void> verifySteps(std::string challengeId, std::string code);
  Task<void> signInSteps(bool apple);
  void openQrLogin();
  void startQrChallenge();
  Task<void> startQrSteps(int attempt);
  void countdownTick(int attempt);
  void scheduleQrPoll(int attempt);
  Task<void> pollQrLogin(int attempt);
  void stopQrTimers();
  void leaveQrLogin();
  void resetState();

  AgentServices& hub_;
  std::function<std::string()> hostName_;

  bool codeSent_ = false;
  bool busy_ = false;
  bool showCredentials_ = false;
  bool showQrLogin_ = false;
  bool qrStarting_ = false;
  bool qrPolling_ = false;
  bool qrExpired_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> qrError_;
  std::string challengeId_;
  std::optional<QrLoginChallenge> qrChallenge_;
  std::shared_ptr<QrLoginCancellation> qrCancellation_;
  Duration qrRemaining_{0};
  std::optional<TimerId> qrPollTimer_;
  std::optional<TimerId> qrCountdownTimer_;
  int qrAttempt_ = 0;
  bool helpOpen_ = false;
  Epoch shown_;

  QStackedWidget* views_ = nullptr;
  // start view
  QLabel* startPhaseError_ = nullptr;
  ui::ThemedButton* retryConnect_ = nullptr;
  // sign-in view
  ui::ThemedButton* back_ = nullptr;
  QWidget* emailBlock_ = nullptr;
  QWidget* addressStep_ = nullptr;
  QWidget* codeStep_ = nullptr;
  QLineEdit* emailEdit_ = nullptr;
  QLineEdit* codeEdit_ = nullptr;
  QLabel* sentLine_ = nullptr;
  ui::ThemedButton* sendCode_ = nullptr;
  ui::ThemedButton* verify_ = nullptr;
  ui::ThemedButton* changeEmail_ = nullptr;
  QLabel* phaseError_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QWidget* providerLoading_ = nullptr;
  QLabel* providerError_ = nullptr;
  ui::ThemedButton* providerRetry_ = nullptr;
  QLabel* noProviders_ = nullptr;
  ui::ThemedButton* recheck_ = nullptr;
  QWidget* otherWays_ = nullptr;
  QLabel* otherHeading_ = nullptr;
  QWidget* qrEntry_ = nullptr;
  ui::ThemedButton* qrSignIn_ = nullptr;
  ui::ThemedButton* apple_ = nullptr;
  ui::ThemedButton* google_ = nullptr;
  // QR view
  QStackedWidget* codeArea_ = nullptr;
  QrView* qrView_ = nullptr;
  QWidget* qrLines_ = nullptr;
  QLabel* qrStatus_ = nullptr;
  QLabel* qrHint_ = nullptr;
  ui::ThemedButton* qrRefresh_ = nullptr;
  QLabel* qrErrorLabel_ = nullptr;
  QLabel* helpText_ = nullptr;
  QWidget* helpTile_ = nullptr;

  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
