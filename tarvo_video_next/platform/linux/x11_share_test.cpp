// A phone watching this machine's X desktop: the publisher on the X display's desktop methods and capture,
// with the native bridge program beside the test program, online on a fake relay, and a receive-only test
// viewer answering through the relay over the WebRTC stack and following each switch as a phone does
// (`retarget`, then a forced `release_all` on the new stream), inside the test program's private network.
// The desktop is an Xvfb started by the test with windows of the test's own X client, which records what
// reaches them. Real time throughout.

#include <QImage>
#include <QString>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <gtest/gtest.h>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/platform/linux/linux_desktop.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/json_literal.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/qt_log_lines.hpp"
#include "testing/video/relay_session_broker.hpp"
#include "testing/video/temp_folder.hpp"
#include "testing/video/test_viewer.hpp"
#include "testing/video/xvfb.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::J;
using testing::spinUntil;
using Type = testing::XInputEvent::Type;

constexpr std::uint32_t kWindowColour = 0x2050d0;
constexpr std::uint32_t kCornerColour = 0xf0c020;
constexpr int kCaptureFps = 15;

bool near(const VideoFrameImage& frame, int x, int y, std::uint32_t rgb) {
  if (x >= frame.width || y >= frame.height) return false;
  const std::uint8_t* p = &frame.rgb[(static_cast<std::size_t>(y) * frame.width + x) * 3];
  const int expected[3] = {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff),
                           static_cast<int>(rgb & 0xff)};
  for (int c = 0; c < 3; ++c) {
    if (std::abs(p[c] - expected[c]) > 40) return false;
  }
  return true;
}

// Writes the frame where TARVO_SNAPSHOT_DIR names a folder, for a person to look at.
void snapshot(const VideoFrameImage& frame, const std::string& name) {
  const char* folder = std::getenv("TARVO_SNAPSHOT_DIR");
  if (folder == nullptr || *folder == '\0') return;
  const QImage image(frame.rgb.data(), frame.width, frame.height, frame.width * 3, QImage::Format_RGB888);
  image.save(QString::fromStdString(std::string(folder) + "/" + name), "PNG");
}

