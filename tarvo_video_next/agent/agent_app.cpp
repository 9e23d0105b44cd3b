#include "tarvo_video_next/agent/agent_app.hpp"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QSysInfo>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "tarvo_video_next/agent/agent_claim_page.hpp"
#include "tarvo_video_next/agent/agent_login_page.hpp"
#include "tarvo_video_next/agent/agent_pages.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/agent/assist_page.hpp"
#include "tarvo_video_next/agent/device_list.hpp"
#include "tarvo_video_next/agent/devices_page.hpp"
#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/ui/dialogs.hpp"
#include "tarvo_video_next/ui/error_message.hpp"
#include "tarvo_video_next/ui/session/panels/file_transfer_panel.hpp"
#include "tarvo_video_next/ui/session/session_stage.hpp"
#include "tarvo_video_next/ui/session/viewer_port.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"

namespace tarvo {

using ui::Glyph;

// ---- shared page helpers ----

std::function<std::string()> hostNameSource(const AgentUiEnvironment& env) {
  if (env.hostName) return env.hostName;
  return [] { return QSysInfo::machineHostName().toStdString(); };
}

QScrollArea* makeCentredScroll(QWidget* parent, int maxWidth, QVBoxLayout** column, bool card, bool fromTop) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* area = new QWidget(scroll);
  auto* rows = new QVBoxLayout(area);
  rows->setContentsMargins(24, 24, 24, 24);
  auto* line = new QHBoxLayout();
  line->addStretch();
  QWidget* content = nullptr;
  if (card) {
    QVBoxLayout* body = nullptr;
    content = ui::makeCard(area, &body);
    *column = body;
  } else {
    content = new QWidget(area);
    *column = new QVBoxLayout(content);
    (*column)->setSpacing(12);
  }
  content->setMaximumWidth(maxWidth);
  content->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  line->addWidget(content, 100);
  line->addStretch();
  if (!fromTop) rows->addStretch();
  rows->addLayout(line);
  rows->addStretch();
  scroll->setWidget(area);
  return scroll;
}

namespace {

const char* destinationTitle(AgentDestination d) {
  switch (d) {
    case AgentDestination::devices: return "全部设备";
    case AgentDestination::assist: return "开始协助";
    case AgentDestination::favorites: return "收藏设备";
    case AgentDestination::notifications: return "通知";
    case AgentDestination::settings: return "设置";
  }
  return "";
}

}  // namespace

// The sidebar's parts (named, so that the shell's private structs may hold them).
namespace shell_sidebar {

// A full-width flat header of a sidebar section: icon, title, and a chevron up while open.
class SidebarSectionHeader : public QPushButton {
 public:
  SidebarSectionHeader(const std::string& title, Glyph glyph, QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet("QPushButton { border: none; text-align: left; background: transparent; }"
                  "QPushButton:hover { background: #E9EBEF; }");
    setFixedHeight(48);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(16, 0, 12, 0);
    auto* icon = ui::glyphLabel(glyph, 0xFF374151, 22, this);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(icon);
    auto* label = ui::plainLabel(title, this, 18, true);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(label, 1);
    chevron_ = new QLabel(this);
    chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(chevron_);
    setOpen(true);
  }
  void setOpen(bool open) {
    open_ = open;
    chevron_->setPixmap(ui::glyphIcon(open ? Glyph::chevronUp : Glyph::chevronDown, 0xFF6B7280, 18).pixmap(18, 18));
  }
  bool isOpen() const { return open_; }

