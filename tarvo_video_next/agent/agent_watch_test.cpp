// One watching session, whole, as a person meets it: the app as the program starts it (its viewer on the
// WebRTC stack, the appsink renderer painted by the session screen) against the fake account service and two
// fake relays over TLS, and a second Mac of the account online on both relays: a real publisher with the
// scripted desktop runner, the native bridge program and the test-pattern capture. It runs inside the test
// program's private network, in real time, on the offscreen platform. The statuses the viewer shows and the
// relays' logs go to the file TARVO_ROAD_LOG names as the test runs, with the session screen's picture beside it.

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include "tarvo_video_next/agent/agent_app.hpp"
#include "tarvo_video_next/agent/assist_page.hpp"
#include "tarvo_video_next/agent/agent_program.hpp"
#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/control_message.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/video_renderer.hpp"
#include "tarvo_video_next/ui/session/chrome.hpp"
#include "tarvo_video_next/ui/error_message.hpp"
#include "tarvo_video_next/ui/session/session_stage.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_account_service.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/in_process_app.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/qt_log_lines.hpp"
#include "testing/video/recording_peers.hpp"
#include "testing/video/temp_folder.hpp"
#include "testing/video/test_viewer.hpp"
#include "testing/video/watched_mac.hpp"

#ifndef TARVO_ROAD_LOG
#define TARVO_ROAD_LOG "agent-watch-road.log"
#endif

namespace tarvo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoadAccount = "acct-ann";
constexpr const char* kRoadThisMac = "dev-studio";
constexpr const char* kRoadWatchedMac = "dev-mac-mini";
constexpr const char* kRoadUsable = "已连接 · 可操作";
const char* const kRoadHosts[] = {"relay.tarvo.test", "standby.tarvo.test"};

// The type of a control message ("input:<kind>" for input), or "" when it is none.
std::string roadControlType(const std::string& text) {
  Json envelope;
  try {
    envelope = parseJson(text);
  } catch (const std::exception&) {
    return "";
  }
  if (!envelope.is_object() || !envelope.contains("message")) return "";
  const Json& message = envelope["message"];
  const std::string type = message.value("type", "");
  if (type == "input") return "input:" + message["body"]["action"].value("kind", "");
  return type;
}

// An offer of another Mac that the viewer's stack refuses, the same on every attempt: a video section and the old
// "DTLS/SCTP" data section, each with ICE credentials of its own, put into one BUNDLE group.
constexpr const char* kRoadUnanswerableOffer =
    "v=0\r\no=- 3913000000 3913000000 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 97\r\nc=IN IP4 0.0.0.0\r\na=sendonly\r\na=mid:0\r\na=msid:screen video\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\na=rtcp-mux\r\na=ssrc:4242 cname:mac\r\na=rtpmap:97 H264/90000\r\n"
    "a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=ice-ufrag:Vid0\r\na=ice-pwd:VideoSectionPassword0000\r\n"
    "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\n"
    "m=application 9 DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\na=ice-ufrag:Dat1\r\na=ice-pwd:DataSectionPassword00000\r\n"
    "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\n";

// Who answers a viewer that authenticates on a relay: the other Mac (paired with it), a sharing side whose offer
// the viewer cannot answer, or nobody (the test pairs it itself).
enum class RoadSharer { otherMac, unanswerableOffer, nobody };

