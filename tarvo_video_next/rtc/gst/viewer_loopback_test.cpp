// The watching side on the WebRTC stack, inside the test program's private network: the real viewer answers
// the real publisher through a fake relay over TLS, renders into an offscreen painter, samples the stack's
// statistics, recovers, switches targets and tears down. Real time throughout, 640x360 at 15 fps.

#include <dirent.h>

#include <algorithm>
#include <regex>

#include <QImage>

#include <gtest/gtest.h>

#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/relay_session_broker.hpp"
#include "testing/video/watch_loopback.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::spinFor;
using testing::spinUntil;

Json parseText(const std::string& text) {
  try {
    return parseJson(text);
  } catch (const std::exception&) {
    return Json();
  }
}

class ViewerLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_REQUIRE_PRIVATE_NETWORK();
    if (const auto why = gst::gstMediaUnavailable()) GTEST_SKIP() << *why;
  }

  void start(testing::WatchLoopbackOptions options = {}) {
    world = std::make_unique<testing::WatchLoopback>(testing::testAuthority(), std::move(options));
    ASSERT_TRUE(world->startPublisher()) << world->publisher().status();
  }

  // Starts the session and waits until the viewer shows the picture and may operate.
  void watch() {
    ASSERT_TRUE(world->connect()) << world->viewer().status();
    ASSERT_TRUE(world->waitStatus("已连接 · 可操作", 30s)) << world->viewer().status() << "\n" << events();
  }

  // The quality feedback the viewer sent, parsed.
  std::vector<Json> feedback() const {
    std::vector<Json> out;
    for (const auto& sent : world->viewerSent()) {
      Json message = parseText(sent.text);
      if (message.is_object() && message.value("type", "") == "quality_feedback") out.push_back(std::move(message));
    }
    return out;
  }

  std::string events() const {
    std::string out;
    for (const auto& e : world->diag()) out += dumpJson(e).substr(0, 300) + "\n";
    return out;
  }

  std::unique_ptr<testing::WatchLoopback> world;
};

TEST_F(ViewerLoopbackTest, TheViewerPresentsTheSharedScreenAndReportsWhatItReceives) {
  testing::WatchLoopbackOptions options;
  options.statsInterval = 1000ms;
  ASSERT_NO_FATAL_FAILURE(start(options));
  ASSERT_NO_FATAL_FAILURE(watch());
  Viewer& viewer = world->viewer();

  // Presented: the painter drew the colour bars of the capture stand-in at the shared size.
  ASSERT_EQ(world->diag("first_frame_rendered").size(), 1u) << events();
  ASSERT_TRUE(spinUntil([&] { return world->painter()->framesPainted() >= 5; }));
  const QImage& picture = world->painter()->image();
  EXPECT_EQ(picture.size(), QSize(640, 360));
  EXPECT_EQ(QColor(picture.pixel(640 / 14, 120)).rgb() & 0xe0e0e0, 0xe0e0e0u) << "the first bar is white";
  EXPECT_EQ(QColor(picture.pixel(13 * 640 / 14, 120)).blue() > 200 && QColor(picture.pixel(13 * 640 / 14, 120)).red() < 60,
            true)
      << "the last bar is blue";
  EXPECT_EQ(world->renderer().videoWidth(), 640);
  EXPECT_EQ(world->renderer().videoHeight(), 360);

  // Two ticks give the rates; the statistics come from the stack's reports.
  ASSERT_TRUE(spinUntil([&] { return viewer.fps().has_value() && *viewer.fps() > 0; }, 15s)) << viewer.statsLine();
  EXPECT_EQ(viewer.codec(), "video/H264");
  EXPECT_EQ(viewer.candidateType(), "host");
  EXPECT_EQ(viewer.frameWidth(), 640);
  EXPECT_EQ(viewer.frameHeight(), 360);
  EXPECT_GT(viewer.framesDecoded(), 0);
  EXPECT_GT(*viewer.bitrateBps(), 0);
  EXPECT_EQ(viewer.rttMs(), 0.0) << "a selected pair without a round-trip time";
  EXPECT_FALSE(viewer.queueMs().has_value()) << "the stack measures no jitter-buffer delay";
  EXPECT_EQ(viewer.lossRatio(), 0.0);
  EXPECT_TRUE(std::regex_match(viewer.statsLine(),
                               std::regex("video/H264 · 640×360 · [0-9]+\\.[0-9] fps · [0-9]+ kbps · 队列 0 ms · host · "
                                          "输入确认 [0-9]+ · 收[0-9]+/解[0-9]+/丢[0-9]+")))
      << viewer.statsLine();
  EXPECT_GT(*viewer.fps(), 5.0) << viewer.statsLine();
  EXPECT_LE(*viewer.fps(), 20.0) << viewer.statsLine();

  // One feedback a tick, numbered in order, its values inside the ranges the sharing side takes.
  spinFor(3s);
  const auto sent = feedback();
  ASSERT_GE(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Json& f = sent[i];
    EXPECT_EQ(f["seq"], static_cast<int>(i + 1));
    EXPECT_EQ(f["width"], 640);
    EXPECT_EQ(f["height"], 360);
    EXPECT_GE(f["fps"].get<double>(), 0);
    EXPECT_LE(f["fps"].get<double>(), 120);
    EXPECT_GE(f["bitrate_bps"].get<std::int64_t>(), 0);
    EXPECT_LE(f["bitrate_bps"].get<std::int64_t>(), 100000000);
    EXPECT_EQ(f["loss_ratio"], 0.0);
    EXPECT_EQ(f["queue_ms"], 0.0);
    EXPECT_GE(f["drop_ratio"].get<double>(), 0);
    EXPECT_LE(f["drop_ratio"].get<double>(), 1);
  }
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& s : world->viewerSent()) {
    if (s.text.find("\"quality_feedback\"") != std::string::npos) times.push_back(s.at);
  }
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 700ms) << "two feedbacks in one tick";
  }
  // The sharing side took them: its media sample carries the viewer's bit rate.
  ASSERT_TRUE(spinUntil([&] {
    const Json& m = world->publisher().metrics();
    return m.contains("media_sample") && m["media_sample"]["receiver_bitrate_bps"].is_number();
  }, 10s)) << dumpJson(world->publisher().metrics());
}

}  // namespace
}  // namespace tarvo
