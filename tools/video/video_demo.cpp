// tarvo-video-demo: the video agent app against fakes started in this process. The fake account service
// (HTTPS on 127.0.0.1, a seeded account "ann@example.com" with its devices and five notifications) and two
// fake signalling relays (the primary "relay.tarvo.test" and the standby "standby.tarvo.test") use a
// certificate authority made for the run, which only this program trusts; the app reaches them through the
// test connector. Credentials stay in in-memory keychains.
//
// A second Mac of the account, "演示 Mac mini", is online on both relays first: a real publisher with the
// scripted desktop runner, the native bridge program beside this one and the test-pattern capture, so that "连接" on the
// assist page has a computer to watch.
//
// A scripted user presses "立即登录" and "手机扫码登录", later "生成绑定二维码" and "核对一致，确认绑定"; a
// scripted phone approves the QR login and the device claim a few seconds after each appears. The program
// prints the hub's events, what the relays see, and ends once the Mac is online on both routes.
//
// The relays pair a viewer that authenticates with the second Mac's connection on the same relay, and hand the
// session's messages over, as the real relay does for the session the account service created. ICE gathers on
// 127.0.0.1 only.
//
// Usage: tarvo-video-demo [--png-dir DIR] [--linger SECONDS] [--stay] [--assist-invite] [--connect]
//   --png-dir        writes the window at each milestone (qr-login.png, claim-approved.png, ready.png) and the
//                    whole screen at the end (screen.png)
//   --linger         seconds to keep running once online (default 3)
//   --stay           keeps running until the window is closed
//   --assist-invite  once this Mac is enrolled, another account asks to assist it (an invite that waits for
//                    this Mac's approval on the assist page)
//   --connect        once online, the scripted user presses "连接" on the second Mac on "开始协助"; the window
//                    shows the session screen with its test pattern; the program prints the viewer's statuses
//                    and statistics, and writes the window a second after the first frame (watch.png)

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <QAbstractButton>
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
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/video_renderer.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/fake_account_service.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/in_process_app.hpp"
#include "testing/video/watched_mac.hpp"
#include "tools/video/stamped_console.hpp"

// The desktop's accessibility bus and the media framework's type system keep blocks for the whole run on
// purpose; the sanitizer build should not call them leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libdbus-1.so\n"; }

namespace {

using namespace tarvo;
using tarvo::testing::FakeState;

constexpr const char* kAccount = "acct-ann";
constexpr int kPhoneDelayTicks = 12;  // 3 s at 250 ms
constexpr const char* kSecondMacId = "dev-mac-mini";
constexpr const char* kSecondMacName = "演示 Mac mini";
constexpr const char* kSecondMacToken = "dt-dev-mac-mini";

struct DemoOptions {
  std::string pngDir;
  int lingerSeconds = 3;
  bool stay = false;
  bool assistInvite = false;
  bool connect = false;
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
    // confirmation reaches the app; with --assist-invite, a request to assist it waits from then on.
    fake_.setAnswerObserver([this](const testing::RecordedRequest& r, const testing::Reply& reply, FakeState& s) {
      if (r.apiPath() != "device-claims/confirm" || reply.status != 200) return;
      Json& d = s.devices.back();
      d["status"] = "online";  // it goes online right after; the fake service follows no presence
      const testing::RelayDevice device{d["account_id"].get<std::string>(), d["device_id"].get<std::string>(),
                                        d["device_token"].get<std::string>(), d["public_key"].get<std::string>()};
      for (auto& [host, relay] : relays_) relay->registerDevice(device);
      console_.print("service", "enrolled " + device.deviceId + "; the relays know its key");
      if (options_.assistInvite) {
        s.invites.push_back(Json{{"invite_id", "inv-demo-1"},
                                 {"device_id", device.deviceId},
                                 {"device_name", d["name"]},
                                 {"scopes", Json::array({"view", "control", "clipboard"})},
                                 {"expires_at", formatIsoUtc(addSecondsSaturating(clock_.now(), 600))},
                                 {"state", "awaiting_approval"},
                                 {"redeemed_by", "acct-bob-helper"}});
        console_.print("service", "acct-bob-helper asks to assist " + device.deviceId + " (invite inv-demo-1)");
      }
    });
  }

