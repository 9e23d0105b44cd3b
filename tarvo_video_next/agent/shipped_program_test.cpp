// The program as users start it: the built tarvo_video_next, not a copy of its wiring, on an Xvfb display of
// the test's own, with its own keychain (a private Secret Service) and preferences, inside the test program's
// private network. The fake account service and the two fake relays listen on the names the build dials: the
// service's host from the build's account-service address, the relays' hosts from the service's answers,
// each on port 443 of an address of the private network. Only the program sees those names: it runs in a
// mount namespace of its own whose /etc/hosts lists them. It trusts the run's certificate authority through
// SSL_CERT_FILE, as any program on the platform would.
//
// The test acts as the user and the phone: it clicks through XTest where the program shows its controls (a
// probe loaded into the program through the toolkit's plug-in variables says where), approves the QR login
// and the device claim at the fake service, and reads the screen back. A second Mac of the account is online
// on both relays; "连接" on the assist page watches it, a click on its picture reaches it, and "断开连接" ends
// the session. The other way round, a phone (the test viewer) watches the program's own display through the
// native bridge program beside it, switches to a terminal there and types a line that runs; started again
// without a display, the program refuses the phone. A phone's file that the program is receiving when its window
// is closed, when it gets SIGTERM or when it is killed leaves no transfer open in the history the next start
// shows, and no staging folder in the program's temporary folder.

#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <gtest/gtest.h>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_account_service.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/lock_holder.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/process_threads.hpp"
#include "testing/video/scripted_pickers.hpp"
#include "testing/video/temp_folder.hpp"
#include "testing/video/test_viewer.hpp"
#include "testing/video/watched_mac.hpp"
#include "testing/video/x_display.hpp"
#include "testing/video/xvfb.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRunAccount = "acct-ann";
constexpr const char* kRunWatchedMac = "dev-mac-mini";
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr std::size_t kMidWay = 262144;  // what the program receives of a phone's file before it stops coming

struct RelayPlace {
  const char* host;
  const char* address;
};
const RelayPlace kRunRelays[] = {{"relay.tarvo.test", "127.0.0.3"}, {"standby.tarvo.test", "127.0.0.4"}};
constexpr const char* kRunServiceAddress = "127.0.0.2";

// The program's WebRTC stack gathers on the machine's interfaces other than loopback, as on any computer: the
// private network gets a link of its own (a veth pair, one end with an address of a private range). Nothing
// when it is there, else why not.
std::optional<std::string> addPrivateLink() {
  const auto ip = [](const QStringList& args) {
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start("ip", args);
    if (!run.waitForFinished(10000)) return -1;
    return run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
  };
  if (ip({"link", "show", "tarvo-v0"}) == 0) return std::nullopt;
  if (ip({"link", "add", "tarvo-v0", "type", "veth", "peer", "name", "tarvo-v1"}) != 0 ||
      ip({"addr", "add", "10.77.0.1/24", "dev", "tarvo-v0"}) != 0 || ip({"link", "set", "tarvo-v0", "up"}) != 0 ||
      ip({"link", "set", "tarvo-v1", "up"}) != 0) {
    return std::string("no veth link can be made in the private network");
  }
  return std::nullopt;
}

// Whether a child of this process may have /etc/hosts of its own.
std::optional<std::string> privateHostsUnavailable() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::string("a mount namespace for the program's /etc/hosts cannot be made here");
  }
  return std::nullopt;
}

// What the probe in the program says of a widget.
struct Shown {
  bool found = false;
  bool visible = false;
  bool enabled = false;
  QRect rect;
  std::string text;
  bool usable() const { return found && visible && enabled; }
};

// The test's end of the probe loaded into the program.
class ProbeClient {
 public:
  explicit ProbeClient(std::string path) : path_(std::move(path)) {}

  // Nothing while the program is not listening (yet).
  std::optional<Shown> find(const std::string& name) {
    const auto answer = ask("find " + name);
    if (!answer) return std::nullopt;
    const QJsonObject& o = *answer;
    Shown shown;
    shown.found = o.value("found").toBool();
    shown.visible = o.value("visible").toBool();
    shown.enabled = o.value("enabled").toBool();
    shown.rect = QRect(o.value("x").toInt(), o.value("y").toInt(), o.value("width").toInt(), o.value("height").toInt());
    shown.text = o.value("text").toString().toStdString();
    return shown;
  }

  // The texts of the labels shown inside the shown widget `name`; nothing while it is not shown.
  std::optional<std::vector<std::string>> texts(const std::string& name) {
    const auto o = ask("texts " + name);
    if (!o || !o->value("found").toBool()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& t : o->value("texts").toArray()) out.push_back(t.toString().toStdString());
    return out;
  }

 private:
  std::optional<QJsonObject> ask(const std::string& request) {
    if (socket_.state() != QLocalSocket::ConnectedState) {
      socket_.abort();
      socket_.connectToServer(QString::fromStdString(path_));
      if (!socket_.waitForConnected(500)) return std::nullopt;
    }
    socket_.write(QByteArray::fromStdString(request + "\n"));
    socket_.flush();
    while (!socket_.canReadLine()) {
      if (!socket_.waitForReadyRead(5000)) return std::nullopt;
    }
    return QJsonDocument::fromJson(socket_.readLine()).object();
  }

  std::string path_;
  QLocalSocket socket_;
};

