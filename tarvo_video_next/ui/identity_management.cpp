#include "tarvo_video_next/ui/identity_management.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"
#include "tarvo_video_next/ui/error_message.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"

namespace tarvo {

using ui::ButtonStyle;
using ui::Glyph;
using ui::ThemedButton;

namespace {

QProgressBar* thinIdentityProgressBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  return bar;
}

QLabel* identityFeedbackLabel(QWidget* parent, QRgb color) {
  auto* label = ui::plainLabel("", parent, 12);
  label->setWordWrap(true);
  ui::setTextColor(label, color);
  return label;
}

Glyph identityGlyph(const std::string& provider) {
  if (provider == "email") return Glyph::at;
  if (provider == "apple") return Glyph::apple;
  if (provider == "google") return Glyph::google;
  return Glyph::shield;
}

}  // namespace

IdentityManagementCard::IdentityManagementCard(AuthRepository& api, QWidget* parent) : QWidget(parent), api_(api) {
  setObjectName("identity-management-card");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  QVBoxLayout* body = nullptr;
  outer->addWidget(ui::makeCard(this, &body));
  auto* card = body->parentWidget();

  auto* header = new QHBoxLayout();
  header->addWidget(ui::plainLabel("登录身份", card, 16, true));
  header->addStretch();
  refreshButton_ = new QToolButton(card);
  refreshButton_->setObjectName("identity-refresh");
  refreshButton_->setIcon(ui::glyphIcon(Glyph::refresh));
  refreshButton_->setToolTip("刷新登录身份");
  header->addWidget(refreshButton_);
  body->addLayout(header);
  auto* intro = ui::plainLabel("管理可用于登录此 Tarvo 账号的邮箱、Apple 和 Google 身份。", card, 12);
  intro->setWordWrap(true);
  ui::setTextColor(intro, ui::kHint);
  body->addWidget(intro);
  loadingBar_ = thinIdentityProgressBar(card);
  body->addWidget(loadingBar_);

  loadErrorLabel_ = identityFeedbackLabel(card, ui::kError);
  body->addWidget(loadErrorLabel_);
  retryButton_ = new ThemedButton("重试", ButtonStyle::text, card);
  body->addWidget(retryButton_, 0, Qt::AlignRight);
  providerErrorLabel_ = identityFeedbackLabel(card, ui::kError);
  body->addWidget(providerErrorLabel_);
  recheckButton_ = new ThemedButton("重新检查可用登录方式", ButtonStyle::text, card);
  body->addWidget(recheckButton_, 0, Qt::AlignRight);
  emptyLine_ = ui::plainLabel("尚未绑定其他登录身份。", card);
  ui::setTextColor(emptyLine_, ui::kHint);
  body->addWidget(emptyLine_);
  rows_ = new QWidget(card);
  new QVBoxLayout(rows_);
  rows_->layout()->setContentsMargins(0, 0, 0, 0);
  body->addWidget(rows_);

  linkSection_ = new QWidget(card);
  auto* link = new QVBoxLayout(linkSection_);
  link->setContentsMargins(0, 0, 0, 0);
  link->addWidget(ui::makeDivider(linkSection_));

  addressStep_ = new QWidget(linkSection_);
  auto* address = new QVBoxLayout(addressStep_);
  address->setContentsMargins(0, 0, 0, 0);
  address->addWidget(ui::plainLabel("要绑定的邮箱", addressStep_, 12));
  emailEdit_ = new QLineEdit(addressStep_);
  ui::setKey(emailEdit_, "identity-email");
  emailEdit_->setPlaceholderText("name@example.com");
  emailEdit_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  address->addWidget(emailEdit_);
  auto* addressActions = new QHBoxLayout();
  sendButton_ = new ThemedButton("发送邮箱验证码", ButtonStyle::filled, addressStep_);
  cancelButton_ = new ThemedButton("取消", ButtonStyle::text, addressStep_);
  addressActions->addWidget(sendButton_);
  addressActions->addWidget(cancelButton_);
  addressActions->addStretch();
  address->addLayout(addressActions);
  link->addWidget(addressStep_);

  codeStep_ = new QWidget(linkSection_);
  auto* code = new QVBoxLayout(codeStep_);
  code->setContentsMargins(0, 0, 0, 0);
  sentLine_ = ui::plainLabel("", codeStep_);
  code->addWidget(sentLine_);
  code->addWidget(ui::plainLabel("邮箱验证码", codeStep_, 12));
  codeEdit_ = new QLineEdit(codeStep_);
  ui::setKey(codeEdit_, "identity-email-code");
  codeEdit_->setInputMethodHints(Qt::ImhDigitsOnly);
  code->addWidget(codeEdit_);
  auto* codeActions = new QHBoxLayout();
  confirmButton_ = new ThemedButton("确认绑定邮箱", ButtonStyle::filled, codeStep_);
  changeButton_ = new ThemedButton("更换邮箱", ButtonStyle::text, codeStep_);
  codeActions->addWidget(confirmButton_);
  codeActions->addWidget(changeButton_);
  codeActions->addStretch();
  code->addLayout(codeActions);
  link->addWidget(codeStep_);

  addEmailButton_ = new ThemedButton("绑定邮箱", ButtonStyle::outlined, linkSection_);
  ui::setKey(addEmailButton_, "identity-add-email");
  addEmailButton_->setIcon(ui::glyphIcon(Glyph::at, ui::kAccent, 18));
  link->addWidget(addEmailButton_, 0, Qt::AlignLeft);
  auto* oidc = new QHBoxLayout();
  appleButton_ = new ThemedButton("绑定 Apple", ButtonStyle::outlined, linkSection_);
  ui::setKey(appleButton_, "identity-link-apple");
  appleButton_->setIcon(ui::glyphIcon(Glyph::apple, ui::kAccent, 18));
  googleButton_ = new ThemedButton("绑定 Google", ButtonStyle::outlined, linkSection_);
  ui::setKey(googleButton_, "identity-link-google");
  googleButton_->setIcon(ui::glyphIcon(Glyph::google, ui::kAccent, 18));
  oidc->addWidget(appleButton_);
  oidc->addWidget(googleButton_);
  oidc->addStretch();
  link->addLayout(oidc);
  neutralLine_ = ui::plainLabel("", linkSection_);
  ui::setTextColor(neutralLine_, ui::kHint);
  link->addWidget(neutralLine_);
  busyBar_ = thinIdentityProgressBar(linkSection_);
  link->addWidget(busyBar_);
  actionErrorLabel_ = identityFeedbackLabel(linkSection_, ui::kError);
  link->addWidget(actionErrorLabel_);
  body->addWidget(linkSection_);
  successLabel_ = identityFeedbackLabel(card, ui::kSuccess);
  body->addWidget(successLabel_);
  body->addStretch();

  const auto reload = [this] { tasks_.start(load(false)); };
  connect(refreshButton_, &QToolButton::clicked, this, reload);
  connect(retryButton_, &QPushButton::clicked, this, reload);
  connect(recheckButton_, &QPushButton::clicked, this, reload);
  connect(addEmailButton_, &QPushButton::clicked, this, [this] {
    showEmailForm_ = true;
    success_.reset();
    actionError_.reset();
    refresh();
  });
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    showEmailForm_ = false;
    actionError_.reset();
    refresh();
  });
  connect(changeButton_, &QPushButton::clicked, this, [this] {
    emailChallengeId_.reset();
    codeEdit_->clear();
    actionError_.reset();
    success_.reset();
    refresh();
  });
  connect(sendButton_, &QPushButton::clicked, this, [this] { startEmailLink(); });
  connect(confirmButton_, &QPushButton::clicked, this, [this] { verifyEmailLink(); });
  connect(appleButton_, &QPushButton::clicked, this, [this] { tasks_.start(run(linkOidcSteps("apple"))); });
  connect(googleButton_, &QPushButton::clicked, this, [this] { tasks_.start(run(linkOidcSteps("google"))); });
  refresh();
}

