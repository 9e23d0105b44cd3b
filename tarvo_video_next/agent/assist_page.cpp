#include "tarvo_video_next/agent/assist_page.hpp"

#include <set>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/agent/device_list.hpp"
#include "tarvo_video_next/agent/devices_page.hpp"
#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/ui/dialogs.hpp"
#include "tarvo_video_next/ui/phone_services.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"

namespace tarvo {

namespace {

QFrame* assistPageCard(QWidget* parent, const std::string& key) {
  auto* card = new QFrame(parent);
  card->setObjectName(QString::fromStdString(key));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(QString("QFrame#%1 { background: #FFFFFF; border: 1px solid #E5E7EB; border-radius: 12px; }")
                          .arg(card->objectName()));
  return card;
}

QLabel* assistPageHeading(const std::string& text, QWidget* parent) {
  auto* heading = ui::plainLabel(text, parent, 16, true);
  heading->setContentsMargins(2, 8, 0, 0);
  return heading;
}

}  // namespace

AgentAssistPage::AgentAssistPage(AgentServices& hub, DeviceListModel& devices, PhoneSessionServices* phone,
                                 QWidget* parent)
    : AgentPage(parent), hub_(hub), devices_(devices), phone_(phone) {
  setObjectName("agent-assist-page");
  setProperty("page", true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  frame_ = new DeviceListFrame(devices_, "agent-assist", 860, false, this);
  outer->addWidget(frame_);

  listChanges_ = devices_.listen([this] { rebuild(); });
  rebuild();
}

AgentAssistPage::~AgentAssistPage() {
  if (pollTimer_) hub_.timers().cancel(*pollTimer_);
  tasks_.clear();
  listChanges_.reset();
}

std::optional<std::string> AgentAssistPage::thisMacId() const {
  const auto& credentials = hub_.credentials();
  if (!credentials) return std::nullopt;
  return credentials->deviceId;
}

void AgentAssistPage::enter() {
  shown_.bump();
  invites_.clear();
  connectingDeviceId_.reset();
  if (pollTimer_) hub_.timers().cancel(*pollTimer_);
  pollTimer_ = hub_.timers().periodic(kAssistInvitePollInterval, [this] { tasks_.start(refreshInvites()); });
  rebuild();
  tasks_.start(refreshInvites());
}

void AgentAssistPage::leave() {
  shown_.bump();
  if (pollTimer_) hub_.timers().cancel(*pollTimer_);
  pollTimer_.reset();
}

void AgentAssistPage::refresh() {
  if (thisMacId() != shownOwnId_) rebuild();
}

Task<void> AgentAssistPage::refreshInvites() {
  if (!hub_.api().cachedSession()) co_return;
  const auto token = shown_.token();
  std::vector<AssistInvite> list;
  try {
    auto listing = hub_.api().listAssistInvites();
    list = co_await std::move(listing);
  } catch (const std::exception&) {
    co_return;  // the next poll tries again
  }
  if (!token.current()) co_return;
  std::set<std::string> known;
  for (const auto& invite : invites_) {
    if (invite.needsApproval()) known.insert(invite.inviteId);
  }
  for (const auto& invite : list) {
    if (invite.needsApproval() && !known.count(invite.inviteId)) {
      hub_.log("assist", "收到协助请求：" + invite.deviceName + " · " + assistScopeLabel(invite.scopes));
    }
  }
  invites_ = std::move(list);
  rebuild();
}

void AgentAssistPage::rebuild() {
  shownOwnId_ = thisMacId();
  frame_->show([this](QVBoxLayout* column, QWidget* body) { fillList(column, body); });
}

void AgentAssistPage::showSessionEnd(std::optional<AssistSessionEnd> end) {
  if (end == sessionEnd_) return;
  sessionEnd_ = std::move(end);
  if (sessionEnd_) {
    const std::string who = connectedName_.empty() ? std::string() : connectedName_ + " · ";
    hub_.log("assist", "连接已结束：" + who + sessionEnd_->status);
  }
  rebuild();
}

void AgentAssistPage::fillList(QVBoxLayout* column, QWidget* body) {
  if (sessionEnd_) column->addWidget(sessionEndCard(body));
  std::vector<const AssistInvite*> waiting;
  for (const auto& invite : invites_) {
    if (shownOwnId_ && invite.deviceId == *shownOwnId_ && invite.needsApproval()) waiting.push_back(&invite);
  }
  if (!waiting.empty()) {
    column->addWidget(assistPageHeading("待处理请求", body));
    for (const auto* invite : waiting) column->addWidget(requestCard(body, *invite));
  }
  column->addWidget(assistPageHeading("协助其他电脑", body));
  auto* note = ui::plainLabel("连接会使用你已有的设备授权。", body, 13);
  ui::setTextColor(note, ui::kHint);
  column->addWidget(note);
  int shown = 0;
  for (const auto& device : *devices_.devices()) {
    if (shownOwnId_ && device.deviceId == *shownOwnId_) continue;
    if (!device.isOnline() || !isComputerPlatform(device.platform)) continue;
    column->addWidget(computerCard(body, device));
    ++shown;
  }
  if (shown == 0) {
    auto* empty = ui::plainLabel("没有可协助的在线电脑。获得访问授权后会显示在这里。", body);
    empty->setObjectName("agent-assist-empty");
    empty->setWordWrap(true);
    ui::setTextColor(empty, ui::kHint);
    column->addWidget(empty);
  }
  column->addStretch();
}

QWidget* AgentAssistPage::requestCard(QWidget* parent, const AssistInvite& invite) {
  auto* card = assistPageCard(parent, "assist-request-" + invite.inviteId);
  auto* line = new QHBoxLayout(card);
  line->setContentsMargins(16, 12, 12, 12);
  line->addWidget(ui::glyphLabel(ui::Glyph::support, ui::kAccent, 28, card), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  texts->addWidget(ui::plainLabel(invite.deviceName, card, 15, true));
  auto* detail = ui::plainLabel("账号 " + assistAccountLabel(invite.redeemedBy) + " · 权限 " +
                                    assistScopeLabel(invite.scopes) + " · 有效至 " +
                                    formatLocalMonthDayTime(invite.expiresAt),
                                card, 12);
  detail->setObjectName("assist-request-detail");
  ui::setTextColor(detail, ui::kHint);
  detail->setWordWrap(true);
  texts->addWidget(detail);
  line->addLayout(texts, 1);
  auto* reject = new ui::ThemedButton("拒绝", ui::ButtonStyle::text, card);
  ui::setKey(reject, "agent-assist-reject-" + invite.inviteId);
  auto* approve = new ui::ThemedButton("批准", ui::ButtonStyle::filled, card);
  ui::setKey(approve, "agent-assist-approve-" + invite.inviteId);
  line->addWidget(reject);
  line->addWidget(approve);
  connect(reject, &QPushButton::clicked, this, [this, invite] { tasks_.start(answerInvite(invite, false)); });
  connect(approve, &QPushButton::clicked, this, [this, invite] { tasks_.start(answerInvite(invite, true)); });
  return card;
}

QWidget* AgentAssistPage::sessionEndCard(QWidget* parent) const {
  auto* card = assistPageCard(parent, "agent-assist-session-end");
  card->setStyleSheet(QString("QFrame#%1 { background: #FEF2F2; border: 1px solid #FECACA; border-radius: 12px; }")
                          .arg(card->objectName()));
  auto* line = new QHBoxLayout(card);
  line->setContentsMargins(16, 12, 16, 12);
  line->setSpacing(12);
  line->addWidget(ui::glyphLabel(ui::Glyph::error, ui::kError, 26, card), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  const std::string title = connectedName_.empty() ? "连接已结束" : "与 " + connectedName_ + " 的连接已结束";
  auto* heading = ui::plainLabel(title, card, 15, true);
  heading->setWordWrap(true);
  texts->addWidget(heading);
  auto* status = ui::plainLabel(sessionEnd_->status, card, 14);
  status->setObjectName("agent-assist-session-end-status");
  status->setWordWrap(true);
  ui::setTextColor(status, ui::kError);
  texts->addWidget(status);
  if (!sessionEnd_->cause.empty()) {
    auto* cause = ui::plainLabel(sessionEnd_->cause, card, 12);
    cause->setObjectName("agent-assist-session-end-cause");
    cause->setWordWrap(true);
    cause->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui::setTextColor(cause, ui::kHint);
    texts->addWidget(cause);
  }
  line->addLayout(texts, 1);
  return card;
}

QWidget* AgentAssistPage::computerCard(QWidget* parent, const Device& device) {
  auto* card = assistPageCard(parent, "assist-computer-" + device.deviceId);
  auto* line = new QHBoxLayout(card);
  line->setContentsMargins(16, 12, 12, 12);
  line->setSpacing(12);
  line->addWidget(ui::glyphLabel(ui::Glyph::macDesktop, 0xFF374151, 30, card), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  auto* name = ui::plainLabel("", card, 15, true);
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  name->setText(name->fontMetrics().elidedText(QString::fromStdString(device.name), Qt::ElideRight, 480));
  texts->addWidget(name);
  auto* subtitle = ui::plainLabel("在线 · 远程控制", card, 12);
  ui::setTextColor(subtitle, ui::kHint);
  texts->addWidget(subtitle);
  line->addLayout(texts, 1);
  auto* connectButton = new ui::ThemedButton("连接", ui::ButtonStyle::filled, card);
  ui::setKey(connectButton, "agent-assist-connect-" + device.deviceId);
  const bool connecting = connectingDeviceId_ == device.deviceId;
  connectButton->setEnabled(!connecting);
  connectButton->setBusy(connecting);
  line->addWidget(connectButton);
  connect(connectButton, &QPushButton::clicked, this, [this, device] { tasks_.start(connectTo(device)); });
  return card;
}

Task<void> AgentAssistPage::connectTo(Device device) {
  if (!phone_) co_return;
  const auto token = shown_.token();
  connectingDeviceId_ = device.deviceId;
  connectedName_ = device.name;
  sessionEnd_.reset();
  rebuild();
  auto connecting = phone_->connect(device);
  const auto result = co_await std::move(connecting);
  if (!token.current()) co_return;
  connectingDeviceId_.reset();
  rebuild();
  if (!result) {
    hub_.log("assist", "正在连接 " + device.name);
    co_return;
  }
  ui::showTransientMessage(window(), *result, hub_.timers());
}

Task<void> AgentAssistPage::answerInvite(AssistInvite invite, bool approve) {
  const auto own = thisMacId();
  if (!own || invite.deviceId != *own) co_return;
  const auto token = shown_.token();
  if (approve) {
    const std::string who = invite.redeemedBy && !invite.redeemedBy->empty() ? *invite.redeemedBy : "已登录账号";
    const std::string text = invite.deviceName + "\n账号：" + who + "\n权限：" + assistScopeLabel(invite.scopes) +
                             "\n授权将在 " + formatLocalMonthDayTime(invite.expiresAt) + " 到期。";
    Completion<bool> answered;
    auto* dialog = ui::openConfirmDialog(window(), "批准远程协助？", text, "取消", "批准",
                                         [answered](bool yes) mutable { answered.set(yes); });
    dialog->setObjectName("agent-assist-approve-dialog");
    if (auto* yes = dialog->findChild<QPushButton*>("confirm-dialog-yes")) ui::setKey(yes, "agent-assist-confirm-approve");
    const bool yes = co_await answered;
    if (!yes || !token.current()) co_return;
  }
  bool failed = false;
  try {
    const std::string id = invite.inviteId;
    const auto deciding = hub_.decideAssistInvite(std::move(invite), approve);
    co_await deciding;
    hub_.log("assist", std::string(approve ? "批准" : "拒绝") + "协助请求：" + id);
    auto refreshing = refreshInvites();
    co_await std::move(refreshing);
    if (token.current()) {
      ui::showTransientMessage(window(), approve ? "已批准协助请求" : "已拒绝协助请求", hub_.timers());
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed && token.current()) {
    ui::showTransientMessage(window(), "处理请求失败，请检查连接后重试", hub_.timers(), Duration{4000});
  }
}

}  // namespace tarvo
