// The watching side on the WebRTC stack, inside the test program's private network: the real viewer answers
// the real publisher through a fake relay over TLS, renders into an offscreen painter, samples the stack's
// statistics, recovers, switches targets and tears down. Real time throughout, 640x360 at 15 fps.

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>

#include <QImage>
#include <QLoggingCategory>

#include <gtest/gtest.h>

#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/qt_log_lines.hpp"
#include "testing/video/relay_session_broker.hpp"
#include "testing/video/temp_folder.hpp"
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

// The "a=mid:" value of every media section of an SDP text, in order.
std::vector<std::string> mediaMids(const std::string& sdp) {
  std::vector<std::string> mids;
  std::size_t at = 0;
  while ((at = sdp.find("\nm=", at)) != std::string::npos) {
    const auto next = sdp.find("\nm=", at + 1);
    const auto mid = sdp.find("a=mid:", at);
    mids.push_back(mid != std::string::npos && mid < next ? sdp.substr(mid + 6, sdp.find_first_of("\r\n", mid) - mid - 6)
                                                          : std::string());
    at += 1;
  }
  return mids;
}

int countEntries(const char* folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Everything the process logs through Qt, debug lines of our own included, kept while it lives.
class QtLogCapture : public testing::QtLogLines {
 public:
  QtLogCapture() : QtLogLines(false) { QLoggingCategory::setFilterRules("tarvo.*.debug=true"); }
  ~QtLogCapture() { QLoggingCategory::setFilterRules(""); }
};

// A session message on the viewer's relay connection, with the session's fields.
void sendToViewer(testing::FakeSignalRelay& relay, int viewer, Json message) {
  message["session_id"] = "sess-1";
  message["generation"] = 1;
  message["route_epoch"] = 1;
  relay.send(viewer, message);
}

Json pairedAsControl() {
  return Json{{"type", "paired"}, {"mode", "control"}, {"scopes", Json::array({"view", "control"})},
              {"ice_servers", Json::array()}, {"peer_id", "agent-1"}};
}

// A sharing side of its own on a bare webrtcbin that offers VP8 only, signalling on the viewer's relay
// connection as the publisher would: `paired`, then the offer; the viewer's answer and candidates come back.
class Vp8Sharer {
 public:
  Vp8Sharer(testing::FakeSignalRelay& relay, int viewer) : relay_(relay), viewer_(viewer) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! vp8enc deadline=1 ! "
        "rtpvp8pay pt=96 ! application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000 ! "
        "webrtcbin name=share bundle-policy=max-bundle",
        &error);
    if (error != nullptr) {
      failure = error->message;
      g_error_free(error);
      return;
    }
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "share");
    if (!gst::configureIceAgent(webrtc_, {"127.0.0.1"}, false, &failure)) return;
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint line, gchar* text, Vp8Sharer* self) {
                       self->send(Json{{"type", "candidate"},
                                       {"candidate", Json{{"candidate", text}, {"sdpMid", "video0"}, {"sdpMLineIndex", line}}}});
                     }),
                     this);
    relay_.editScript(viewer_, [this](testing::RelayScript& script) {
      script.onMessage = [this](const Json& message) {
        const std::string type = message.value("type", "");
        if (type == "answer") {
          GstSDPMessage* sdp = nullptr;
          gst_sdp_message_new_from_text(message.value("sdp", "").c_str(), &sdp);
          GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
          g_signal_emit_by_name(webrtc_, "set-remote-description", answer, nullptr);
          gst_webrtc_session_description_free(answer);
        } else if (type == "candidate") {
          const Json& c = message["candidate"];
          g_signal_emit_by_name(webrtc_, "add-ice-candidate", c.value("sdpMLineIndex", 0u), c.value("candidate", "").c_str());
        }
        return std::vector<Json>{};
      };
    });
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Vp8Sharer() {
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    if (webrtc_ != nullptr) gst_object_unref(webrtc_);
  }

  // Pairs the viewer and sends the offer; its SDP text.
  std::string offer() {
    send(pairedAsControl());
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(promise)) {
      gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(promise);
    if (offer == nullptr) return {};
    const std::string text = gst::sdpText(offer);
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    send(Json{{"type", "offer"}, {"sdp", text}});
    return text;
  }

  void send(Json message) { sendToViewer(relay_, viewer_, std::move(message)); }

  std::string failure;

 private:
  testing::FakeSignalRelay& relay_;
  int viewer_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
};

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

  // Two ticks give the rates; the statistics come from the stack's reports, the decoder's a report or two
  // after the first frames on a busy machine.
  ASSERT_TRUE(spinUntil([&] { return viewer.fps().has_value() && *viewer.fps() > 0 && viewer.framesDecoded() > 0; },
                        15s))
      << viewer.statsLine();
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

  // One feedback a tick, numbered in order, its values inside the ranges the sharing side takes.
  ASSERT_TRUE(spinUntil([&] { return feedback().size() >= 4; }, 20s)) << feedback().size() << " feedbacks";
  const auto sent = feedback();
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
  // Each feedback comes of a statistics reading of its own, and its rate is of frames: over a window of at
  // least a second it cannot exceed the frames the stack counted between this reading and the one before.
  const auto& readings = world->viewerStatsReadings();
  const auto framesReceived = [&](std::size_t count) -> std::int64_t {
    for (const Json& r : readings.at(count - 1)) {
      if (r.value("type", "") == "inbound-rtp" && r.value("kind", "") == "video") return r.value("framesReceived", -1);
    }
    return -1;
  };
  std::size_t previous = 0;
  for (const auto& s : world->viewerSent()) {
    const Json f = parseText(s.text);
    if (!f.is_object() || f.value("type", "") != "quality_feedback") continue;
    SCOPED_TRACE(s.text);
    ASSERT_GT(s.statsReadings, previous) << "two feedbacks of one reading";
    ASSERT_GE(framesReceived(s.statsReadings), 0);
    if (previous > 0) {
      EXPECT_LE(f["fps"].get<double>(), static_cast<double>(framesReceived(s.statsReadings) - framesReceived(previous)));
    }
    previous = s.statsReadings;
  }
  // The frames counted are the sender's: never more than it encoded.
  const std::int64_t counted = framesReceived(readings.size());
  const auto sender = world->publisherPeers().back().lock();
  ASSERT_TRUE(sender);
  std::int64_t encoded = -1;
  for (const Json& r : testing::await(sender->getStats())) {
    if (r.value("type", "") == "outbound-rtp" && r.value("kind", "") == "video") encoded = r.value("framesEncoded", -1);
  }
  EXPECT_GT(counted, 0);
  EXPECT_LE(counted, encoded);

  // The sharing side took them: its media sample carries the viewer's bit rate.
  ASSERT_TRUE(spinUntil([&] {
    const Json& m = world->publisher().metrics();
    return m.contains("media_sample") && m["media_sample"]["receiver_bitrate_bps"].is_number();
  }, 10s)) << dumpJson(world->publisher().metrics());
}