// The visible widget named `name` under `root`; nullptr when none is visible.
QWidget* roadVisible(const QWidget* root, const std::string& name) {
  for (auto* w : root->findChildren<QWidget*>(QString::fromStdString(name))) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

// Where the video shows on a picture of the stage: the rows and columns the test pattern covers, found along
// its white first bar and along its upper half.
QRect roadVideoRect(const QImage& picture) {
  const auto lit = [&](int x, int y) {
    const QRgb c = picture.pixel(x, y);
    return std::max({qRed(c), qGreen(c), qBlue(c)}) > 100;
  };
  const int column = picture.width() / 10;  // right of the status capsule
  int top = -1, bottom = -1;
  for (int y = 0; y < picture.height(); ++y) {
    if (!lit(column, y)) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  if (top < 0) return {};
  const int row = top + (bottom - top) / 4;
  int left = -1, right = -1;
  for (int x = 0; x < picture.width(); ++x) {
    if (!lit(x, row)) continue;
    if (left < 0) left = x;
    right = x;
  }
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

class AgentWatchRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_REQUIRE_PRIVATE_NETWORK();
    if (const auto why = gst::gstMediaUnavailable()) GTEST_SKIP() << *why;
    log_.open(TARVO_ROAD_LOG, std::ios::trunc);
    auto preferences = std::make_shared<InMemoryPreferences>();
    Diag::setHookForTesting([this, preferences] {
      Diag::Environment e;
      e.preferences = preferences;
      e.clock = &clock_;
      e.timers = &timers_;
      return e;
    });
    (void)Diag::instance();
    seedService();
    for (const char* host : kRoadHosts) {
      auto& relay = relays_[host];
      relay = std::make_unique<testing::FakeSignalRelay>(testing::testAuthority(), host);
      const std::string who = host;
      relay->setLogSink([this, who](const std::string& line) { note(who, line); });
      network_.attach(*relay);
      pairings_[host] = std::make_unique<testing::MacViewerPairing>(*relay, kRoadWatchedMac);
    }
    startWatchedMac();
  }

  void TearDown() override {
    phone_.reset();
    phonePairing_.reset();
    if (program_) {
      testing::await(program_->viewer->disconnect());
      program_.reset();
    }
    if (mac_) testing::await(mac_->publisher().stop());
    mac_.reset();
    pairings_.clear();
    relays_.clear();
    testing::flushDeferredDeletes();
    Diag::setHookForTesting({});
  }

  // Called from the relays' threads too.
  void note(const std::string& who, const std::string& line) {
    std::lock_guard lock(logMutex_);
    if (!log_) return;
    log_ << who << " | " << line << "\n";
    log_.flush();
  }

  void seedService() {
    fake_.addAccount(kRoadAccount, "ann@example.com", "Ann");
    const std::string key = testing::runNow(DeviceIdentity(keychain_).publicKeyBase64());
    const Json login = fake_.withState([](testing::FakeState& s) { return s.issueLogin(kRoadAccount); });
    SecureCredentialStore store(keychain_);
    testing::runNow(store.writeAuthSession(AuthSession::fromApi(login, clock_.now())));
    testing::runNow(store.writeDeviceCredentials({kRoadAccount, kRoadThisMac, "dt-studio"}));
    thisMac_ = {kRoadAccount, kRoadThisMac, "dt-studio", key};
    fake_.withState([&](testing::FakeState& s) {
      // The tickets let a viewer in on the session the service creates.
      s.relays.push_back(Json{{"relay_id", "relay-a"}, {"signal_url", "wss://relay.tarvo.test/v2/signal"},
                              {"route_epoch", 1}, {"viewer_ticket", "tk-relay-a"}});
      s.relays.push_back(Json{{"relay_id", "relay-b"}, {"signal_url", "wss://standby.tarvo.test/v2/signal"},
                              {"route_epoch", 1}, {"viewer_ticket", "tk-relay-b"}});
      s.devices.push_back(Json{{"device_id", kRoadThisMac}, {"name", "Studio Mac"}, {"platform", "macos"},
                               {"fingerprint", "fp-" + key.substr(0, 8)}, {"capabilities", Json::object()},
                               {"status", "online"}, {"owner", true}, {"favorite", false},
                               {"account_id", kRoadAccount}, {"device_token", "dt-studio"}, {"public_key", key}});
      s.devices.push_back(Json{{"device_id", kRoadWatchedMac}, {"name", "演示 Mac mini"}, {"platform", "macos"},
                               {"fingerprint", "fp-mini"}, {"capabilities", Json::object()}, {"status", "online"},
                               {"owner", true}, {"favorite", false}, {"account_id", kRoadAccount}});
      return 0;
    });
  }

  // The second Mac: its main display and one window of another size, online on both relays.
  void startWatchedMac() {
    testing::WatchedMacOptions options;
    options.accountId = kRoadAccount;
    options.deviceId = kRoadWatchedMac;
    options.deviceToken = "dt-mac-mini";
    options.capture.defaultSize = {640, 360};
    options.capture.sizes["77"] = {480, 320};
    options.scene = Json{{"screens", Json::array({Json{{"id", "1"}, {"name", "Built-in Display"}, {"is_main", true},
                                                       {"width", 640}, {"height", 360}}})},
                         {"windows", Json::array({Json{{"id", "77"}, {"name", "Window 77"}, {"owner", "Notes"},
                                                       {"pid", 500}}})}};
    gst::GstPeerOptions media;
    media.localAddresses = {"127.0.0.1"};
    mac_ = std::make_unique<testing::WatchedMac>(network_.factory(), gst::makeGstPeerConnectionFactory(media), options);
    mac_->desktop().answer("target", testing::FakeDesktopChannel::Answer::of(
                                         parseJson(R"({"id":"display-1","kind":"screen","width":640,"height":360})")));
    const auto device = mac_->enrol();
    for (auto& [host, relay] : relays_) {
      relay->registerDevice(device);
      relay->registerDevice(thisMac_);
    }
    mac_->start("wss://relay.tarvo.test/v2/signal", "wss://standby.tarvo.test/v2/signal");
  }

  // The app as the program makes it, its viewer's peers noting what is said on the data channels.
  void startApp(std::shared_ptr<PreferencesStore> preferences = nullptr) {
    gst::GstPeerOptions media;
    media.localAddresses = {"127.0.0.1"};
    peers_ = std::make_shared<testing::RecordingPeerFactory>(gst::makeGstPeerConnectionFactory(media));
    auto options = testing::inProcessAppOptions(fake_.baseUrl(), testing::testAuthority().ca_pem(), keychain_, clock_,
                                                timers_, network_.factory(), peers_);
    if (preferences) options.preferences = std::move(preferences);
    options.diagnosticFolder = publisherDiag_.path();
    options.tempFolder = publisherDiag_.path();
    program_ = startAgentProgram(std::move(options));
    QObject::connect(program_->viewer.get(), &Viewer::changed, [this] {
      const std::string& status = program_->viewer->status();
      if (statuses_.empty() || statuses_.back() != status) {
        statuses_.push_back(status);
        note("viewer", status);
      }
    });
  }

  // Runs the loop, the relays answering every new viewer as `sharer_` says, until `done`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return testing::spinUntil(
        [&] {
          for (auto& [host, pairing] : pairings_) {
            if (sharer_ == RoadSharer::unanswerableOffer) offerWhatCannotBeAnswered(host);
            if (sharer_ != RoadSharer::otherMac) continue;
            if (const auto paired = pairing->pairNewViewer("control", Json::array({"view", "control"}), generation_ + 1)) {
              ++generation_;
              note(host, "pairs viewer conn " + std::to_string(paired->first) + " with " + kRoadWatchedMac + " (conn " +
                             std::to_string(paired->second) + "), generation " + std::to_string(generation_));
            }
          }
          if (stage() && stage()->findChild<QWidget*>("recovery-overlay")->isVisible()) recoveryOverlaySeen_ = true;
          return done();
        },
        limit);
  }
  void runFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    runUntil([&] { return std::chrono::steady_clock::now() >= end; }, d + 1s);
  }

  // A viewer new on `host` is paired, and offered what its stack cannot answer.
  void offerWhatCannotBeAnswered(const std::string& host) {
    auto& relay = *relays_.at(host);
    const int viewer = testing::newestRelayConnection(relay, "viewer");
    if (viewer == 0 || viewer <= offeredViewer_[host]) return;
    offeredViewer_[host] = viewer;
    ++generation_;
    const Json session{{"session_id", "sess-road"}, {"generation", generation_}, {"route_epoch", 1}};
    Json paired{{"type", "paired"}, {"mode", "control"}, {"scopes", Json::array({"view", "control"})},
                {"peer_id", "agent-1"}, {"ice_servers", Json::array()}};
    Json offer{{"type", "offer"}, {"sdp", kRoadUnanswerableOffer}};
    paired.update(session);
    offer.update(session);
    relay.send(viewer, paired);
    relay.send(viewer, offer);
    note(host, "offers viewer conn " + std::to_string(viewer) + " what it cannot answer, generation " +
                   std::to_string(generation_));
  }

  // A phone of the account watching this Mac through the first relay, until its video is decoded.
  void phoneJoins() {
    ASSERT_TRUE(runUntil([&] { return program_->publisher->status() == "在线，等待手机连接"; }, 40s))
        << program_->publisher->status();
    sharer_ = RoadSharer::nobody;  // the phone is paired with this Mac below
    auto& relay = *relays_.at(kRoadHosts[0]);
    const int before = testing::newestRelayConnection(relay, "viewer");
    const std::size_t peersBefore = peers_->made.size();
    testing::TestViewerOptions options;
    gst::GstPeerOptions media;
    media.localAddresses = {"127.0.0.1"};
    options.peers = gst::makeGstPeerConnectionFactory(media);
    options.connect = network_.factory();
    options.signalUrl = std::string("wss://") + kRoadHosts[0] + "/v2/signal";
    options.generation = ++generation_;
    phone_ = testing::await(testing::TestViewer::open(options));
    ASSERT_TRUE(runUntil([&] { return testing::newestRelayConnection(relay, "viewer") > before; }));
    phonePairing_ = std::make_unique<testing::MacViewerPairing>(relay, kRoadThisMac);
    ASSERT_TRUE(phonePairing_->pairNewViewer("control", Json::array({"view", "control"}), static_cast<int>(generation_)));
    ASSERT_TRUE(runUntil([&] { return phone_->controlOpen() && phone_->nativeTarget(); }, 30s))
        << program_->publisher->status() << " " << phone_->failure();
    EXPECT_EQ(testing::await(phone_->prepare()).type(), "candidate_ready");
    EXPECT_EQ(testing::await(phone_->commit()).type(), "committed");
    EXPECT_EQ(testing::await(phone_->selectTarget("display-1")).type(), "stream_configured");
    ASSERT_TRUE(runUntil([&] { return phone_->video().framesDecoded >= 5; }, 30s));
    ASSERT_EQ(peers_->made.size(), peersBefore + 1) << "this Mac's peer for the phone";
    thisMacsPeer_ = peers_->made.back();
  }
  // A write towards the phone fails, as when the phone has gone.
  void thisMacsMediaFails() {
    const auto peer = thisMacsPeer_.lock();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(gst::postMediaWriteError(*peer, "Could not write to resource."));
  }
  std::vector<Json> thisMacsRecord(const std::string& event) const {
    return testing::diagEvents(publisherDiag_.path(), event);
  }
  // The notice the assist page shows about how the last session ended: its status and its error ("" when none).
  std::optional<std::pair<std::string, std::string>> sessionEndShown() {
    auto* status = qobject_cast<QLabel*>(roadVisible(program_->app.get(), "agent-assist-session-end-status"));
    if (status == nullptr) return std::nullopt;
    auto* cause = qobject_cast<QLabel*>(roadVisible(program_->app.get(), "agent-assist-session-end-cause"));
    return std::make_pair(status->text().toStdString(), cause ? cause->text().toStdString() : std::string());
  }

  // "连接" on the second Mac's card of the assist page.
  void clickConnectOnTheOtherMac() {
    auto* nav = qobject_cast<QAbstractButton*>(roadVisible(program_->app.get(), "agent-start-assist-nav"));
    ASSERT_NE(nav, nullptr);
    nav->click();
    QAbstractButton* connect = nullptr;
    ASSERT_TRUE(runUntil([&] {
      connect = qobject_cast<QAbstractButton*>(
          roadVisible(program_->app.get(), std::string("agent-assist-connect-") + kRoadWatchedMac));
      return connect != nullptr && connect->isEnabled();
    }, 20s));
    connect->click();
  }
  // "连接", until the session is usable.
  void connectToTheOtherMac() {
    ASSERT_NO_FATAL_FAILURE(clickConnectOnTheOtherMac());
    ASSERT_TRUE(runUntil([&] { return viewer().status() == kRoadUsable && stage() != nullptr; }, 40s)) << viewer().status();
  }
  // "断开连接" twice, until the session screen is gone.
  void disconnectFromTheOtherMac() {
    ASSERT_NO_FATAL_FAILURE(pressOnStage("toolbar-operation"));
    ASSERT_NO_FATAL_FAILURE(pressOnStage("operation-more"));
    ASSERT_NO_FATAL_FAILURE(pressOnStage("disconnect"));
    ASSERT_NO_FATAL_FAILURE(pressOnStage("disconnect"));
    ASSERT_TRUE(runUntil([&] { return stage() == nullptr; }, 10s));
  }
  // The plain "quality" requests the viewer sent on the control channel.
  std::size_t qualityRequests() const {
    std::size_t n = 0;
    for (const auto& sent : *peers_->sent) {
      try {
        const Json m = parseJson(sent.text);
        n += m.is_object() && m.value("type", "") == "quality" && m.value("target_height", 0) == 720 ? 1 : 0;
      } catch (const std::exception&) {
      }
    }
    return n;
  }

  Viewer& viewer() { return *program_->viewer; }
  AgentDesktopShell& shell() { return program_->app->shell(); }
  SessionStage* stage() { return program_ ? shell().sessionStage() : nullptr; }
  QWidget* onStage(const char* name) {
    auto* w = stage() ? stage()->findChild<QWidget*>(name) : nullptr;
    return w != nullptr && w->isVisible() ? w : nullptr;
  }
  // Presses a control of the session screen, opening the toolbar first when it is folded.
  void pressOnStage(const char* name) {
    if (onStage(name) == nullptr && std::string(name).rfind("toolbar-", 0) == 0) {
      auto* handle = qobject_cast<QAbstractButton*>(onStage("toolbar-handle"));
      ASSERT_NE(handle, nullptr);
      handle->click();
      ASSERT_TRUE(runUntil([&] { return onStage(name) != nullptr; }, 5s)) << name;
    }
    ASSERT_TRUE(runUntil([&] { return onStage(name) != nullptr; }, 10s)) << name;
    QWidget* control = onStage(name);
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      button->click();
    } else {
      QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    }
    runFor(100ms);
  }
  std::vector<Json> desktopInputs() const {
    std::vector<Json> out;
    for (const auto& call : mac_->desktop().callsOf("input")) out.push_back(call.argument);
    return out;
  }
  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& line : Diag::instance().events()) {
      if (parseJson(line).value("event", "") == name) out.push_back(line);
    }
    return out;
  }
  int proofsVerified() const {
    int n = 0;
    for (const auto& [host, relay] : relays_) n += relay->proofsVerified();
    return n;
  }

  SystemClock clock_;
  QtTimerSource timers_;
  std::mutex logMutex_;
  std::ofstream log_;
  testing::FakeAccountService fake_{testing::testAuthority()};
  std::shared_ptr<InMemorySecureStore> keychain_ = std::make_shared<InMemorySecureStore>();
  testing::RelayDevice thisMac_;
  testing::FakeRelayNetwork network_;
  std::map<std::string, std::unique_ptr<testing::FakeSignalRelay>> relays_;
  std::map<std::string, std::unique_ptr<testing::MacViewerPairing>> pairings_;
  std::unique_ptr<testing::WatchedMac> mac_;
  std::shared_ptr<testing::RecordingPeerFactory> peers_;
  std::unique_ptr<AgentProgram> program_;
  std::vector<std::string> statuses_;
  int generation_ = 0;
  bool recoveryOverlaySeen_ = false;
  RoadSharer sharer_ = RoadSharer::otherMac;
  std::map<std::string, int> offeredViewer_;
  testing::TempFolder publisherDiag_;
  std::unique_ptr<testing::TestViewer> phone_;
  std::unique_ptr<testing::MacViewerPairing> phonePairing_;
  std::weak_ptr<PeerConnection> thisMacsPeer_;  // as the stack made it
};

