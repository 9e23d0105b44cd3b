#pragma once

// The account's devices as the pages show them. One model per app: the devices, favourites and assist pages
// all read it and none watches the service itself, so the list is fetched at the service's rhythm (at once,
// then 15 s after each answer) however often the pages redraw.
//
// It watches while the hub is ready and forgets the list when the hub leaves that phase. A failed fetch ends
// the watch and leaves the error; 15 s later, at the list's own rhythm, it watches again from a fresh request
// (as `refresh` does at once), the last list or error staying until it answers.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>

#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/clock.hpp"

namespace tarvo {

class AgentServices;

inline constexpr Duration kDeviceListRetry{15000};

class DeviceListModel {
 public:
  explicit DeviceListModel(AgentServices& hub);
  ~DeviceListModel();
  DeviceListModel(const DeviceListModel&) = delete;
  DeviceListModel& operator=(const DeviceListModel&) = delete;

  // The last list; none before the first answer of the current phase.
  const std::optional<std::vector<Device>>& devices() const { return devices_; }
  // The failure that ended the watch (its text through `agentErrorMessage`); empty while it runs.
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  bool watching() const { return watching_; }

  // Watches again from a request now; nothing outside the ready phase.
  void refresh();

  // Hears every change of the list or the error.
  Subscription listen(std::function<void()> changed);

 private:
  void follow();
  void watch();
  void cancelRetry();

  AgentServices& hub_;
  std::optional<std::vector<Device>> devices_;
  std::string error_;
  bool watching_ = false;
  bool active_ = false;  // the hub is ready
  Subscription watch_;
  std::optional<TimerId> retry_;
  Broadcast<int> changes_;
  QMetaObject::Connection hubChanges_;
};

}  // namespace tarvo
