#pragma once

// The account's devices, as the ready phase's "全部设备" and "收藏设备" destinations show them: computers and
// phones or tablets in two sections that fold, this Mac and devices shared through a grant marked, presence
// and recent activity, a star that marks favourites at once and rolls back when the service refuses, and a
// tap that opens a device's detail. The list comes from the app's one `DeviceListModel`; its failure shows an
// error view whose "重试" watches the list again (the hub's own error keeps its banner with the hub's retry).

#include <functional>
#include <map>
#include <string>

#include "tarvo_video_next/agent/agent_page.hpp"
#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

#include <QStackedWidget>

class QLabel;
class QVBoxLayout;

namespace tarvo {

class AgentServices;
class DeviceListModel;

// The body of a page over the device list: the list's failure (its text and "重试", which watches the list
// again), a progress circle before the first list, and else a scrolling column `maxWidth` wide at most that
// `show` has filled afresh. Its views are keyed "<key>-error", "<key>-error-text", "<key>-retry" and
// "<key>-loading".
class DeviceListFrame : public QStackedWidget {
 public:
  DeviceListFrame(DeviceListModel& devices, const std::string& key, int maxWidth, bool errorIcon, QWidget* parent);
  // Shows the list's state; for a list, `fill` fills a new column (in `body`), which then replaces the old one.
  void show(const std::function<void(QVBoxLayout* column, QWidget* body)>& fill);

 private:
  DeviceListModel& devices_;
  QLabel* errorText_ = nullptr;
  QWidget* listArea_ = nullptr;
  QWidget* listBody_ = nullptr;
};

class AgentDevicesPage : public AgentPage {
 public:
  AgentDevicesPage(AgentServices& hub, DeviceListModel& devices, bool favoritesOnly, AgentNavigator* navigator,
                   QWidget* parent = nullptr);
  ~AgentDevicesPage() override;

  void refresh() override;

  bool favoritesOnly() const { return favoritesOnly_; }
  bool computersExpanded() const { return computersExpanded_; }
  bool phonesExpanded() const { return phonesExpanded_; }
  // The flag shown for `device`: this page's own choice when it made one, else the service's.
  bool displayedFavorite(const Device& device) const;

  void openDetail(const Device& device);
  void showAddDeviceHelp();

 private:
  void rebuild();
  void fillList(QVBoxLayout* column, QWidget* area);
  void addSection(QVBoxLayout* column, QWidget* area, const std::vector<Device>& list, bool computers);
  QWidget* deviceCard(QWidget* parent, const Device& device);
  Task<void> toggleFavorite(Device device);

  AgentServices& hub_;
  DeviceListModel& devices_;
  bool favoritesOnly_;
  AgentNavigator* navigator_;
  bool computersExpanded_ = true;
  bool phonesExpanded_ = true;
  std::map<std::string, bool> favoriteOverrides_;

  DeviceListFrame* frame_ = nullptr;
  // What the list was last built with of the hub.
  std::string shownHubError_;
  std::string shownOwnId_;
  Subscription listChanges_;

  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