 private:
  QLabel* chevron_ = nullptr;
  bool open_ = true;
};

// One 52-high row of the sidebar; a selected one has a grey background, an accent icon and a heavier label.
class SidebarItemButton : public QPushButton {
 public:
  SidebarItemButton(const std::string& label, Glyph glyph, QWidget* parent)
      : QPushButton(QString::fromStdString(label), parent), glyph_(glyph) {
    setFixedHeight(52);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(22, 22));
    setSelected(false);
  }
  void setSelected(bool selected) {
    selected_ = selected;
    setIcon(ui::glyphIcon(glyph_, selected ? ui::kAccent : 0xFF4B5563, 22));
    setStyleSheet(QString("QPushButton { border: none; border-radius: 8px; text-align: left; padding-left: 28px;"
                          " font-size: 15px; font-weight: %1; background: %2; color: #1F2329; }"
                          "QPushButton:hover { background: %3; }")
                      .arg(selected ? 600 : 400)
                      .arg(selected ? "#D0D0D0" : "transparent")
                      .arg(selected ? "#D0D0D0" : "#E9EBEF"));
  }
  bool selected() const { return selected_; }

 private:
  Glyph glyph_;
  bool selected_ = false;
};

}  // namespace shell_sidebar

namespace {

// An error shown under a session's end is cut after this many characters.
constexpr int kSessionEndCauseLimit = 300;

QToolButton* topBarButton(QWidget* parent, Glyph glyph, const char* name) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setIcon(ui::glyphIcon(glyph, 0xFF374151, 24));
  button->setIconSize(QSize(24, 24));
  button->setFixedSize(40, 40);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// The toolkit's file dialog, answered on the event loop.
class DialogFilePicker : public FilePicker {
 public:
  Task<std::optional<PickedFile>> pickFile() override {
    Completion<std::optional<std::string>> picked;
    auto* dialog = new QFileDialog(QApplication::activeWindow(), "选择要发送的文件");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, picked](int result) mutable {
      const auto files = dialog->selectedFiles();
      picked.set(result == QDialog::Accepted && !files.isEmpty() ? std::optional<std::string>(files.front().toStdString())
                                                                 : std::nullopt);
    });
    dialog->open();
    const auto path = co_await picked;
    if (!path) co_return std::nullopt;
    co_return pickedFileAt(*path);
  }
};

// Where the folder picker opens: the user's Downloads folder, else the home folder.
QString folderPickerStart() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
  return QDir::homePath();
}

// The folder listing in the app's language whatever the system's: folders are "文件夹" (the toolkit's own word
// from its file dialog; its Chinese catalogue lacks the one the listing asks for) and days are written the
// Chinese way.
class ChineseFolderListing : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (role == Qt::DisplayRole && files != nullptr) {
      const QModelIndex source = mapToSource(index);
      if (index.column() == 2 && files->isDir(source)) return QCoreApplication::translate("QFileDialog", "Folder");
      if (index.column() == 3) {
        // The day alone: the column has room for the toolkit's own short date and time, not for the Chinese ones.
        const QDate day = files->lastModified(source).date();
        return QLocale(QLocale::Chinese, QLocale::China).toString(day, QLocale::ShortFormat);
      }
    }
    return QIdentityProxyModel::data(index, role);
  }
};

// The toolkit's own dialog (not the desktop's), so that it speaks the app's language.
class DialogFolderPicker : public FolderPicker {
 public:
  Task<std::optional<std::string>> pickFolder() override {
    Completion<std::optional<std::string>> picked;
    auto* dialog = new QFileDialog(QApplication::activeWindow(), "选择保存位置");
    dialog->setObjectName("agent-folder-picker");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setProxyModel(new ChineseFolderListing(dialog));
    dialog->setDirectory(folderPickerStart());
    dialog->resize(720, 460);  // every column of the listing in view
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, picked](int result) mutable {
      const auto files = dialog->selectedFiles();
      picked.set(result == QDialog::Accepted && !files.isEmpty() ? std::optional<std::string>(files.front().toStdString())
                                                                 : std::nullopt);
    });
    dialog->open();
    co_return co_await picked;
  }
};

}  // namespace

