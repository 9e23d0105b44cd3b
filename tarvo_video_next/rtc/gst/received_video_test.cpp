// What the stack makes of received video without a network: webrtcbin's reports completed into the shapes the
// viewer reads, and the renderer between a received stream and the painter that consumes it.

#include <gtest/gtest.h>

#include "tarvo_video_next/rtc/gst/appsink_renderer.hpp"
#include "tarvo_video_next/rtc/gst/gst_stats.hpp"
#include "tarvo_video_next/rtc/gst/received_video.hpp"
#include "tarvo_video_next/viewer/viewer_stats.hpp"
#include "testing/video/event_loop.hpp"

namespace tarvo::gst {
namespace {

using namespace std::chrono_literals;

Json reportJson(std::string_view text) { return parseJson(text); }

// webrtcbin 1.22's reports of a receive-only video peer, as it names and fills them: hyphenated keys, a codec
// report without its MIME type, a candidate pair with only its candidates' ids.
std::vector<Json> receivingReports() {
  return {reportJson(R"({"type":"peer-connection","id":"peer-connection-stats"})"),
          reportJson(R"({"type":"codec","id":"codec-stats-src_0"})"),
          reportJson(R"({"type":"remote-candidate","id":"ice-candidate-local_1_127.0.0.1_51060","candidate-type":"host"})"),
          reportJson(R"({"type":"local-candidate","id":"ice-candidate-remote_1_127.0.0.1_38810","candidate-type":"host"})"),
          reportJson(R"({"type":"candidate-pair","id":"pair","local-candidate-id":"ice-candidate-local_1_127.0.0.1_51060"})"),
          reportJson(R"({"type":"inbound-rtp","id":"in","kind":"video","codec-id":"codec-stats-src_0","packets-received":866,
                "bytes-received":832819,"jitter":0.0002})"),
          reportJson(R"({"type":"outbound-rtp","id":"rtcp-only","kind":"video","bytes-sent":0})")};
}

StatsFigures receivingFigures() {
  StatsFigures f;
  f.connected = true;
  DecodeCounters decode;
  decode.framesReceived = 120;
  decode.framesDecoded = 118;
  decode.framesDropped = 2;
  decode.width = 640;
  decode.height = 360;
  decode.framesPerSecond = 15;
  decode.decoding = true;
  f.decode = decode;
  f.receivedMimeType = "video/H264";
  f.localCandidate = SelectedCandidate{"srflx", "192.0.2.7", 40000};
  f.packetsLost = 3;
  return f;
}

// The adapter's reports as the viewer reads them.
TEST(GstStats, AReceivingPeersReportsReadAsTheViewerExpects) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Json>&, StatsFigures&)> change;
    std::function<void(const ViewerStatsReading&, const Json& inbound)> expect;
  };
  const std::vector<Case> cases = {
      {"decoding", [](std::vector<Json>&, StatsFigures&) {},
       [](const ViewerStatsReading& r, const Json& in) {
         EXPECT_EQ(r.codec, "video/H264");
         EXPECT_TRUE(r.selectedPair);
         EXPECT_EQ(r.candidateType, "srflx") << "the ICE transport's choice, not webrtcbin's labels";
         EXPECT_EQ(r.roundTripSeconds, 0) << "webrtcbin measures no round trip on the receiving side";
         EXPECT_EQ(r.framesDecoded, 118);
         EXPECT_EQ(r.frameWidth, 640);
         EXPECT_EQ(r.frameHeight, 360);
         EXPECT_EQ(r.counters.framesReceived, 120);
         EXPECT_EQ(r.counters.framesDropped, 2);
         EXPECT_EQ(r.counters.packetsReceived, 866);
         EXPECT_EQ(r.counters.bytesReceived, 832819);
         EXPECT_EQ(r.counters.packetsLost, 3);
         EXPECT_EQ(r.counters.jitterBufferEmittedCount, 0) << "no jitter-buffer figures: absent";
         EXPECT_FALSE(in.contains("jitterBufferDelay"));
         EXPECT_EQ(in["framesPerSecond"], 15.0);
         EXPECT_EQ(in["bytes-received"], 832819) << "webrtcbin's own keys stay";
       }},
      {"nothing decoded yet", [](std::vector<Json>&, StatsFigures& f) { f.decode->width = f.decode->height = 0; },
       [](const ViewerStatsReading& r, const Json& in) {
         EXPECT_FALSE(in.contains("frameWidth")) << "the line falls back to the renderer's size";
         EXPECT_FALSE(r.frameHeight.has_value());
       }},
      {"not connected", [](std::vector<Json>&, StatsFigures& f) { f.connected = false; },
       [](const ViewerStatsReading& r, const Json&) {
         EXPECT_FALSE(r.selectedPair);
         EXPECT_EQ(r.candidateType, "");
       }},
      {"no codec report",
       [](std::vector<Json>& reports, StatsFigures&) {
         reports.erase(reports.begin() + 1);
         reports[4].erase("codec-id");
       },
       [](const ViewerStatsReading& r, const Json&) { EXPECT_EQ(r.codec, "video/H264"); }},
      {"VP8 received", [](std::vector<Json>&, StatsFigures& f) { f.receivedMimeType = "video/VP8"; },
       [](const ViewerStatsReading& r, const Json&) { EXPECT_EQ(r.codec, "video/VP8"); }},
      {"no jitter buffer yet", [](std::vector<Json>&, StatsFigures& f) { f.packetsLost.reset(); },
       [](const ViewerStatsReading& r, const Json& in) {
         EXPECT_FALSE(in.contains("packetsLost"));
         EXPECT_EQ(r.counters.packetsLost, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reports = receivingReports();
    auto figures = receivingFigures();
    c.change(reports, figures);
    standardizeStats(reports, figures);
    const auto reading = readViewerStats(reports, MonoTime{});
    ASSERT_TRUE(reading);
    c.expect(*reading, *reading->inbound);
  }
}

TEST(GstStats, ASendingPeerGetsTheSendBranchCountersAndTheRoundTrip) {
  std::vector<Json> reports = {
      reportJson(R"({"type":"outbound-rtp","id":"out","bytes-sent":4405548,"packets-sent":4599})"),
      reportJson(R"({"type":"remote-inbound-rtp","id":"rin","round-trip-time":0.004})"),
      reportJson(R"({"type":"candidate-pair","id":"pair"})")};
  StatsFigures figures;
  figures.connected = true;
  figures.send = SendFigures{300, 4000000, 1.5, 4, 1, 1280, 720};
  standardizeStats(reports, figures);
  EXPECT_EQ(reports[0]["kind"], "video");
  EXPECT_EQ(reports[0]["bytesSent"], 4405548);
  EXPECT_EQ(reports[0]["framesEncoded"], 300);
  EXPECT_EQ(reports[0]["totalEncodeTime"], 1.5);
  EXPECT_EQ(reports[0]["frameWidth"], 1280);
  EXPECT_EQ(reports[2]["state"], "succeeded");
  EXPECT_EQ(reports[2]["nominated"], true);
  EXPECT_EQ(reports[2]["currentRoundTripTime"], 0.004);

  // Before webrtcbin lists an outbound stream, the send branch's counters stand for it.
  std::vector<Json> early;
  standardizeStats(early, figures);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0]["type"], "outbound-rtp");
  EXPECT_EQ(early[0]["bytesSent"], 4000000);
}

