#include "tarvo_video_next/agent/agent_login_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/ui/error_message.hpp"
#include "tarvo_video_next/ui/qr_view.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"

namespace tarvo {

using ui::ButtonStyle;
using ui::Glyph;
using ui::ThemedButton;

namespace {

constexpr Duration kQrPollDelay{2000};
constexpr Duration kQrCountdownTick{1000};

// A desktop computer with a phone beside it and three sparkles.
class DesktopDevicesArtwork : public QWidget {
 public:
  explicit DesktopDevicesArtwork(QWidget* parent) : QWidget(parent) { setFixedSize(610, 350); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = QColor::fromRgb(ui::kAccent);
    const QColor frame(0x37, 0x41, 0x51);
    // The monitor and its stand.
    p.setPen(QPen(frame, 6));
    p.setBrush(QColor(0xEE, 0xF4, 0xFF));
    p.drawRoundedRect(QRectF(120, 40, 320, 210), 16, 16);
    p.setBrush(frame);
    p.drawRect(QRectF(255, 252, 50, 40));
    p.drawRoundedRect(QRectF(210, 290, 140, 12), 6, 6);
    // A window on its screen.
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(160, 80, 240, 26), 6, 6);
    p.setBrush(QColor(0xC7, 0xD9, 0xFC));
    p.drawRoundedRect(QRectF(160, 120, 150, 90), 8, 8);
    p.drawRoundedRect(QRectF(322, 120, 78, 40), 8, 8);
    // The phone.
    p.setPen(QPen(frame, 6));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(450, 120, 96, 180), 16, 16);
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(468, 150, 60, 60), 8, 8);
    p.setBrush(QColor(0xC7, 0xD9, 0xFC));
    p.drawRoundedRect(QRectF(468, 222, 60, 10), 5, 5);
    p.drawRoundedRect(QRectF(468, 240, 40, 10), 5, 5);
    drawSparkle(p, QPointF(80, 80), 22, QColor(0xF5, 0xA6, 0x23));
    drawSparkle(p, QPointF(560, 70), 16, accent);
    drawSparkle(p, QPointF(100, 250), 12, QColor(0x34, 0xC7, 0x59));
  }

 private:
  static void drawSparkle(QPainter& p, QPointF c, double r, const QColor& color) {
    QPainterPath star;
    star.moveTo(c.x(), c.y() - r);
    star.quadTo(c, QPointF(c.x() + r, c.y()));
    star.quadTo(c, QPointF(c.x(), c.y() + r));
    star.quadTo(c, QPointF(c.x() - r, c.y()));
    star.quadTo(c, QPointF(c.x(), c.y() - r));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(star);
  }
};

QLabel* loginErrorText(QWidget* parent) {
  auto* label = ui::plainLabel("", parent);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  ui::setTextColor(label, ui::kError);
  return label;
}

QLabel* loginFieldLabel(const std::string& text, QWidget* parent) {
  auto* label = ui::plainLabel(text, parent, 12);
  ui::setTextColor(label, ui::kHint);
  return label;
}

}  // namespace