// Where the video shows on the screen: the rows and columns its bright test pattern covers inside `window`,
// found along a column at a tenth of the window's width and along the upper half of the picture.
QRect screenVideoRect(const QImage& screen, const QRect& window) {
  const auto lit = [&](int x, int y) {
    const QRgb c = screen.pixel(x, y);
    return std::max({qRed(c), qGreen(c), qBlue(c)}) > 100;
  };
  const QRect area = window.intersected(screen.rect());
  if (area.isEmpty()) return {};
  const int column = area.left() + area.width() / 10;
  int top = -1, bottom = -1;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    if (!lit(column, y)) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  if (top < 0) return {};
  const int row = top + (bottom - top) / 4;
  int left = -1, right = -1;
  for (int x = area.left(); x <= area.right(); ++x) {
    if (!lit(x, row)) continue;
    if (left < 0) left = x;
    right = x;
  }
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Dark pixels (every second one of every second row) of a picture: text on a light page.
int darkPixels(const VideoFrameImage& frame) {
  int dark = 0;
  for (int y = 0; y < frame.height; y += 2) {
    for (int x = 0; x < frame.width; x += 2) {
      const std::uint8_t* p = &frame.rgb[(static_cast<std::size_t>(y) * frame.width + x) * 3];
      dark += (p[0] + p[1] + p[2]) / 3 < 60 ? 1 : 0;
    }
  }
  return dark;
}

// Whether `video` on the screen shows the capture stand-in's colour bars, white first and blue last.
bool showsColourBars(const QImage& screen, const QRect& video) {
  if (video.width() < 140 || video.height() < 80) return false;
  constexpr int kBars[7][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
  const int y = video.top() + video.height() / 3;
  for (int bar = 0; bar < 7; ++bar) {
    const QRgb c = screen.pixel(video.left() + (2 * bar + 1) * video.width() / 14, y);
    if (std::abs(qRed(c) - kBars[bar][0]) > 60 || std::abs(qGreen(c) - kBars[bar][1]) > 60 ||
        std::abs(qBlue(c) - kBars[bar][2]) > 60) {
      return false;
    }
  }
  return true;
}

// The history rows as a person reads them, one line each.
std::string rowsText(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += " ";
    for (const auto& text : row) out += " " + text;
    out += "\n";
  }
  return out.empty() ? "  (no rows)\n" : out;
}

// Whether a history result says the transfer is still under way or its file waits.
bool underWay(const std::string& result) {
  for (const char* open : {"等待接收端确认", "传输中", "等待确认", "接收中", "校验完成，待保存"}) {
    if (result == open) return true;
  }
  return false;
}

class ShippedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_REQUIRE_PRIVATE_NETWORK();
    if (const auto why = gst::gstMediaUnavailable()) GTEST_SKIP() << *why;
    if (const auto why = testing::XvfbDisplay::unavailable()) GTEST_SKIP() << *why;
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    }
    if (const auto why = privateHostsUnavailable()) GTEST_SKIP() << *why;
    if (const auto why = addPrivateLink()) GTEST_SKIP() << *why;

    // The names the build dials, on addresses of the private network.
    const QUrl service(QStringLiteral(TARVO_BUILT_SERVICE_URL));
    serviceHost_ = service.host().toStdString();
    fake_ = std::make_unique<testing::FakeAccountService>(
        testing::testAuthority(), testing::FakeEndpoint{kRunServiceAddress, service.port(443), serviceHost_});
    std::string hosts = "127.0.0.1 localhost\n" + std::string(kRunServiceAddress) + " " + serviceHost_ + "\n";
    for (const auto& place : kRunRelays) {
      auto& relay = relays_[place.host];
      relay = std::make_unique<testing::FakeSignalRelay>(testing::testAuthority(), place.host,
                                                         testing::FakeEndpoint{place.address, 443, ""});
      network_.attach(*relay);
      pairings_[place.host] = std::make_unique<testing::MacViewerPairing>(*relay, kRunWatchedMac);
      hosts += std::string(place.address) + " " + place.host + "\n";
    }
    std::ofstream(folder_ / "hosts") << hosts;
    std::filesystem::create_directory(tempFolder_);
    std::ofstream(folder_ / "ca.pem") << testing::testAuthority().ca_pem();
    seedService();
    startWatchedMac();
    ASSERT_TRUE(runUntil([&] { return mac_->online() && proofsVerified() >= 2; }, 30s)) << mac_->publisher().status();
    display_ = std::make_unique<testing::XvfbDisplay>(kScreenWidth, kScreenHeight);
  }

  void TearDown() override {
    tasks_.clear();
    viewer_.reset();
    stopProgram();
    if (terminal_.state() != QProcess::NotRunning) {
      terminal_.kill();
      terminal_.waitForFinished(10000);
    }
    if (mac_) testing::await(mac_->publisher().stop());
    mac_.reset();
    pairings_.clear();
    relays_.clear();
    display_.reset();
    testing::flushDeferredDeletes();
  }

  void seedService() {
    fake_->addAccount(kRunAccount, "ann@example.com", "Ann");
    fake_->withState([](testing::FakeState& s) {
      s.providers = Json{{"email_otp", true}, {"desktop_qr_login", true}, {"apple_oidc", false},
                         {"google_oidc", false}, {"demo_passcode", false}};
      // The tickets let a viewer in on the session the service creates.
      s.relays.push_back(Json{{"relay_id", "relay-a"}, {"signal_url", "wss://relay.tarvo.test/v2/signal"},
                              {"route_epoch", 1}, {"viewer_ticket", "tk-relay-a"}});
      s.relays.push_back(Json{{"relay_id", "relay-b"}, {"signal_url", "wss://standby.tarvo.test/v2/signal"},
                              {"route_epoch", 1}, {"viewer_ticket", "tk-relay-b"}});
      s.devices.push_back(Json{{"device_id", kRunWatchedMac}, {"name", "演示 Mac mini"}, {"platform", "macos"},
                               {"fingerprint", "fp-mini"}, {"capabilities", Json::object()}, {"status", "online"},
                               {"owner", true}, {"favorite", false}, {"account_id", kRunAccount}});
      return 0;
    });
    // The Mac the program enrols becomes known to the relays, with its key, before the program hears of it.
    fake_->setAnswerObserver([this](const testing::RecordedRequest& r, const testing::Reply& reply, testing::FakeState& s) {
      if (r.apiPath() != "device-claims/confirm" || reply.status != 200) return;
      Json& d = s.devices.back();
      d["status"] = "online";
      const testing::RelayDevice device{d["account_id"].get<std::string>(), d["device_id"].get<std::string>(),
                                        d["device_token"].get<std::string>(), d["public_key"].get<std::string>()};
      for (auto& [host, relay] : relays_) relay->registerDevice(device);
    });
  }

  // The second Mac of the account: its main display, online on both relays.
  void startWatchedMac() {
    testing::WatchedMacOptions options;
    options.accountId = kRunAccount;
    options.deviceId = kRunWatchedMac;
    options.deviceToken = "dt-mac-mini";
    options.capture.defaultSize = {640, 360};
    // It gathers as the program does, on the private network's link.
    mac_ = std::make_unique<testing::WatchedMac>(network_.factory(), gst::makeGstPeerConnectionFactory(), options);
    mac_->desktop().answer("target", testing::FakeDesktopChannel::Answer::of(
                                         parseJson(R"({"id":"display-1","kind":"screen","width":640,"height":360})")));
    const auto device = mac_->enrol();
    for (auto& [host, relay] : relays_) relay->registerDevice(device);
    mac_->start("wss://relay.tarvo.test/v2/signal", "wss://standby.tarvo.test/v2/signal");
  }

  // The built program in its private Secret Service (the keychain helper's own HOME, kept across runs when
  // `keyringHome_` names one), on the display or without any, in a mount namespace whose /etc/hosts names the
  // fakes, and in a process group of its own.
  void startProgram(bool withDisplay = true) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (withDisplay) {
      env.insert("DISPLAY", QString::fromStdString(display_->name()));
      env.insert("QT_QPA_PLATFORM", "xcb");
    } else {
      env.remove("DISPLAY");
      env.remove("WAYLAND_DISPLAY");
      env.insert("QT_QPA_PLATFORM", "offscreen");
    }
    if (!keyringHome_.empty()) env.insert("TARVO_KEYRING_HOME", QString::fromStdString(keyringHome_));
    env.insert("TMPDIR", QString::fromStdString(tempFolder_));
    env.insert("SSL_CERT_FILE", QString::fromStdString(folder_ / "ca.pem"));
    env.remove("SSL_CERT_DIR");
    env.insert("QT_PLUGIN_PATH", TARVO_TEST_PLUGINS);
    env.insert("QT_QPA_GENERIC_PLUGINS", "tarvowidgetprobe");
    env.insert("TARVO_WIDGET_PROBE", QString::fromStdString(folder_ / "probe"));
    program_.setProcessEnvironment(env);
    program_.setProgram(TARVO_WITH_KEYRING);
    program_.setArguments({TARVO_PROGRAM});
    program_.setProcessChannelMode(QProcess::MergedChannels);
    program_.setStandardOutputFile(QString::fromStdString(logPath_));
    const std::string hosts = folder_ / "hosts";
    program_.setChildProcessModifier([hosts] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 || ::setpgid(0, 0) != 0) {
        ::_exit(125);
      }
    });
    program_.start();
    ASSERT_TRUE(program_.waitForStarted(10000)) << program_.errorString().toStdString();
  }

  void stopProgram() {
    if (program_.state() == QProcess::NotRunning) return;
    const auto group = static_cast<pid_t>(program_.processId());
    ::kill(-group, SIGTERM);
    if (!program_.waitForFinished(10000)) {
      ::kill(-group, SIGKILL);
      program_.waitForFinished(10000);
    }
  }

  std::string programLog() const {
    std::ifstream in(logPath_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  // Runs the loop, the relays pairing every new viewer with the second Mac, until `done`; the program must
  // keep running meanwhile.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return testing::spinUntil(
        [&] {
          for (auto& [host, pairing] : pairings_) {
            if (!pairWatchedMac_) break;
            if (pairing->pairNewViewer("control", Json::array({"view", "control"}), generation_ + 1)) ++generation_;
          }
          if (started_ && program_.state() == QProcess::NotRunning) return true;
          return done();
        },
        limit);
  }

  // Waits until the program shows `name` usable, at the same place in two answers in a row (a control that has
  // just been shown can be answered before its layout has put it where it goes), then clicks its middle through
  // the display.
  void press(const std::string& name) {
    std::optional<Shown> shown, before;
    ASSERT_TRUE(runUntil([&] {
      before = std::exchange(shown, probe_.find(name));
      return shown && shown->usable() && before && before->usable() && before->rect == shown->rect;
    })) << name << "\n" << programLog();
    ASSERT_NE(program_.state(), QProcess::NotRunning) << programLog();
    const QPoint at = shown->rect.center();
    display_->click(at.x(), at.y());
  }

  bool showing(const std::string& name) {
    const auto shown = probe_.find(name);
    return shown && shown->found && shown->visible;
  }

  // The relays' last lines, for a failure's message.
  std::string relayLog() const {
    std::string out;
    for (const auto& [host, relay] : relays_) {
      auto lines = relay->log();
      std::erase_if(lines, [](const std::string& line) {
        return line.find("ping\"}") != std::string::npos || line.find("pong\"}") != std::string::npos ||
               line.find("session_p") != std::string::npos;
      });
      for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
        out += host + " | " + lines[i].substr(0, 240) + "\n";
      }
    }
    return out;
  }

  int proofsVerified() const {
    int n = 0;
    for (const auto& [host, relay] : relays_) n += relay->proofsVerified();
    return n;
  }

  // Logged out to online: "立即登录", "手机扫码登录" (the phone approves the QR login it finds at the
  // service), "生成绑定二维码" (the phone approves the claim), "核对一致，确认绑定"; then this Mac is online on
  // both relays through the program's own WebSocket. The enrolled device's id.
  std::string logInAndEnrol() {
    press("agent-login-start");
    if (HasFatalFailure()) return "";
    press("phone-qr-signin");
    if (HasFatalFailure()) return "";
    std::string challenge;
    EXPECT_TRUE(runUntil([&] {
      challenge = fake_->withState([](testing::FakeState& s) {
        return s.qrLogins.empty() ? std::string() : s.qrLogins.begin()->first;
      });
      return !challenge.empty();
    })) << programLog();
    if (challenge.empty()) return "";
    fake_->approveQrLogin(challenge, kRunAccount);

    press("agent-claim-generate");
    if (HasFatalFailure()) return "";
    std::string claim;
    EXPECT_TRUE(runUntil([&] {
      claim = fake_->withState([](testing::FakeState& s) {
        return s.claims.empty() ? std::string() : s.claims.begin()->first;
      });
      return !claim.empty();
    })) << programLog();
    if (claim.empty()) return "";
    fake_->approveClaim(claim, kRunAccount);
    press("agent-claim-confirm");
    if (HasFatalFailure()) return "";

    EXPECT_TRUE(runUntil([&] { return proofsVerified() >= 4; })) << programLog();
    EXPECT_EQ(fake_->requestsTo("POST", "device-claims/confirm").size(), 1u);
    return fake_->withState([](testing::FakeState& s) { return s.devices.back()["device_id"].get<std::string>(); });
  }

  // A phone on the primary relay, paired with the program's newest connection there in session `generation`,
  // with the session's `scopes`; its files come from `phonePicker_`.
  void pairPhone(const std::string& deviceId, int generation, const Json& scopes = Json::array({"view", "control"})) {
    testing::TestViewerOptions options;
    options.files.filePicker = phonePicker_;
    options.peers = gst::makeGstPeerConnectionFactory();
    options.connect = network_.factory();
    options.signalUrl = "wss://relay.tarvo.test/v2/signal";
    options.generation = generation;
    options.files.secureStore = std::make_shared<InMemorySecureStore>();
    options.files.tempFolder = folder_.path();
    options.followStreams = true;
    viewer_.reset();
    viewer_ = testing::await(testing::TestViewer::open(std::move(options)));
    // One pairing for every phone of the test, so that a later phone is never taken for an earlier one.
    if (!phonePairing_) phonePairing_ = std::make_unique<testing::MacViewerPairing>(*relays_.at("relay.tarvo.test"), deviceId);
    ASSERT_TRUE(runUntil([&] {
      return phonePairing_->pairNewViewer("control", scopes, generation).has_value();
    })) << relayLog();
  }

  // The program for the sharing tests, its output in `logName` beside the program log: on a display of its
  // own, logged in and enrolled (this Mac online on both relays). The enrolled device's id.
  std::string startSharingProgram(const std::string& logName) {
    pairWatchedMac_ = false;
    keyringHome_ = folder_ / "home";
    logPath_ = (std::filesystem::path(TARVO_PROGRAM_LOG).parent_path() / logName).string();
    display_.reset();
    display_ = std::make_unique<testing::XvfbDisplay>(1600, 900);
    startProgram();
    if (HasFatalFailure()) return "";
    started_ = true;
    return logInAndEnrol();
  }

  // Both permissions on the settings page show `value`.
  void permissionsShow(const std::string& value) {
    for (const char* permission : {"agent-settings-screen", "agent-settings-input"}) {
      std::optional<Shown> shown;
      EXPECT_TRUE(runUntil([&] {
        shown = probe_.find(permission);
        return shown && shown->found && shown->text == value;
      })) << permission << (shown ? " shows " + shown->text : std::string(" not found")) << "\n" << programLog();
    }
  }

  std::vector<Json> phoneReceived(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : viewer_->controlReceived()) {
      if (m.is_object() && m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  std::vector<Json> macInputs() const {
    std::vector<Json> out;
    for (const auto& call : mac_->desktop().callsOf("input")) out.push_back(call.argument);
    return out;
  }

  // ---- a file the phone sends, and the program quitting while it arrives ----

  // The program's process (inside the wrapper that gives it its keychain).
  pid_t programPid() const {
    const auto group = static_cast<pid_t>(program_.processId());
    const auto program = std::filesystem::canonical(TARVO_PROGRAM);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::error_code error;
      if (::getpgid(pid) == group && std::filesystem::read_symlink(entry.path() / "exe", error) == program) return pid;
    }
    return -1;
  }

  // The staging folders in the program's temporary folder, with the bytes in each.
  std::map<std::string, std::uintmax_t> stagingFolders() const {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& entry : std::filesystem::directory_iterator(tempFolder_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("tarvo-file-", 0) != 0 || !entry.is_directory() || entry.is_symlink()) continue;
      std::uintmax_t bytes = 0;
      for (const auto& f : std::filesystem::recursive_directory_iterator(entry.path())) {
        if (f.is_regular_file()) bytes += f.file_size();
      }
      out[name] = bytes;
    }
    return out;
  }

  // The program's temporary folder as `ls -l` shows it, one level into each folder.
  std::string tempListing() const {
    std::vector<std::pair<std::string, std::string>> lines;  // name, line
    const auto describe = [](const std::filesystem::path& p, const std::string& shown) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      std::string kind = S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "dir " : "file";
      std::string line = kind + " uid " + std::to_string(st.st_uid) + " " + std::to_string(st.st_size) + "  " + shown;
      if (S_ISLNK(st.st_mode)) line += " -> " + std::filesystem::read_symlink(p).string();
      return line;
    };
    for (const auto& entry : std::filesystem::directory_iterator(tempFolder_)) {
      const std::string name = entry.path().filename().string();
      lines.emplace_back(name, describe(entry.path(), name));
      if (entry.is_directory() && !entry.is_symlink()) {
        for (const auto& inner : std::filesystem::directory_iterator(entry.path())) {
          const std::string path = name + "/" + inner.path().filename().string();
          lines.emplace_back(path, describe(inner.path(), path));
        }
      }
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& [name, line] : lines) out += "  " + line + "\n";
    return out.empty() ? "  (empty)\n" : out;
  }

  // The phone offers `size` bytes as `name`; the program asks, "接收" is pressed, and the program receives the
  // first 256 KiB, after which the phone's file stops coming (it is read no further until the phone goes), so the
  // receive stays mid-way however slow the machine is.
  void receiveMidWay(const std::string& name, std::size_t size) {
    ASSERT_TRUE(runUntil([&] { return viewer_->files().isAvailable(); }))
        << "the phone: answered " << viewer_->answered() << ", " << viewer_->failure() << ", channels "
        << dumpJson(Json(viewer_->channelLabels())) << "\n" << relayLog() << programLog();
    PickedFile file;
    file.name = name;
    file.size = static_cast<std::int64_t>(size);
    file.open = testing::stallingContent(std::make_shared<const testing::Bytes>(testing::randomBytes(size, 59)),
                                         kMidWay);
    phonePicker_->pick(std::move(file));
    tasks_.start(viewer_->files().pickAndSend());
    ASSERT_TRUE(runUntil([&] { return viewer_->files().phase() == FileTransferPhase::waitingForApproval; }))
        << viewer_->files().statusText();
    ASSERT_NO_FATAL_FAILURE(press("confirm-dialog-yes"));
    ASSERT_TRUE(runUntil([&] {
      for (const auto& [folder, bytes] : stagingFolders()) {
        if (bytes >= kMidWay) return true;
      }
      return false;
    })) << viewer_->files().statusText() << "\n" << programLog();
    ASSERT_EQ(program_.state(), QProcess::Running) << programLog();
    ASSERT_EQ(viewer_->files().phase(), FileTransferPhase::sending) << viewer_->files().statusText();
  }

  enum class Quit { closeWindow, sigterm, sigkill };

  // Ends the program as `how` says and waits until it has gone.
  void quitProgram(Quit how) {
    switch (how) {
      case Quit::closeWindow: {
        testing::TestXClient desk(display_->name());
        const unsigned long window = desk.topLevelTitled("Tarvo Agent");
        ASSERT_NE(window, 0u);
        desk.askToClose(window);
        break;
      }
      case Quit::sigterm:
      case Quit::sigkill: {
        const pid_t pid = programPid();
        ASSERT_GT(pid, 0);
        ::kill(pid, how == Quit::sigterm ? SIGTERM : SIGKILL);
        break;
      }
    }
    ASSERT_TRUE(testing::spinUntil([&] { return program_.state() == QProcess::NotRunning; }, 30s)) << programLog();
    viewer_.reset();
  }

  // Starts the program again on its stored login and waits until it is online on both relays.
  void restartProgram() {
    const int proofs = proofsVerified();
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(runUntil([&] { return proofsVerified() >= proofs + 2; })) << programLog();
  }

  // The rows of the transfer history as the program's history dialog shows them (arrow, "已接收 · size · result",
  // time), once row 0 reads `first`; the screen with the dialog is saved as `picture`.
  std::vector<std::vector<std::string>> shownHistory(const std::string& first, const std::string& picture) {
    std::vector<std::vector<std::string>> rows;
    press("agent-file-history");
    if (HasFatalFailure()) return rows;
    std::optional<std::vector<std::string>> row;
    EXPECT_TRUE(runUntil([&] {
      row = probe_.texts("file-history-row-0");
      return row && row->size() >= 2 && (*row)[1] == first;
    })) << "row 0: " << (row ? dumpJson(Json(*row)) : std::string("not shown")) << "\n" << programLog();
    for (int i = 0;; ++i) {
      auto texts = probe_.texts("file-history-row-" + std::to_string(i));
      if (!texts) break;
      rows.push_back(std::move(*texts));
    }
    display_->screen().save(QString::fromStdString(picture));
    press("file-history-close");
    return rows;
  }

  // The history as the program stored it in its keychain; the program must have ended.
  std::string storedHistory() const {
    QProcess read;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARVO_KEYRING_HOME", QString::fromStdString(keyringHome_));
    read.setProcessEnvironment(env);
    read.start(TARVO_WITH_KEYRING, {"secret-tool", "lookup", "server", "tarvo_video_next", "user",
                                    QString::fromStdString(kFileTransferHistoryKey)});
    if (!read.waitForFinished(30000)) return "(the keychain did not answer)";
    return read.readAllStandardOutput().toStdString();
  }

  // The history the running program has stored so far, read from its keychain on its own session bus.
  std::string storedHistoryNow() const {
    std::ifstream in("/proc/" + std::to_string(programPid()) + "/environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string bus;
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      const std::string entry = environ.substr(at, end - at);
      if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) bus = entry.substr(entry.find('=') + 1);
      at = end + 1;
    }
    if (bus.empty()) return "";
    QProcess read;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus));
    read.setProcessEnvironment(env);
    read.start("secret-tool", {"lookup", "server", "tarvo_video_next", "user",
                               QString::fromStdString(kFileTransferHistoryKey)});
    if (!read.waitForFinished(30000)) return "";
    return read.readAllStandardOutput().toStdString();
  }

  testing::TempFolder folder_;
  std::string serviceHost_;
  std::unique_ptr<testing::FakeAccountService> fake_;
  testing::FakeRelayNetwork network_;
  std::map<std::string, std::unique_ptr<testing::FakeSignalRelay>> relays_;
  std::map<std::string, std::unique_ptr<testing::MacViewerPairing>> pairings_;
  std::unique_ptr<testing::WatchedMac> mac_;
  std::unique_ptr<testing::XvfbDisplay> display_;
  QProcess program_;
  bool started_ = false;
  ProbeClient probe_{folder_ / "probe"};
  int generation_ = 0;
  std::string logPath_ = TARVO_PROGRAM_LOG;  // the program's output
  bool pairWatchedMac_ = true;               // the relays pair every new viewer with the second Mac
  std::string keyringHome_;
  QProcess terminal_;
  std::unique_ptr<testing::TestViewer> viewer_;
  std::unique_ptr<testing::MacViewerPairing> phonePairing_;
  std::shared_ptr<testing::ScriptedFilePicker> phonePicker_ = std::make_shared<testing::ScriptedFilePicker>();
  std::string tempFolder_ = folder_ / "tmp";  // the program's TMPDIR
  TaskSet tasks_;
};