class X11ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_REQUIRE_PRIVATE_NETWORK();
    if (const auto why = gst::gstMediaUnavailable()) GTEST_SKIP() << *why;
    if (const auto& why = xvfb.unavailable()) GTEST_SKIP() << *why;
    client = std::make_unique<testing::TestXClient>(xvfb.display());
    testing::XWindowOptions look;
    look.x = 120;
    look.y = 80;
    look.width = 401;
    look.height = 301;
    look.colour = kWindowColour;
    look.cornerColour = kCornerColour;
    look.cornerWidth = 100;
    look.cornerHeight = 60;
    look.title = "记事本 — notes";
    look.instance = "notes";
    look.className = "Notes";
    look.pid = 4242;
    window = client->createWindow(look);
    testing::XWindowOptions other;
    other.x = 560;
    other.y = 380;
    other.width = 60;
    other.height = 80;
    other.colour = kCornerColour;
    other.title = "other";
    other.instance = "other";
    other.className = "Other";
    otherWindow = client->createWindow(other);
    client->setClientList({window, otherWindow});

    LinuxDesktopOptions desktopOptions;
    desktopOptions.display = xvfb.display();
    desktopOptions.frameRate = kCaptureFps;
    LinuxDesktop desktop = makeLinuxDesktop(desktopOptions);
    ASSERT_TRUE(desktop.x11) << desktop.why;

    testing::runNow(credentials->writeDeviceCredentials({"acct-1", "dev-1", "dt-secret"}));
    relay = std::make_unique<testing::FakeSignalRelay>(testing::testAuthority());
    relay->registerDevice({"acct-1", "dev-1", "dt-secret", testing::runNow(identity->publicKeyBase64())});
    broker = std::make_unique<testing::RelaySessionBroker>(*relay);
    gst::GstPeerOptions media;
    media.localAddresses = {"127.0.0.1"};
    peers = gst::makeGstPeerConnectionFactory(media);

    PublisherEnvironment env;
    env.desktop = desktop.desktop;
    env.capture = desktop.capture;
    env.connect = relay->channelFactory();
    env.diagnosticFolder = folder.path();
    env.fileTransfer.secureStore = keychain;
    env.fileTransfer.tempFolder = folder.path();
    env.peers = peers;
    publisher = std::make_unique<Publisher>(std::move(env));
    publisher->bindDeviceAuth(identity, credentials);
    tasks.start(publisher->startV2(relay->signalUrl(), std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return publisher->status() == "在线，等待手机连接"; })) << publisher->status();
    broker->attachPublisher(relay->connectionsAccepted());

    testing::TestViewerOptions options;
    options.peers = peers;
    options.connect = relay->channelFactory();
    options.signalUrl = relay->signalUrl();
    options.files.secureStore = keychain;
    options.files.tempFolder = folder.path();
    options.followStreams = true;
    viewer = await(testing::TestViewer::open(std::move(options)));
    ASSERT_TRUE(spinUntil([&] { return relay->connectionsAccepted() == 2; }));
    broker->attachViewer(2);
  }
  void TearDown() override {
    if (publisher) await(publisher->stop());
    viewer.reset();
    tasks.clear();
    publisher.reset();
    testing::flushDeferredDeletes();
  }

  std::vector<Json> received(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : viewer->controlReceived()) {
      if (m.is_object() && m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  std::string log() const { return publisher->status() + "\n" + testing::diagFileText(folder.path()); }
  // Waits for a decoded frame of that size for which `holds` is true.
  bool frameShows(int width, int height, const std::function<bool(const VideoFrameImage&)>& holds) {
    return spinUntil([&] {
      const auto frame = viewer->lastFrame();
      return frame && frame->width == width && frame->height == height && holds(*frame);
    }, 30s);
  }
  Json input(const std::string& action) { return await(viewer->input(J(action))); }
  // The streams the viewer took, in short: target, epoch, geometry version, size.
  std::vector<std::string> streams() const {
    std::vector<std::string> out;
    for (const Json& s : viewer->streams()) {
      out.push_back(s["target_id"].get<std::string>() + " " + dumpJson(s["stream_epoch"]) + " v" +
                    dumpJson(s["geometry_version"]) + " " + dumpJson(s["width"]) + "x" + dumpJson(s["height"]));
    }
    return out;
  }
  // Each stream's forced release_all answered as applied.
  bool releasedOnEveryStream() const {
    const auto& answers = viewer->releases();
    return answers.size() == viewer->streams().size() &&
           std::all_of(answers.begin(), answers.end(), [](const Json& a) {
             return a.is_object() && a.value("type", "") == "input_applied" && a.value("seq", 0) == 1;
           });
  }

  // The phone's decoded frames per second over `span`, and the process's CPU time over it in percent of a core.
  struct Rate {
    double fps = 0;
    double cpu = 0;
  };
  Rate measure(std::chrono::milliseconds span) {
    const auto cpuSeconds = [] {
      rusage use{};
      ::getrusage(RUSAGE_SELF, &use);
      return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
             static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    };
    const auto frames = viewer->video().framesDecoded;
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    testing::spinFor(span);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {static_cast<double>(viewer->video().framesDecoded - frames) / seconds, 100.0 * (cpuSeconds() - cpu) / seconds};
  }
  // A `retarget` of the current stream's target at its size under the next geometry version, as a phone sends
  // it; the reply.
  WireEnvelope retarget() {
    const Json stream = viewer->streams().back();
    Json body = Json::object();
    body["owner_epoch"] = 1;
    body["target_id"] = stream["target_id"];
    body["width"] = stream["width"];
    body["height"] = stream["height"];
    body["geometry_version"] = stream["geometry_version"].get<std::int64_t>() + 1;
    return await(viewer->request("retarget", body));
  }
  // The phone pairs, sets up on the screen, lists the targets and switches to `target`, a window; true once
  // it took the window's stream and released all on it.
  bool shareWindow(unsigned long target) {
    broker->pair("control", J(R"(["view","control"])"));
    if (!spinUntil([&] { return viewer->controlOpen() && viewer->nativeTarget(); }, 30s)) return false;
    if (await(viewer->prepare()).type() != "candidate_ready" || await(viewer->commit()).type() != "committed" ||
        await(viewer->selectTarget("display-0")).type() != "stream_configured") {
      return false;
    }
    viewer->sendText(R"({"type":"list_targets"})");
    if (!spinUntil([&] { return !received("targets").empty(); }, 15s)) return false;
    viewer->sendText(R"({"type":"switch_target","id":")" + std::to_string(target) + R"(","kind":"window"})");
    return spinUntil([&] { return releasedOnEveryStream() && viewer->streams().size() == 2; }, 20s);
  }
  // A click at (x, y) of the phone's picture; the window pixel and the root pixel it landed on.
  std::optional<testing::XInputEvent> clickAt(int x, int y) {
    client->pump();
    client->clearEvents();
    const std::string at = std::to_string(x) + R"(,"y":)" + std::to_string(y);
    if (input(R"({"kind":"pointer_move","x":)" + at + "}")["type"] != "input_applied" ||
        input(R"({"kind":"button","button":"left","pressed":true})")["type"] != "input_applied" ||
        input(R"({"kind":"button","button":"left","pressed":false})")["type"] != "input_applied") {
      return std::nullopt;
    }
    if (!spinUntil([&] {
          client->pump();
          return !client->eventsOf(Type::buttonPress).empty();
        }, 10s)) {
      return std::nullopt;
    }
    return client->eventsOf(Type::buttonPress).front();
  }
  // The types of the control messages received from `from` on, with a count for repeats: "media_status x3".
  std::string receivedSince(std::size_t from) const {
    std::vector<std::pair<std::string, int>> seen;
    const auto& all = viewer->controlReceived();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string type = all[i].is_object() ? all[i].value("type", "?") : "?";
      if (!seen.empty() && seen.back().first == type) {
        ++seen.back().second;
      } else {
        seen.emplace_back(type, 1);
      }
    }
    std::string out;
    for (const auto& [type, count] : seen) {
      out += (out.empty() ? "" : ", ") + type + (count > 1 ? " x" + std::to_string(count) : "");
    }
    return out.empty() ? "nothing" : out;
  }

  bool framesKeepComing() {
    const auto frames = viewer->video().framesDecoded;
    return spinUntil([&] { return viewer->video().framesDecoded >= frames + 10; }, 30s);
  }

  testing::XvfbServer xvfb{640, 480};
  std::unique_ptr<testing::TestXClient> client;
  unsigned long window = 0;
  unsigned long otherWindow = 0;
  testing::TempFolder folder;
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  std::shared_ptr<SecureCredentialStore> credentials = std::make_shared<SecureCredentialStore>(keychain);
  std::shared_ptr<DeviceIdentity> identity = std::make_shared<DeviceIdentity>(keychain);
  std::unique_ptr<testing::FakeSignalRelay> relay;
  std::unique_ptr<testing::RelaySessionBroker> broker;
  std::shared_ptr<PeerConnectionFactory> peers;
  std::unique_ptr<Publisher> publisher;
  std::unique_ptr<testing::TestViewer> viewer;
  TaskSet tasks;
};

