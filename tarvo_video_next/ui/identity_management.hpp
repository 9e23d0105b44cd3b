#pragma once

// The settings page's card of the login identities linked to the signed-in account: it lists them, links an
// e-mail address (confirmed by a code), an Apple ID or a Google account, and loads the provider availability
// itself. It loads when it is entered and after every successful link; answers that arrive after it was left
// change nothing.

#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace tarvo {

class AuthRepository;

namespace ui {
class ThemedButton;
}

class IdentityManagementCard : public QWidget {
 public:
  explicit IdentityManagementCard(AuthRepository& api, QWidget* parent = nullptr);
  ~IdentityManagementCard() override;

  // Starts afresh (as a new card) and loads; `leave` drops whatever is still under way.
  void enter();
  void leave();

  // What the card holds, for the tests.
  const std::optional<std::vector<LinkedIdentity>>& identities() const { return identities_; }
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }

  // Replaces the entry with the same provider and e-mail, or appends it.
  static std::vector<LinkedIdentity> upsert(const std::optional<std::vector<LinkedIdentity>>& list,
                                            const LinkedIdentity& identity);
  static std::string providerLabel(const std::string& provider);

 private:
  Task<void> load(bool preserveStatus);
  Task<void> run(Task<void> action);
  Task<void> startEmailLinkSteps(std::string address);
  Task<void> verifyEmailLinkSteps(std::string challengeId, std::string code);
  Task<void> linkOidcSteps(std::string provider);
  void startEmailLink();
  void verifyEmailLink();
  void refresh();
  void rebuildRows();

  AuthRepository& api_;
  std::optional<std::vector<LinkedIdentity>> identities_;
  std::optional<AuthProviderAvailability> providers_;
  std::optional<std::string> loadError_, providerError_, actionError_, success_, emailChallengeId_;
  std::string sentTo_;
  bool loading_ = true;
  bool busy_ = false;
  bool showEmailForm_ = false;
  Epoch shown_;

  QToolButton* refreshButton_ = nullptr;
  QProgressBar* loadingBar_ = nullptr;
  QLabel* loadErrorLabel_ = nullptr;
  ui::ThemedButton* retryButton_ = nullptr;
  QLabel* providerErrorLabel_ = nullptr;
  ui::ThemedButton* recheckButton_ = nullptr;
  QLabel* emptyLine_ = nullptr;
  QWidget* rows_ = nullptr;
  QWidget* linkSection_ = nullptr;
  QWidget* addressStep_ = nullptr;
  QWidget* codeStep_ = nullptr;
  QLineEdit* emailEdit_ = nullptr;
  QLineEdit* codeEdit_ = nullptr;
  QLabel* sentLine_ = nullptr;
  ui::ThemedButton* sendButton_ = nullptr;
  ui::ThemedButton* cancelButton_ = nullptr;
  ui::ThemedButton* confirmButton_ = nullptr;
  ui::ThemedButton* changeButton_ = nullptr;
  ui::ThemedButton* addEmailButton_ = nullptr;
  ui::ThemedButton* appleButton_ = nullptr;
  ui::ThemedButton* googleButton_ = nullptr;
  QLabel* neutralLine_ = nullptr;
  QProgressBar* busyBar_ = nullptr;
  QLabel* actionErrorLabel_ = nullptr;
  QLabel* successLabel_ = nullptr;

  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
