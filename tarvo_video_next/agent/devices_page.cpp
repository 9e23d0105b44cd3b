#include "tarvo_video_next/agent/devices_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/agent/device_detail_page.hpp"
#include "tarvo_video_next/agent/device_list.hpp"
#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/ui/dialogs.hpp"
#include "tarvo_video_next/ui/error_message.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"

namespace tarvo {

namespace {

constexpr QRgb kFavoriteAmber = 0xFFF5A623;
constexpr QRgb kOnlineGreen = 0xFF22A355;
constexpr QRgb kOfflineGrey = 0xFFB0B5BD;

ui::Glyph platformGlyph(const std::string& platform) {
  if (platform == "macos") return ui::Glyph::macDesktop;
  if (platform == "windows") return ui::Glyph::windowsDesktop;
  if (platform == "linux") return ui::Glyph::computer;
  if (platform == "android") return ui::Glyph::android;
  if (platform == "ios") return ui::Glyph::iphone;
  return ui::Glyph::devices;
}

// The 48 x 48 accent square with the platform's symbol in white.
class DevicesPageAvatar : public QWidget {
 public:
  DevicesPageAvatar(const std::string& platform, QWidget* parent) : QWidget(parent), glyph_(platformGlyph(platform)) {
    setFixedSize(48, 48);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgb(ui::kAccent));
    p.drawRoundedRect(rect(), 12, 12);
    p.drawPixmap(12, 12, ui::glyphIcon(glyph_, 0xFFFFFFFF, 24).pixmap(24, 24));
  }