TEST_F(X11ShareTest, APhoneFollowsEachSwitchAndItsInputLandsWhereItPoints) {
  broker->pair("control", J(R"(["view","control"])"));
  ASSERT_TRUE(spinUntil([&] { return viewer->controlOpen() && viewer->nativeTarget(); }, 30s)) << log();
  EXPECT_EQ(*viewer->nativeTarget(), J(R"({"type":"native_target","target":{"id":"display-0","kind":"screen",)"
                                       R"("width":640,"height":480},"input_available":true})"));
  EXPECT_EQ(await(viewer->prepare()).type(), "candidate_ready");
  EXPECT_EQ(await(viewer->commit()).type(), "committed");
  EXPECT_EQ(await(viewer->selectTarget("display-0")).type(), "stream_configured");
  ASSERT_TRUE(spinUntil([&] { return releasedOnEveryStream(); }, 10s)) << log();
  EXPECT_EQ(streams(), std::vector<std::string>{"display-0 1 v1 640x480"});
  // The whole screen: the window's colour at its place.
  ASSERT_TRUE(frameShows(640, 480, [](const VideoFrameImage& f) { return near(f, 120 + 300, 80 + 200, kWindowColour); }))
      << log();
  snapshot(*viewer->lastFrame(), "x11-share-screen.png");

  viewer->sendText(R"({"type":"list_targets"})");
  ASSERT_TRUE(spinUntil([&] { return !received("targets").empty(); }, 15s)) << log();
  const Json batch = received("targets").back()["batch"];
  ASSERT_EQ(batch.size(), 3u) << batch.dump();
  EXPECT_EQ(batch[0]["type"], "screen");
  EXPECT_EQ(batch[1]["id"], std::to_string(window));
  EXPECT_EQ(batch[1]["name"], "记事本 — notes");
  EXPECT_EQ(batch[1]["owner"], "Notes");
  EXPECT_EQ(batch[1]["pid"], 4242);
  EXPECT_TRUE(batch[1].contains("thumb"));

  const std::string id = std::to_string(window);
  viewer->sendText(R"({"type":"switch_target","id":")" + id + R"(","kind":"window"})");
  ASSERT_TRUE(spinUntil([&] { return received("native_target").size() == 2; }, 15s)) << log();
  EXPECT_EQ(received("native_target")[1],
            J(R"({"type":"native_target","target":{"id":")" + id + R"(","kind":"window","name":"记事本 — notes",)"
              R"("width":400,"height":300,"geometry_version":2},"input_available":true,"switched":true})"));
  // The window alone, at its size (even sides for the encoder), its corner in the other colour.
  ASSERT_TRUE(frameShows(400, 300, [](const VideoFrameImage& f) {
    return near(f, 250, 200, kWindowColour) && near(f, 30, 20, kCornerColour);
  })) << log();
  snapshot(*viewer->lastFrame(), "x11-share-window.png");

  // The phone took the window's stream under the next epoch, at its size, and released all on it.
  ASSERT_TRUE(spinUntil([&] { return releasedOnEveryStream() && viewer->streams().size() == 2; }, 10s)) << log();
  EXPECT_EQ(streams(), (std::vector<std::string>{"display-0 1 v1 640x480", id + " 2 v2 400x300"}));

  // Input in the window's pixels lands there; typed text arrives.
  EXPECT_EQ(input(R"({"kind":"pointer_move","x":200,"y":150})")["type"], "input_applied");
  EXPECT_EQ(input(R"({"kind":"button","button":"left","pressed":true})")["type"], "input_applied");
  EXPECT_EQ(input(R"({"kind":"button","button":"left","pressed":false})")["type"], "input_applied");
  EXPECT_EQ(input(R"({"kind":"text","text":"ok 好\n"})")["type"], "input_applied");
  ASSERT_TRUE(spinUntil([&] {
    client->pump();
    return !client->eventsOf(Type::buttonPress).empty() && client->typedText() == "ok 好\n";
  }, 10s)) << client->typedText();
  const auto press = client->eventsOf(Type::buttonPress)[0];
  EXPECT_EQ(press.window, window);
  EXPECT_EQ(press.x, 200);
  EXPECT_EQ(press.y, 150);

  // The window closes: the watchdog reports it and the screen comes back.
  client->destroy(window);
  ASSERT_TRUE(spinUntil([&] { return received("native_target").size() == 3; }, 20s)) << log();
  EXPECT_EQ(received("target_lost").at(0), J(R"({"type":"target_lost","id":")" + id + R"(","reason":"window_closed"})"));
  EXPECT_EQ(received("native_target")[2]["target"]["id"], "0");
  ASSERT_TRUE(frameShows(640, 480, [](const VideoFrameImage&) { return true; })) << log();
  ASSERT_TRUE(spinUntil([&] { return releasedOnEveryStream() && viewer->streams().size() == 3; }, 10s)) << log();
  EXPECT_EQ(streams(),
            (std::vector<std::string>{"display-0 1 v1 640x480", id + " 2 v2 400x300", "0 3 v3 640x480"}));
  EXPECT_TRUE(client->keysDown().empty());

  // Back on the screen, a click in the screen's pixels lands in the window that is there.
  client->pump();
  client->clearEvents();
  EXPECT_EQ(input(R"({"kind":"pointer_move","x":580,"y":400})")["type"], "input_applied");
  EXPECT_EQ(input(R"({"kind":"button","button":"left","pressed":true})")["type"], "input_applied");
  EXPECT_EQ(input(R"({"kind":"button","button":"left","pressed":false})")["type"], "input_applied");
  ASSERT_TRUE(spinUntil([&] {
    client->pump();
    return !client->eventsOf(Type::buttonPress).empty();
  }, 10s));
  const auto back = client->eventsOf(Type::buttonPress)[0];
  EXPECT_EQ(back.window, otherWindow);
  EXPECT_EQ(back.x, 20);
  EXPECT_EQ(back.y, 20);
}

