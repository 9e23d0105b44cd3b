#include "tarvo_video_next/agent/agent_claim_page.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/ui/error_message.hpp"
#include "tarvo_video_next/ui/qr_view.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"

namespace tarvo {

using ui::ButtonStyle;
using ui::ThemedButton;

AgentClaimPage::AgentClaimPage(AgentServices& hub, AgentUiEnvironment env, QWidget* parent)
    : AgentPage(parent), hub_(hub), hostName_(hostNameSource(env)) {
  setObjectName("agent-claim-page");
  setProperty("page", true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  QVBoxLayout* column = nullptr;
  outer->addWidget(makeCentredScroll(this, 520, &column));
  column->setContentsMargins(40, 40, 40, 40);
  column->setSpacing(14);
  auto* content = column->parentWidget();

  auto* title = ui::plainLabel("绑定这台 Mac", content, 26, true);
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  auto* intro = ui::plainLabel("用已登录的 Tarvo 手机 App 扫码批准；两端核对同一确认码后完成绑定", content);
  intro->setAlignment(Qt::AlignCenter);
  intro->setWordWrap(true);
  column->addWidget(intro);

  generate_ = new ThemedButton("生成绑定二维码", ButtonStyle::filled, content);
  generate_->setObjectName("agent-claim-generate");
  column->addWidget(generate_, 0, Qt::AlignHCenter);

  qrBlock_ = new QWidget(content);
  auto* qr = new QVBoxLayout(qrBlock_);
  qr->setContentsMargins(0, 0, 0, 0);
  auto* panel = new QFrame(qrBlock_);
  panel->setStyleSheet("QFrame { background: #FFFFFF; border: 1px solid #E5E7EB; border-radius: 12px; }");
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(12, 12, 12, 12);
  qrView_ = new QrView("agent-claim-qr", 220, panel);
  panelLayout->addWidget(qrView_);
  qr->addWidget(panel, 0, Qt::AlignHCenter);
  auto* waiting = ui::plainLabel("等待手机扫码批准…", qrBlock_);
  waiting->setAlignment(Qt::AlignCenter);
  ui::setTextColor(waiting, ui::kHint);
  qr->addWidget(waiting);
  column->addWidget(qrBlock_);

  codeBlock_ = new QWidget(content);
  auto* code = new QVBoxLayout(codeBlock_);
  code->setContentsMargins(0, 0, 0, 0);
  auto* codeTitle = ui::plainLabel("确认码（与手机端显示一致）", codeBlock_);
  codeTitle->setAlignment(Qt::AlignCenter);
  code->addWidget(codeTitle);
  code_ = ui::plainLabel("", codeBlock_, 30, true);
  code_->setObjectName("agent-claim-code");
  QFont codeFont = code_->font();
  codeFont.setWeight(QFont::Bold);
  codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 8);
  code_->setFont(codeFont);
  code_->setAlignment(Qt::AlignCenter);
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  code->addWidget(code_);
  expiry_ = ui::plainLabel("", codeBlock_);
  expiry_->setAlignment(Qt::AlignCenter);
  ui::setTextColor(expiry_, ui::kHint);
  code->addWidget(expiry_);
  confirm_ = new ThemedButton("核对一致，确认绑定", ButtonStyle::filled, codeBlock_);
  confirm_->setObjectName("agent-claim-confirm");
  code->addWidget(confirm_, 0, Qt::AlignHCenter);
  copy_ = new ThemedButton("复制确认码", ButtonStyle::text, codeBlock_);
  code->addWidget(copy_, 0, Qt::AlignHCenter);
  column->addWidget(codeBlock_);

  regenerate_ = new ThemedButton("重新生成二维码", ButtonStyle::filled, content);
  regenerate_->setObjectName("agent-claim-regenerate");
  column->addWidget(regenerate_, 0, Qt::AlignHCenter);
  errorLabel_ = ui::plainLabel("", content);
  errorLabel_->setObjectName("agent-claim-error");
  errorLabel_->setAlignment(Qt::AlignCenter);
  errorLabel_->setWordWrap(true);
  ui::setTextColor(errorLabel_, ui::kError);
  column->addWidget(errorLabel_);

  connect(generate_, &QPushButton::clicked, this, [this] { tasks_.start(startClaim()); });
  connect(regenerate_, &QPushButton::clicked, this, [this] { tasks_.start(startClaim()); });
  connect(confirm_, &QPushButton::clicked, this, [this] { tasks_.start(confirm()); });
  connect(copy_, &QPushButton::clicked, this, [this] {
    if (claim_) QGuiApplication::clipboard()->setText(QString::fromStdString(claim_->confirmationCode));
  });
  refresh();
}

AgentClaimPage::~AgentClaimPage() {
  waits_.clear();
  tasks_.clear();
}

void AgentClaimPage::enter() {
  shown_.bump();
  waits_.clear();
  step_ = ClaimStep::idle;
  claim_.reset();
  error_.reset();
  busy_ = false;
  qrView_->clear();
  refresh();
}

// Nothing that leaves the page runs inside an approval wait (a wait only logs and redraws), so the waits can
// go at once.
void AgentClaimPage::leave() {
  shown_.bump();
  waits_.clear();
  qrView_->clear();
}

Task<void> AgentClaimPage::startClaim() {
  if (busy_) co_return;
  const auto token = shown_.token();
  busy_ = true;
  error_.reset();
  refresh();
  try {
    const auto starting =
        hub_.keep(hub_.api().startDeviceClaim(claimDeviceName(hostName_()), "macos", Json::object()));
    auto claim = co_await starting;
    if (token.current()) {
      claim_ = claim;
      step_ = ClaimStep::waitingScan;
      qrView_->setPayload(dumpJson(claim.qrPayload));
      waits_.start(pollApproval(std::move(claim)));
    }
  } catch (const std::exception& e) {
    if (token.current()) error_ = agentErrorMessage(e);
  }
  if (!token.current()) co_return;
  busy_ = false;
  refresh();
}

Task<void> AgentClaimPage::pollApproval(DeviceClaim claim) {
  const auto token = shown_.token();
  std::optional<DeviceClaimApproval> approval;
  std::optional<std::string> failure;
  try {
    auto waiting = hub_.api().waitForDeviceClaimApproval(claim.claimId, claim.claimSecret);
    approval = co_await std::move(waiting);
  } catch (const std::exception& e) {
    failure = agentErrorMessage(e);
  }
  if (!token.current() || !claim_ || claim_->claimId != claim.claimId) co_return;
  if (failure || !approval) {
    step_ = ClaimStep::failed;
    error_ = failure ? *failure : "绑定请求已过期或被拒绝，请重新开始";
    qrView_->clear();
  } else {
    step_ = ClaimStep::approved;
    hub_.log("claim", "手机已批准绑定，等待本机确认");
  }
  refresh();
}

Task<void> AgentClaimPage::confirm() {
  if (!claim_ || busy_) co_return;
  const auto token = shown_.token();
  const DeviceClaim claim = *claim_;
  busy_ = true;
  error_.reset();
  step_ = ClaimStep::confirming;
  refresh();
  try {
    const auto confirming =
        hub_.keep(hub_.api().confirmDeviceClaim(claim.claimId, claim.claimSecret, claim.confirmationCode));
    co_await confirming;
    const auto enrolled = hub_.completeEnrollment();
    co_await enrolled;
  } catch (const std::exception& e) {
    if (token.current()) {
      step_ = ClaimStep::approved;
      error_ = agentErrorMessage(e);
    }
  }
  if (!token.current()) co_return;
  busy_ = false;
  refresh();
}

void AgentClaimPage::refresh() {
  generate_->setVisible(step_ == ClaimStep::idle);
  generate_->setEnabled(!busy_);
  generate_->setBusy(busy_ && step_ == ClaimStep::idle);
  const bool showing = step_ == ClaimStep::waitingScan || step_ == ClaimStep::approved || step_ == ClaimStep::confirming;
  qrBlock_->setVisible(showing);
  const bool approved = step_ == ClaimStep::approved || step_ == ClaimStep::confirming;
  codeBlock_->setVisible(approved);
  if (claim_) {
    ui::setPlainText(code_, claim_->confirmationCode);
    ui::setPlainText(expiry_, "有效期至 " + formatLocalHourMinute(claim_->expiresAt));
  }
  confirm_->setEnabled(!busy_);
  confirm_->setBusy(busy_ && approved);
  copy_->setEnabled(!busy_);
  regenerate_->setVisible(step_ == ClaimStep::failed);
  ui::setPlainText(errorLabel_, error_.value_or(""));
  errorLabel_->setVisible(error_.has_value());
}

}  // namespace tarvo