// The viewer's candidates name the media line of its answer by index and "a=mid"; the sharing side's
// candidates that come before its offer wait and are added once the offer is applied; TURN credentials of
// the relay's ICE servers reach neither a log line nor a diagnostic event.
TEST_F(ViewerLoopbackTest, CandidatesBeforeTheOfferWaitAndCarryTheirMediaLine) {
  QtLogCapture logs;
  ASSERT_NO_FATAL_FAILURE(start());
  world->broker().holdOfferForCandidates(true);
  world->broker().setIceServers(parseJson(R"([{"urls":["stun:127.0.0.1:3478","stun:127.0.0.2:3478"]},
      {"urls":["turn:127.0.0.1:3478?transport=udp","turns:127.0.0.1:5349"],"username":"u$er:name","credential":"pa55/w@rd"}])"));
  ASSERT_NO_FATAL_FAILURE(watch());

  const int viewer = world->newestConnection("viewer");
  std::vector<std::string> toViewer;
  for (const auto& line : world->relay().log()) {
    if (line.rfind("conn " + std::to_string(viewer) + " -> ", 0) == 0) toViewer.push_back(line);
  }
  const auto firstOf = [&](const char* type) {
    const auto it = std::find_if(toViewer.begin(), toViewer.end(), [&](const std::string& l) {
      return l.find(std::string("\"type\":\"") + type + "\"") != std::string::npos;
    });
    return it - toViewer.begin();
  };
  EXPECT_LT(firstOf("candidate"), firstOf("offer")) << "the candidate did not come first";

  const auto answers = world->relay().framesOf("answer", viewer);
  ASSERT_EQ(answers.size(), 1u);
  const auto mids = mediaMids(answers[0].json().value("sdp", ""));
  ASSERT_FALSE(mids.empty());
  const auto candidates = world->relay().framesOf("candidate", viewer);
  ASSERT_FALSE(candidates.empty());
  for (const auto& frame : candidates) {
    const Json c = frame.json()["candidate"];
    const auto line = c["sdpMLineIndex"].get<std::size_t>();
    ASSERT_LT(line, mids.size());
    EXPECT_EQ(c["sdpMid"], mids[line]) << dumpJson(c);
    EXPECT_NE(c["candidate"].get<std::string>().find(" 127.0.0.1 "), std::string::npos) << dumpJson(c);
  }

  // A remote candidate named by its "a=mid" alone is placed by the offer's media lines; an unknown one is refused.
  const auto peer = world->viewerPeers().back().lock();
  ASSERT_TRUE(peer);
  IceCandidate byMid;
  byMid.candidate = "candidate:9 1 UDP 2015363327 127.0.0.1 9 typ host";
  byMid.sdpMid = mids[0];
  EXPECT_NO_THROW(testing::await(peer->addIceCandidate(byMid)));
  byMid.sdpMid = "no-such-mid";
  EXPECT_THROW(testing::await(peer->addIceCandidate(byMid)), FormatException);

  for (const char* secret : {"u$er", "pa55", "u%24er", "pa55%2Fw"}) {
    EXPECT_EQ(logs.text().find(secret), std::string::npos) << logs.text();
    for (const auto& e : world->diag()) EXPECT_EQ(dumpJson(e).find(secret), std::string::npos) << dumpJson(e);
  }
  EXPECT_NE(logs.text().find("turn://***@127.0.0.1:3478?transport=udp"), std::string::npos) << logs.text();
}

