#pragma once

// One device of the account, as a full page above the shell with a back button: its presence, id, platform,
// key fingerprint and last sighting; for a device the account owns, the access grants that let other accounts
// reach it (listed, created, revoked) and its unbinding. Unbinding this Mac clears its credentials, takes the
// app back to enrolment and returns to the shell; unbinding another device logs it and stays. A device shared
// with the account through a grant is only shown.
//
// One action at a time: while one runs the page's buttons are off; its error stays until the grants, loaded
// again after every action, load without one.

#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/agent/agent_page.hpp"
#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace tarvo {

class AgentServices;
class DeviceListModel;

namespace ui {
class ThemedButton;
}

class AgentDeviceDetailPage : public AgentPage {
 public:
  // `devices`, when given, is watched again once another device was unbound, so the lists drop it.
  AgentDeviceDetailPage(AgentServices& hub, Device device, AgentNavigator* navigator,
                        DeviceListModel* devices = nullptr, QWidget* parent = nullptr);
  ~AgentDeviceDetailPage() override;

  void enter() override;
  void refresh() override;

  const Device& device() const { return device_; }
  const std::optional<std::vector<AccessGrant>>& grants() const { return grants_; }
  const std::optional<std::string>& error() const { return error_; }
  bool busy() const { return busy_; }
  // The device's id is the one in this Mac's credentials.
  bool isThisMac() const;

  Task<void> reloadGrants();

 private:
  Task<void> run(std::function<Task<void>()> action);
  void createGrant();
  void confirmUnbind();
  Task<void> unbind();
  void rebuildGrants();
  void update();

  AgentServices& hub_;
  Device device_;
  AgentNavigator* navigator_;
  DeviceListModel* devices_;
  std::optional<std::vector<AccessGrant>> grants_;
  std::optional<std::string> error_;
  bool busy_ = false;
  bool entered_ = false;

  QLabel* origin_ = nullptr;
  QWidget* grantSection_ = nullptr;
  QWidget* grantLoading_ = nullptr;
  QLabel* grantsEmpty_ = nullptr;
  QWidget* grantRows_ = nullptr;
  QLineEdit* grantee_ = nullptr;
  QCheckBox* grantView_ = nullptr;
  QCheckBox* grantControl_ = nullptr;
  ui::ThemedButton* grantButton_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  ui::ThemedButton* unbindButton_ = nullptr;

  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