IdentityManagementCard::~IdentityManagementCard() { tasks_.clear(); }

void IdentityManagementCard::enter() {
  shown_.bump();
  identities_.reset();
  providers_.reset();
  loadError_.reset();
  providerError_.reset();
  actionError_.reset();
  success_.reset();
  emailChallengeId_.reset();
  emailEdit_->clear();
  codeEdit_->clear();
  loading_ = true;
  busy_ = false;
  showEmailForm_ = false;
  tasks_.start(load(false));
}

void IdentityManagementCard::leave() { shown_.bump(); }

std::string IdentityManagementCard::providerLabel(const std::string& provider) {
  if (provider == "email") return "邮箱";
  if (provider == "apple") return "Apple";
  if (provider == "google") return "Google";
  return provider;
}

std::vector<LinkedIdentity> IdentityManagementCard::upsert(const std::optional<std::vector<LinkedIdentity>>& list,
                                                           const LinkedIdentity& identity) {
  std::vector<LinkedIdentity> out;
  for (const auto& entry : list.value_or(std::vector<LinkedIdentity>{})) {
    if (entry.provider == identity.provider && entry.email == identity.email) continue;
    out.push_back(entry);
  }
  out.push_back(identity);
  return out;
}

Task<void> IdentityManagementCard::load(bool preserveStatus) {
  const auto token = shown_.token();
  auto providersLoad = tasks_.run(api_.loadAuthProviders());
  loading_ = true;
  loadError_.reset();
  providerError_.reset();
  actionError_.reset();
  if (!preserveStatus) success_.reset();
  refresh();
  try {
    auto listing = api_.listLinkedIdentities();
    auto list = co_await std::move(listing);
    if (token.current()) {
      identities_ = std::move(list);
      loadError_.reset();
    }
  } catch (const std::exception& e) {
    if (token.current()) loadError_ = agentErrorMessage(e);
  }
  try {
    auto providers = co_await providersLoad;
    if (token.current()) providers_ = providers;
  } catch (const std::exception& e) {
    if (token.current()) {
      providers_.reset();
      providerError_ = agentErrorMessage(e);
    }
  }
  if (!token.current()) co_return;
  loading_ = false;
  refresh();
}