TEST_F(ViewerLoopbackTest, ASharingSideThatOffersOnlyVp8EndsTheSession) {
  testing::WatchLoopbackOptions options;
  options.statsInterval = 500ms;
  ASSERT_NO_FATAL_FAILURE(start(options));
  world->startViewer();
  ASSERT_TRUE(world->waitStatus("认证成功，等待 Mac 在线")) << world->viewer().status();
  Vp8Sharer sharer(world->relay(), world->newestConnection("viewer"));
  ASSERT_TRUE(sharer.failure.empty()) << sharer.failure;
  ASSERT_NE(sharer.offer().find("VP8/90000"), std::string::npos);
  ASSERT_TRUE(world->waitStatus("视频协商失败：远端未提供 H.264（video/VP8）", 20s)) << world->viewer().status() << "\n" << events();
  EXPECT_EQ(world->diag("codec_unsupported").at(0)["data"]["codec"], "video/VP8");
  EXPECT_FALSE(world->viewer().sessionActive());
}

// An offer the stack cannot take fails the negotiation, which the viewer recovers from. Each case is first
// shown on a bare answering peer of the same stack: how the failure surfaces there.
TEST_F(ViewerLoopbackTest, AnOfferTheStackCannotTakeFailsTheNegotiation) {
  const std::string offer = std::regex_replace(R"(v=0
o=- 1 0 IN IP4 0.0.0.0
s=-
t=0 0
a=group:BUNDLE video0
m=video 9 UDP/TLS/RTP/SAVPF 96
c=IN IP4 0.0.0.0
a=setup:actpass
a=ice-ufrag:AbCdEfGhIjKlMnOpQrStUvWxYz012345
a=ice-pwd:AbCdEfGhIjKlMnOpQrStUvWxYz012345
a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF
a=mid:video0
a=sendonly
a=rtcp-mux
a=rtpmap:96 H264/90000
a=fmtp:96 packetization-mode=1;profile-level-id=42e01f
)", std::regex("\n"), "\r\n");
  struct Case {
    const char* name;
    std::string sdp;
    bool silentAnswer;
    const char* failure;  // what a bare peer throws
  };
  const std::vector<Case> cases = {
      {"a NUL inside", std::string("v=0\r\n\0\r\n", 7), false, "Invalid session description"},
      {"no media", "v=0\r\nnonsense\r\n", false, "Session description without media"},
      {"refused by webrtcbin", std::regex_replace(offer, std::regex("a=setup:actpass"), "a=setup:holdconn"), false,
       "media 0 contains unknown 'setup' attribute, 'holdconn'"},
      {"never answered", offer, true, "webrtcbin did not answer create-answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stack's promise time-outs run on a virtual clock that moves only once the swallowed reply was asked
    // for: the silent case waits its time-out out, and the others never run out of time on a slow machine.
    const auto promiseTime = std::make_shared<VirtualTime>();
    const auto swallowed = std::make_shared<int>(0);
    testing::WatchLoopbackOptions options;
    options.media.localAddresses = {"127.0.0.1"};
    options.media.timers = promiseTime;
    if (c.silentAnswer) {
      options.media.swallowReply = [swallowed](std::string_view op) { return op == "create-answer" && ++*swallowed > 0; };
    }
    const Duration timeout = options.media.promiseTimeout;
    const auto outOfTime = [&](int before) {
      if (*swallowed > before) promiseTime->advance(timeout);
    };

    const auto bare = testing::await(gst::makeGstPeerConnectionFactory(options.media)->create(PeerConfiguration{}));
    std::string thrown = "nothing";
    try {
      testing::await(bare->setRemoteDescription({"offer", c.sdp}));
      const int before = *swallowed;
      auto answering = bare->createAnswer();
      answering.start();
      ASSERT_TRUE(spinUntil([&] { return answering.done() || *swallowed > before; }));
      outOfTime(before);
      ASSERT_TRUE(spinUntil([&] { return answering.done(); }));
      answering.result();
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.failure);
    testing::await(bare->close());

    ASSERT_NO_FATAL_FAILURE(start(options));
    world->startViewer();
    ASSERT_TRUE(world->waitStatus("认证成功，等待 Mac 在线")) << world->viewer().status();
    const int viewer = world->newestConnection("viewer");
    sendToViewer(world->relay(), viewer, pairedAsControl());
    ASSERT_TRUE(world->waitStatus("Mac 已在线，正在建立视频通道"));
    const int before = *swallowed;
    sendToViewer(world->relay(), viewer, Json{{"type", "offer"}, {"sdp", c.sdp}});
    if (c.silentAnswer) {
      ASSERT_TRUE(spinUntil([&] { return *swallowed > before; })) << world->viewer().status() << "\n" << events();
      outOfTime(before);
    }
    ASSERT_TRUE(world->waitStatus("视频协商失败，准备重连")) << world->viewer().status() << "\n" << events();
    ASSERT_FALSE(world->diag("message_handler_error").empty()) << events();
    EXPECT_EQ(world->diag("message_handler_error").back()["data"]["type"], "offer");
    EXPECT_EQ(world->diag("recover").back()["data"]["reason"], "视频协商失败");
    world.reset();
  }
}

// A decoder that stops while the sharing side keeps sending and says "active" is a stall: the viewer asks for
// an ICE restart that is not automatic. webrtcbin cannot restart ICE, so the publisher gives the session up;
// the viewer's recovery then connects a new session.
TEST_F(ViewerLoopbackTest, AStalledDecoderAsksForAnIceRestartAndTheRecoveryReconnects) {
  testing::TempFolder folder;
  testing::WatchLoopbackOptions options;
  options.statsInterval = 300ms;
  options.publisherDiagFolder = folder.path();
  ASSERT_NO_FATAL_FAILURE(start(options));
  ASSERT_NO_FATAL_FAILURE(watch());
  Viewer& viewer = world->viewer();
  ASSERT_TRUE(spinUntil([&] { return viewer.mediaState() == "active"; }, 15s));
  EXPECT_TRUE(world->diag("decode_stall_detected").empty());

  const auto peer = world->viewerPeers().back().lock();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(gst::setReceiveValveDropping(*peer, true));
  ASSERT_TRUE(spinUntil([&] { return !world->diag("decode_stall_detected").empty(); }, 10s)) << events();
  const auto restarts = world->diag("ice_restart_request");
  ASSERT_EQ(restarts.size(), 1u) << events();
  EXPECT_EQ(restarts[0]["data"], parseJson(R"({"auto":false,"attempt":1})"));
  const int viewerConnection = world->newestConnection("viewer");
  ASSERT_TRUE(spinUntil([&] { return !world->relay().framesOf("ice_restart", viewerConnection).empty(); }));

  ASSERT_TRUE(spinUntil([&] { return !testing::diagEvents(folder.path(), "ice_restart_failed").empty(); }, 10s))
      << testing::diagFileText(folder.path());
  // Its closing reaches the viewer first as the control channel closing or as the relay's `peer_left`.
  ASSERT_TRUE(spinUntil([&] { return !world->diag("recover").empty(); }, 10s)) << events();
  const std::string reason = world->diag("recover")[0]["data"]["reason"];
  EXPECT_TRUE(reason == "输入通道已断开" || reason == "Mac 暂时离线") << reason;
  ASSERT_TRUE(world->pairNewest("control", parseJson(R"(["view","control"])"), 30s)) << viewer.status();
  ASSERT_TRUE(world->waitStatus("已连接 · 可操作", 30s)) << viewer.status() << "\n" << events();
  EXPECT_EQ(world->viewerPeers().size(), 2u) << "the recovery answers on a new peer";
  EXPECT_EQ(world->diag("first_frame_rendered").size(), 2u) << "a new source, a new first frame";
  const auto painted = world->painter()->framesPainted();
  EXPECT_TRUE(spinUntil([&] { return world->painter()->framesPainted() >= painted + 5; }));
}

TEST_F(ViewerLoopbackTest, ASwitchToAWindowOfAnotherSizeFinishesThroughTheWidthChange) {
  testing::WatchLoopbackOptions options;
  options.windows["77"] = {480, 320};
  options.statsInterval = 500ms;
  ASSERT_NO_FATAL_FAILURE(start(options));
  ASSERT_NO_FATAL_FAILURE(watch());
  Viewer& viewer = world->viewer();
  viewer.listTargets();
  ASSERT_TRUE(spinUntil([&] { return !viewer.listingTargets() && viewer.targets().size() == 2; }, 10s))
      << viewer.targetsError();
  ASSERT_TRUE(spinUntil([&] { return viewer.frameWidth() == 640; }, 10s));

  world->desktop().answerNext("target", testing::FakeDesktopChannel::Answer::of(
                                            parseJson(R"({"id":"77","name":"Window 77","width":480,"height":320})")));
  viewer.switchTarget("77", "window");
  EXPECT_TRUE(viewer.switchingTarget());
  // The first tick that counts a frame after the switch finishes it. The old picture's frames still on their
  // way may come first (the switch then finishes at their width); the window's width follows either way.
  ASSERT_TRUE(spinUntil([&] { return !world->diag("target_switch_frame").empty(); }, 15s)) << events();
  const Json finished = world->diag("target_switch_frame")[0]["data"];
  EXPECT_TRUE(finished["width"] == 480 || finished["width"] == 640) << dumpJson(finished);
  EXPECT_FALSE(viewer.switchingTarget());
  EXPECT_TRUE(viewer.connected());
  EXPECT_EQ(viewer.targetId(), "77");
  // Input comes back once the new stream's release_all is through.
  EXPECT_TRUE(world->waitStatus("已连接 · 可操作", 15s)) << viewer.status();
  ASSERT_TRUE(spinUntil([&] { return viewer.frameWidth() == 480 && viewer.frameHeight() == 320; }, 15s))
      << viewer.frameWidth() << "x" << viewer.frameHeight();
  EXPECT_EQ(world->renderer().videoWidth(), 480);
  EXPECT_EQ(world->diag("target_switch_frame").size(), 1u) << "one switch, one finish";
  EXPECT_EQ(world->diag("first_frame_rendered").size(), 1u) << "the same source: no second first frame";
  const auto& sent = world->viewerSent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const testing::SentText& s) {
    return s.text.find("\"retarget\"") != std::string::npos;
  }));
  ASSERT_TRUE(spinUntil([&] { return world->painter()->image().width() == 480; }));
}