std::shared_ptr<FilePicker> makeDialogFilePicker() { return std::make_shared<DialogFilePicker>(); }
std::shared_ptr<FolderPicker> makeDialogFolderPicker() { return std::make_shared<DialogFolderPicker>(); }

// ---- the shell ----

struct AgentDesktopShell::Sidebar {
  shell_sidebar::SidebarSectionHeader* devices = nullptr;
  shell_sidebar::SidebarItemButton* allDevices = nullptr;
  shell_sidebar::SidebarSectionHeader* assist = nullptr;
  shell_sidebar::SidebarItemButton* startAssist = nullptr;
  shell_sidebar::SidebarItemButton* favorites = nullptr;
};

struct AgentDesktopShell::FileControls {
  QWidget* box = nullptr;
  QWidget* statusBlock = nullptr;
  QLabel* status = nullptr;
  QProgressBar* progress = nullptr;
  QToolButton* cancel = nullptr;
  QToolButton* send = nullptr;
  QToolButton* save = nullptr;
  QToolButton* history = nullptr;
};

AgentDesktopShell::AgentDesktopShell(AgentServices& hub, Publisher& publisher, Viewer* viewer,
                                     PhoneSessionServices* phone, AgentUiEnvironment env, QWidget* parent)
    : QWidget(parent), hub_(hub), publisher_(publisher), viewer_(viewer), phone_(phone), env_(env) {
  setObjectName("agent-desktop-shell");
  setProperty("page", true);
  setAttribute(Qt::WA_StyledBackground);
  deviceList_ = std::make_unique<DeviceListModel>(hub_);
  screens_ = new QStackedLayout(this);
  body_ = new QWidget(this);
  body_->setObjectName("agent-shell-body");
  screens_->addWidget(body_);
  auto* row = new QHBoxLayout(body_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebarBox_ = buildSidebar();
  row->addWidget(sidebarBox_);

  auto* main = new QWidget(body_);
  auto* column = new QVBoxLayout(main);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildTopBar());
  column->addWidget(ui::makeDivider(main));
  phasePages_ = new QStackedWidget(main);
  auto* loading = new QWidget(phasePages_);
  loading->setObjectName("agent-loading-page");
  auto* loadingLayout = new QVBoxLayout(loading);
  loadingLayout->addWidget(new ui::ProgressCircle(40, ui::kAccent, loading), 0, Qt::AlignCenter);
  phasePages_->addWidget(loading);
  login_ = new AgentLoginPage(hub_, env, phasePages_);
  phasePages_->addWidget(login_);
  claim_ = new AgentClaimPage(hub_, env, phasePages_);
  phasePages_->addWidget(claim_);
  readyPages_ = new QStackedWidget(phasePages_);
  readyPage_[0] = devicesPage_ = new AgentDevicesPage(hub_, *deviceList_, false, this, readyPages_);
  readyPage_[1] = assistPage_ = new AgentAssistPage(hub_, *deviceList_, phone_, readyPages_);
  readyPage_[2] = favoritesPage_ = new AgentDevicesPage(hub_, *deviceList_, true, this, readyPages_);
  readyPage_[3] = notifications_ = new AgentNotificationsPage(hub_, readyPages_);
  readyPage_[4] = settings_ = new AgentSettingsPage(hub_, readyPages_);
  for (auto* page : readyPage_) readyPages_->addWidget(page);
  phasePages_->addWidget(readyPages_);
  column->addWidget(phasePages_, 1);
  row->addWidget(main, 1);

  publisherChanges_ = publisher_.listen([this] {
    if (phase_ == AgentPhase::ready) settings_->refresh();
  });
  fileChanges_ = publisher_.fileTransfer().listen([this] { onFileTransferUpdate(); });
  if (viewer_) {
    port_ = std::make_unique<ViewerPortOnViewer>(*viewer_);
    connect(viewer_, &Viewer::changed, this, [this] {
      syncSessionScreen();
      showSessionEnd();
      refresh();
    });
  }
  syncSessionScreen();
  refresh();
}

