// tarvo-video-demo: the video agent app against fakes started in this process. The fake account service
// (HTTPS on 127.0.0.1, a seeded account "ann@example.com" with two other devices and five notifications) and
// two fake signalling relays (the primary "relay.tarvo.test" and the standby "standby.tarvo.test") use a
// certificate authority made for the run, which only this program trusts; the app reaches them through the
// test connector. Credentials stay in an in-memory keychain.
//
// A scripted user presses "立即登录" and "手机扫码登录", later "生成绑定二维码" and "核对一致，确认绑定"; a
// scripted phone approves the QR login and the device claim a few seconds after each appears. The program
// prints the hub's events, what the relays see, and ends once the Mac is online on both routes.
//
// Usage: tarvo-video-demo [--png-dir DIR] [--linger SECONDS] [--stay]
//   --png-dir   writes the window at each milestone (qr-login.png, claim-approved.png, ready.png) and the
//               whole screen at the end (screen.png)
//   --linger    seconds to keep running once online (default 3)
//   --stay      keeps running until the window is closed

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <openssl/crypto.h>

#include "tarvo_video_next/agent/agent_app.hpp"
#include "tarvo_video_next/agent/agent_claim_page.hpp"
#include "tarvo_video_next/agent/agent_program.hpp"
#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/publisher.hpp"
#include "tarvo_video_next/tools/stamped_console.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/fake_account_service.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"

// The desktop's accessibility bus keeps a block for the whole run on purpose; the sanitizer build should not
// call it a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

using namespace tarvo;
using tarvo::testing::FakeState;

constexpr const char* kAccount = "acct-ann";
constexpr int kPhoneDelayTicks = 12;  // 3 s at 250 ms

struct DemoOptions {
  std::string pngDir;
  int lingerSeconds = 3;
  bool stay = false;
};

class VideoDemo {
 public:
  explicit VideoDemo(DemoOptions options)
      : options_(std::move(options)), authority_("tarvo-video-demo CA"), fake_(authority_) {
    seedService();
    for (const char* host : {"relay.tarvo.test", "standby.tarvo.test"}) {
      auto& relay = relays_[host];
      relay = std::make_unique<testing::FakeSignalRelay>(authority_, host);
      const std::string who = host;
      relay->setLogSink([this, who](const std::string& line) { console_.print(who, line); });
      network_.attach(*relay);
    }
    // A device the service has just enrolled becomes known to the relays, with its key, before the
    // confirmation reaches the app.
    fake_.setAnswerObserver([this](const testing::RecordedRequest& r, const testing::Reply& reply, FakeState& s) {
      if (r.apiPath() != "device-claims/confirm" || reply.status != 200) return;
      const Json& d = s.devices.back();
      const testing::RelayDevice device{d["account_id"].get<std::string>(), d["device_id"].get<std::string>(),
                                        d["device_token"].get<std::string>(), d["public_key"].get<std::string>()};
      for (auto& [host, relay] : relays_) relay->registerDevice(device);
      console_.print("service", "enrolled " + device.deviceId + "; the relays know its key");
    });
  }

  void start() {
    console_.print("demo", "account service " + fake_.baseUrl() + ", relays relay.tarvo.test and standby.tarvo.test");
    AgentProgramOptions options;
    options.baseUrl = fake_.baseUrl();
    AuthApiClient::Dependencies client;
    client.credentials = std::make_shared<SecureCredentialStore>(keychain_);
    client.identity = std::make_shared<DeviceIdentity>(keychain_);
    client.clock = &clock_;
    client.timers = &timers_;
    client.trustedCaPem = authority_.ca_pem();
    options.client = client;
    options.secureStore = keychain_;
    options.connect = network_.factory();
    options.desktop = std::make_shared<testing::FakeDesktopChannel>();
    options.capture = std::make_shared<CaptureProvider>();
    options.peers = gst::makeGstPeerConnectionFactory();
    options.ui.hostName = [] { return std::string("studio-mac.local"); };
    program_ = startAgentProgram(std::move(options));
    QObject::connect(program_->hub.get(), &AgentServices::changed, [this] { hubChanged(); });
    QObject::connect(&director_, &QTimer::timeout, [this] { tick(); });
    director_.start(250);
  }

