#include "tarvo_video_next/agent/device_detail_page.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/agent/device_list.hpp"
#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/foundation/text.hpp"
#include "tarvo_video_next/ui/dialogs.hpp"
#include "tarvo_video_next/ui/error_message.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"

namespace tarvo {

namespace {

// The small status circle: filled green when online, an outlined grey ring otherwise.
class DetailStatusCircle : public QWidget {
 public:
  DetailStatusCircle(bool online, QWidget* parent) : QWidget(parent), online_(online) { setFixedSize(12, 12); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (online_) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x22, 0xA3, 0x55));
    } else {
      p.setPen(QPen(QColor(0x9A, 0xA0, 0xA6), 1.5));
      p.setBrush(Qt::NoBrush);
    }
    p.drawEllipse(QRectF(1.5, 1.5, 9, 9));
  }

 private:
  bool online_;
};

// One "label value" row of the information card; the value can be selected.
void addDetailInfoRow(QVBoxLayout* card, QWidget* parent, const std::string& label, const std::string& value,
                      const char* key) {
  auto* row = new QHBoxLayout();
  auto* name = ui::plainLabel(label, parent);
  name->setFixedWidth(88);
  ui::setTextColor(name, ui::kHint);
  row->addWidget(name, 0, Qt::AlignTop);
  auto* text = ui::plainLabel(value, parent);
  text->setObjectName(key);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text, 1);
  card->addLayout(row);
}

// The unbinding itself, kept by the hub: it completes even when the page is left meanwhile, so a Mac whose
// credentials the client cleared always goes back to enrolment.
Task<void> revokeDeviceAndFollow(AgentServices& hub, std::string deviceId, bool thisMac) {
  auto revoking = hub.api().revokeDevice(deviceId);
  co_await std::move(revoking);
  if (!thisMac) co_return;
  const auto revoked = hub.onDeviceRevoked();
  co_await revoked;
}

}  // namespace