TEST_F(AgentWatchRoadTest, OneWatchingSessionFromConnectToDisconnect) {
  // The second Mac online on both relays, then the app, ready, this Mac online on both routes too.
  ASSERT_TRUE(runUntil([&] { return mac_->online() && proofsVerified() >= 2; }, 30s)) << mac_->publisher().status();
  startApp();
  ASSERT_TRUE(runUntil([&] { return program_->hub->phase() == AgentPhase::ready && proofsVerified() >= 4; }, 30s))
      << toString(program_->hub->phase());
  EXPECT_EQ(stage(), nullptr);

  // "连接" on the second Mac's card of the assist page.
  auto* nav = qobject_cast<QAbstractButton*>(roadVisible(program_->app.get(), "agent-start-assist-nav"));
  ASSERT_NE(nav, nullptr);
  nav->click();
  const std::string connectKey = std::string("agent-assist-connect-") + kRoadWatchedMac;
  QAbstractButton* connect = nullptr;
  ASSERT_TRUE(runUntil([&] {
    connect = qobject_cast<QAbstractButton*>(roadVisible(program_->app.get(), connectKey));
    return connect != nullptr && connect->isEnabled();
  }, 20s));
  EXPECT_EQ(connect->text().toStdString(), "连接");
  connect->click();

  // Session created, the viewer paired, offer and answer, the channels, and the control set-up.
  ASSERT_TRUE(runUntil([&] { return viewer().status() == kRoadUsable; }, 40s)) << viewer().status();
  const auto created = fake_.requestsTo("POST", "sessions");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].json()["device_id"], kRoadWatchedMac);
  EXPECT_EQ(events("paired").size(), 1u);
  auto& relay = *relays_.at("relay.tarvo.test");
  const int viewerConnection = testing::newestRelayConnection(relay, "viewer");
  const int macConnection = testing::newestRelayConnection(relay, "agent", kRoadWatchedMac);
  ASSERT_NE(viewerConnection, 0) << "the viewer takes the first route";
  EXPECT_EQ(relay.framesOf("offer", macConnection).size(), 1u);
  EXPECT_EQ(relay.framesOf("answer", viewerConnection).size(), 1u);
  std::vector<std::string> labels;
  for (const auto& sent : *peers_->sent) {
    if (std::find(labels.begin(), labels.end(), sent.label) == labels.end()) labels.push_back(sent.label);
  }
  EXPECT_NE(std::find(labels.begin(), labels.end(), kControlChannelLabel), labels.end()) << "the control channel is open";
  std::vector<std::string> setUp;
  std::chrono::steady_clock::time_point releasedAt{};
  for (const auto& sent : *peers_->sent) {
    const std::string type = roadControlType(sent.text);
    if (type == "prepare" || type == "commit" || type == "select_target" || type == "input:release_all") {
      setUp.push_back(type);
      if (type == "input:release_all" && releasedAt == std::chrono::steady_clock::time_point{}) releasedAt = sent.at;
    }
  }
  ASSERT_GE(setUp.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(setUp.begin(), setUp.begin() + 4),
            (std::vector<std::string>{"prepare", "commit", "select_target", "input:release_all"}));
  const auto configured = std::find_if(peers_->received->begin(), peers_->received->end(), [](const testing::SentText& t) {
    return roadControlType(t.text) == "stream_configured";
  });
  ASSERT_NE(configured, peers_->received->end());
  EXPECT_LE(configured->at, releasedAt) << "release_all answers the configured stream";
  for (const char* milestone : {"正在认证", "认证成功，等待 Mac 在线", "Mac 已在线，正在建立视频通道", kRoadUsable}) {
    EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), milestone), statuses_.end()) << milestone;
  }

  // The first frame is on the session screen, over the whole window; the capsule says the path is direct.
  SessionStage* road = stage();
  ASSERT_NE(road, nullptr);
  EXPECT_TRUE(road->isVisible());
  EXPECT_EQ(road->size(), shell().size());
  EXPECT_EQ(roadVisible(program_->app.get(), "agent-top-bar"), nullptr);
  auto* capsule = static_cast<StatusCapsule*>(onStage("status-capsule"));
  ASSERT_NE(capsule, nullptr);
  ASSERT_TRUE(runUntil([&] { return capsule->text().contains(QStringLiteral("直连")); }, 15s))
      << capsule->text().toStdString();
  note("capsule", capsule->text().toStdString());
  QImage picture = road->grab().toImage();
  picture.save(QStringLiteral(TARVO_ROAD_LOG ".png"));
  const QRect video = roadVideoRect(picture);
  ASSERT_TRUE(video.isValid());
  EXPECT_NEAR(static_cast<double>(video.width()) / video.height(), 640.0 / 360.0, 0.02) << "the whole picture, unstretched";
  const QColor first = picture.pixel(video.left() + video.width() / 14, video.top() + video.height() / 3);
  const QColor last = picture.pixel(video.left() + 13 * video.width() / 14, video.top() + video.height() / 3);
  EXPECT_GT(first.lightness(), 200) << "the first bar is white";
  EXPECT_TRUE(last.blue() > 180 && last.red() < 80) << "the last bar is blue";

  // A click on the stage reaches the Mac at the pixel it maps to; so does the "⌘C" chip.
  const QPoint at(video.left() + video.width() / 4, video.top() + video.height() / 2);
  const std::size_t before = desktopInputs().size();
  QTest::mouseClick(road, Qt::LeftButton, {}, at);
  ASSERT_TRUE(runUntil([&] {
    const auto inputs = desktopInputs();
    return std::count_if(inputs.begin() + static_cast<std::ptrdiff_t>(before), inputs.end(),
                         [](const Json& a) { return a.value("kind", "") == "button"; }) >= 2;
  }, 10s));
  const auto inputs = desktopInputs();
  std::vector<Json> moves;
  std::vector<Json> buttons;
  for (auto it = inputs.begin() + static_cast<std::ptrdiff_t>(before); it != inputs.end(); ++it) {
    note("mac-mini input", dumpJson(*it));
    if (it->value("kind", "") == "pointer_move") moves.push_back(*it);
    if (it->value("kind", "") == "button") buttons.push_back(*it);
  }
  ASSERT_FALSE(moves.empty());
  const double fx = (at.x() - video.left()) / static_cast<double>(video.width());
  const double fy = (at.y() - video.top()) / static_cast<double>(video.height());
  EXPECT_NEAR(moves.back()["x"].get<double>(), fx * 639, 2.0) << dumpJson(moves.back());
  EXPECT_NEAR(moves.back()["y"].get<double>(), fy * 359, 2.0) << dumpJson(moves.back());
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]["button"], "left");
  EXPECT_EQ(buttons[0]["pressed"], true);
  EXPECT_EQ(buttons[1]["pressed"], false);

  ASSERT_NO_FATAL_FAILURE(pressOnStage("toolbar-operation"));
  ASSERT_NO_FATAL_FAILURE(pressOnStage("operation-shortcuts"));
  const std::size_t beforeKeys = desktopInputs().size();
  ASSERT_NO_FATAL_FAILURE(pressOnStage("shortcut:⌘C"));
  std::vector<std::string> keys;
  ASSERT_TRUE(runUntil([&] {
    keys.clear();
    const auto all = desktopInputs();
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(beforeKeys); it != all.end(); ++it) {
      if (it->value("kind", "") == "key") {
        keys.push_back(std::to_string((*it)["code"].get<std::int64_t>()) + ((*it)["pressed"].get<bool>() ? "↓" : "↑"));
      }
    }
    return keys.size() >= 4;
  }, 10s));
  EXPECT_EQ(keys, (std::vector<std::string>{"55↓", "8↓", "8↑", "55↑"})) << "command, C, C, command";

  // The targets panel lists the window; choosing it switches the stream, and the decoded size follows.
  ASSERT_NO_FATAL_FAILURE(pressOnStage("toolbar-targets"));
  ASSERT_TRUE(runUntil([&] { return onStage("target:77") != nullptr; }, 15s)) << viewer().targetsError();
  mac_->desktop().answerNext("target", testing::FakeDesktopChannel::Answer::of(
                                           parseJson(R"({"id":"77","name":"Window 77","width":480,"height":320})")));
  ASSERT_NO_FATAL_FAILURE(pressOnStage("target:77"));
  ASSERT_TRUE(runUntil([&] { return viewer().targetId() == "77" && viewer().status() == kRoadUsable; }, 20s))
      << viewer().status();
  ASSERT_TRUE(runUntil([&] { return viewer().frameWidth() == 480 && viewer().frameHeight() == 320; }, 15s))
      << viewer().frameWidth() << "x" << viewer().frameHeight();
  EXPECT_EQ(viewer().renderer()->videoWidth(), 480);
  EXPECT_EQ(stage(), road);
  note("viewer", "decoded " + std::to_string(viewer().frameWidth()) + "x" + std::to_string(viewer().frameHeight()) +
                     " on target " + viewer().targetId());

  // The relay drops the viewer's signalling: the same screen shows the recovery and the session again.
  const int viewersBefore = testing::newestRelayConnection(*relays_.at("relay.tarvo.test"), "viewer") +
                            testing::newestRelayConnection(*relays_.at("standby.tarvo.test"), "viewer");
  note("test", "the relay drops viewer conn " + std::to_string(viewerConnection));
  relay.drop(viewerConnection);
  ASSERT_TRUE(runUntil([&] { return viewer().status() != kRoadUsable; }, 10s));
  ASSERT_TRUE(runUntil([&] { return viewer().status() == kRoadUsable; }, 60s)) << viewer().status();
  EXPECT_EQ(stage(), road) << "one screen for the whole session";
  EXPECT_TRUE(recoveryOverlaySeen_);
  EXPECT_EQ(events("recover").size(), 1u);
  EXPECT_GT(testing::newestRelayConnection(*relays_.at("relay.tarvo.test"), "viewer") +
                testing::newestRelayConnection(*relays_.at("standby.tarvo.test"), "viewer"),
            viewersBefore)
      << "a new signalling connection";
  EXPECT_GE(generation_, 2);

  // "断开连接" twice: the session ends and the assist page is back.
  ASSERT_NO_FATAL_FAILURE(pressOnStage("toolbar-operation"));
  ASSERT_NO_FATAL_FAILURE(pressOnStage("operation-more"));
  ASSERT_NO_FATAL_FAILURE(pressOnStage("disconnect"));
  EXPECT_TRUE(viewer().sessionActive()) << "the first press only arms";
  ASSERT_NO_FATAL_FAILURE(pressOnStage("disconnect"));
  ASSERT_TRUE(runUntil([&] { return stage() == nullptr; }, 10s));
  EXPECT_FALSE(viewer().sessionActive());
  EXPECT_EQ(shell().destination(), AgentDestination::assist);
  EXPECT_EQ(shell().title(), "开始协助");
  EXPECT_NE(roadVisible(program_->app.get(), connectKey), nullptr);
  note("viewer", "ended: " + viewer().status());
}