AgentDesktopShell::~AgentDesktopShell() {
  // Session screens (one that has ended may still wait for its deletion) read the viewer port: they go first.
  delete stage_;
  stage_ = nullptr;
  for (const auto& ended : endedStages_) delete ended.data();
  tasks_.clear();
  publisherChanges_.reset();
  fileChanges_.reset();
  // The device list goes before the pages that read it; they only hold its subscriptions, which outlive it.
}

// ---- full pages above the shell ----

void AgentDesktopShell::push(AgentPage* page) {
  page->setParent(this);
  pushed_.push_back(page);
  screens_->addWidget(page);
  showTop();
  page->enter();
  page->refresh();
}

void AgentDesktopShell::pop(AgentPage* page) {
  const auto at = std::find(pushed_.begin(), pushed_.end(), page);
  if (at == pushed_.end()) return;
  std::vector<AgentPage*> gone(at, pushed_.end());
  pushed_.erase(at, pushed_.end());
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    (*it)->leave();
    screens_->removeWidget(*it);
    (*it)->hide();
    (*it)->deleteLater();  // a tap inside it may be the event in hand
  }
  showTop();
}

void AgentDesktopShell::popToRoot() {
  if (!pushed_.empty()) pop(pushed_.front());
}

void AgentDesktopShell::showTop() {
  if (stage_) {
    screens_->setCurrentWidget(stage_);
  } else {
    screens_->setCurrentWidget(pushed_.empty() ? body_ : static_cast<QWidget*>(pushed_.back()));
  }
}

// The session screen comes with the viewer's session and goes with it. A target switch or a recovery keeps
// the session active, so the same screen stays, with its zoom, mode and overlays.
void AgentDesktopShell::syncSessionScreen() {
  const bool active = viewer_ != nullptr && viewer_->sessionActive();
  if (active && !stage_) {
    SessionStageOptions options;
    if (!env_.clock && !systemClock_) systemClock_ = std::make_unique<SystemClock>();
    if (!env_.timers && !loopTimers_) loopTimers_ = std::make_unique<QtTimerSource>();
    options.environment.clock = env_.clock ? env_.clock : systemClock_.get();
    options.environment.timers = env_.timers ? env_.timers : loopTimers_.get();
    options.environment.preferences = env_.preferences;
    options.frames = env_.frames;
    stage_ = new SessionStage(*port_, std::move(options), this);
    // The app's light theme paints scroll areas white; the session screen's chrome is dark and see-through.
    stage_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    screens_->addWidget(stage_);
    showTop();
    stage_->setFocus();
  } else if (!active && stage_) {
    SessionStage* ended = stage_;
    stage_ = nullptr;
    screens_->removeWidget(ended);
    ended->hide();
    ended->deleteLater();  // the tap that ended the session may be the event in hand
    endedStages_.erase(std::remove(endedStages_.begin(), endedStages_.end(), nullptr), endedStages_.end());
    endedStages_.emplace_back(ended);
    showTop();
  }
}

// A session that ended on its own (the viewer gave up, or a failure ended it) leaves its reason on the assist
// page, where it was started: the session screen that showed the retries is gone by then.
void AgentDesktopShell::showSessionEnd() {
  std::optional<AssistSessionEnd> shown;
  if (!viewer_->sessionActive() && viewer_->sessionEnd()) {
    const ViewerSessionEnd& end = *viewer_->sessionEnd();
    shown = AssistSessionEnd{end.status, {}};
    if (end.cause) {
      QString cause = QString::fromStdString(agentErrorMessage(end.cause));
      if (cause.size() > kSessionEndCauseLimit) cause = cause.left(kSessionEndCauseLimit - 1) + QStringLiteral("…");
      shown->cause = cause.toStdString();
    }
  }
  assistPage_->showSessionEnd(std::move(shown));
}