TEST_F(ShippedProgramTest, LogsInEnrolsAndWatchesTheAccountsOtherMac) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  started_ = true;

  ASSERT_FALSE(logInAndEnrol().empty());

  // "开始协助", then "连接" on the second Mac's card.
  ASSERT_NO_FATAL_FAILURE(press("agent-start-assist-nav"));
  const std::string connect = std::string("agent-assist-connect-") + kRunWatchedMac;
  ASSERT_TRUE(runUntil([&] {
    const auto shown = probe_.find(connect);
    return shown && shown->usable() && shown->text == "连接";
  })) << programLog();
  ASSERT_NO_FATAL_FAILURE(press(connect));

  // The session screen over the window shows the second Mac's picture.
  std::optional<Shown> window;
  QImage screen;
  QRect video;
  auto lastLook = std::chrono::steady_clock::now() - 1s;
  const bool watching = runUntil([&] {
    if (std::chrono::steady_clock::now() - lastLook < 250ms) return false;
    lastLook = std::chrono::steady_clock::now();
    window = probe_.find("session-stage");
    if (!window || !window->visible) return false;
    screen = display_->screen();
    video = screenVideoRect(screen, window->rect);
    return showsColourBars(screen, video);
  }, 90s);
  display_->screen().save(QStringLiteral(TARVO_PROGRAM_LOG ".png"));
  ASSERT_TRUE(watching) << mac_->publisher().status() << "\n" << relayLog() << programLog();
  ASSERT_EQ(program_.state(), QProcess::Running) << programLog();
  EXPECT_EQ(fake_->requestsTo("POST", "sessions").size(), 1u);
  EXPECT_NEAR(static_cast<double>(video.width()) / video.height(), 640.0 / 360.0, 0.03) << "the whole picture, unstretched";

  // A click on the picture reaches the second Mac at the pixel it maps to. Input opens once the stream's
  // release_all has been applied there and its answer is back in the program: the diagnostics panel (a tap
  // on the status capsule) counts that answer as the first input confirmation. Then one click, which must
  // arrive.
  ASSERT_NO_FATAL_FAILURE(press("status-capsule"));
  std::optional<Shown> acks;
  ASSERT_TRUE(runUntil([&] {
    acks = probe_.find("diag:输入确认");
    return acks && acks->found && acks->visible && !acks->text.empty() && acks->text != "0";
  }, 30s)) << "the input confirmations: " << (acks ? acks->text : std::string("not shown")) << "\n"
           << "the second Mac's inputs: " << dumpJson(Json(macInputs())) << "\n" << programLog();
  ASSERT_NO_FATAL_FAILURE(press("panel-close"));
  ASSERT_TRUE(runUntil([&] { return !showing("diag-panel"); })) << programLog();
  const std::size_t before = macInputs().size();
  const QPoint at(video.left() + video.width() / 4, video.top() + video.height() / 2);
  display_->click(at.x(), at.y());
  ASSERT_TRUE(runUntil([&] {
    const auto inputs = macInputs();
    return std::count_if(inputs.begin() + static_cast<std::ptrdiff_t>(before), inputs.end(),
                         [](const Json& a) { return a.value("kind", "") == "button"; }) >= 2;
  }, 30s)) << "the second Mac's inputs: " << dumpJson(Json(macInputs())) << "\n"
           << mac_->publisher().status() << "\n" << programLog();
  std::vector<Json> moves, buttons;
  const auto inputs = macInputs();
  for (auto it = inputs.begin() + static_cast<std::ptrdiff_t>(before); it != inputs.end(); ++it) {
    if (it->value("kind", "") == "pointer_move") moves.push_back(*it);
    if (it->value("kind", "") == "button") buttons.push_back(*it);
  }
  ASSERT_FALSE(moves.empty());
  const double fx = (at.x() - video.left()) / static_cast<double>(video.width());
  const double fy = (at.y() - video.top()) / static_cast<double>(video.height());
  EXPECT_NEAR(moves.back()["x"].get<double>(), fx * 639, 3.0) << dumpJson(moves.back());
  EXPECT_NEAR(moves.back()["y"].get<double>(), fy * 359, 3.0) << dumpJson(moves.back());
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]["button"], "left");
  EXPECT_EQ(buttons[0]["pressed"], true);
  EXPECT_EQ(buttons[1]["pressed"], false);

  // "断开连接" twice in the operation panel: the session ends, the assist page is back, the Mac waits again.
  if (!showing("toolbar-operation")) {
    ASSERT_NO_FATAL_FAILURE(press("toolbar-handle"));
  }
  ASSERT_NO_FATAL_FAILURE(press("toolbar-operation"));
  ASSERT_NO_FATAL_FAILURE(press("operation-more"));
  ASSERT_NO_FATAL_FAILURE(press("disconnect"));
  ASSERT_NO_FATAL_FAILURE(press("disconnect"));
  ASSERT_TRUE(runUntil([&] { return !showing("session-stage") && showing(connect); })) << programLog();
  ASSERT_TRUE(runUntil([&] { return mac_->publisher().status() == "在线，等待手机连接"; }, 30s))
      << mac_->publisher().status();
  EXPECT_EQ(program_.state(), QProcess::Running) << programLog();
}