  int status() const { return status_; }

 private:
  void seedService() {
    fake_.addAccount(kAccount, "ann@example.com", "Ann");
    fake_.withState([](FakeState& s) {
      s.providers = Json{{"email_otp", true}, {"desktop_qr_login", true}, {"apple_oidc", false},
                         {"google_oidc", false}, {"demo_passcode", false}};
      s.relays.push_back(Json{{"relay_id", "relay-a"}, {"signal_url", "wss://relay.tarvo.test/v2/signal"}, {"route_epoch", 1}});
      s.relays.push_back(Json{{"relay_id", "relay-b"}, {"signal_url", "wss://standby.tarvo.test/v2/signal"}, {"route_epoch", 1}});
      for (const char* name : {"Ann's iPhone", "Studio iMac"}) {
        s.devices.push_back(Json{{"device_id", s.newId("dev-")}, {"name", name}, {"platform", "ios"},
                                 {"fingerprint", "fp"}, {"capabilities", Json::object()}, {"status", "online"},
                                 {"owner", true}, {"favorite", false}, {"account_id", kAccount}});
      }
      const char* titles[] = {"新的协助请求", "设备已绑定", "协助已结束", "新设备登录", "授权即将过期"};
      const char* kinds[] = {"assist_request", "claim", "assist_result", "account", "grant"};
      for (int i = 0; i < 5; ++i) {
        s.notifications.push_back(Json{{"notification_id", "n" + std::to_string(i + 1)}, {"kind", kinds[i]},
                                       {"title", titles[i]}, {"body", "来自演示账号的通知"},
                                       {"created_at", "2026-01-01T08:00:00Z"}, {"read_at", nullptr},
                                       {"account_id", kAccount}});
      }
      s.identities.push_back(Json{{"provider", "email"}, {"email", "ann@example.com"}});
      return 0;
    });
  }

  QWidget* find(const char* name) const { return program_->app->findChild<QWidget*>(name); }

  void click(const char* name) {
    if (auto* button = qobject_cast<QPushButton*>(find(name)); button && button->isVisible() && button->isEnabled()) {
      console_.print("user", std::string("presses ") + button->text().toStdString());
      button->click();
    }
  }

  void snap(const std::string& name) {
    if (options_.pngDir.empty()) return;
    QDir().mkpath(QString::fromStdString(options_.pngDir));
    const std::string path = options_.pngDir + "/" + name;
    program_->app->grab().save(QString::fromStdString(path));
    console_.print("demo", "wrote " + path);
  }

  void hubChanged() {
    const auto& events = program_->hub->events();  // newest first
    for (std::size_t i = events.size(); i > printedEvents_; --i) {
      const auto& e = events[events.size() - i];
      console_.print("hub", e.kind + ": " + e.text);
    }
    printedEvents_ = std::max(printedEvents_, events.size());
    const auto phase = program_->hub->phase();
    if (phase != lastPhase_) {
      lastPhase_ = phase;
      ticksInPhase_ = 0;
      console_.print("hub", std::string("phase ") + toString(phase));
    }
  }

  // The phone: approves what waits for it a few seconds after it appears.
  void phoneTick() {
    const auto pending = fake_.withState([](FakeState& s) {
      std::vector<std::pair<std::string, bool>> out;  // id, is a claim
      for (const auto& [id, q] : s.qrLogins) {
        if (!q.approvedFor) out.emplace_back(id, false);
      }
      for (const auto& [id, c] : s.claims) {
        if (c.state == "pending") out.emplace_back(id, true);
      }
      return out;
    });
    for (const auto& [id, claim] : pending) {
      if (++seen_[id] != kPhoneDelayTicks) continue;
      if (claim) {
        console_.print("phone", "approves the device claim " + id);
        fake_.approveClaim(id, kAccount);
      } else {
        console_.print("phone", "scans the login QR and approves this computer");
        fake_.approveQrLogin(id, kAccount);
      }
    }
  }