Task<void> IdentityManagementCard::run(Task<void> action) {
  if (busy_) co_return;
  const auto token = shown_.token();
  busy_ = true;
  actionError_.reset();
  refresh();
  try {
    co_await std::move(action);
  } catch (const std::exception& e) {
    if (token.current()) actionError_ = agentErrorMessage(e);
  }
  if (!token.current()) co_return;
  busy_ = false;
  refresh();
}

void IdentityManagementCard::startEmailLink() {
  const std::string address = text::trim(emailEdit_->text().toStdString());
  if (address.empty()) {
    actionError_ = "请输入要绑定的邮箱";
    refresh();
    return;
  }
  tasks_.start(run(startEmailLinkSteps(address)));
}

Task<void> IdentityManagementCard::startEmailLinkSteps(std::string address) {
  const auto token = shown_.token();
  auto starting = api_.startEmailIdentityLink(address);
  const auto challenge = co_await std::move(starting);
  if (!token.current()) co_return;
  emailChallengeId_ = challenge.challengeId;
  sentTo_ = address;
  actionError_.reset();
  success_.reset();
}

void IdentityManagementCard::verifyEmailLink() {
  if (!emailChallengeId_) return;
  const std::string code = text::trim(codeEdit_->text().toStdString());
  if (code.empty()) {
    actionError_ = "请输入邮箱验证码";
    refresh();
    return;
  }
  tasks_.start(run(verifyEmailLinkSteps(*emailChallengeId_, code)));
}

Task<void> IdentityManagementCard::verifyEmailLinkSteps(std::string challengeId, std::string code) {
  const auto token = shown_.token();
  auto verifying = api_.verifyEmailIdentityLink(std::move(challengeId), std::move(code));
  const auto identity = co_await std::move(verifying);
  if (!token.current()) co_return;
  identities_ = upsert(identities_, identity);
  showEmailForm_ = false;
  emailChallengeId_.reset();
  emailEdit_->clear();
  codeEdit_->clear();
  actionError_.reset();
  success_ = "邮箱绑定成功";
  co_await load(true);
}