QWidget* AgentDesktopShell::buildSidebar() {
  auto* box = new QWidget(this);
  box->setObjectName("agent-sidebar");
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet("QWidget#agent-sidebar { background: #F3F4F6; }");
  auto* outer = new QHBoxLayout(box);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* inner = new QWidget(box);
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(8, 16, 8, 12);
  column->setSpacing(2);
  sidebar_ = std::make_unique<Sidebar>();
  using shell_sidebar::SidebarItemButton;
  using shell_sidebar::SidebarSectionHeader;
  sidebar_->devices = new SidebarSectionHeader("我的设备", Glyph::devices, inner);
  sidebar_->devices->setObjectName("agent-devices-section");
  sidebar_->allDevices = new SidebarItemButton("全部设备", Glyph::grid, inner);
  sidebar_->allDevices->setObjectName("agent-all-devices-nav");
  sidebar_->assist = new SidebarSectionHeader("远程协助", Glyph::support, inner);
  sidebar_->assist->setObjectName("agent-assist-section");
  sidebar_->startAssist = new SidebarItemButton("开始协助", Glyph::devices, inner);
  ui::setKey(sidebar_->startAssist, "agent-start-assist-nav");
  sidebar_->favorites = new SidebarItemButton("收藏设备", Glyph::bookmark, inner);
  ui::setKey(sidebar_->favorites, "agent-favorites-nav");
  for (QWidget* w : std::initializer_list<QWidget*>{sidebar_->devices, sidebar_->allDevices, sidebar_->assist,
                                                    sidebar_->startAssist, sidebar_->favorites}) {
    column->addWidget(w);
  }
  column->addStretch();
  auto* footer = ui::plainLabel(std::string("Tarvo Agent · ") + kAgentVersion, inner, 12);
  footer->setObjectName("agent-sidebar-footer");
  ui::setTextColor(footer, ui::kHint);
  column->addWidget(footer, 0, Qt::AlignHCenter);
  outer->addWidget(inner, 1);
  auto* divider = new QFrame(box);
  divider->setProperty("divider", true);
  divider->setFixedWidth(1);
  outer->addWidget(divider);

  connect(sidebar_->devices, &QPushButton::clicked, this, [this] {
    devicesSectionOpen_ = !devicesSectionOpen_;
    refresh();
  });
  connect(sidebar_->assist, &QPushButton::clicked, this, [this] {
    assistSectionOpen_ = !assistSectionOpen_;
    refresh();
  });
  connect(sidebar_->allDevices, &QPushButton::clicked, this, [this] { select(AgentDestination::devices); });
  connect(sidebar_->startAssist, &QPushButton::clicked, this, [this] { select(AgentDestination::assist); });
  connect(sidebar_->favorites, &QPushButton::clicked, this, [this] { select(AgentDestination::favorites); });
  return box;
}