  void tick() {
    ++ticksInPhase_;
    phoneTick();
    const auto phase = program_->hub->phase();
    if (phase == AgentPhase::loggedOut) {
      if (ticksInPhase_ == 4) click("agent-login-start");
      if (ticksInPhase_ >= 8 && !qrOpened_ && find("phone-qr-signin") && find("phone-qr-signin")->isVisible()) {
        qrOpened_ = true;
        click("phone-qr-signin");
      }
      if (qrOpened_ && !qrSnapped_ && find("desktop-login-qr") && find("desktop-login-qr")->isVisible()) {
        qrSnapped_ = true;
        snap("qr-login.png");
      }
    } else if (phase == AgentPhase::enrolling) {
      auto& claim = program_->app->shell().claimPage();
      if (ticksInPhase_ == 4) click("agent-claim-generate");
      if (claim.step() == ClaimStep::approved && !confirmPressed_) {
        if (++approvedTicks_ == 2) snap("claim-approved.png");
        if (approvedTicks_ == 6) {
          confirmPressed_ = true;
          console_.print("user", "finds the confirmation code the same as on the phone");
          click("agent-claim-confirm");
        }
      }
    } else if (phase == AgentPhase::ready && !online_) {
      int verified = 0;
      for (auto& [host, relay] : relays_) verified += relay->proofsVerified() > 0 ? 1 : 0;
      if (verified == 2 && program_->hub->unreadNotificationCount() > 0) {
        online_ = true;
        std::string routes;
        for (const auto& r : program_->publisher->routes()) routes += " " + r->presenceRole + "=" + r->uri;
        console_.print("demo", "online on both routes:" + routes + "; publisher: " + program_->publisher->status());
        snap("ready.png");
        if (!options_.stay) QTimer::singleShot(options_.lingerSeconds * 1000, [this] { finish(); });
      }
    }
    if (ticksInPhase_ > 240 && !online_) {
      console_.print("demo", "stuck in phase " + std::string(toString(phase)));
      status_ = 1;
      finish();
    }
  }

  void finish() {
    if (!options_.pngDir.empty()) {
      if (auto* screen = QGuiApplication::primaryScreen()) {
        screen->grabWindow(0).save(QString::fromStdString(options_.pngDir + "/screen.png"));
        console_.print("demo", "wrote " + options_.pngDir + "/screen.png");
      }
    }
    director_.stop();
    QApplication::exit(status_);
  }

  DemoOptions options_;
  tools::StampedConsole console_{18};
  korvel::testing::TestAuthority authority_;
  testing::FakeAccountService fake_;
  testing::FakeRelayNetwork network_;
  std::map<std::string, std::unique_ptr<testing::FakeSignalRelay>> relays_;
  std::shared_ptr<InMemorySecureStore> keychain_ = std::make_shared<InMemorySecureStore>();
  SystemClock clock_;
  QtTimerSource timers_;
  std::unique_ptr<AgentProgram> program_;
  QTimer director_;
  std::map<std::string, int> seen_;
  std::size_t printedEvents_ = 0;
  AgentPhase lastPhase_ = AgentPhase::loading;
  int ticksInPhase_ = 0;
  int approvedTicks_ = 0;
  bool qrOpened_ = false;
  bool qrSnapped_ = false;
  bool confirmPressed_ = false;
  bool online_ = false;
  int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  DemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--png-dir" && i + 1 < argc) {
      options.pngDir = argv[++i];
    } else if (arg == "--linger" && i + 1 < argc) {
      options.lingerSeconds = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--stay") {
      options.stay = true;
    } else {
      std::cerr << "usage: tarvo-video-demo [--png-dir DIR] [--linger SECONDS] [--stay]\n";
      return 2;
    }
  }
  QApplication app(argc, argv);
  VideoDemo demo(options);
  demo.start();
  const int status = QApplication::exec();
  return status != 0 ? status : demo.status();
}