// The program shares its own display with a phone through the native bridge program beside it: the phone
// follows a switch to a terminal (the window's stream under the next epoch, at its size, then release_all) and
// types a line that runs there.
TEST_F(ShippedProgramTest, SharesItsDisplayWithAPhoneThatTypesInATerminal) {
  if (QStandardPaths::findExecutable("xterm").isEmpty()) GTEST_SKIP() << "xterm is not installed";
  std::string deviceId;
  ASSERT_NO_FATAL_FAILURE(deviceId = startSharingProgram("shipped-program-sharing.log"));
  ASSERT_FALSE(deviceId.empty());

  // A terminal on the display over the program's window's right edge (and inside the screen, where the window
  // capture reads it), listed as a window manager would list it.
  QProcessEnvironment shell = QProcessEnvironment::systemEnvironment();
  shell.insert("DISPLAY", QString::fromStdString(display_->name()));
  shell.insert("PS1", "$ ");
  terminal_.setProcessEnvironment(shell);
  terminal_.setProgram("xterm");
  terminal_.setArguments({"-fa", "DejaVu Sans Mono", "-fs", "11", "-geometry", "40x14+1220+60", "-title",
                          "tarvo-term", "-e", "/bin/sh"});
  terminal_.start();
  if (!terminal_.waitForStarted(10000)) GTEST_SKIP() << "xterm cannot start here";
  testing::TestXClient desk(display_->name());
  unsigned long term = 0;
  ASSERT_TRUE(runUntil([&] { return (term = desk.topLevelTitled("tarvo-term")) != 0; }, 20s));
  desk.setClientList({term});
  const std::string termId = std::to_string(term);

  // The phone: set-up on the display.
  ASSERT_NO_FATAL_FAILURE(pairPhone(deviceId, 1));
  ASSERT_TRUE(runUntil([&] { return viewer_->controlOpen() && viewer_->nativeTarget(); })) << relayLog() << programLog();
  EXPECT_EQ(*viewer_->nativeTarget(), parseJson(R"({"type":"native_target","target":{"id":"display-0",)"
                                                R"("kind":"screen","width":1600,"height":900},"input_available":true})"));
  EXPECT_EQ(testing::await(viewer_->prepare()).type(), "candidate_ready");
  EXPECT_EQ(testing::await(viewer_->commit()).type(), "committed");
  EXPECT_EQ(testing::await(viewer_->selectTarget("display-0")).type(), "stream_configured");
  ASSERT_TRUE(runUntil([&] { return viewer_->video().framesDecoded > 0; })) << programLog();

  // The switch to the terminal: the window's stream, then release_all on it.
  viewer_->sendText(R"({"type":"list_targets"})");
  ASSERT_TRUE(runUntil([&] { return !phoneReceived("targets").empty(); })) << programLog();
  viewer_->sendText(R"({"type":"switch_target","id":")" + termId + R"(","kind":"window"})");
  ASSERT_TRUE(runUntil([&] {
    const auto& releases = viewer_->releases();
    return releases.size() == 2 && releases[1].is_object();
  })) << programLog();
  const auto& streams = viewer_->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0], parseJson(R"({"target_id":"display-0","stream_epoch":1,"geometry_version":1,)"
                                  R"("width":1600,"height":900,"codec":"h264"})"));
  const Json termTarget = phoneReceived("native_target").back()["target"];
  EXPECT_EQ(streams[1]["target_id"], termId);
  EXPECT_EQ(streams[1]["stream_epoch"], 2);
  EXPECT_EQ(streams[1]["geometry_version"], 2);
  EXPECT_EQ(streams[1]["width"], termTarget["width"]);
  EXPECT_EQ(streams[1]["height"], termTarget["height"]);
  EXPECT_LT(termTarget["width"].get<int>(), 1600);
  for (const Json& release : viewer_->releases()) {
    EXPECT_EQ(release.value("type", ""), "input_applied") << dumpJson(release);
    EXPECT_EQ(release.value("seq", 0), 1);
  }

  // A line typed into the terminal runs there, and the phone sees it.
  ASSERT_TRUE(runUntil([&] {
    const auto frame = viewer_->lastFrame();
    return frame && std::abs(frame->width - termTarget["width"].get<int>()) <= 1;
  })) << programLog();
  const int before = darkPixels(*viewer_->lastFrame());
  const std::string typed = folder_ / "typed.txt";
  EXPECT_EQ(testing::await(viewer_->input(parseJson(R"({"kind":"pointer_move","x":200,"y":100})")))["type"],
            "input_applied");
  const std::string line = "echo typed-$((6*7)) | tee " + typed + "\n";
  Json text = Json::object();
  text["kind"] = "text";
  text["text"] = line;
  EXPECT_EQ(testing::await(viewer_->input(text))["type"], "input_applied");
  std::string ran;
  ASSERT_TRUE(runUntil([&] {
    std::ifstream in(typed);
    std::getline(in, ran);
    return ran == "typed-42";
  }, 30s)) << ran;
  // What the phone sees: the terminal alone, at its size, with the line and what it printed.
  std::optional<VideoFrameImage> frame;
  const bool seen = runUntil([&] {
    frame = viewer_->lastFrame();
    return frame && std::abs(frame->width - termTarget["width"].get<int>()) <= 1 &&
           darkPixels(*frame) > 2 * before + 100;
  });
  ASSERT_TRUE(frame);
  QImage(frame->rgb.data(), frame->width, frame->height, frame->width * 3, QImage::Format_RGB888)
      .save(QString::fromStdString(logPath_ + ".phone.png"));
  EXPECT_TRUE(seen) << "the phone's picture keeps " << darkPixels(*frame) << " dark pixels, " << before
                    << " before the line\n" << programLog();
  display_->screen().save(QString::fromStdString(logPath_ + ".png"));
}