QWidget* AgentDesktopShell::buildTopBar() {
  auto* bar = new QWidget(this);
  bar->setObjectName("agent-top-bar");
  bar->setFixedHeight(64);
  auto* line = new QHBoxLayout(bar);
  line->setContentsMargins(24, 0, 16, 0);
  line->setSpacing(6);
  title_ = ui::plainLabel("", bar, 20, true);
  title_->setObjectName("agent-title");
  line->addWidget(title_);
  line->addStretch();

  files_ = std::make_unique<FileControls>();
  files_->box = new QWidget(bar);
  files_->box->setObjectName("agent-file-controls");
  auto* fileLine = new QHBoxLayout(files_->box);
  fileLine->setContentsMargins(0, 0, 0, 0);
  files_->statusBlock = new QWidget(files_->box);
  files_->statusBlock->setFixedWidth(160);
  auto* statusColumn = new QVBoxLayout(files_->statusBlock);
  statusColumn->setContentsMargins(0, 0, 0, 0);
  statusColumn->setSpacing(3);
  files_->status = ui::plainLabel("", files_->statusBlock, 10);
  files_->status->setObjectName("agent-file-status");
  statusColumn->addWidget(files_->status);
  files_->progress = new QProgressBar(files_->statusBlock);
  files_->progress->setObjectName("agent-file-progress");
  files_->progress->setRange(0, 1000);
  files_->progress->setTextVisible(false);
  files_->progress->setFixedHeight(4);
  statusColumn->addWidget(files_->progress);
  fileLine->addWidget(files_->statusBlock);
  files_->cancel = topBarButton(files_->box, Glyph::close, "agent-file-cancel");
  files_->cancel->setToolTip("取消文件传输");
  files_->send = topBarButton(files_->box, Glyph::upload, "agent-file-send");
  files_->send->setToolTip("发送文件到手机");
  files_->save = topBarButton(files_->box, Glyph::download, "agent-file-save");
  files_->save->setToolTip("保存接收的文件");
  files_->history = topBarButton(files_->box, Glyph::history, "agent-file-history");
  files_->history->setToolTip("文件传输记录");
  for (auto* button : {files_->cancel, files_->send, files_->save, files_->history}) fileLine->addWidget(button);
  line->addWidget(files_->box);

  notificationsButton_ = topBarButton(bar, Glyph::bell, "agent-notifications-button");
  badge_ = ui::plainLabel("", notificationsButton_, 10, true);
  ui::setKey(badge_, "agent-notification-badge");
  badge_->setAlignment(Qt::AlignCenter);
  badge_->setStyleSheet("QLabel { background: #E5484D; color: #FFFFFF; border-radius: 8px; padding: 0 4px; }");
  badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
  line->addWidget(notificationsButton_);
  accountButton_ = topBarButton(bar, Glyph::person, "agent-account-button");
  line->addWidget(accountButton_);
  menuButton_ = topBarButton(bar, Glyph::menu, "agent-menu-button");
  line->addWidget(menuButton_);

  connect(files_->cancel, &QToolButton::clicked, this, [this] { publisher_.fileTransfer().cancel(); });
  connect(files_->send, &QToolButton::clicked, this,
          [this] { tasks_.start(runFileAction(publisher_.fileTransfer().pickAndSend())); });
  connect(files_->save, &QToolButton::clicked, this,
          [this] { tasks_.start(runFileAction(publisher_.fileTransfer().saveReceived())); });
  connect(files_->history, &QToolButton::clicked, this,
          [this] { (void)FileTransferPanel::showFileTransferHistoryDialog(window(), publisher_.fileTransfer()); });
  connect(notificationsButton_, &QToolButton::clicked, this, [this] { select(AgentDestination::notifications); });
  connect(accountButton_, &QToolButton::clicked, this, [this] { select(AgentDestination::settings); });
  connect(menuButton_, &QToolButton::clicked, this, [this] {
    sidebarOpen_ = !sidebarOpen_;
    refresh();
  });
  return bar;
}

std::string AgentDesktopShell::title() const {
  switch (phase_) {
    case AgentPhase::loading:
    case AgentPhase::loggedOut: return "全部设备";
    case AgentPhase::enrolling: return "绑定设备";
    case AgentPhase::ready: return destinationTitle(destination_);
  }
  return "";
}

void AgentDesktopShell::select(AgentDestination destination) {
  if (phase_ != AgentPhase::ready) return;
  destination_ = destination;
  refresh();
}

void AgentDesktopShell::setPhase(AgentPhase phase) {
  if (phase != phase_) {
    // The pages above the shell belong to the ready phase's account and device.
    if (phase_ == AgentPhase::ready) popToRoot();
    leavePhasePages();
    if (phase != AgentPhase::ready) destination_ = AgentDestination::devices;
    phase_ = phase;
    enterPhasePages();
  }
  refresh();
}

