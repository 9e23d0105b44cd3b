#include "tarvo_video_next/agent/device_list.hpp"

#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/ui/error_message.hpp"

namespace tarvo {

DeviceListModel::DeviceListModel(AgentServices& hub) : hub_(hub) {
  hubChanges_ = QObject::connect(&hub_, &AgentServices::changed, [this] { follow(); });
  follow();
}

DeviceListModel::~DeviceListModel() {
  QObject::disconnect(hubChanges_);
  cancelRetry();
  watch_.reset();
}

void DeviceListModel::cancelRetry() {
  if (retry_) hub_.timers().cancel(*retry_);
  retry_.reset();
}

Subscription DeviceListModel::listen(std::function<void()> changed) {
  return changes_.listen([changed = std::move(changed)](const int&) { changed(); });
}

// Starts watching when the hub becomes ready and forgets everything when it leaves that phase; any other
// change of the hub leaves the watch alone.
void DeviceListModel::follow() {
  const bool ready = hub_.phase() == AgentPhase::ready;
  if (ready == active_) return;
  active_ = ready;
  if (ready) {
    watch();
    return;
  }
  cancelRetry();
  watch_.reset();
  watching_ = false;
  devices_.reset();
  error_.clear();
  changes_.publish(0);
}

void DeviceListModel::refresh() {
  if (!active_) return;
  watch();
}

void DeviceListModel::watch() {
  cancelRetry();
  watch_.reset();
  watching_ = true;
  watch_ = hub_.api().watchDevices(
      [this](const std::vector<Device>& list) {
        devices_ = list;
        error_.clear();
        changes_.publish(0);
      },
      [this](std::exception_ptr failure) {
        watching_ = false;
        error_ = agentErrorMessage(failure);
        retry_ = hub_.timers().singleShot(kDeviceListRetry, [this] {
          retry_.reset();
          if (active_) watch();
        });
        changes_.publish(0);
      });
}

}  // namespace tarvo