// A window partly off the screen: the phone gets its part on the screen at that part's size, showing the
// window's own pixels where they are, and a click at a point of that picture lands on the window pixel shown
// there. A window wholly off the screen cannot be captured: the switch fails and the picture stays.
TEST_F(X11ShareTest, APartlyHiddenWindowIsSharedAsItsPartOnTheScreen) {
  // 401 x 301 at (-151, -101): its part from (151, 101), 250 x 200 (even sides), on the screen at (0, 0);
  // its corner child (260 x 160) shows in the picture's top left 109 x 59.
  testing::XWindowOptions look;
  look.x = -151;
  look.y = -101;
  look.width = 401;
  look.height = 301;
  look.colour = kWindowColour;
  look.cornerColour = kCornerColour;
  look.cornerWidth = 260;
  look.cornerHeight = 160;
  look.title = "half";
  const unsigned long half = client->createWindow(look);
  testing::XWindowOptions away;
  away.x = 700;
  away.y = 20;
  away.title = "away";
  const unsigned long gone = client->createWindow(away);
  client->setClientList({window, otherWindow, half, gone});

  broker->pair("control", J(R"(["view","control"])"));
  ASSERT_TRUE(spinUntil([&] { return viewer->controlOpen() && viewer->nativeTarget(); }, 30s)) << log();
  EXPECT_EQ(await(viewer->prepare()).type(), "candidate_ready");
  EXPECT_EQ(await(viewer->commit()).type(), "committed");
  EXPECT_EQ(await(viewer->selectTarget("display-0")).type(), "stream_configured");
  ASSERT_TRUE(spinUntil([&] { return releasedOnEveryStream(); }, 10s)) << log();
  viewer->sendText(R"({"type":"list_targets"})");
  ASSERT_TRUE(spinUntil([&] { return !received("targets").empty(); }, 15s)) << log();

  const std::string id = std::to_string(half);
  viewer->sendText(R"({"type":"switch_target","id":")" + id + R"(","kind":"window"})");
  ASSERT_TRUE(spinUntil([&] { return received("native_target").size() == 2; }, 15s)) << log();
  EXPECT_EQ(received("native_target")[1],
            J(R"({"type":"native_target","target":{"id":")" + id + R"(","kind":"window","name":"half",)"
              R"("width":250,"height":200,"geometry_version":2},"input_available":true,"switched":true})"));
  ASSERT_TRUE(spinUntil([&] { return releasedOnEveryStream() && viewer->streams().size() == 2; }, 10s)) << log();
  EXPECT_EQ(streams(), (std::vector<std::string>{"display-0 1 v1 640x480", id + " 2 v2 250x200"}));
  // The window's pixels, not black: its corner child in the top left, its own colour beside and below it.
  const auto showsThePart = [](const VideoFrameImage& f) {
    return near(f, 50, 30, kCornerColour) && near(f, 100, 50, kCornerColour) && near(f, 160, 30, kWindowColour) &&
           near(f, 50, 100, kWindowColour) && near(f, 240, 190, kWindowColour);
  };
  ASSERT_TRUE(frameShows(250, 200, showsThePart)) << log();
  snapshot(*viewer->lastFrame(), "x11-share-window-part.png");

  // A click at a point of the picture lands on the window pixel shown there; again on the corner child.
  client->pump();
  client->clearEvents();
  const int points[][2] = {{180, 120}, {20, 10}};
  for (std::size_t i = 0; i < std::size(points); ++i) {
    const std::string at = std::to_string(points[i][0]) + R"(,"y":)" + std::to_string(points[i][1]);
    EXPECT_EQ(input(R"({"kind":"pointer_move","x":)" + at + "}")["type"], "input_applied");
    EXPECT_EQ(input(R"({"kind":"button","button":"left","pressed":true})")["type"], "input_applied");
    EXPECT_EQ(input(R"({"kind":"button","button":"left","pressed":false})")["type"], "input_applied");
    ASSERT_TRUE(spinUntil([&] {
      client->pump();
      return client->eventsOf(Type::buttonPress).size() == i + 1;
    }, 10s)) << i;
    const auto press = client->eventsOf(Type::buttonPress)[i];
    EXPECT_EQ(press.window, half);
    EXPECT_EQ(press.x, 151 + points[i][0]);
    EXPECT_EQ(press.y, 101 + points[i][1]);
    EXPECT_EQ(press.rootX, points[i][0]);
    EXPECT_EQ(press.rootY, points[i][1]);
  }

  // Wholly off the screen: the switch fails, the part stays on the phone under its stream.
  viewer->sendText(R"({"type":"switch_target","id":")" + std::to_string(gone) + R"(","kind":"window"})");
  ASSERT_TRUE(spinUntil([&] { return !received("switch_failed").empty(); }, 20s)) << log();
  EXPECT_EQ(received("switch_failed")[0], J(R"({"type":"switch_failed","id":")" + std::to_string(gone) +
                                            R"(","kind":"window","recovered":true})"));
  EXPECT_EQ(publisher->status(), "目标切换失败，已恢复画面");
  EXPECT_EQ(received("native_target").size(), 2u);
  EXPECT_EQ(viewer->streams().size(), 2u);
  const auto decoded = viewer->video().framesDecoded;
  ASSERT_TRUE(spinUntil([&] { return viewer->video().framesDecoded > decoded + 5; }, 20s)) << log();
  ASSERT_TRUE(frameShows(250, 200, showsThePart)) << log();
}