// ---- the renderer ----

// A received stream whose frames the test hands over; the listener is called as the stack would, on the loop.
class ScriptedReceivedVideo : public ReceivedVideo {
 public:
  std::string id() const override { return "scripted"; }
  std::optional<DecodedFrame> takeFrame() override {
    auto frame = std::move(pending);
    pending.reset();
    return frame;
  }
  DecodeCounters counters() const override { return counted; }
  void setFrameListener(std::function<void()> l) override { listener = std::move(l); }

  // A frame of one colour; `hold` tells how long its buffer is kept.
  void push(int width, int height, std::uint8_t blue, std::shared_ptr<int>* hold = nullptr) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4, blue);
    for (std::size_t i = 1; i < pixels->size(); i += 4) (*pixels)[i] = (*pixels)[i + 1] = 0;
    DecodedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = width * 4;
    frame.pixels = pixels->data();
    auto keep = std::make_shared<int>(0);
    if (hold != nullptr) *hold = keep;
    frame.hold = std::make_shared<std::pair<std::shared_ptr<std::vector<std::uint8_t>>, std::shared_ptr<int>>>(pixels, keep);
    pending = std::move(frame);
    counted.width = width;
    counted.height = height;
    if (listener) listener();
  }

  std::optional<DecodedFrame> pending;
  DecodeCounters counted;
  std::function<void()> listener;
};