AgentLoginPage::AgentLoginPage(AgentServices& hub, AgentUiEnvironment env, QWidget* parent)
    : AgentPage(parent), hub_(hub), hostName_(hostNameSource(env)) {
  setObjectName("agent-login-page");
  setProperty("page", true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  views_ = new QStackedWidget(this);
  layout->addWidget(views_);
  for (int i = 0; i < 3; ++i) {
    auto* view = new QWidget(views_);
    views_->addWidget(view);
    (i == 0 ? buildStartView(view) : i == 1 ? buildCredentialsView(view) : buildQrView(view));
  }
  refresh();
}

AgentLoginPage::~AgentLoginPage() {
  stopQrTimers();
  tasks_.clear();
}

// ---- building ----

void AgentLoginPage::buildStartView(QWidget* view) {
  auto* outer = new QVBoxLayout(view);
  outer->setContentsMargins(0, 0, 0, 0);
  QVBoxLayout* column = nullptr;
  outer->addWidget(makeCentredScroll(view, 640, &column));
  auto* content = column->parentWidget();
  column->addWidget(new DesktopDevicesArtwork(content), 0, Qt::AlignHCenter);
  auto* intro = ui::plainLabel("登录 Tarvo，绑定这台 Mac 后即可从手机端远程连接。", content, 20);
  intro->setAlignment(Qt::AlignCenter);
  intro->setWordWrap(true);
  column->addWidget(intro);
  auto* start = new ThemedButton("立即登录", ButtonStyle::filled, content);
  ui::setKey(start, "agent-login-start");
  start->setFixedWidth(164);
  column->addWidget(start, 0, Qt::AlignHCenter);
  startPhaseError_ = loginErrorText(content);
  column->addWidget(startPhaseError_);
  retryConnect_ = new ThemedButton("重试连接", ButtonStyle::text, content);
  column->addWidget(retryConnect_, 0, Qt::AlignHCenter);
  connect(start, &QPushButton::clicked, this, [this] {
    showCredentials_ = true;
    error_.reset();
    refresh();
  });
  connect(retryConnect_, &QPushButton::clicked, this, [this] { hub_.bootstrap(); });
}

void AgentLoginPage::buildCredentialsView(QWidget* view) {
  auto* outer = new QVBoxLayout(view);
  outer->setContentsMargins(0, 0, 0, 0);
  QVBoxLayout* column = nullptr;
  outer->addWidget(makeCentredScroll(view, 480, &column, true));
  auto* card = column->parentWidget();

  back_ = new ThemedButton("返回", ButtonStyle::text, card);
  back_->setIcon(ui::glyphIcon(Glyph::back, ui::kAccent, 18));
  column->addWidget(back_, 0, Qt::AlignLeft);
  auto* title = ui::plainLabel("登录 Tarvo", card, 26, true);
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  auto* subtitle = ui::plainLabel("使用你的 Tarvo 账号登录，再通过手机 App 扫码绑定这台 Mac。", card);
  subtitle->setAlignment(Qt::AlignCenter);
  subtitle->setWordWrap(true);
  ui::setTextColor(subtitle, ui::kHint);
  column->addWidget(subtitle);

  emailBlock_ = new QWidget(card);
  auto* email = new QVBoxLayout(emailBlock_);
  email->setContentsMargins(0, 8, 0, 0);
  addressStep_ = new QWidget(emailBlock_);
  auto* address = new QVBoxLayout(addressStep_);
  address->setContentsMargins(0, 0, 0, 0);
  address->addWidget(loginFieldLabel("邮箱", addressStep_));
  emailEdit_ = new QLineEdit(addressStep_);
  emailEdit_->setObjectName("agent-login-email");
  emailEdit_->setPlaceholderText("name@example.com");
  emailEdit_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  address->addWidget(emailEdit_);
  sendCode_ = new ThemedButton("发送验证码", ButtonStyle::filled, addressStep_);
  address->addWidget(sendCode_);
  email->addWidget(addressStep_);
  codeStep_ = new QWidget(emailBlock_);
  auto* code = new QVBoxLayout(codeStep_);
  code->setContentsMargins(0, 0, 0, 0);
  sentLine_ = ui::plainLabel("", codeStep_);
  sentLine_->setWordWrap(true);
  code->addWidget(sentLine_);
  code->addWidget(loginFieldLabel("邮箱验证码", codeStep_));
  codeEdit_ = new QLineEdit(codeStep_);
  codeEdit_->setObjectName("agent-login-code");
  codeEdit_->setInputMethodHints(Qt::ImhDigitsOnly);
  code->addWidget(codeEdit_);
  verify_ = new ThemedButton("登录", ButtonStyle::filled, codeStep_);
  code->addWidget(verify_);
  changeEmail_ = new ThemedButton("换个邮箱", ButtonStyle::text, codeStep_);
  code->addWidget(changeEmail_, 0, Qt::AlignHCenter);
  email->addWidget(codeStep_);
  column->addWidget(emailBlock_);

  phaseError_ = loginErrorText(card);
  column->addWidget(phaseError_);
  errorLabel_ = loginErrorText(card);
  errorLabel_->setObjectName("agent-login-error");
  column->addWidget(errorLabel_);

  providerLoading_ = new ui::ProgressCircle(20, ui::kAccent, card);
  column->addWidget(providerLoading_, 0, Qt::AlignHCenter);
  providerError_ = loginErrorText(card);
  column->addWidget(providerError_);
  providerRetry_ = new ThemedButton("重试", ButtonStyle::text, card);
  column->addWidget(providerRetry_, 0, Qt::AlignHCenter);
  noProviders_ = ui::plainLabel("暂无可用登录方式", card);
  noProviders_->setAlignment(Qt::AlignCenter);
  ui::setTextColor(noProviders_, ui::kHint);
  column->addWidget(noProviders_);
  recheck_ = new ThemedButton("重新检查", ButtonStyle::text, card);
  column->addWidget(recheck_, 0, Qt::AlignHCenter);

  otherWays_ = new QWidget(card);
  auto* other = new QVBoxLayout(otherWays_);
  other->setContentsMargins(0, 8, 0, 0);
  other->addWidget(ui::makeDivider(otherWays_));
  otherHeading_ = ui::plainLabel("", otherWays_, 13);
  otherHeading_->setAlignment(Qt::AlignCenter);
  ui::setTextColor(otherHeading_, ui::kHint);
  other->addWidget(otherHeading_);
  qrEntry_ = new QWidget(otherWays_);
  auto* qr = new QVBoxLayout(qrEntry_);
  qr->setContentsMargins(0, 0, 0, 0);
  qrSignIn_ = new ThemedButton("手机扫码登录", ButtonStyle::outlined, qrEntry_);
  ui::setKey(qrSignIn_, "phone-qr-signin");
  qrSignIn_->setIcon(ui::glyphIcon(Glyph::qr, ui::kAccent, 18));
  qr->addWidget(qrSignIn_);
  auto* qrNote = ui::plainLabel("批准这台电脑登录；设备绑定需在登录后另行扫码确认。", qrEntry_, 12);
  qrNote->setAlignment(Qt::AlignCenter);
  qrNote->setWordWrap(true);
  ui::setTextColor(qrNote, ui::kHint);
  qr->addWidget(qrNote);
  other->addWidget(qrEntry_);
  auto* oidc = new QHBoxLayout();
  oidc->addStretch();
  apple_ = new ThemedButton("Apple 登录", ButtonStyle::outlined, otherWays_);
  apple_->setIcon(ui::glyphIcon(Glyph::apple, ui::kAccent, 18));
  google_ = new ThemedButton("Google 登录", ButtonStyle::outlined, otherWays_);
  google_->setIcon(ui::glyphIcon(Glyph::google, ui::kAccent, 18));
  oidc->addWidget(apple_);
  oidc->addWidget(google_);
  oidc->addStretch();
  other->addLayout(oidc);
  column->addWidget(otherWays_);

  connect(back_, &QPushButton::clicked, this, [this] {
    showCredentials_ = false;
    error_.reset();
    refresh();
  });
  connect(sendCode_, &QPushButton::clicked, this,
          [this] { tasks_.start(run(sendCodeSteps(emailEdit_->text().toStdString()))); });
  connect(verify_, &QPushButton::clicked, this,
          [this] { tasks_.start(run(verifySteps(challengeId_, codeEdit_->text().toStdString()))); });
  connect(changeEmail_, &QPushButton::clicked, this, [this] {
    codeSent_ = false;
    codeEdit_->clear();
    error_.reset();
    refresh();
  });
  connect(providerRetry_, &QPushButton::clicked, this, [this] { hub_.refreshAuthProviders(); });
  connect(recheck_, &QPushButton::clicked, this, [this] { hub_.refreshAuthProviders(); });
  connect(qrSignIn_, &QPushButton::clicked, this, [this] { openQrLogin(); });
  connect(apple_, &QPushButton::clicked, this, [this] { tasks_.start(run(signInSteps(true))); });
  connect(google_, &QPushButton::clicked, this, [this] { tasks_.start(run(signInSteps(false))); });
}

void AgentLoginPage::buildQrView(QWidget* view) {
  auto* outer = new QVBoxLayout(view);
  outer->setContentsMargins(0, 0, 0, 0);
  QVBoxLayout* column = nullptr;
  outer->addWidget(makeCentredScroll(view, 480, &column, true));
  auto* card = column->parentWidget();

  auto* back = new ThemedButton("返回登录方式", ButtonStyle::text, card);
  back->setObjectName("agent-qr-login-back");
  back->setIcon(ui::glyphIcon(Glyph::back, ui::kAccent, 18));
  column->addWidget(back, 0, Qt::AlignLeft);
  auto* title = ui::plainLabel("手机扫码登录", card, 26, true);
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  auto* intro = ui::plainLabel("用已登录的 Tarvo 手机 App 扫描，并确认允许这台电脑登录当前账号。", card);
  intro->setAlignment(Qt::AlignCenter);
  intro->setWordWrap(true);
  ui::setTextColor(intro, ui::kHint);
  column->addWidget(intro);

  codeArea_ = new QStackedWidget(card);
  codeArea_->setFixedHeight(250);
  const auto centred = [this](QWidget* w) {
    auto* holder = new QWidget(codeArea_);
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(w, 0, Qt::AlignCenter);
    codeArea_->addWidget(holder);
  };
  centred(new ui::ProgressCircle(36, ui::kAccent, codeArea_));
  centred(ui::glyphLabel(Glyph::qr, 0xFF9CA3AF, 96, codeArea_));
  centred(ui::glyphLabel(Glyph::qr, 0xFFB0B4BA, 132, codeArea_));
  qrView_ = new QrView("desktop-login-qr", 250, codeArea_);
  centred(qrView_);
  column->addWidget(codeArea_);

  qrLines_ = new QWidget(card);
  auto* lines = new QVBoxLayout(qrLines_);
  lines->setContentsMargins(0, 0, 0, 0);
  qrStatus_ = ui::plainLabel("", qrLines_);
  qrStatus_->setObjectName("agent-qr-login-status");
  qrStatus_->setAlignment(Qt::AlignCenter);
  lines->addWidget(qrStatus_);
  qrHint_ = ui::plainLabel("", qrLines_, 12);
  qrHint_->setAlignment(Qt::AlignCenter);
  lines->addWidget(qrHint_);
  auto* note = ui::plainLabel("此码仅用于登录；设备绑定需在登录后另行扫码确认。", qrLines_, 11);
  note->setAlignment(Qt::AlignCenter);
  ui::setTextColor(note, ui::kHint);
  lines->addWidget(note);
  qrRefresh_ = new ThemedButton("刷新二维码", ButtonStyle::outlined, qrLines_);
  ui::setKey(qrRefresh_, "refresh-desktop-login-qr");
  qrRefresh_->setIcon(ui::glyphIcon(Glyph::refresh, ui::kAccent, 18));
  lines->addWidget(qrRefresh_, 0, Qt::AlignHCenter);
  column->addWidget(qrLines_);
  qrErrorLabel_ = loginErrorText(card);
  qrErrorLabel_->setObjectName("agent-qr-login-error");
  column->addWidget(qrErrorLabel_);

  auto* help = new ThemedButton("扫码遇到问题？", ButtonStyle::text, card);
  ui::setKey(help, "agent-qr-login-help");
  helpTile_ = help;
  column->addWidget(help, 0, Qt::AlignLeft);
  helpText_ = ui::plainLabel("扫码登录需要账号服务支持。请返回检查当前可用的登录方式，或稍后重试。", card, 13);
  helpText_->setWordWrap(true);
  ui::setTextColor(helpText_, ui::kHint);
  column->addWidget(helpText_);

  connect(back, &QPushButton::clicked, this, [this] { leaveQrLogin(); });
  connect(qrRefresh_, &QPushButton::clicked, this, [this] { startQrChallenge(); });
  connect(help, &QPushButton::clicked, this, [this] {
    helpOpen_ = !helpOpen_;
    refresh();
  });
}

// ---- lifecycle ----

void AgentLoginPage::resetState() {
  codeSent_ = busy_ = showCredentials_ = showQrLogin_ = qrStarting_ = qrPolling_ = qrExpired_ = helpOpen_ = false;
  error_.reset();
  qrError_.reset();
  challengeId_.clear();
  qrChallenge_.reset();
  qrCancellation_.reset();
  qrRemaining_ = Duration{0};
  emailEdit_->clear();
  codeEdit_->clear();
  qrView_->clear();
}

void AgentLoginPage::enter() {
  shown_.bump();
  resetState();
  refresh();
}

void AgentLoginPage::leave() {
  shown_.bump();
  ++qrAttempt_;
  if (qrCancellation_) qrCancellation_->cancel();
  stopQrTimers();
  qrChallenge_.reset();
  qrView_->clear();
}

// ---- e-mail, Apple and Google ----

Task<void> AgentLoginPage::run(Task<void> action) {
  if (busy_) co_return;
  const auto token = shown_.token();
  busy_ = true;
  error_.reset();
  refresh();
  try {
    co_await std::move(action);
  } catch (const std::exception& e) {
    if (token.current()) error_ = agentErrorMessage(e);
  }
  if (!token.current()) co_return;
  busy_ = false;
  refresh();
}

Task<void> AgentLoginPage::sendCodeSteps(std::string email) {
  const auto token = shown_.token();
  const auto starting = hub_.keep(hub_.api().startEmailLogin(std::move(email)));
  const auto challenge = co_await starting;
  if (!token.current()) co_return;
  challengeId_ = challenge.challengeId;
  codeSent_ = true;
}

Task<void> AgentLoginPage::verifySteps(std::string challengeId, std::string code) {
  const auto verifying = hub_.keep(hub_.api().verifyEmail(std::move(challengeId), std::move(code)));
  co_await verifying;
  const auto loggedIn = hub_.onLoggedIn();
  co_await loggedIn;
}

Task<void> AgentLoginPage::signInSteps(bool apple) {
  const auto signingIn = hub_.keep(apple ? hub_.api().signInWithApple() : hub_.api().signInWithGoogle());
  co_await signingIn;
  const auto loggedIn = hub_.onLoggedIn();
  co_await loggedIn;
}

// ---- the QR login ----

void AgentLoginPage::openQrLogin() {
  showQrLogin_ = true;
  qrError_.reset();
  startQrChallenge();
}

void AgentLoginPage::startQrChallenge() {
  if (qrCancellation_) qrCancellation_->cancel();
  qrCancellation_.reset();
  stopQrTimers();
  const int attempt = ++qrAttempt_;
  qrStarting_ = true;
  qrPolling_ = qrExpired_ = false;
  qrChallenge_.reset();
  qrError_.reset();
  qrRemaining_ = Duration{0};
  qrView_->clear();
  refresh();
  tasks_.start(startQrSteps(attempt));
}

Task<void> AgentLoginPage::startQrSteps(int attempt) {
  const auto token = shown_.token();
  std::optional<QrLoginChallenge> challenge;
  std::string failure;
  try {
    const auto starting = hub_.keep(hub_.api().startQrLogin(hostName_(), "macos"));
    challenge = co_await starting;
  } catch (const std::exception& e) {
    failure = agentErrorMessage(e);
  }
  if (!token.current() || qrAttempt_ != attempt) co_return;
  qrStarting_ = false;
  if (challenge) {
    qrChallenge_ = std::move(challenge);
    qrCancellation_ = std::make_shared<QrLoginCancellation>();
    qrRemaining_ = std::chrono::duration_cast<Duration>(qrChallenge_->payload.expiresAt - hub_.clock().now());
    qrView_->setPayload(qrChallenge_->qrText());
    qrCountdownTimer_ = hub_.timers().periodic(kQrCountdownTick, [this, attempt] { countdownTick(attempt); });
    scheduleQrPoll(attempt);
  } else {
    qrError_ = failure;
  }
  refresh();
}

void AgentLoginPage::countdownTick(int attempt) {
  if (qrAttempt_ != attempt || !qrChallenge_) return;
  const auto remaining = std::chrono::duration_cast<Duration>(qrChallenge_->payload.expiresAt - hub_.clock().now());
  if (remaining > Duration{0}) {
    qrRemaining_ = remaining;
  } else {
    stopQrTimers();
    if (qrCancellation_) qrCancellation_->cancel();
    qrRemaining_ = Duration{0};
    qrExpired_ = true;
    qrView_->clear();
  }
  refresh();
}

void AgentLoginPage::scheduleQrPoll(int attempt) {
  if (qrPollTimer_) hub_.timers().cancel(*qrPollTimer_);
  qrPollTimer_ = hub_.timers().singleShot(kQrPollDelay, [this, attempt] {
    qrPollTimer_.reset();
    tasks_.start(pollQrLogin(attempt));
  });
}

Task<void> AgentLoginPage::pollQrLogin(int attempt) {
  const auto token = shown_.token();
  if (!qrChallenge_ || !qrCancellation_ || qrAttempt_ != attempt || qrExpired_) co_return;
  if (qrChallenge_->payload.expiresAt <= hub_.clock().now()) {
    qrExpired_ = true;
    stopQrTimers();
    qrView_->clear();
    refresh();
    co_return;
  }
  qrPolling_ = true;
  refresh();
  const auto cancellation = qrCancellation_;
  std::optional<Account> account;
  std::string failure;
  bool failed = false;
  try {
    const auto polling =
        hub_.keep(hub_.api().pollQrLogin(cancellation, qrChallenge_->challengeId, qrChallenge_->pollSecret));
    account = co_await polling;
    if (!token.current() || qrAttempt_ != attempt || cancellation->isCancelled()) co_return;
    if (!account) {
      qrPolling_ = false;
      scheduleQrPoll(attempt);
      refresh();
      co_return;
    }
    stopQrTimers();
    const auto loggedIn = hub_.onLoggedIn();
    co_await loggedIn;
  } catch (const std::exception& e) {
    failed = true;
    failure = agentErrorMessage(e);
  }
  if (!failed || !token.current() || qrAttempt_ != attempt) co_return;
  stopQrTimers();
  qrPolling_ = false;
  qrError_ = failure;
  refresh();
}

void AgentLoginPage::stopQrTimers() {
  if (qrPollTimer_) hub_.timers().cancel(*qrPollTimer_);
  if (qrCountdownTimer_) hub_.timers().cancel(*qrCountdownTimer_);
  qrPollTimer_.reset();
  qrCountdownTimer_.reset();
}

void AgentLoginPage::leaveQrLogin() {
  ++qrAttempt_;
  if (qrCancellation_) qrCancellation_->cancel();
  qrCancellation_.reset();
  stopQrTimers();
  showQrLogin_ = false;
  qrChallenge_.reset();
  qrError_.reset();
  qrStarting_ = qrPolling_ = qrExpired_ = false;
  qrView_->clear();
  refresh();
}

// ---- drawing the state ----

void AgentLoginPage::refresh() {
  views_->setCurrentIndex(showQrLogin_ ? 2 : showCredentials_ ? 1 : 0);
  const std::string& phaseError = hub_.phaseError();
  const auto& providers = hub_.providers();

  ui::setPlainText(startPhaseError_, phaseError);
  startPhaseError_->setVisible(!phaseError.empty());
  retryConnect_->setVisible(!phaseError.empty());

  back_->setEnabled(!busy_);
  const bool email = providers && providers->emailOtp;
  emailBlock_->setVisible(email);
  addressStep_->setVisible(!codeSent_);
  codeStep_->setVisible(codeSent_);
  ui::setPlainText(sentLine_, "验证码已发送至 " + emailEdit_->text().toStdString());
  for (auto* button : {sendCode_, verify_, changeEmail_, providerRetry_, recheck_, qrSignIn_, apple_, google_}) {
    button->setEnabled(!busy_);
  }
  sendCode_->setBusy(busy_);
  verify_->setBusy(busy_);
  ui::setPlainText(phaseError_, phaseError);
  phaseError_->setVisible(!phaseError.empty());
  ui::setPlainText(errorLabel_, error_.value_or(""));
  errorLabel_->setVisible(error_.has_value());

  providerLoading_->setVisible(!providers && hub_.providersLoading());
  const bool providerFailed = !providers && !hub_.providersError().empty();
  ui::setPlainText(providerError_, hub_.providersError());
  providerError_->setVisible(providerFailed);
  providerRetry_->setVisible(providerFailed);
  const bool none = providers && !providers->emailOtp && !providers->desktopQrLogin && !providers->appleOidc &&
                    !providers->googleOidc;
  noProviders_->setVisible(none);
  recheck_->setVisible(none);
  const bool others = providers && (providers->desktopQrLogin || providers->appleOidc || providers->googleOidc);
  otherWays_->setVisible(others);
  if (others) {
    ui::setPlainText(otherHeading_, providers->emailOtp ? "其他登录方式" : "登录方式");
    qrEntry_->setVisible(providers->desktopQrLogin);
    apple_->setVisible(providers->appleOidc);
    google_->setVisible(providers->googleOidc);
  }

  codeArea_->setCurrentIndex(qrStarting_ ? 0 : !qrChallenge_ ? 1 : qrExpired_ ? 2 : 3);
  qrLines_->setVisible(qrChallenge_.has_value());
  if (qrExpired_) {
    ui::setPlainText(qrStatus_, "二维码已过期，请刷新后重新扫描。");
    ui::setTextColor(qrStatus_, ui::kError);
  } else {
    ui::setPlainText(qrStatus_, "二维码将在 " + formatRemaining(qrRemaining_) + " 后过期");
    ui::setTextColor(qrStatus_, ui::kHint);
  }
  ui::setPlainText(qrHint_, qrPolling_ && !qrExpired_ ? "等待手机确认…" : "在手机 App 扫描并确认这台电脑登录。");
  qrRefresh_->setVisible(qrExpired_ || qrError_.has_value());
  qrRefresh_->setEnabled(!qrStarting_);
  ui::setPlainText(qrErrorLabel_, qrError_.value_or(""));
  qrErrorLabel_->setVisible(qrError_.has_value());
  helpTile_->setProperty("open", helpOpen_);
  static_cast<QPushButton*>(helpTile_)->setIcon(
      ui::glyphIcon(helpOpen_ ? Glyph::chevronUp : Glyph::chevronDown, ui::kAccent, 18));
  helpText_->setVisible(helpOpen_);
}

}  // namespace tarvo