  // The second Mac first; the app once it is online on both relays.
  void start() {
    console_.print("demo", "account service " + fake_.baseUrl() + ", relays relay.tarvo.test and standby.tarvo.test");
    gst::GstPeerOptions media;
    media.localAddresses = {"127.0.0.1"};
    peers_ = gst::makeGstPeerConnectionFactory(media);
    testing::WatchedMacOptions mac;
    mac.accountId = kAccount;
    mac.deviceId = kSecondMacId;
    mac.deviceToken = kSecondMacToken;
    secondMac_ = std::make_unique<testing::WatchedMac>(network_.factory(), peers_, mac);
    const auto device = secondMac_->enrol();
    for (auto& [host, relay] : relays_) relay->registerDevice(device);
    console_.print("mac-mini", std::string(kSecondMacName) + " (" + kSecondMacId + ") comes online on both relays");
    secondMac_->start("wss://relay.tarvo.test/v2/signal", "wss://standby.tarvo.test/v2/signal");
    QObject::connect(&director_, &QTimer::timeout, [this] { tick(); });
    director_.start(250);
  }

  int status() const { return status_; }

 private:
  void startApp() {
    proofsBeforeApp_ = 0;
    for (auto& [host, relay] : relays_) proofsBeforeApp_ += relay->proofsVerified();
    console_.print("mac-mini", "online: " + secondMac_->publisher().status());
    auto options = testing::inProcessAppOptions(fake_.baseUrl(), authority_.ca_pem(), keychain_, clock_, timers_,
                                                network_.factory(), peers_);
    program_ = startAgentProgram(std::move(options));
    QObject::connect(program_->hub.get(), &AgentServices::changed, [this] { hubChanged(); });
    QObject::connect(program_->viewer.get(), &Viewer::changed, [this] { viewerChanged(); });
  }

  // A viewer that authenticated on a relay is paired with the second Mac's connection there.
  void pairViewers() {
    for (auto& [host, relay] : relays_) {
      auto& pairing = pairings_[host];
      if (!pairing) pairing = std::make_unique<testing::MacViewerPairing>(*relay, kSecondMacId);
      const auto paired = pairing->pairNewViewer("control", Json::array({"view", "control"}), generation_ + 1);
      if (!paired) continue;
      ++generation_;
      console_.print(host, "pairs viewer conn " + std::to_string(paired->first) + " with " + kSecondMacId + " (conn " +
                               std::to_string(paired->second) + ")");
    }
  }

  void viewerChanged() {
    const auto& viewer = *program_->viewer;
    if (viewer.status() != lastViewerStatus_) {
      lastViewerStatus_ = viewer.status();
      console_.print("viewer", lastViewerStatus_);
    }
    if (!viewer.statsLine().empty() && viewer.statsLine() != lastStatsLine_) {
      lastStatsLine_ = viewer.statsLine();
      console_.print("viewer", lastStatsLine_);
    }
  }