class ForeignStream : public RemoteStream {
 public:
  std::string id() const override { return "foreign"; }
};

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer.setFirstFrameHandler([this] { ++firstFrames; });
  }
  AppsinkRenderer renderer;
  int firstFrames = 0;
};

TEST_F(RendererTest, TheFirstFrameNoticeFollowsTheFirstPaintOfEachSource) {
  auto first = std::make_shared<ScriptedReceivedVideo>();
  auto second = std::make_shared<ScriptedReceivedVideo>();
  OffscreenVideoPainter painter(renderer);
  renderer.setSource(first);
  EXPECT_TRUE(first->listener) << "a consumer listens";
  testing::spinFor(20ms);
  EXPECT_EQ(firstFrames, 0) << "nothing painted, no notice";

  first->push(64, 32, 200);
  EXPECT_EQ(painter.framesPainted(), 1);
  EXPECT_EQ(firstFrames, 0) << "the notice comes on the loop, not inside the paint";
  ASSERT_TRUE(testing::spinUntil([&] { return firstFrames == 1; }, 1s));
  EXPECT_EQ(qBlue(painter.image().pixel(10, 10)), 200);
  EXPECT_EQ(renderer.videoWidth(), 64);
  first->push(64, 32, 100);
  testing::spinFor(20ms);
  EXPECT_EQ(firstFrames, 1) << "once per source";

  // A frame of the old source painted after the switch does not count for the new one.
  renderer.setFrameReadyHandler({});
  first->push(64, 32, 50);
  EXPECT_FALSE(first->listener) << "without a consumer nobody listens";
  const QImage stale = renderer.takeFrame();
  renderer.setSource(second);
  renderer.framePainted();
  testing::spinFor(20ms);
  EXPECT_EQ(firstFrames, 1);
  EXPECT_FALSE(first->listener) << "the old source is let go";

  renderer.setFrameReadyHandler([&] {
    if (!renderer.takeFrame().isNull()) renderer.framePainted();
  });
  second->push(32, 16, 10);
  ASSERT_TRUE(testing::spinUntil([&] { return firstFrames == 2; }, 1s));
  EXPECT_EQ(renderer.videoWidth(), 32);
}

TEST_F(RendererTest, AFrameKeepsItsBufferUntilTheImageIsGoneAndOnlyTheNewestWaits) {
  auto video = std::make_shared<ScriptedReceivedVideo>();
  renderer.setSource(video);
  EXPECT_TRUE(renderer.takeFrame().isNull()) << "nothing waits";
  std::shared_ptr<int> hold;
  video->push(16, 16, 1, &hold);
  std::weak_ptr<int> held = hold;
  hold.reset();
  {
    QImage image = renderer.takeFrame();
    ASSERT_FALSE(image.isNull());
    EXPECT_FALSE(held.expired());
    const QImage copy = image;
    image = QImage();
    EXPECT_FALSE(held.expired()) << "a copy still points into the buffer";
  }
  EXPECT_TRUE(held.expired());

  video->push(16, 16, 1);
  video->push(16, 16, 2);
  EXPECT_EQ(qBlue(renderer.takeFrame().pixel(0, 0)), 2);
  EXPECT_TRUE(renderer.takeFrame().isNull());

  // A stream of another stack shows nothing.
  renderer.setSource(std::make_shared<ForeignStream>());
  EXPECT_FALSE(renderer.hasSource());
  EXPECT_EQ(renderer.videoWidth(), 0);
}

}  // namespace
}  // namespace tarvo::gst