 private:
  ui::Glyph glyph_;
};

// A card that opens something when tapped anywhere outside its own buttons.
class DevicesPageCard : public QFrame {
 public:
  using QFrame::QFrame;
  std::function<void()> onTap;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (onTap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onTap();
  }
};

// A small grey tag beside a device's name.
QLabel* devicesPageTag(const std::string& text, QWidget* parent) {
  auto* tag = ui::plainLabel(text, parent, 11);
  tag->setStyleSheet("QLabel { background: #EEF2F7; color: #4B5563; border-radius: 4px; padding: 1px 6px; }");
  return tag;
}

QToolButton* devicesPageIconButton(ui::Glyph glyph, QRgb color, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(ui::glyphIcon(glyph, color, 22));
  button->setIconSize(QSize(22, 22));
  button->setFixedSize(36, 36);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

// ---- the frame over the list ----

DeviceListFrame::DeviceListFrame(DeviceListModel& devices, const std::string& key, int maxWidth, bool errorIcon,
                                 QWidget* parent)
    : QStackedWidget(parent), devices_(devices) {
  auto* errorView = new QWidget(this);
  ui::setKey(errorView, key + "-error");
  auto* errorOuter = new QVBoxLayout(errorView);
  errorOuter->addStretch();
  auto* errorBox = new QWidget(errorView);
  errorBox->setMaximumWidth(440);
  auto* errorColumn = new QVBoxLayout(errorBox);
  errorColumn->setSpacing(14);
  if (errorIcon) errorColumn->addWidget(ui::glyphLabel(ui::Glyph::cloudOff, ui::kHint, 48, errorBox), 0, Qt::AlignHCenter);
  errorText_ = ui::plainLabel("", errorBox);
  errorText_->setObjectName(QString::fromStdString(key + "-error-text"));
  errorText_->setWordWrap(true);
  errorText_->setAlignment(Qt::AlignCenter);
  errorColumn->addWidget(errorText_);
  auto* retry = new ui::ThemedButton("重试", ui::ButtonStyle::outlined, errorBox);
  ui::setKey(retry, key + "-retry");
  retry->setIcon(ui::glyphIcon(ui::Glyph::refresh, ui::kAccent, 18));
  errorColumn->addWidget(retry, 0, Qt::AlignHCenter);
  errorOuter->addWidget(errorBox, 0, Qt::AlignHCenter);
  errorOuter->addStretch();
  addWidget(errorView);
  connect(retry, &QPushButton::clicked, this, [this] { devices_.refresh(); });

  auto* loading = new QWidget(this);
  loading->setObjectName(QString::fromStdString(key + "-loading"));
  auto* loadingLayout = new QVBoxLayout(loading);
  loadingLayout->addWidget(new ui::ProgressCircle(36, ui::kAccent, loading), 0, Qt::AlignCenter);
  addWidget(loading);

  QVBoxLayout* column = nullptr;
  auto* scroll = makeCentredScroll(this, maxWidth, &column, false, true);
  column->setContentsMargins(8, 0, 8, 24);
  listArea_ = new QWidget(column->parentWidget());
  auto* areaLayout = new QVBoxLayout(listArea_);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(listArea_);
  addWidget(scroll);
}

void DeviceListFrame::show(const std::function<void(QVBoxLayout* column, QWidget* body)>& fill) {
  if (devices_.failed()) {
    ui::setPlainText(errorText_, devices_.error());
    setCurrentIndex(0);
    return;
  }
  if (!devices_.devices()) {
    setCurrentIndex(1);
    return;
  }
  setCurrentIndex(2);
  ui::discardLater(listBody_);
  listBody_ = new QWidget(listArea_);
  listBody_->hide();
  auto* column = new QVBoxLayout(listBody_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  fill(column, listBody_);
  listArea_->layout()->addWidget(listBody_);
  listBody_->show();  // with all it holds, now: a tap right after a change finds the new list
}

// ---- the page ----

AgentDevicesPage::AgentDevicesPage(AgentServices& hub, DeviceListModel& devices, bool favoritesOnly,
                                   AgentNavigator* navigator, QWidget* parent)
    : AgentPage(parent), hub_(hub), devices_(devices), favoritesOnly_(favoritesOnly), navigator_(navigator) {
  setObjectName(favoritesOnly ? "agent-favorites-page" : "agent-devices-page");
  setProperty("page", true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  frame_ = new DeviceListFrame(devices_, "agent-devices", 960, true, this);
  outer->addWidget(frame_);

  listChanges_ = devices_.listen([this] { rebuild(); });
  rebuild();
}

AgentDevicesPage::~AgentDevicesPage() {
  tasks_.clear();
  listChanges_.reset();
}

bool AgentDevicesPage::displayedFavorite(const Device& device) const {
  const auto it = favoriteOverrides_.find(device.deviceId);
  return it != favoriteOverrides_.end() ? it->second : device.favorite;
}

// The hub changes often; the list is built again only when what it shows of the hub changed.
void AgentDevicesPage::refresh() {
  const auto& credentials = hub_.credentials();
  const std::string ownId = credentials ? credentials->deviceId : "";
  if (hub_.phaseError() == shownHubError_ && ownId == shownOwnId_) return;
  rebuild();
}

void AgentDevicesPage::rebuild() {
  frame_->show([this](QVBoxLayout* column, QWidget* body) { fillList(column, body); });
}

void AgentDevicesPage::fillList(QVBoxLayout* column, QWidget* area) {
  const auto& credentials = hub_.credentials();
  shownHubError_ = hub_.phaseError();
  shownOwnId_ = credentials ? credentials->deviceId : "";

  if (!shownHubError_.empty()) {
    auto* banner = new QFrame(area);
    banner->setObjectName("agent-devices-hub-error");
    banner->setStyleSheet("QFrame#agent-devices-hub-error { background: #FDECEA; border-radius: 8px; }");
    auto* line = new QHBoxLayout(banner);
    line->setContentsMargins(14, 8, 8, 8);
    line->addWidget(ui::glyphLabel(ui::Glyph::cloudOff, ui::kError, 22, banner));
    auto* text = ui::plainLabel(shownHubError_, banner);
    text->setWordWrap(true);
    line->addWidget(text, 1);
    auto* retry = new ui::ThemedButton("重试", ui::ButtonStyle::text, banner);
    retry->setObjectName("agent-devices-hub-retry");
    connect(retry, &QPushButton::clicked, this, [this] { hub_.bootstrap(); });
    line->addWidget(retry);
    column->addWidget(banner);
  }

  if (!favoritesOnly_) {
    auto* add = new ui::ThemedButton("添加设备", ui::ButtonStyle::outlined, area);
    ui::setKey(add, "agent-add-device");
    add->setIcon(ui::glyphIcon(ui::Glyph::plus, ui::kAccent, 18));
    connect(add, &QPushButton::clicked, this, [this] { showAddDeviceHelp(); });
    column->addWidget(add, 0, Qt::AlignRight);
  }

  std::vector<Device> computers, phones;
  bool any = false;
  for (const auto& listed : *devices_.devices()) {
    const Device device = listed.copyWith(displayedFavorite(listed));
    if (favoritesOnly_ && !device.favorite) continue;
    any = true;
    if (isComputerPlatform(device.platform)) computers.push_back(device);
    if (isPhonePlatform(device.platform)) phones.push_back(device);
  }
  if (favoritesOnly_ && !any) {
    auto* hint = ui::plainLabel("暂无收藏设备。可在全部设备列表点星标收藏。", area);
    hint->setObjectName("agent-favorites-empty");
    hint->setAlignment(Qt::AlignCenter);
    ui::setTextColor(hint, ui::kHint);
    column->addSpacing(40);
    column->addWidget(hint);
    column->addStretch();
    return;
  }
  addSection(column, area, computers, true);
  if (!phones.empty()) addSection(column, area, phones, false);
  column->addStretch();
}

void AgentDevicesPage::addSection(QVBoxLayout* column, QWidget* area, const std::vector<Device>& list, bool computers) {
  const bool open = computers ? computersExpanded_ : phonesExpanded_;
  const std::string title = computers ? "电脑" : "手机/平板";
  auto* header = new QPushButton(area);
  header->setObjectName(computers ? "devices-section-computers" : "devices-section-phones");
  header->setFlat(true);
  header->setCursor(Qt::PointingHandCursor);
  header->setStyleSheet("QPushButton { border: none; text-align: left; padding: 6px 2px; font-size: 16px;"
                        " font-weight: 600; color: #1F2329; background: transparent; }");
  header->setIcon(ui::glyphIcon(open ? ui::Glyph::chevronDown : ui::Glyph::chevronRight, 0xFF374151, 20));
  header->setText(QString::fromStdString(title + " " + std::to_string(list.size())));
  connect(header, &QPushButton::clicked, this, [this, computers] {
    bool& flag = computers ? computersExpanded_ : phonesExpanded_;
    flag = !flag;
    rebuild();
  });
  column->addWidget(header);
  if (!open) return;
  if (!computers) {
    auto* description = ui::plainLabel("手机和平板可用于扫码授权，暂不能作为远控目标。", area, 13);
    ui::setTextColor(description, ui::kHint);
    column->addWidget(description);
  }
  if (list.empty()) {
    auto* empty = ui::plainLabel(computers ? "暂无电脑设备" : "暂无手机或平板设备", area);
    empty->setObjectName("devices-section-empty");
    empty->setAlignment(Qt::AlignCenter);
    empty->setStyleSheet("QLabel { border: 1px solid #E5E7EB; border-radius: 8px; padding: 18px; color: #6B7280; }");
    column->addWidget(empty);
    return;
  }
  for (const auto& device : list) column->addWidget(deviceCard(area, device));
}

QWidget* AgentDevicesPage::deviceCard(QWidget* parent, const Device& device) {
  auto* card = new DevicesPageCard(parent);
  card->setObjectName(QString::fromStdString("device-card-" + device.deviceId));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(QString("QFrame#%1 { background: #FFFFFF; border: 1px solid #E5E7EB; border-radius: 12px; }")
                          .arg(card->objectName()));
  card->setCursor(Qt::PointingHandCursor);
  card->onTap = [this, device] { openDetail(device); };
  auto* line = new QHBoxLayout(card);
  line->setContentsMargins(14, 12, 10, 12);
  line->setSpacing(12);
  line->addWidget(new DevicesPageAvatar(device.platform, card));

  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  auto* nameLine = new QHBoxLayout();
  nameLine->setSpacing(6);
  auto* name = ui::plainLabel("", card, 15, true);
  name->setObjectName("device-name");
  name->setText(name->fontMetrics().elidedText(QString::fromStdString(device.name), Qt::ElideRight, 420));
  nameLine->addWidget(name);
  if (!shownOwnId_.empty() && device.deviceId == shownOwnId_) nameLine->addWidget(devicesPageTag("本机", card));
  if (!device.owner) nameLine->addWidget(devicesPageTag("被授权访问", card));
  nameLine->addStretch();
  texts->addLayout(nameLine);
  auto* statusLine = new QHBoxLayout();
  statusLine->setSpacing(6);
  auto* presence = new ui::Dot(device.isOnline() ? kOnlineGreen : kOfflineGrey, 8, card);
  presence->setObjectName(device.isOnline() ? "presence-online" : "presence-offline");
  statusLine->addWidget(presence, 0, Qt::AlignVCenter);
  std::string status = platformDisplayName(device.platform) + " · " + (device.isOnline() ? "在线" : "离线");
  if (device.isOnline() && device.lastSeenAt) status += " · " + deviceActivityText(*device.lastSeenAt, hub_.clock().now());
  auto* statusText = ui::plainLabel(status, card, 12);
  statusText->setObjectName("device-status");
  ui::setTextColor(statusText, ui::kHint);
  statusLine->addWidget(statusText, 1);
  texts->addLayout(statusLine);
  line->addLayout(texts, 1);

  const bool favorite = device.favorite;
  auto* star = devicesPageIconButton(favorite ? ui::Glyph::starFilled : ui::Glyph::star,
                                     favorite ? kFavoriteAmber : 0xFF6B7280, card);
  ui::setKey(star, "favorite-device-" + device.deviceId);
  star->setProperty("favorite", favorite);
  ui::setPlainToolTip(star, (favorite ? "取消收藏：" : "收藏设备：") + device.name);
  connect(star, &QToolButton::clicked, this, [this, device] { tasks_.start(toggleFavorite(device)); });
  line->addWidget(star);
  auto* info = devicesPageIconButton(ui::Glyph::info, 0xFF6B7280, card);
  info->setObjectName(QString::fromStdString("device-info-" + device.deviceId));
  ui::setPlainToolTip(info, "设备信息：" + device.name);
  connect(info, &QToolButton::clicked, this, [this, device] { openDetail(device); });
  line->addWidget(info);
  return card;
}

Task<void> AgentDevicesPage::toggleFavorite(Device device) {
  const bool before = displayedFavorite(device);
  const bool wanted = !before;
  favoriteOverrides_[device.deviceId] = wanted;
  rebuild();
  std::string failure;
  try {
    const auto setting = hub_.keep(hub_.api().setFavorite(device.deviceId, wanted));
    co_await setting;
  } catch (const std::exception& e) {
    failure = agentErrorMessage(e);
  }
  if (failure.empty()) {
    hub_.log("favorite", (wanted ? "已收藏设备 " : "已取消收藏 ") + device.name);
    devices_.refresh();  // the other destination learns of the change from the service
    co_return;
  }
  favoriteOverrides_[device.deviceId] = before;
  rebuild();
  ui::showTransientMessage(window(), failure, hub_.timers());
}

void AgentDevicesPage::openDetail(const Device& device) {
  if (!navigator_) return;
  navigator_->push(new AgentDeviceDetailPage(hub_, device, navigator_, &devices_));
}

void AgentDevicesPage::showAddDeviceHelp() {
  auto* dialog = ui::openNoticeDialog(window(), "添加设备",
                                      "在另一台电脑安装 Tarvo Agent 并登录同一账号，再用手机 App 扫描二维码批准绑定。", "知道了");
  dialog->setObjectName("agent-add-device-dialog");
}

}  // namespace tarvo