AgentDeviceDetailPage::AgentDeviceDetailPage(AgentServices& hub, Device device, AgentNavigator* navigator,
                                             DeviceListModel* devices, QWidget* parent)
    : AgentPage(parent), hub_(hub), device_(std::move(device)), navigator_(navigator), devices_(devices) {
  setObjectName("agent-device-detail-page");
  setProperty("page", true);
  setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName("agent-detail-top-bar");
  bar->setFixedHeight(64);
  auto* barLine = new QHBoxLayout(bar);
  barLine->setContentsMargins(12, 0, 24, 0);
  auto* back = new QToolButton(bar);
  ui::setKey(back, "agent-detail-back");
  back->setIcon(ui::glyphIcon(ui::Glyph::back, 0xFF374151, 24));
  back->setIconSize(QSize(24, 24));
  back->setFixedSize(40, 40);
  back->setToolTip("返回");
  back->setCursor(Qt::PointingHandCursor);
  barLine->addWidget(back);
  auto* title = ui::plainLabel(device_.name, bar, 20, true);
  title->setObjectName("agent-detail-title");
  barLine->addWidget(title, 1);
  outer->addWidget(bar);
  outer->addWidget(ui::makeDivider(this));
  connect(back, &QToolButton::clicked, this, [this] {
    if (navigator_) navigator_->pop(this);
  });

  QVBoxLayout* column = nullptr;
  outer->addWidget(makeCentredScroll(this, 720, &column, false, true), 1);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* content = column->parentWidget();

  // The information card.
  QVBoxLayout* info = nullptr;
  column->addWidget(ui::makeCard(content, &info));
  auto* infoBox = info->parentWidget();
  auto* statusRow = new QHBoxLayout();
  statusRow->addWidget(new DetailStatusCircle(device_.isOnline(), infoBox), 0, Qt::AlignVCenter);
  auto* presence = ui::plainLabel(device_.isOnline() ? "在线" : "离线", infoBox, 15, true);
  presence->setObjectName("agent-detail-presence");
  statusRow->addWidget(presence);
  statusRow->addStretch();
  origin_ = ui::plainLabel("", infoBox);
  origin_->setObjectName("agent-detail-origin");
  ui::setTextColor(origin_, ui::kHint);
  statusRow->addWidget(origin_);
  info->addLayout(statusRow);
  addDetailInfoRow(info, infoBox, "设备 ID", device_.deviceId, "agent-detail-id");
  addDetailInfoRow(info, infoBox, "平台", device_.platform, "agent-detail-platform");
  if (!device_.fingerprint.empty()) {
    addDetailInfoRow(info, infoBox, "公钥指纹", device_.fingerprint, "agent-detail-fingerprint");
  }
  if (device_.lastSeenAt) addDetailInfoRow(info, infoBox, "最近在线", formatUtcSeen(*device_.lastSeenAt), "agent-detail-seen");

  if (!device_.owner) {
    QVBoxLayout* note = nullptr;
    auto* card = ui::makeCard(content, &note);
    card->setObjectName("agent-detail-granted-note");
    auto* text = ui::plainLabel("这台设备由其他账号授权给你。远程连接请从手机端发起；此处可查看授予你的访问范围。",
                                note->parentWidget());
    text->setWordWrap(true);
    ui::setTextColor(text, ui::kHint);
    note->addWidget(text);
    column->addWidget(card);
  } else {
    grantSection_ = new QWidget(content);
    grantSection_->setObjectName("agent-detail-grants");
    auto* grants = new QVBoxLayout(grantSection_);
    grants->setContentsMargins(0, 0, 0, 0);
    grants->setSpacing(8);
    grants->addWidget(ui::plainLabel("访问授权", grantSection_, 16, true));
    grantLoading_ = new ui::ProgressCircle(28, ui::kAccent, grantSection_);
    grantLoading_->setObjectName("agent-grants-loading");
    grants->addWidget(grantLoading_, 0, Qt::AlignHCenter);
    grantsEmpty_ = ui::plainLabel("尚无其他账号的授权", grantSection_);
    grantsEmpty_->setObjectName("agent-grants-empty");
    ui::setTextColor(grantsEmpty_, ui::kHint);
    grants->addWidget(grantsEmpty_);
    grantRows_ = new QWidget(grantSection_);
    auto* rows = new QVBoxLayout(grantRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    grants->addWidget(grantRows_);
    auto* addLabel = ui::plainLabel("新增授权", grantSection_);
    ui::setTextColor(addLabel, ui::kHint);
    grants->addWidget(addLabel);
    grantee_ = new QLineEdit(grantSection_);
    ui::setKey(grantee_, "agent-grant-account");
    grantee_->setPlaceholderText("对方账号 ID（acct-…）");
    grants->addWidget(grantee_);
    auto* boxes = new QHBoxLayout();
    grantView_ = new QCheckBox("观看 (view)", grantSection_);
    ui::setKey(grantView_, "agent-grant-view");
    grantView_->setChecked(true);
    grantControl_ = new QCheckBox("控制 (control)", grantSection_);
    ui::setKey(grantControl_, "agent-grant-control");
    boxes->addWidget(grantView_);
    boxes->addWidget(grantControl_);
    boxes->addStretch();
    grants->addLayout(boxes);
    grantButton_ = new ui::ThemedButton("授权", ui::ButtonStyle::filled, grantSection_);
    ui::setKey(grantButton_, "agent-grant-create");
    grants->addWidget(grantButton_, 0, Qt::AlignLeft);
    column->addWidget(grantSection_);
    connect(grantView_, &QCheckBox::toggled, this, [this] { update(); });
    connect(grantButton_, &QPushButton::clicked, this, [this] { createGrant(); });
  }

  errorLabel_ = ui::plainLabel("", content);
  errorLabel_->setObjectName("agent-detail-error");
  errorLabel_->setWordWrap(true);
  ui::setTextColor(errorLabel_, ui::kError);
  column->addWidget(errorLabel_);

  if (device_.owner) {
    unbindButton_ = new ui::ThemedButton("", ui::ButtonStyle::outlined, content);
    ui::setKey(unbindButton_, "agent-detail-unbind");
    unbindButton_->setStyleSheet("QPushButton { color: #D93025; border-color: #F1B5B0; }"
                                 "QPushButton:disabled { color: #E8A19B; }");
    column->addWidget(unbindButton_, 0, Qt::AlignLeft);
    connect(unbindButton_, &QPushButton::clicked, this, [this] { confirmUnbind(); });
  }
  column->addStretch();
  update();
}

AgentDeviceDetailPage::~AgentDeviceDetailPage() { tasks_.clear(); }

bool AgentDeviceDetailPage::isThisMac() const {
  const auto& credentials = hub_.credentials();
  return credentials && credentials->deviceId == device_.deviceId;
}

void AgentDeviceDetailPage::enter() {
  if (entered_) return;
  entered_ = true;
  tasks_.start(reloadGrants());
}

void AgentDeviceDetailPage::refresh() { update(); }

Task<void> AgentDeviceDetailPage::reloadGrants() {
  std::optional<std::vector<AccessGrant>> loaded;
  std::string failure;
  try {
    const auto listing = hub_.keep(hub_.api().listGrants());
    const auto all = co_await listing;
    std::vector<AccessGrant> mine;
    for (const auto& grant : all) {
      if (grant.deviceId == device_.deviceId) mine.push_back(grant);
    }
    loaded = std::move(mine);
  } catch (const std::exception& e) {
    failure = agentErrorMessage(e);
  }
  if (loaded) {
    grants_ = std::move(loaded);
    error_.reset();
  } else {
    error_ = failure;
  }
  update();
}

Task<void> AgentDeviceDetailPage::run(std::function<Task<void>()> action) {
  if (busy_) co_return;
  busy_ = true;
  update();
  try {
    auto acting = action();
    co_await std::move(acting);
  } catch (const std::exception& e) {
    error_ = agentErrorMessage(e);
  }
  busy_ = false;
  update();
  auto reloading = reloadGrants();
  co_await std::move(reloading);
}

void AgentDeviceDetailPage::createGrant() {
  if (!grantee_ || busy_ || !grantView_->isChecked()) return;
  const std::string grantee = text::trim(grantee_->text().toStdString());
  if (grantee.empty()) return;
  std::vector<std::string> scopes;
  if (grantView_->isChecked()) scopes.push_back("view");
  if (grantControl_->isChecked()) scopes.push_back("control");
  tasks_.start(run([this, grantee, scopes]() -> Task<void> {
    const auto creating = hub_.keep(hub_.api().createGrant(device_.deviceId, grantee, scopes));
    co_await creating;
    grantee_->clear();
    grantControl_->setChecked(false);
  }));
}

void AgentDeviceDetailPage::confirmUnbind() {
  if (busy_) return;
  const std::string text = "解绑后 " + device_.name + " 的所有授权与会话立即失效；本机凭据将被清除，需重新扫码绑定。";
  QPointer<AgentDeviceDetailPage> self(this);
  auto* dialog = ui::openConfirmDialog(window(), "解绑设备？", text, "取消", "解绑", [self](bool yes) {
    if (self && yes) self->tasks_.start(self->run([page = self.data()] { return page->unbind(); }));
  });
  dialog->setObjectName("agent-unbind-dialog");
}

Task<void> AgentDeviceDetailPage::unbind() {
  const bool thisMac = isThisMac();
  const auto unbinding = hub_.keep(revokeDeviceAndFollow(hub_, device_.deviceId, thisMac));
  co_await unbinding;
  if (thisMac) {
    if (navigator_) navigator_->popToRoot();
    co_return;
  }
  hub_.log("claim", "已解绑设备 " + device_.name);
  if (devices_) devices_->refresh();
}

void AgentDeviceDetailPage::rebuildGrants() {
  if (!grantRows_) return;
  auto* rows = static_cast<QVBoxLayout*>(grantRows_->layout());
  while (auto* item = rows->takeAt(0)) {
    if (item->widget()) ui::discardLater(item->widget());
    delete item;
  }
  if (!grants_) return;
  for (const auto& grant : *grants_) {
    auto* row = new QWidget(grantRows_);
    row->setObjectName(QString::fromStdString("grant-" + grant.grantId));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(4, 4, 4, 4);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    auto* who = ui::plainLabel(grant.granteeAccountId, row);
    who->setObjectName("grant-account");
    texts->addWidget(who);
    auto* scopes = ui::plainLabel(grantScopesText(grant.scopes), row, 12);
    scopes->setObjectName("grant-scopes");
    ui::setTextColor(scopes, ui::kHint);
    texts->addWidget(scopes);
    line->addLayout(texts, 1);
    if (!busy_) {
      auto* revoke = new ui::ThemedButton("撤销", ui::ButtonStyle::text, row);
      ui::setKey(revoke, "grant-revoke-" + grant.grantId);
      const std::string id = grant.grantId;
      connect(revoke, &QPushButton::clicked, this, [this, id] {
        tasks_.start(run([this, id]() -> Task<void> {
          const auto revoking = hub_.keep(hub_.api().revokeGrant(id));
          co_await revoking;
        }));
      });
      line->addWidget(revoke);
    }
    rows->addWidget(row);
    row->show();  // now, with its button: a tap right after a reload finds it
  }
}

void AgentDeviceDetailPage::update() {
  const bool thisMac = isThisMac();
  ui::setPlainText(origin_, thisMac ? "本机" : !device_.owner ? "被授权访问" : "我的设备");
  if (grantSection_) {
    grantLoading_->setVisible(!grants_);
    grantsEmpty_->setVisible(grants_ && grants_->empty());
    rebuildGrants();
    grantButton_->setEnabled(!busy_ && grantView_->isChecked());
  }
  ui::setPlainText(errorLabel_, error_.value_or(""));
  errorLabel_->setVisible(error_.has_value());
  if (unbindButton_) {
    unbindButton_->setText(thisMac ? "解绑本机（清除凭据）" : "解绑设备");
    unbindButton_->setEnabled(!busy_);
  }
}

}  // namespace tarvo