  void seedService() {
    fake_.addAccount(kAccount, "ann@example.com", "Ann");
    fake_.withState([](FakeState& s) {
      s.providers = Json{{"email_otp", true}, {"desktop_qr_login", true}, {"apple_oidc", false},
                         {"google_oidc", false}, {"demo_passcode", false}};
      // The tickets let a viewer in on the session the service creates.
      s.relays.push_back(Json{{"relay_id", "relay-a"}, {"signal_url", "wss://relay.tarvo.test/v2/signal"}, {"route_epoch", 1},
                              {"viewer_ticket", "tk-relay-a"}});
      s.relays.push_back(Json{{"relay_id", "relay-b"}, {"signal_url", "wss://standby.tarvo.test/v2/signal"},
                              {"route_epoch", 1}, {"viewer_ticket", "tk-relay-b"}});
      s.devices.push_back(Json{{"device_id", s.newId("dev-")}, {"name", "Ann's iPhone"}, {"platform", "ios"},
                               {"fingerprint", "fp"}, {"capabilities", Json::object()}, {"status", "online"},
                               {"owner", true}, {"favorite", false}, {"account_id", kAccount}});
      s.devices.push_back(Json{{"device_id", s.newId("dev-")}, {"name", "Studio iMac"}, {"platform", "macos"},
                               {"fingerprint", "fp"}, {"capabilities", Json::object()}, {"status", "offline"},
                               {"owner", true}, {"favorite", false}, {"account_id", kAccount}});
      s.devices.push_back(Json{{"device_id", kSecondMacId}, {"name", kSecondMacName}, {"platform", "macos"},
                               {"fingerprint", "fp-mac-mini"}, {"capabilities", Json::object()}, {"status", "online"},
                               {"owner", true}, {"favorite", true}, {"account_id", kAccount}});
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

  void click(const std::string& name) {
    auto* widget = program_->app->findChild<QWidget*>(QString::fromStdString(name));
    if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isVisible() && button->isEnabled()) {
      console_.print("user", "presses " + (button->text().isEmpty() ? name : button->text().toStdString()));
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
    if (!program_) {
      if (secondMac_->online()) {
        startApp();
      } else if (++ticksBeforeApp_ > 120) {
        console_.print("demo", "the second Mac did not come online: " + secondMac_->publisher().status());
        status_ = 1;
        finish();
      }
      return;
    }
    ++ticksInPhase_;
    phoneTick();
    pairViewers();
    // The viewer is usable once the session screen has painted its first frame.
    if (watching_ && !watchSnapped_ && program_->viewer->status() == "已连接 · 可操作") {
      watchSnapped_ = true;
      const auto& viewer = *program_->viewer;
      console_.print("demo", "first frame on the session screen: " + std::to_string(viewer.renderer()->videoWidth()) +
                                 "x" + std::to_string(viewer.renderer()->videoHeight()));
      QTimer::singleShot(1000, [this] { snap("watch.png"); });
    }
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
      int verified = -proofsBeforeApp_;
      for (auto& [host, relay] : relays_) verified += relay->proofsVerified();
      if (verified >= 2 && program_->hub->unreadNotificationCount() > 0) {
        online_ = true;
        std::string routes;
        for (const auto& r : program_->publisher->routes()) routes += " " + r->presenceRole + "=" + r->uri;
        console_.print("demo", "online on both routes:" + routes + "; publisher: " + program_->publisher->status());
        snap("ready.png");
        if (options_.connect) {
          watching_ = true;
          click("agent-start-assist-nav");
          QTimer::singleShot(1500, [this] { click("agent-assist-connect-" + std::string(kSecondMacId)); });
        }
        if (!options_.stay) {
          const int linger = options_.lingerSeconds + (options_.connect ? 15 : 0);
          QTimer::singleShot(linger * 1000, [this] { finish(); });
        }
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
  std::shared_ptr<PeerConnectionFactory> peers_;
  std::map<std::string, std::unique_ptr<testing::MacViewerPairing>> pairings_;
  int generation_ = 0;
  std::string lastViewerStatus_;
  std::string lastStatsLine_;
  bool watching_ = false;
  bool watchSnapped_ = false;
  std::unique_ptr<testing::WatchedMac> secondMac_;
  std::unique_ptr<AgentProgram> program_;
  QTimer director_;
  int ticksBeforeApp_ = 0;
  int proofsBeforeApp_ = 0;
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
    } else if (arg == "--assist-invite") {
      options.assistInvite = true;
    } else if (arg == "--connect") {
      options.connect = true;
    } else {
      std::cerr << "usage: tarvo-video-demo [--png-dir DIR] [--linger SECONDS] [--stay] [--assist-invite] [--connect]\n";
      return 2;
    }
  }
  QApplication app(argc, argv);
  VideoDemo demo(options);
  demo.start();
  const int status = QApplication::exec();
  return status != 0 ? status : demo.status();
}