void AgentDesktopShell::leavePhasePages() {
  switch (phase_) {
    case AgentPhase::loggedOut: login_->leave(); break;
    case AgentPhase::enrolling: claim_->leave(); break;
    case AgentPhase::ready:
      for (auto* page : readyPage_) page->leave();
      break;
    case AgentPhase::loading: break;
  }
}

void AgentDesktopShell::enterPhasePages() {
  switch (phase_) {
    case AgentPhase::loggedOut: login_->enter(); break;
    case AgentPhase::enrolling: claim_->enter(); break;
    case AgentPhase::ready:
      for (auto* page : readyPage_) page->enter();
      break;
    case AgentPhase::loading: break;
  }
}

void AgentDesktopShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  sidebarBox_->setFixedWidth(sidebarWidthFor(width()));
}

void AgentDesktopShell::refresh() {
  const bool ready = phase_ == AgentPhase::ready;
  sidebarBox_->setVisible(sidebarOpen_);
  sidebarBox_->setFixedWidth(sidebarWidthFor(width()));
  refreshSidebar();
  ui::setPlainText(title_, title());
  refreshFileControls();

  notificationsButton_->setEnabled(ready);
  notificationsButton_->setToolTip(ready ? "通知" : "登录后查看通知");
  const std::string badge = ready ? notificationBadgeText(hub_.unreadNotificationCount()) : "";
  ui::setPlainText(badge_, badge);
  badge_->setVisible(!badge.empty());
  if (!badge.empty()) {
    badge_->adjustSize();
    badge_->setMinimumWidth(16);
    badge_->resize(std::max(16, badge_->sizeHint().width()), 16);
    badge_->move(notificationsButton_->width() - badge_->width(), 0);
  }
  accountButton_->setEnabled(ready);
  accountButton_->setToolTip(ready ? "账号与设置" : "登录后查看账号");
  menuButton_->setToolTip(sidebarOpen_ ? "收起导航" : "展开导航");

  switch (phase_) {
    case AgentPhase::loading: phasePages_->setCurrentIndex(0); break;
    case AgentPhase::loggedOut:
      phasePages_->setCurrentIndex(1);
      login_->refresh();
      break;
    case AgentPhase::enrolling:
      phasePages_->setCurrentIndex(2);
      claim_->refresh();
      break;
    case AgentPhase::ready:
      phasePages_->setCurrentIndex(3);
      readyPages_->setCurrentIndex(static_cast<int>(destination_));
      for (auto* page : readyPage_) page->refresh();
      break;
  }
  for (auto* page : pushed_) page->refresh();
}

void AgentDesktopShell::refreshSidebar() {
  const bool ready = phase_ == AgentPhase::ready;
  sidebar_->devices->setOpen(devicesSectionOpen_);
  sidebar_->allDevices->setVisible(devicesSectionOpen_);
  sidebar_->allDevices->setSelected(destination_ == AgentDestination::devices);
  sidebar_->assist->setVisible(ready);
  sidebar_->assist->setOpen(assistSectionOpen_);
  sidebar_->startAssist->setVisible(ready && assistSectionOpen_);
  sidebar_->startAssist->setSelected(destination_ == AgentDestination::assist);
  sidebar_->favorites->setVisible(ready && assistSectionOpen_);
  sidebar_->favorites->setSelected(destination_ == AgentDestination::favorites);
}

void AgentDesktopShell::refreshFileControls() {
  auto& channel = publisher_.fileTransfer();
  const bool available = channel.isAvailable();
  const bool busy = channel.busy();
  const bool waitingToSave = channel.receivedFile().has_value();
  const bool history = !channel.history().empty();
  files_->box->setVisible(available || busy || waitingToSave || history);
  const QString status = QString::fromStdString(channel.statusText());
  files_->statusBlock->setVisible(!status.isEmpty());
  files_->status->setText(files_->status->fontMetrics().elidedText(status, Qt::ElideRight, 160));
  files_->progress->setVisible(busy);
  files_->progress->setValue(static_cast<int>(std::clamp(channel.progress(), 0.0, 1.0) * 1000));
  files_->cancel->setVisible(!waitingToSave && busy);
  files_->send->setVisible(!waitingToSave && !busy && available);
  files_->save->setVisible(waitingToSave);
  files_->history->setVisible(history);
}