// Started without a display, the program says it cannot share: both permissions missing on its settings page
// (granted while it had one), and the next phone refused with "end", without an offer.
TEST_F(ShippedProgramTest, WithoutADisplayRefusesAPhone) {
  std::string deviceId;
  ASSERT_NO_FATAL_FAILURE(deviceId = startSharingProgram("shipped-program-no-display.log"));
  ASSERT_FALSE(deviceId.empty());
  permissionsShow("已授权");

  // Again without a display: online with what it stored, nothing to share.
  stopProgram();
  const int proofs = proofsVerified();
  ASSERT_NO_FATAL_FAILURE(startProgram(false));
  ASSERT_TRUE(runUntil([&] { return proofsVerified() >= proofs + 2; })) << programLog();
  permissionsShow("未授权");
  ASSERT_NO_FATAL_FAILURE(pairPhone(deviceId, 1));
  const int mac = testing::newestRelayConnection(*relays_.at("relay.tarvo.test"), "agent", deviceId);
  ASSERT_TRUE(runUntil([&] { return !relays_.at("relay.tarvo.test")->framesOf("end", mac).empty(); })) << relayLog();
  EXPECT_EQ(relays_.at("relay.tarvo.test")->framesOf("end", mac)[0].json()["generation"], 1);
  EXPECT_TRUE(relays_.at("relay.tarvo.test")->framesOf("offer", mac).empty());
  EXPECT_FALSE(viewer_->answered());
  EXPECT_NE(programLog().find("this machine's desktop cannot be shared"), std::string::npos) << programLog();
  EXPECT_EQ(program_.state(), QProcess::Running);
}

