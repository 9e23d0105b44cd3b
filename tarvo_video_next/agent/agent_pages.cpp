#include "tarvo_video_next/agent/agent_pages.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/ui/dialogs.hpp"
#include "tarvo_video_next/ui/error_message.hpp"
#include "tarvo_video_next/ui/identity_management.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"

namespace tarvo {

using ui::ButtonStyle;
using ui::Glyph;
using ui::ThemedButton;

namespace {

// One "label: value" row of a settings card; the value can be selected.
QLabel* addSettingsRow(QVBoxLayout* card, const std::string& label) {
  auto* row = new QHBoxLayout();
  auto* name = ui::plainLabel(label, card->parentWidget());
  name->setFixedWidth(110);
  ui::setTextColor(name, ui::kHint);
  row->addWidget(name);
  auto* value = ui::plainLabel("", card->parentWidget());
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  value->setWordWrap(true);
  row->addWidget(value, 1);
  card->addLayout(row);
  return value;
}

QVBoxLayout* addSettingsCard(QVBoxLayout* column, QWidget* parent, const std::string& title) {
  QVBoxLayout* body = nullptr;
  column->addWidget(ui::makeCard(parent, &body));
  body->addWidget(ui::plainLabel(title, body->parentWidget(), 16, true));
  return body;
}

struct KindLook {
  Glyph glyph;
  QRgb color;
};

KindLook kindLook(const std::string& kind) {
  if (kind == "assist_request") return {Glyph::support, ui::kAccent};
  if (kind == "assist_result") return {Glyph::taskDone, 0xFF374151};
  if (kind == "account") return {Glyph::person, ui::kAccent};
  if (kind == "claim") return {Glyph::link, 0xFF374151};
  if (kind == "signal") return {Glyph::antenna, 0xFF374151};
  if (kind == "error") return {Glyph::error, ui::kError};
  return {Glyph::info, 0xFF374151};
}

// A list row with an icon, a title and a subtitle; tapping it runs `onTap` when there is one.
class NotificationListRow : public QFrame {
 public:
  NotificationListRow(QWidget* parent, const std::string& kind, const std::string& title, const std::string& subtitle,
                      bool dense)
      : QFrame(parent) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(4, dense ? 4 : 8, 4, dense ? 4 : 8);
    const auto look = kindLook(kind);
    line->addWidget(ui::glyphLabel(look.glyph, look.color, 24, this), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    titleLabel = ui::plainLabel(title, this, 0, !dense);
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    subtitleLabel = ui::plainLabel(subtitle, this, 12);
    subtitleLabel->setWordWrap(true);
    ui::setTextColor(subtitleLabel, ui::kHint);
    texts->addWidget(subtitleLabel);
    line->addLayout(texts, 1);
    trailing = line;
  }
  std::function<void()> onTap;
  QLabel* titleLabel = nullptr;
  QLabel* subtitleLabel = nullptr;
  QHBoxLayout* trailing = nullptr;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (onTap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onTap();
  }
};

}  // namespace

std::string agentKindLabel(const std::string& kind) {
  if (kind == "assist_request") return "协助请求";
  if (kind == "assist_result") return "协助结果";
  if (kind == "account") return "账号";
  if (kind == "claim") return "设备";
  if (kind == "signal") return "连接";
  if (kind == "error") return "错误";
  return "事件";
}

// ---- settings ----

AgentSettingsPage::AgentSettingsPage(AgentServices& hub, QWidget* parent) : AgentPage(parent), hub_(hub) {
  setObjectName("agent-settings-page");
  setProperty("page", true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  QVBoxLayout* column = nullptr;
  outer->addWidget(makeCentredScroll(this, 720, &column, false, true));
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  auto* content = column->parentWidget();

  address_ = addSettingsRow(addSettingsCard(column, content, "服务器"), "地址");
  auto* account = addSettingsCard(column, content, "账号");
  email_ = addSettingsRow(account, "邮箱");
  accountId_ = addSettingsRow(account, "账号 ID");
  auto* logout = new ThemedButton("退出登录", ButtonStyle::outlined, account->parentWidget());
  logout->setObjectName("agent-settings-logout");
  account->addWidget(logout, 0, Qt::AlignLeft);
  identities_ = new IdentityManagementCard(hub_.api(), content);
  column->addWidget(identities_);
  auto* device = addSettingsCard(column, content, "本机设备");
  deviceId_ = addSettingsRow(device, "设备 ID");
  deviceAccount_ = addSettingsRow(device, "账号 ID");
  auto* permissions = addSettingsCard(column, content, "权限");
  screen_ = addSettingsRow(permissions, "屏幕录制");
  screen_->setObjectName("agent-settings-screen");
  input_ = addSettingsRow(permissions, "辅助功能（输入）");
  input_->setObjectName("agent-settings-input");
  auto* request = new ThemedButton("请求授权", ButtonStyle::outlined, permissions->parentWidget());
  request->setObjectName("agent-settings-request-permissions");
  permissions->addWidget(request, 0, Qt::AlignLeft);
  auto* about = addSettingsCard(column, content, "关于");
  ui::setPlainText(addSettingsRow(about, "版本"), kAgentVersion);
  ui::setPlainText(addSettingsRow(about, "协议"), "tarvo.video v2");

  connect(logout, &QPushButton::clicked, this, [this] {
    ui::openConfirmDialog(window(), "退出登录？", "退出后本机设备绑定保留，重新登录即可继续在线。", "取消", "退出",
                          [this](bool yes) {
                            if (yes) tasks_.start(this->logout());
                          });
  });
  connect(request, &QPushButton::clicked, this, [this] { tasks_.start(requestPermissions()); });
  refresh();
}

AgentSettingsPage::~AgentSettingsPage() { tasks_.clear(); }

void AgentSettingsPage::enter() { identities_->enter(); }
void AgentSettingsPage::leave() { identities_->leave(); }

Task<void> AgentSettingsPage::logout() {
  std::optional<std::string> failure;
  try {
    const auto out = hub_.logout();
    co_await out;
  } catch (const std::exception& e) {
    failure = agentErrorMessage(e);
  }
  if (failure) {
    ui::openNoticeDialog(window(), "已退出登录", "已在本机退出登录，但未能通知服务器：" + *failure, "知道了");
  }
}

Task<void> AgentSettingsPage::requestPermissions() {
  try {
    auto asking = hub_.publisher().requestPermissions();
    co_await std::move(asking);
  } catch (const std::exception&) {
    // The rows follow the publisher's permission map; a refused request leaves it as it was.
  }
}

void AgentSettingsPage::refresh() {
  ui::setPlainText(address_, hub_.baseUri());
  const auto account = hub_.signedInAccount();
  ui::setPlainText(email_, account ? account->email.value_or(account->accountId) : "未登录");
  ui::setPlainText(accountId_, account ? account->accountId : "—");
  const auto& credentials = hub_.credentials();
  ui::setPlainText(deviceId_, credentials ? credentials->deviceId : "未绑定");
  ui::setPlainText(deviceAccount_, credentials ? credentials->accountId : "—");
  const Json& permissions = hub_.publisher().permissions();
  const auto granted = [&](const char* key) {
    return permissions.is_object() && json::isTrue(permissions, key) ? "已授权" : "未授权";
  };
  ui::setPlainText(screen_, granted("screen"));
  ui::setPlainText(input_, granted("input"));
}

// ---- notifications ----

AgentNotificationsPage::AgentNotificationsPage(AgentServices& hub, QWidget* parent) : AgentPage(parent), hub_(hub) {
  setObjectName("agent-notifications-page");
  setProperty("page", true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  QVBoxLayout* column = nullptr;
  outer->addWidget(makeCentredScroll(this, 760, &column, false, true));
  column->setContentsMargins(24, 16, 24, 24);
  list_ = column->parentWidget();
  refresh();
}

void AgentNotificationsPage::refresh() {
  // The old rows leave the page at once and are deleted once the event in hand is over (a tap may be it).
  auto* column = static_cast<QVBoxLayout*>(list_->layout());
  while (auto* item = column->takeAt(0)) {
    if (item->widget()) ui::discardLater(item->widget());
    if (auto* layout = item->layout()) {
      while (auto* inner = layout->takeAt(0)) {
        if (inner->widget()) ui::discardLater(inner->widget());
        delete inner;
      }
    }
    delete item;
  }
  const int unread = hub_.unreadNotificationCount();
  auto* header = new QHBoxLayout();
  header->addWidget(ui::plainLabel("通知", list_, 16, true));
  header->addStretch();
  if (unread > 0) {
    auto* all = new ThemedButton("全部已读", ButtonStyle::text, list_);
    ui::setKey(all, "notifications-mark-all-read");
    connect(all, &QPushButton::clicked, this, [this] { hub_.markAllNotificationsRead(); });
    header->addWidget(all);
  }
  column->addLayout(header);

  const std::string& error = hub_.notificationsError();
  if (!error.empty()) {
    auto* row = new NotificationListRow(list_, "", "通知暂时无法更新", error, false);
    row->setObjectName("notifications-error");
    auto* icon = static_cast<QLabel*>(row->trailing->itemAt(0)->widget());
    icon->setPixmap(ui::glyphIcon(Glyph::cloudOff, ui::kError, 24).pixmap(24, 24));
    auto* retry = new QToolButton(row);
    retry->setObjectName("notifications-retry");
    retry->setIcon(ui::glyphIcon(Glyph::refresh));
    retry->setToolTip("重试");
    connect(retry, &QToolButton::clicked, this, [this] { hub_.refreshNotifications(); });
    row->trailing->addWidget(retry);
    column->addWidget(row);
  }
  const auto& notifications = hub_.notifications();
  if (notifications.empty() && error.empty()) {
    auto* row = new NotificationListRow(list_, "", "暂无通知", "设备授权与协助请求会显示在这里", false);
    row->setObjectName("notifications-empty");
    static_cast<QLabel*>(row->trailing->itemAt(0)->widget())
        ->setPixmap(ui::glyphIcon(Glyph::bellEmpty, ui::kHint, 24).pixmap(24, 24));
    column->addWidget(row);
  }
  for (const auto& n : notifications) {
    auto* row = new NotificationListRow(list_, n.kind, n.title, n.body + "\n" + formatLocalDateTime(n.createdAt), false);
    ui::setKey(row, "notification-" + n.notificationId);
    row->subtitleLabel->setMaximumHeight(row->subtitleLabel->fontMetrics().lineSpacing() * 2 + 4);
    if (!n.readAt) {
      auto* dot = new ui::Dot(ui::kAccent, 10, row);
      dot->setObjectName("notification-unread-dot");
      row->trailing->addWidget(dot, 0, Qt::AlignVCenter);
      row->setCursor(Qt::PointingHandCursor);
      const std::string id = n.notificationId;
      row->onTap = [this, id] { hub_.markNotificationRead(id); };
    }
    column->addWidget(row);
  }
  column->addWidget(ui::makeDivider(list_));
  column->addWidget(ui::plainLabel("本机事件", list_, 14, true));
  const auto& events = hub_.events();
  if (events.empty()) {
    auto* row = new NotificationListRow(list_, "", "暂无本机事件", "连接与设备状态变化会显示在这里", true);
    row->setObjectName("events-empty");
    column->addWidget(row);
  }
  for (const auto& event : events) {
    auto* row = new NotificationListRow(list_, event.kind, event.text,
                                        agentKindLabel(event.kind) + " · " + formatLocalDateTime(event.at), true);
    row->setObjectName("agent-event");
    column->addWidget(row);
  }
  column->addStretch();
}

}  // namespace tarvo