// A shared window is followed while it is shared: moved partly off the screen, back, made larger and smaller,
// the phone's picture keeps the stream's size and shows the window's part on the screen as it is now, scaled
// into it with its aspect kept (bars where the aspects differ), live (a new colour shows) and never black; a
// click lands on the window pixel the picture shows. Nothing new is announced, and no X error is logged.
TEST_F(X11ShareTest, ASharedWindowIsFollowedAsItMovesAndChangesSize) {
  testing::QtLogLines logs;
  testing::XWindowOptions look;
  look.x = 120;
  look.y = 80;
  look.width = 400;
  look.height = 300;
  look.colour = kWindowColour;
  look.cornerColour = kCornerColour;
  look.cornerWidth = 200;
  look.cornerHeight = 120;
  look.title = "followed";
  const unsigned long followed = client->createWindow(look);
  client->setClientList({window, otherWindow, followed});
  ASSERT_TRUE(shareWindow(followed)) << log();
  const std::string id = std::to_string(followed);
  EXPECT_EQ(streams(), (std::vector<std::string>{"display-0 1 v1 640x480", id + " 2 v2 400x300"}));
  ASSERT_TRUE(frameShows(400, 300, [](const VideoFrameImage& f) {
    return near(f, 300, 220, kWindowColour) && near(f, 100, 60, kCornerColour);
  })) << log();

  struct Step {
    const char* what;
    int x, y, width, height;  // the window's place and size on the 640 x 480 screen
    std::uint32_t colour;     // painted afterwards
    // Where the picture shows the window's colour, its corner child's and black (-1: nowhere to look).
    int colourX, colourY, cornerX, cornerY, blackX, blackY;
    int clickX, clickY;    // a point of the picture
    int windowX, windowY;  // the window pixel it lands on
    const char* snapshot;
  };
  const Step steps[] = {
      // Its part on the screen, 250 x 200 from (150, 100), fills the picture's height: 375 wide from x 12.
      {"moved partly off the top left", -150, -100, 400, 300, 0x30b050, 300, 220, 40, 12, 4, 150, 200, 150, 275, 200,
       "x11-share-follow-moved-off.png"},
      {"moved back", 120, 80, 400, 300, 0xc04080, 300, 220, 100, 60, -1, -1, 380, 280, 380, 280,
       "x11-share-follow-back.png"},
      // 600 x 300 fills the picture's width: 200 high from y 50, bars above and below.
      {"made larger", 20, 80, 600, 300, 0x40c0c0, 300, 200, 60, 90, 200, 20, 300, 200, 450, 225,
       "x11-share-follow-larger.png"},
      // 200 x 150, the picture's aspect: all of it, twice as large; its corner child covers the top 120 rows.
      {"made smaller", 20, 80, 200, 150, 0x8040c0, 200, 270, 200, 100, -1, -1, 200, 270, 100, 135,
       "x11-share-follow-smaller.png"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t messagesBefore = viewer->controlReceived().size();
    client->move(followed, step.x, step.y);
    client->resize(followed, step.width, step.height);
    client->paint(followed, step.colour);
    // Live: the new colour where the window is now, the corner child where it is, black only on the bars.
    ASSERT_TRUE(frameShows(400, 300, [&](const VideoFrameImage& f) {
      return near(f, step.colourX, step.colourY, step.colour) && near(f, step.cornerX, step.cornerY, kCornerColour) &&
             (step.blackX < 0 || near(f, step.blackX, step.blackY, 0x000000));
    })) << log();
    snapshot(*viewer->lastFrame(), step.snapshot);
    const auto press = clickAt(step.clickX, step.clickY);
    ASSERT_TRUE(press) << log();
    EXPECT_EQ(press->window, followed);
    EXPECT_EQ(press->x, step.windowX);
    EXPECT_EQ(press->y, step.windowY);
    std::cerr << step.what << ": the phone decodes " << viewer->video().width << "x"
              << viewer->video().height << "; received " << receivedSince(messagesBefore) << "\n";
    // Nothing announced: the same stream, the same target.
    EXPECT_EQ(viewer->streams().size(), 2u);
    EXPECT_EQ(received("native_target").size(), 2u);
    EXPECT_TRUE(received("target_lost").empty());
  }
  EXPECT_EQ(streams(), (std::vector<std::string>{"display-0 1 v1 640x480", id + " 2 v2 400x300"}));
  EXPECT_TRUE(logs.matching("X error").empty()) << logs.text();
}

// A retarget of the screen to another size: the picture has that size, the screen scaled into it with its
// aspect kept, and a click lands on the screen pixel the picture shows; again at a third size, and back.
TEST_F(X11ShareTest, AScreenRetargetedToAnotherSizeIsSentAtThatSize) {
  broker->pair("control", J(R"(["view","control"])"));
  ASSERT_TRUE(spinUntil([&] { return viewer->controlOpen() && viewer->nativeTarget(); }, 30s)) << log();
  EXPECT_EQ(await(viewer->prepare()).type(), "candidate_ready");
  EXPECT_EQ(await(viewer->commit()).type(), "committed");
  EXPECT_EQ(await(viewer->selectTarget("display-0")).type(), "stream_configured");
  ASSERT_TRUE(frameShows(640, 480, [](const VideoFrameImage& f) { return near(f, 420, 280, kWindowColour); })) << log();

  struct Case {
    int width, height;     // asked for
    int colourX, colourY;  // where the picture shows the window (401 x 301 at (120, 80))
    int cornerX, cornerY;  // and its corner child (100 x 60)
    int blackX, blackY;    // a bar (-1: none)
    int clickX, clickY;    // a point of the picture
    int rootX, rootY;      // the screen pixel it lands on
  };
  const Case cases[] = {
      // 640 x 480 in 320 x 320: half its size, 240 high from y 40.
      {320, 320, 200, 180, 80, 95, 160, 20, 200, 180, 401, 281},
      // One and a half times its size, the same aspect.
      {960, 720, 660, 450, 225, 165, -1, -1, 660, 450, 440, 300},
      {640, 480, 500, 320, 150, 110, -1, -1, 500, 320, 500, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Json stream = viewer->streams().back();
    Json body = Json::object();
    body["owner_epoch"] = 1;
    body["target_id"] = stream["target_id"];
    body["width"] = c.width;
    body["height"] = c.height;
    body["geometry_version"] = stream["geometry_version"].get<std::int64_t>() + 1;
    const WireEnvelope reply = await(viewer->request("retarget", body));
    ASSERT_EQ(reply.type(), "stream_configured") << reply.encode();
    EXPECT_EQ(viewer->streams().back()["width"], c.width);
    EXPECT_EQ(viewer->streams().back()["height"], c.height);
    ASSERT_TRUE(frameShows(c.width, c.height, [&](const VideoFrameImage& f) {
      return near(f, c.colourX, c.colourY, kWindowColour) && near(f, c.cornerX, c.cornerY, kCornerColour) &&
             (c.blackX < 0 || near(f, c.blackX, c.blackY, 0x000000));
    })) << log();
    if (c.width == 320) snapshot(*viewer->lastFrame(), "x11-share-screen-retargeted.png");
    const auto press = clickAt(c.clickX, c.clickY);
    ASSERT_TRUE(press) << log();
    EXPECT_EQ(press->rootX, c.rootX);
    EXPECT_EQ(press->rootY, c.rootY);
  }
}

// A phone that configures the stream again and again (switches to a window and back, retargets of the same
// screen) gets one picture producer: the pipeline runs one capture, no capture starts by making up frames for the
// time before it existed, and the phone's decoded rate stays what it was.
TEST_F(X11ShareTest, RetargetsAndSwitchesKeepOneProducerAtTheSameRate) {
  const gst::CountingSendSourceFrames counting;
  broker->pair("control", J(R"(["view","control"])"));
  ASSERT_TRUE(spinUntil([&] { return viewer->controlOpen() && viewer->nativeTarget(); }, 30s)) << log();
  EXPECT_EQ(await(viewer->prepare()).type(), "candidate_ready");
  EXPECT_EQ(await(viewer->commit()).type(), "committed");
  EXPECT_EQ(await(viewer->selectTarget("display-0")).type(), "stream_configured");
  ASSERT_TRUE(framesKeepComing()) << log();
  const auto figures = [&] { return gst::sendSourceFigures(*publisher->peer()).value(); };
  const Rate before = measure(3s);
  std::cerr << "at first: " << before.fps << " fps, cpu " << before.cpu << "%\n";
  ASSERT_GT(before.fps, 0);

  viewer->sendText(R"({"type":"list_targets"})");
  ASSERT_TRUE(spinUntil([&] { return !received("targets").empty(); }, 15s)) << log();
  const Json batch = received("targets").back()["batch"];
  ASSERT_GE(batch.size(), 2u) << batch.dump();
  const std::string screen = batch[0]["id"].get<std::string>();
  const std::string windowId = std::to_string(window);
  int switches = 0;
  for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{
           {windowId, "window"}, {screen, "screen"}, {windowId, "window"}, {screen, "screen"}}) {
    SCOPED_TRACE(kind);
    ++switches;
    viewer->sendText(R"({"type":"switch_target","id":")" + id + R"(","kind":")" + kind + R"("})");
    ASSERT_TRUE(spinUntil([&] { return viewer->streams().size() == 1u + switches && releasedOnEveryStream(); }, 20s))
        << dumpJson(Json(streams())) << dumpJson(Json(viewer->releases())) << log();
    EXPECT_EQ(viewer->streams().back()["target_id"], kind == "screen" ? Json("0") : Json(id));
    ASSERT_TRUE(framesKeepComing()) << log();
    EXPECT_EQ(figures().videoSources, 1);
  }

  const Rate switched = measure(2s);
  std::cerr << "after four switches: " << switched.fps << " fps, cpu " << switched.cpu << "%\n";

  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const WireEnvelope reply = retarget();
    ASSERT_EQ(reply.type(), "stream_configured") << reply.encode();
    ASSERT_TRUE(framesKeepComing()) << log();
    EXPECT_EQ(figures().videoSources, 1);
    const Rate now = measure(2s);
    std::cerr << "then retargets " << i << ": " << now.fps << " fps, cpu " << now.cpu << "%\n";
  }

  const Rate after = measure(3s);
  std::cerr << "at the end: " << after.fps << " fps, cpu " << after.cpu << "%\n";
  EXPECT_EQ(figures().videoSources, 1);
  EXPECT_EQ(figures().framesFromThePast, 0u) << "a capture made up frames for the time before it started";
  // Against the rate at first, or the capture's own rate where a busy machine held the first measure down.
  EXPECT_LT(after.fps, 1.5 * std::max(before.fps, static_cast<double>(kCaptureFps)));
  // The quality decision's ceiling held throughout: nothing above it was asked of the sender. (A busy machine
  // may make the controller ask for less, which is its job.)
  const auto decisions = testing::diagEvents(folder.path(), "quality_decision");
  ASSERT_FALSE(decisions.empty());
  for (const Json& d : decisions) EXPECT_LE(d["data"]["max_fps"].get<int>(), 30) << dumpJson(d);
}

}  // namespace
}  // namespace tarvo