// The process of the program in process group `group` (the keychain wrapper leads it); 0 when none.
pid_t programIn(pid_t group) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid pgrp ...
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(tarvo_video_nex)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// Phones that ask for the clipboard again and again, stop reading while the answers are under way, and leave,
// one after another: each session's pipeline in the program stops (nothing waits for the far side's SCTP
// association to give up), and the program ends up with the threads it had before the first phone.
TEST_F(ShippedProgramTest, PhonesThatStopReadingAndLeaveLeaveNoThreadsInTheProgram) {
  constexpr int kPhones = 8;
  std::string deviceId;
  ASSERT_NO_FATAL_FAILURE(deviceId = startSharingProgram("shipped-program-stops.log"));
  ASSERT_FALSE(deviceId.empty());
  const pid_t pid = programIn(static_cast<pid_t>(program_.processId()));
  ASSERT_NE(pid, 0);
  auto& relay = *relays_.at("relay.tarvo.test");
  const testing::ProcessThreads before = testing::threadsOf(pid);
  const std::string clip(60 * 1024, 'c');
  phonePairing_ = std::make_unique<testing::MacViewerPairing>(relay, deviceId);  // each phone a newer viewer
  for (int phone = 1; phone <= kPhones; ++phone) {
    SCOPED_TRACE(phone);
    testing::TestViewerOptions options;
    options.peers = gst::makeGstPeerConnectionFactory();
    options.connect = network_.factory();
    options.signalUrl = "wss://relay.tarvo.test/v2/signal";
    options.generation = phone;
    viewer_.reset();
    viewer_ = testing::await(testing::TestViewer::open(std::move(options)));
    ASSERT_TRUE(runUntil([&] {
      return phonePairing_->pairNewViewer("control", Json::array({"view", "control", "clipboard"}), phone).has_value();
    })) << relayLog();
    ASSERT_TRUE(runUntil([&] { return viewer_->controlOpen(); })) << relayLog() << programLog();
    viewer_->sendText(dumpJson(Json{{"type", "clipboard_set"}, {"text", clip}}));
    ASSERT_TRUE(runUntil([&] { return !phoneReceived("clipboard_ack").empty(); })) << programLog();
    for (int i = 0; i < 64; ++i) viewer_->sendText(R"({"type":"clipboard_get"})");
    ASSERT_TRUE(runUntil([&] { return !phoneReceived("clipboard_content").empty(); })) << programLog();
    // The phone stops reading while the program still answers; then it is gone (the relay says so).
    ASSERT_TRUE(gst::setPipelinePaused(*viewer_->peer(), true));
    testing::spinFor(500ms);
    viewer_.reset();
    ASSERT_EQ(program_.state(), QProcess::Running) << programLog();
  }
  const testing::ProcessThreads afterPhones = testing::threadsOf(pid);
  testing::ProcessThreads settled = afterPhones;
  // The program's own threads come and go (its event loop's helpers, GStreamer's idle streaming threads); a
  // session's pipeline left stopping keeps about seven.
  const bool back = runUntil([&] {
    settled = testing::threadsOf(pid);
    return settled.count <= before.count + 4;
  });
  std::printf("program threads before the first phone: %s\nright after %d phones left: %s\nsettled: %s\n",
              before.text().c_str(), kPhones, afterPhones.text().c_str(), settled.text().c_str());
  EXPECT_TRUE(back) << before.text() << "\n" << settled.text() << "\n" << programLog();
  EXPECT_EQ(program_.state(), QProcess::Running) << programLog();
}