// Sessions that come and go leave no peer, thread or descriptor behind, and a closed session's peer changes
// nothing after it was closed.
TEST_F(ViewerLoopbackTest, ThirtySessionsComeAndGoLeavingNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(start());
  Viewer& viewer = world->viewer();
  const auto cycle = [&](int i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(world->connect()) << viewer.status();
    ASSERT_TRUE(world->waitStatus("已连接 · 可操作", 30s)) << viewer.status() << "\n" << events();
    // Frames, candidates and statistics are in flight when the session ends.
    world->disconnect();
    EXPECT_EQ(viewer.status(), "已断开");
    const std::string last = dumpJson(world->diag().back());
    spinFor(150ms);
    EXPECT_EQ(viewer.status(), "已断开");
    EXPECT_EQ(dumpJson(world->diag().back()), last) << "the closed session changed something";
    EXPECT_FALSE(viewer.connecting() || viewer.connected());
    // What the app's event loop does between two sessions: objects let go of with deleteLater go.
    testing::flushDeferredDeletes();
    ASSERT_TRUE(spinUntil([] {
      testing::flushDeferredDeletes();
      return gst::liveGstPeers() == 0;
    }, 30s)) << gst::liveGstPeers() << " peers left\n" << events();
  };
  // The first session starts what stays for the whole process (the media framework's own threads).
  ASSERT_NO_FATAL_FAILURE(cycle(0));
  spinFor(500ms);
  const int threads = countEntries("/proc/self/task");
  const int descriptors = countEntries("/proc/self/fd");
  for (int i = 1; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  // The last session's threads and sockets wind down on their own threads: wait for them to go.
  const bool settled = spinUntil([&] {
    testing::flushDeferredDeletes();
    return countEntries("/proc/self/task") <= threads + 2 && countEntries("/proc/self/fd") <= descriptors + 2;
  }, 60s);
  std::cerr << "threads " << threads << " -> " << countEntries("/proc/self/task") << ", descriptors " << descriptors
            << " -> " << countEntries("/proc/self/fd") << "\n";
  EXPECT_TRUE(settled);
  EXPECT_LE(countEntries("/proc/self/task"), threads + 2);
  EXPECT_LE(countEntries("/proc/self/fd"), descriptors + 2);
}

}  // namespace
}  // namespace tarvo