Task<void> AgentDesktopShell::runFileAction(Task<void> action) {
  try {
    co_await std::move(action);
  } catch (const std::exception&) {
    // The channel reports its own failures in its status text.
  }
}

void AgentDesktopShell::onFileTransferUpdate() {
  refresh();
  closeEndedOfferQuestion();
  auto& channel = publisher_.fileTransfer();
  if (const FileTransferOffer* offer = offerQuestion_.toAsk(channel)) {
    const FileTransferOffer asked = *offer;
    QMetaObject::invokeMethod(
        this,
        [this, asked] {
          if (offerQuestion_.opening(publisher_.fileTransfer(), asked.transferId)) confirmIncomingFile(asked);
        },
        Qt::QueuedConnection);
    return;
  }
  const auto& offer = channel.incomingOffer();
  if (offer && channel.phase() == FileTransferPhase::received && offer->transferId != lastReceivedTransferId_) {
    lastReceivedTransferId_ = offer->transferId;
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (publisher_.fileTransfer().receivedFile()) {
            tasks_.start(runFileAction(publisher_.fileTransfer().saveReceived()));
          }
        },
        Qt::QueuedConnection);
  }
}

// A question whose offer has ended (the phone left, the channel closed, the phone withdrew it) closes without
// an answer.
void AgentDesktopShell::closeEndedOfferQuestion() {
  if (!offerQuestion_.ended(publisher_.fileTransfer())) return;
  const QPointer<QWidget> dialog = std::exchange(offerDialog_, nullptr);
  if (auto* question = qobject_cast<QDialog*>(dialog.data())) question->reject();
}

void AgentDesktopShell::confirmIncomingFile(const FileTransferOffer& offer) {
  const std::string text = "手机请求发送“" + ui::displayFileName(offer.name) + "”（" + transferSizeText(offer.size) +
                           "）。接收后仍需你选择保存位置。";
  QPointer<AgentDesktopShell> self(this);
  const std::string id = offer.transferId;
  auto* dialog = ui::openConfirmDialog(window(), "接收远程文件？", text, "拒绝", "接收", [self, id](bool yes) {
    if (!self) return;
    auto& channel = self->publisher_.fileTransfer();
    switch (self->offerQuestion_.answered(channel, id, yes)) {
      case IncomingOfferQuestion::Answer::accept:
        self->offerDialog_ = nullptr;
        self->tasks_.start(self->runFileAction(channel.acceptIncoming()));
        break;
      case IncomingOfferQuestion::Answer::reject:
        self->offerDialog_ = nullptr;
        channel.rejectIncoming();
        break;
      case IncomingOfferQuestion::Answer::none:
        break;  // closed with its offer: no answer
    }
  });
  dialog->setObjectName("agent-incoming-file-dialog");
  offerDialog_ = dialog;
}

// ---- the root ----

AgentApp::AgentApp(AgentServices& hub, Publisher& publisher, Viewer* viewer, PhoneSessionServices* phone,
                   AgentUiEnvironment env, QWidget* parent)
    : QWidget(parent), hub_(hub) {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    ui::applyLightTheme(*app);
    ui::installToolkitTranslations(*app);
  }
  setObjectName("agentWindow");
  setWindowTitle("Tarvo Agent");
  setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  shell_ = new AgentDesktopShell(hub, publisher, viewer, phone, std::move(env), this);
  layout->addWidget(shell_);
  connect(&hub_, &AgentServices::changed, this, [this] { shell_->setPhase(hub_.phase()); });
  shell_->setPhase(hub_.phase());
}

}  // namespace tarvo