// The window closed, then SIGTERM, each while the phone's 16 MiB file arrives: the program ends the receive as
// its channel closing would, removes its staging folder, and the history the next start shows (and the one it
// stored) has no transfer under way.
TEST_F(ShippedProgramTest, AQuitDuringAReceiveLeavesNoTransferOpenAndNoStaging) {
  std::string deviceId;
  ASSERT_NO_FATAL_FAILURE(deviceId = startSharingProgram("shipped-program-quit.log"));
  ASSERT_FALSE(deviceId.empty());
  const struct {
    Quit how;
    const char* what;
    const char* file;
  } quits[] = {
      {Quit::closeWindow, "the window closed", "window-mid.bin"},
      {Quit::sigterm, "SIGTERM", "term-mid.bin"},
  };
  for (const auto& q : quits) {
    SCOPED_TRACE(q.what);
    ASSERT_NO_FATAL_FAILURE(pairPhone(deviceId, 1, Json::array({"view", "control", "file"})));
    ASSERT_NO_FATAL_FAILURE(receiveMidWay(q.file, 16 << 20));
    std::printf("%s mid-receive; the temporary folder before:\n%s", q.what, tempListing().c_str());
    ASSERT_NO_FATAL_FAILURE(quitProgram(q.how));
    std::printf("after it:\n%s", tempListing().c_str());
    EXPECT_TRUE(stagingFolders().empty()) << tempListing();

    ASSERT_NO_FATAL_FAILURE(restartProgram());
    const auto rows = shownHistory("已接收 · 16.0 MiB · 失败：文件通道已断开",
                                   logPath_ + "." + (q.how == Quit::sigterm ? "sigterm" : "window") + ".png");
    std::printf("the history the restarted program shows:\n%s", rowsText(rows).c_str());
    for (const auto& row : rows) {
      ASSERT_GE(row.size(), 2u);
      EXPECT_FALSE(underWay(row[1].substr(row[1].rfind(" · ") + 5))) << row[1];
    }
    EXPECT_TRUE(stagingFolders().empty()) << tempListing();
  }
  stopProgram();
  const std::string stored = storedHistory();
  std::printf("the stored history:\n%s\nthe temporary folder at the end:\n%s", stored.c_str(), tempListing().c_str());
  const auto entries = decodeFileTransferHistory(stored);
  ASSERT_EQ(entries.size(), 2u) << stored;
  EXPECT_EQ(entries[0].name, "term-mid.bin");
  EXPECT_EQ(entries[1].name, "window-mid.bin");
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.result, "失败：文件通道已断开") << entry.name;
    EXPECT_EQ(entry.direction, FileTransferDirection::received);
    EXPECT_EQ(entry.size, 16 << 20);
  }
}

