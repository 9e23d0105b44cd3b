#pragma once

// The app's window. `AgentApp` is the root: it carries the title and the theme and hands the hub's phase to
// the desktop shell at every change of the hub. `AgentDesktopShell` is the window's body: a sidebar, a top
// bar with the publisher's file controls, and the page of the phase (the ready phase keeps five pages, one
// per destination, the devices, favourites and assist pages reading the app's one device list). Full pages
// (a device's detail) go above it. It also puts every file the phone offers to this Mac to the user, once per
// transfer, and asks where to save a received file once it has been verified. While the viewer's session is
// active the session screen covers the whole window, one screen per session; everything underneath lives on
// (the file questions open over the session screen) and shows again unchanged when the session ends. The
// question about an incoming file goes with its offer: when the phone leaves, the channel closes or the phone
// withdraws the offer, the question closes unanswered.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "tarvo_video_next/agent/agent_page.hpp"
#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/files/incoming_offer_question.hpp"
#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

class QLabel;
class QProgressBar;
class QStackedLayout;
class QStackedWidget;
class QToolButton;

namespace tarvo {

class FilePicker;
class FileTransferChannel;
class FolderPicker;
class PhoneSessionServices;
class Publisher;
class SessionStage;
class SystemClock;
class QtTimerSource;
class Viewer;
class ViewerPortOnViewer;
struct FileTransferOffer;

enum class AgentDestination { devices, assist, favorites, notifications, settings };

class AgentLoginPage;
class AgentClaimPage;
class AgentSettingsPage;
class AgentNotificationsPage;
class AgentDevicesPage;
class AgentAssistPage;
class DeviceListModel;

class AgentDesktopShell : public QWidget, public AgentNavigator {
 public:
  AgentDesktopShell(AgentServices& hub, Publisher& publisher, Viewer* viewer, PhoneSessionServices* phone,
                    AgentUiEnvironment env, QWidget* parent = nullptr);
  ~AgentDesktopShell() override;

  // The hub's phase, at every change of the hub: pages leave and enter as the phase moves; leaving the ready
  // phase brings the destination back to the devices.
  void setPhase(AgentPhase phase);

  // Navigation: effective only in the ready phase.
  void select(AgentDestination destination);

  AgentPhase phase() const { return phase_; }
  AgentDestination destination() const { return destination_; }
  bool sidebarOpen() const { return sidebarOpen_; }
  std::string title() const;
  AgentLoginPage& loginPage() const { return *login_; }
  AgentClaimPage& claimPage() const { return *claim_; }
  AgentSettingsPage& settingsPage() const { return *settings_; }
  AgentNotificationsPage& notificationsPage() const { return *notifications_; }
  AgentDevicesPage& devicesPage() const { return *devicesPage_; }
  AgentDevicesPage& favoritesPage() const { return *favoritesPage_; }
  AgentAssistPage& assistPage() const { return *assistPage_; }
  DeviceListModel& deviceList() const { return *deviceList_; }

  // ---- full pages above the shell ----
  void push(AgentPage* page) override;
  void pop(AgentPage* page) override;
  void popToRoot() override;
  // The page on top; nothing while the shell itself shows.
  AgentPage* topPage() const { return pushed_.empty() ? nullptr : pushed_.back(); }

  // The session screen while the viewer's session is active; nothing otherwise.
  SessionStage* sessionStage() const { return stage_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Sidebar;
  struct FileControls;

  QWidget* buildSidebar();
  QWidget* buildTopBar();
  void refresh();
  void refreshSidebar();
  void refreshFileControls();
  void showTop();
  void syncSessionScreen();
  void showSessionEnd();
  void enterPhasePages();
  void leavePhasePages();
  void onFileTransferUpdate();
  void closeEndedOfferQuestion();
  void confirmIncomingFile(const FileTransferOffer& offer);
  Task<void> runFileAction(Task<void> action);

  AgentServices& hub_;
  Publisher& publisher_;
  Viewer* viewer_;
  PhoneSessionServices* phone_;
  AgentUiEnvironment env_;
  std::unique_ptr<SystemClock> systemClock_;
  std::unique_ptr<QtTimerSource> loopTimers_;
  std::unique_ptr<ViewerPortOnViewer> port_;
  SessionStage* stage_ = nullptr;
  std::vector<QPointer<QWidget>> endedStages_;  // ended screens waiting for their deletion

  AgentPhase phase_ = AgentPhase::loading;
  AgentDestination destination_ = AgentDestination::devices;
  bool sidebarOpen_ = true;
  bool devicesSectionOpen_ = true;
  bool assistSectionOpen_ = true;
  IncomingOfferQuestion offerQuestion_;
  QPointer<QWidget> offerDialog_;  // the open question's dialog
  std::optional<std::string> lastReceivedTransferId_;

  std::unique_ptr<DeviceListModel> deviceList_;
  QStackedLayout* screens_ = nullptr;  // the shell's body, then the pages pushed above it
  QWidget* body_ = nullptr;
  std::vector<AgentPage*> pushed_;
  QWidget* sidebarBox_ = nullptr;
  std::unique_ptr<Sidebar> sidebar_;
  std::unique_ptr<FileControls> files_;
  QLabel* title_ = nullptr;
  QToolButton* notificationsButton_ = nullptr;
  QLabel* badge_ = nullptr;
  QToolButton* accountButton_ = nullptr;
  QToolButton* menuButton_ = nullptr;
  QStackedWidget* phasePages_ = nullptr;
  QStackedWidget* readyPages_ = nullptr;
  AgentLoginPage* login_ = nullptr;
  AgentClaimPage* claim_ = nullptr;
  AgentPage* readyPage_[5] = {};
  AgentSettingsPage* settings_ = nullptr;
  AgentNotificationsPage* notifications_ = nullptr;
  AgentDevicesPage* devicesPage_ = nullptr;
  AgentDevicesPage* favoritesPage_ = nullptr;
  AgentAssistPage* assistPage_ = nullptr;

  Subscription publisherChanges_;
  Subscription fileChanges_;
  TaskSet tasks_;  // last: its frames go first
};

class AgentApp : public QWidget {
 public:
  // Applies the theme to the running application and shows the shell for the hub's phase.
  AgentApp(AgentServices& hub, Publisher& publisher, Viewer* viewer, PhoneSessionServices* phone,
           AgentUiEnvironment env = {}, QWidget* parent = nullptr);

  AgentDesktopShell& shell() const { return *shell_; }

 private:
  AgentServices& hub_;
  AgentDesktopShell* shell_ = nullptr;
};

// The system's file and folder pickers (dialogs of the toolkit), for the publisher's file channel.
std::shared_ptr<FilePicker> makeDialogFilePicker();
std::shared_ptr<FolderPicker> makeDialogFolderPicker();

}  // namespace tarvo