// Every session screen reads the program's preferences store: the mode, the touch ring and the quality stored
// there shape the first session, and a mode stored before the next session (as a settings tool would, in the
// same file) is that session's mode. The app itself writes none of them.
TEST_F(AgentWatchRoadTest, EverySessionScreenReadsTheProgramsPreferences) {
  testing::TempFolder folder;
  const std::string file = folder / "tarvo_video_next.conf";
  {
    QSettingsPreferences settings(file);
    settings.setString("pref.mode", "touchpad");
    settings.setString("pref.ring", "false");
    settings.setString("pref.quality", "720");
  }
  ASSERT_TRUE(runUntil([&] { return mac_->online() && proofsVerified() >= 2; }, 30s)) << mac_->publisher().status();
  startApp(std::make_shared<QSettingsPreferences>(file));
  ASSERT_TRUE(runUntil([&] { return program_->hub->phase() == AgentPhase::ready && proofsVerified() >= 4; }, 30s));

  ASSERT_NO_FATAL_FAILURE(connectToTheOtherMac());
  const SessionStageState& first = stage()->state();
  EXPECT_EQ(first.mode, InputMode::touchpad);
  EXPECT_TRUE(first.tutorialVisible) << "a stored mode other than the pointer shows its tutorial";
  EXPECT_FALSE(first.touchRing);
  ASSERT_TRUE(runUntil([&] { return qualityRequests() == 1; }, 10s)) << "one request for 720 lines, at the first frame";
  ASSERT_NO_FATAL_FAILURE(disconnectFromTheOtherMac());

  QSettingsPreferences(file).setString("pref.mode", "pointer");
  ASSERT_NO_FATAL_FAILURE(connectToTheOtherMac());
  const SessionStageState& second = stage()->state();
  EXPECT_EQ(second.mode, InputMode::pointer);
  EXPECT_FALSE(second.tutorialVisible);
  EXPECT_FALSE(second.touchRing);
  ASSERT_TRUE(runUntil([&] { return qualityRequests() == 2; }, 10s)) << "the new screen asks again";
  EXPECT_EQ(QSettingsPreferences(file).getString("pref.mode"), "pointer") << "nothing written back";
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// What the app says when a session ends that the user did not end: a watching session whose set-up fails the
// same way on every attempt leaves its reason on the assist page once the viewer gives up; a phone that leaves
// this Mac, breaking its media on the way, is neither logged nor recorded as a media error; a media failure the
// phone stays through is, once the grace has run out.
TEST_F(AgentWatchRoadTest, WhatTheAppSaysWhenASessionEndsOnItsOwn) {
  testing::QtLogLines logs;
  ASSERT_TRUE(runUntil([&] { return mac_->online() && proofsVerified() >= 2; }, 30s)) << mac_->publisher().status();
  startApp();
  ASSERT_TRUE(runUntil([&] { return program_->hub->phase() == AgentPhase::ready && proofsVerified() >= 4; }, 30s));

  // How the viewer's stack refuses the offer, shown on a bare peer of the same stack.
  gst::GstPeerOptions media;
  media.localAddresses = {"127.0.0.1"};
  const auto bare = testing::await(gst::makeGstPeerConnectionFactory(media)->create(PeerConfiguration{}));
  std::string refused = "nothing";
  try {
    testing::await(bare->setRemoteDescription({"offer", kRoadUnanswerableOffer}));
  } catch (const std::exception& e) {
    refused = agentErrorMessage(e);
  }
  testing::await(bare->close());
  ASSERT_NE(refused, "nothing");

  struct Case {
    const char* name;
    std::function<void()> act;
    std::optional<std::pair<std::string, std::string>> shown;  // on the assist page: the status and the error
    std::size_t mediaErrors;                                   // recorded by this Mac
    std::vector<std::string> errorLines;
  };
  const std::vector<Case> cases = {
      {"a phone that leaves this Mac, breaking its media",
       [this] {
         const std::size_t left = thisMacsRecord("peer_left").size();
         ASSERT_NO_FATAL_FAILURE(phoneJoins());
         ASSERT_NO_FATAL_FAILURE(thisMacsMediaFails());
         phone_.reset();  // the phone closes its peer connection and its signalling: the relay says it left
         ASSERT_TRUE(runUntil([&] { return thisMacsRecord("peer_left").size() == left + 1; }, 10s));
         ASSERT_TRUE(runUntil([&] { return !program_->publisher->generation(); }, 10s));
         runFor(kMediaErrorGrace + 1s);  // the grace runs out with the phone gone
         EXPECT_EQ(program_->publisher->status(), "在线，等待手机连接");
         EXPECT_TRUE(thisMacsRecord("lost_reason").empty());
       },
       std::nullopt, 0, {}},
      {"this Mac's media failing while the phone stays",
       [this] {
         ASSERT_NO_FATAL_FAILURE(phoneJoins());
         ASSERT_NO_FATAL_FAILURE(thisMacsMediaFails());
         ASSERT_TRUE(runUntil([&] { return !thisMacsRecord("media_error").empty(); }, 20s));
         ASSERT_TRUE(runUntil([&] { return !thisMacsRecord("lost_reason").empty(); }, 10s));
         EXPECT_EQ(thisMacsRecord("lost_reason").back()["data"]["reason"], "pc_failed");
         phone_.reset();
       },
       std::nullopt, 1, {"tarvo.publisher: media pipeline failed: Could not write to resource."}},
      {"watching a Mac whose offer cannot be answered",
       [this] {
         const std::size_t recoveries = events("recover").size();
         for (const auto& [host, relay] : relays_) offeredViewer_[host] = testing::newestRelayConnection(*relay, "viewer");
         sharer_ = RoadSharer::unanswerableOffer;
         ASSERT_NO_FATAL_FAILURE(clickConnectOnTheOtherMac());
         ASSERT_TRUE(runUntil([&] { return stage() != nullptr; }, 10s));
         // Seven attempts, each refused, the last six after a growing pause; then the viewer gives up.
         ASSERT_TRUE(runUntil([&] { return !viewer().sessionActive() && sessionEndShown(); }, 90s))
             << viewer().status();
         EXPECT_EQ(events("recover").size(), recoveries + 7);
         EXPECT_EQ(stage(), nullptr);
         EXPECT_EQ(shell().destination(), AgentDestination::assist);
         EXPECT_NE(roadVisible(program_->app.get(), "agent-assist-session-end"), nullptr);
         EXPECT_EQ(shell().assistPage().sessionEnd()->status, viewer().status());
         program_->app->grab().save(QStringLiteral(TARVO_ROAD_LOG "-gave-up.png"));
       },
       std::make_pair(std::string("视频协商失败，请重新连接"), refused), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    note("test", c.name);
    sharer_ = RoadSharer::otherMac;
    const std::size_t mediaErrors = thisMacsRecord("media_error").size();
    const std::size_t errorLines = logs.matching("media pipeline failed").size();
    ASSERT_NO_FATAL_FAILURE(c.act());
    EXPECT_EQ(sessionEndShown(), c.shown);
    EXPECT_EQ(thisMacsRecord("media_error").size() - mediaErrors, c.mediaErrors);
    const auto lines = logs.matching("media pipeline failed");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(errorLines), lines.end()),
              c.errorLines);
  }
}

}  // namespace
}  // namespace tarvo