// Killed while the phone's file arrives, the program cannot clean up; its next start closes the transfer it left
// under way and removes its staging folder, and of the other folders in its temporary folder only the one that
// nobody holds: another running app's folder, a link named as a staging folder and another user's folder stay.
TEST_F(ShippedProgramTest, AKilledProgramsReceiveIsClosedAtTheNextStartAndOnlyUnheldStagingGoes) {
  std::string deviceId;
  ASSERT_NO_FATAL_FAILURE(deviceId = startSharingProgram("shipped-program-killed.log"));
  ASSERT_FALSE(deviceId.empty());

  // Beside the program's own: a run's leftover, another app's folder in use, a link, another user's folder.
  const auto plant = [&](const std::string& name) {
    std::filesystem::create_directory(tempFolder_ + "/" + name);
    std::ofstream(tempFolder_ + "/" + name + "/part.bin") << std::string(100000, 'p');
    return tempFolder_ + "/" + name;
  };
  const std::string leftover = plant("tarvo-file-Left01");
  const std::string inUse = plant("tarvo-file-Held01");
  testing::LockHolder otherApp(inUse, LOCK_EX);
  ASSERT_TRUE(otherApp.held());
  std::filesystem::create_directory(folder_ / "outside");
  std::ofstream(folder_ / "outside/keep.txt") << "outside";
  std::filesystem::create_directory_symlink(folder_ / "outside", tempFolder_ + "/tarvo-file-Link01");
  const bool root = ::geteuid() == 0;
  const std::string othersFolder = plant("tarvo-file-Othr01");
  if (root) {
    ASSERT_EQ(::chown(othersFolder.c_str(), 65534, 65534), 0);
  }

  ASSERT_NO_FATAL_FAILURE(pairPhone(deviceId, 1, Json::array({"view", "control", "file"})));
  ASSERT_NO_FATAL_FAILURE(receiveMidWay("killed-mid.bin", 16 << 20));
  // What a kill leaves is what the program had stored by then: wait until that says the receive is under way.
  auto lastLook = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(runUntil([&] {
    if (std::chrono::steady_clock::now() - lastLook < 250ms) return false;
    lastLook = std::chrono::steady_clock::now();
    const auto stored = decodeFileTransferHistory(storedHistoryNow());
    return !stored.empty() && stored.front().name == "killed-mid.bin" && stored.front().result == "接收中";
  })) << storedHistoryNow();
  auto before = stagingFolders();
  for (const char* planted : {"tarvo-file-Left01", "tarvo-file-Held01", "tarvo-file-Othr01"}) before.erase(planted);
  ASSERT_EQ(before.size(), 1u) << tempListing();
  const std::string own = tempFolder_ + "/" + before.begin()->first;
  ASSERT_NO_FATAL_FAILURE(quitProgram(Quit::sigkill));
  std::printf("killed mid-receive; the temporary folder after it:\n%s", tempListing().c_str());
  EXPECT_TRUE(std::filesystem::exists(own)) << "a killed program leaves its staging";

  ASSERT_NO_FATAL_FAILURE(restartProgram());
  std::printf("after the next start:\n%s", tempListing().c_str());
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(inUse + "/part.bin"));
  EXPECT_TRUE(std::filesystem::is_symlink(tempFolder_ + "/tarvo-file-Link01"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "outside/keep.txt"));
  EXPECT_EQ(std::filesystem::exists(othersFolder), root) << "another user's folder stays";
  const auto rows = shownHistory("已接收 · 16.0 MiB · 失败：文件通道已断开", logPath_ + ".png");
  std::printf("the history the restarted program shows:\n%s", rowsText(rows).c_str());
  EXPECT_EQ(rows.size(), 1u);

  stopProgram();
  const std::string stored = storedHistory();
  std::printf("the stored history:\n%s\n", stored.c_str());
  const auto entries = decodeFileTransferHistory(stored);
  ASSERT_EQ(entries.size(), 1u) << stored;
  EXPECT_EQ(entries[0].name, "killed-mid.bin");
  EXPECT_EQ(entries[0].result, "失败：文件通道已断开");
}

}  // namespace
}  // namespace tarvo