Task<void> IdentityManagementCard::linkOidcSteps(std::string provider) {
  if (provider != "apple" && provider != "google") throw ArgumentError("provider", provider, "Unsupported provider");
  const auto token = shown_.token();
  auto linking = provider == "apple" ? api_.linkWithApple() : api_.linkWithGoogle();
  const auto identity = co_await std::move(linking);
  if (!token.current()) co_return;
  identities_ = upsert(identities_, identity);
  actionError_.reset();
  success_ = providerLabel(provider) + "账号绑定成功";
  co_await load(true);
}

void IdentityManagementCard::rebuildRows() {
  auto* layout = rows_->layout();
  while (auto* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& identity : identities_.value_or(std::vector<LinkedIdentity>{})) {
    auto* row = new QWidget(rows_);
    row->setObjectName("identity-row");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->addWidget(ui::glyphLabel(identityGlyph(identity.provider), ui::kAccent, 22, row));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    texts->addWidget(ui::plainLabel(providerLabel(identity.provider), row, 0, true));
    const std::string subtitle = identity.email && !identity.email->empty() ? *identity.email : "已绑定";
    auto* sub = ui::plainLabel(subtitle, row, 12);
    ui::setTextColor(sub, ui::kHint);
    texts->addWidget(sub);
    line->addLayout(texts, 1);
    auto* chip = ui::plainLabel("已绑定", row, 12);
    chip->setStyleSheet("QLabel { background: #E8F0FE; color: #2E7CF6; border-radius: 10px; padding: 2px 10px; }");
    line->addWidget(chip);
    layout->addWidget(row);
  }
}

void IdentityManagementCard::refresh() {
  const bool loaded = identities_.has_value();
  const auto has = [&](const char* provider) {
    if (!identities_) return false;
    for (const auto& i : *identities_) {
      if (i.provider == provider) return true;
    }
    return false;
  };
  const bool canEmail = providers_ && !has("email") && providers_->emailOtp;
  const bool canApple = providers_ && !has("apple") && providers_->appleOidc;
  const bool canGoogle = providers_ && !has("google") && providers_->googleOidc;

  refreshButton_->setEnabled(!loading_ && !busy_);
  loadingBar_->setVisible(loading_ && !loaded);
  ui::setPlainText(loadErrorLabel_, loadError_.value_or(""));
  loadErrorLabel_->setVisible(loadError_.has_value());
  retryButton_->setVisible(loadError_.has_value());
  retryButton_->setEnabled(!loading_ && !busy_);
  ui::setPlainText(providerErrorLabel_, providerError_.value_or(""));
  providerErrorLabel_->setVisible(providerError_.has_value());
  recheckButton_->setVisible(providerError_.has_value());
  recheckButton_->setEnabled(!loading_ && !busy_);
  emptyLine_->setVisible(loaded && identities_->empty() && !loadError_);
  rebuildRows();

  linkSection_->setVisible(loaded && !loadError_);
  addressStep_->setVisible(canEmail && showEmailForm_ && !emailChallengeId_);
  codeStep_->setVisible(canEmail && showEmailForm_ && emailChallengeId_.has_value());
  ui::setPlainText(sentLine_, "验证码已发送至 " + sentTo_);
  addEmailButton_->setVisible(canEmail && !showEmailForm_);
  appleButton_->setVisible(canApple);
  googleButton_->setVisible(canGoogle);
  for (auto* button : {sendButton_, cancelButton_, confirmButton_, changeButton_, addEmailButton_, appleButton_, googleButton_}) {
    button->setEnabled(!busy_);
  }
  const bool nothingToLink = providers_ && !canEmail && !canApple && !canGoogle;
  neutralLine_->setVisible(nothingToLink);
  if (providers_) {
    const bool any = providers_->emailOtp || providers_->appleOidc || providers_->googleOidc || providers_->demoPasscode;
    ui::setPlainText(neutralLine_, any ? "当前可用的登录身份均已绑定" : "当前服务尚未配置可用的登录方式");
  }
  busyBar_->setVisible(busy_);
  ui::setPlainText(actionErrorLabel_, actionError_.value_or(""));
  actionErrorLabel_->setVisible(actionError_.has_value());
  ui::setPlainText(successLabel_, success_.value_or(""));
  successLabel_->setVisible(loaded && success_.has_value());
}

}  // namespace tarvo
