// Clipboard answers, quality preference and feedback, and the 2 s statistics tick of a shared session, with
// scripted statistics reports, the fake video sender and virtual time.

#include "testing/video/publisher_session_fixture.hpp"
#include "tarvo_video_next/publisher/quality_controller.hpp"
#include "tarvo_video_next/rtc/control_message.hpp"

namespace tarvo {
namespace {

using namespace publisher_test;
using namespace std::chrono_literals;
using testing::FakeDesktopChannel;
using Answer = FakeDesktopChannel::Answer;

// The outbound video as the statistics report it (cumulative counters).
struct Outbound {
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  std::int64_t dropped = 0;
  double encodeTime = 0;
  std::optional<std::int64_t> queued;
  std::int64_t height = 1080;
};

Json reports(const Outbound& o) {
  Json video = J(R"({"type":"outbound-rtp","id":"OT01V42","kind":"video","frameWidth":1920})");
  video["framesEncoded"] = o.frames;
  video["bytesSent"] = o.bytes;
  video["framesDropped"] = o.dropped;
  video["totalEncodeTime"] = o.encodeTime;
  video["frameHeight"] = o.height;
  if (o.queued) video["framesQueued"] = *o.queued;
  Json all = Json::array();
  all.push_back(video);
  all.push_back(J(R"({"type":"codec","id":"COT01_96","mimeType":"video/H264"})"));
  all.push_back(J(R"({"type":"candidate-pair","id":"CP-a","state":"failed","nominated":true,"currentRoundTripTime":9})"));
  all.push_back(J(R"({"type":"candidate-pair","id":"CP-b","state":"succeeded","nominated":true,"currentRoundTripTime":0.25})"));
  all.push_back(J(R"({"type":"inbound-rtp","id":"IT01","kind":"video"})"));
  return all;
}

class PublisherQualityTest : public PublisherSessionTest {
 public:
  PublisherQualityTest() {
    CaptureProviderOptions options = captureOptions(time);
    options.defaultSize = {1920, 1080};
    capture = std::make_shared<CaptureProvider>(options);
  }

  // A session whose video runs; its statistics timer started with the offer.
  void streaming() {
    online();
    share();
    say(selectTarget("r-1"));
    ASSERT_TRUE(until([&] { return publisher->status() == "正在共享桌面 · H.264"; }));
    ASSERT_TRUE(until([&] { return publisher->metrics().contains("quality"); }));
  }
  std::shared_ptr<testing::FakeVideoSender> sender() const { return peer()->transceivers[0]->fakeSender(); }
  // Moves to the next statistics tick and waits for its status push; the phone's keepalive holds the
  // session meanwhile.
  void tick() {
    say(std::string(kKeepaliveText));
    const auto before = desktop->statusRecords().size();
    advance(2s);
    until([&] { return desktop->statusRecords().size() > before; }, 2s);
  }
  Json sample() const { return publisher->metrics().value("media_sample", Json()); }
  std::vector<Json> mediaStatus() const { return controlOf("media_status"); }
  // Handled at the present virtual time.
  void feedback(const std::string& fields) {
    say(R"({"type":"quality_feedback",)" + fields + "}");
    until([] { return false; }, 30ms);
  }
};

TEST_F(PublisherQualityTest, ClipboardRequestsAreAnsweredOrDenied) {
  struct Case {
    const char* name;
    const char* request;
    std::function<void(FakeDesktopChannel&)> runner;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"read", R"({"type":"clipboard_get"})", [](FakeDesktopChannel& d) { d.answerNext("clipboardRead", Answer::of("剪贴板")); },
       R"({"type":"clipboard_content","text":"剪贴板"})"},
      {"read of none", R"({"type":"clipboard_get"})", [](FakeDesktopChannel& d) { d.answerNext("clipboardRead", Answer::of(Json())); },
       R"({"type":"clipboard_content","text":""})"},
      {"write", R"({"type":"clipboard_set","text":"x y"})", [](FakeDesktopChannel&) {}, R"({"type":"clipboard_ack"})"},
      {"write without text", R"({"type":"clipboard_set"})", [](FakeDesktopChannel&) {}, R"({"type":"clipboard_ack"})"},
      {"read fails", R"({"type":"clipboard_get"})",
       [](FakeDesktopChannel& d) { d.answerNext("clipboardRead", Answer::failing("denied")); }, R"({"type":"clipboard_denied"})"},
      {"read answers a number", R"({"type":"clipboard_get"})",
       [](FakeDesktopChannel& d) { d.answerNext("clipboardRead", Answer::of(5)); }, R"({"type":"clipboard_denied"})"},
      {"write fails", R"({"type":"clipboard_set","text":"x"})",
       [](FakeDesktopChannel& d) { d.answerNext("clipboardWrite", Answer::failing("denied")); }, R"({"type":"clipboard_denied"})"},
      {"text of the wrong type", R"({"type":"clipboard_set","text":["x"]})", [](FakeDesktopChannel&) {},
       R"({"type":"clipboard_denied"})"},
  };
  online();
  share();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = publisherSent().size();
    const auto writes = desktop->callsOf("clipboardWrite").size();
    c.runner(*desktop);
    say(c.request);
    ASSERT_TRUE(until([&] { return publisherSent().size() == sent + 1; }));
    EXPECT_EQ(dumpJson(publisherSent().back()), c.answer);
    if (std::string(c.name) == "write without text") {
      EXPECT_EQ(desktop->callsOf("clipboardWrite").back().argument, J(R"({"text":""})"));
    } else if (std::string(c.name) == "write") {
      EXPECT_EQ(desktop->callsOf("clipboardWrite").back().argument, J(R"({"text":"x y"})"));
    } else if (std::string(c.name) == "text of the wrong type") {
      EXPECT_EQ(desktop->callsOf("clipboardWrite").size(), writes);
    }
  }
  EXPECT_EQ(diagText().find("剪贴板"), std::string::npos) << "clipboard text stays out of the diagnostics";
}

TEST_F(PublisherQualityTest, APreferenceIsClampedAndAppliedToTheSender) {
  streaming();
  struct Case {
    const char* request;
    int maxFps;
    double scale;
    const char* quality;
  };
  const std::vector<Case> cases = {
      {R"({"type":"quality","target_height":720.9,"max_fps":24})", 24, 1.5,
       R"({"output_height":720,"max_fps":24,"reason":"user_preference","source_height":1080,"scale_down_by":1.5})"},
      {R"({"type":"quality","max_fps":9})", 24, 1.5, nullptr},
      {R"({"type":"quality","max_fps":61})", 24, 1.5, nullptr},
      {R"({"type":"quality","target_height":200,"max_fps":60})", 60, 3.0,
       R"({"output_height":360,"max_fps":60,"reason":"user_preference","source_height":1080,"scale_down_by":3.0})"},
      {R"({"type":"quality","target_height":0})", 60, 1.0,
       R"({"output_height":1080,"max_fps":60,"reason":"user_preference","source_height":1080,"scale_down_by":1.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto writes = sender()->parameterWrites;
    say(c.request);
    if (c.quality != nullptr) {
      ASSERT_TRUE(until([&] { return sender()->parameterWrites == writes + 1; }));
      EXPECT_EQ(dumpJson(publisher->metrics()["quality"]), c.quality);
      EXPECT_EQ(dumpJson(diag("quality_decision").back()["data"]), c.quality);
    } else {
      until([&] { return false; }, 100ms);
      EXPECT_EQ(sender()->parameterWrites, writes) << "an out-of-range rate changes nothing";
    }
    const auto parameters = sender()->getParameters();
    EXPECT_EQ(parameters.degradationPreference, "maintain-resolution");
    EXPECT_EQ(parameters.encodings.at(0).maxFramerate, c.maxFps);
    EXPECT_DOUBLE_EQ(parameters.encodings.at(0).scaleResolutionDownBy, c.scale);
    EXPECT_EQ(publisher->maxFps(), c.maxFps);
  }
  EXPECT_FALSE(publisher->targetHeight()) << "a height of 0 is the native height";
}

TEST_F(PublisherQualityTest, APreferenceBeforeTheCaptureSizeIsKnownWaitsForTheStream) {
  CaptureProviderOptions unsized = captureOptions(time);
  unsized.defaultSize = {0, 0};
  capture = std::make_shared<CaptureProvider>(unsized);
  desktop->answer("target", Answer::of(J(R"({"id":"display-1","kind":"window"})")));
  online();
  share();
  EXPECT_FALSE(publisher->quality());
  say(R"({"type":"quality","target_height":720,"max_fps":24})");
  until([&] { return false; }, 100ms);
  EXPECT_EQ(publisher->maxFps(), 24);
  EXPECT_FALSE(publisher->metrics().contains("quality"));
  say(selectTarget("r-1"));
  ASSERT_TRUE(until([&] { return publisher->metrics().contains("quality"); }));
  EXPECT_EQ(dumpJson(publisher->metrics()["quality"]),
            R"({"output_height":0,"max_fps":24,"reason":"native_capture_dimensions_pending","source_height":0,"scale_down_by":1.0})");
  EXPECT_EQ(sender()->getParameters().encodings.at(0).maxFramerate, 24);
}

// The tick's arithmetic, row by row: each row's counters are the reports at that tick.
TEST_F(PublisherQualityTest, TheStatisticsTickDerivesItsSampleFromTheReports) {
  streaming();
  struct Row {
    const char* name;
    Outbound stats;
    std::string feedback;  // sent just before the tick
    Json expect;           // fields of media_sample; null: no sample
  };
  const std::vector<Row> rows = {
      {"baseline only", {100, 10000, 2, 1.0, std::nullopt}, "", Json()},
      {"frame queue and dropped frames",
       {160, 260001, 8, 1.5, 15},
       "",
       J(R"({"source_width":1920,"source_height":1080,"output_width":1920,"output_height":1080,"encoded_fps":30.0,
             "measured_bitrate_bps":1000004,"receiver_bitrate_bps":null,"queue_age_ms":500.0,
             "dropped_frame_ratio":0.09090909090909091,"packet_loss_ratio":0.0,"encode_load":0.25,"rtt_ms":250.0})")},
      {"fresh feedback: its queue, the larger drop ratio, its loss",
       {220, 260002, 8, 1.5, std::nullopt, 0},
       R"("seq":1,"queue_ms":120,"bitrate_bps":800000,"drop_ratio":0.2,"loss_ratio":0.05)",
       J(R"({"output_height":0,"encoded_fps":30.0,"measured_bitrate_bps":4,"receiver_bitrate_bps":800000,
             "queue_age_ms":120.0,"dropped_frame_ratio":0.2,"packet_loss_ratio":0.05,"encode_load":0.0})")},
      {"a queue over few frames counts per frame", {221, 260002, 8, 1.5, 3},
       "", J(R"({"encoded_fps":0.5,"queue_age_ms":3000.0,"dropped_frame_ratio":0.2,"receiver_bitrate_bps":800000})")},
      {"counters going back", {200, 100, 0, 1.0, std::nullopt}, "",
       J(R"({"encoded_fps":0.0,"measured_bitrate_bps":0,"dropped_frame_ratio":0.2,"encode_load":0.0,"queue_age_ms":120.0})")},
      {"feedback 8 s old still counts", {200, 100, 0, 1.0, std::nullopt}, "",
       J(R"({"queue_age_ms":120.0,"packet_loss_ratio":0.05})")},
      {"stale feedback", {200, 100, 0, 1.0, std::nullopt}, "",
       J(R"({"queue_age_ms":0.0,"packet_loss_ratio":0.0,"dropped_frame_ratio":0.0,"receiver_bitrate_bps":null})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peer()->stats = reports(row.stats).get<std::vector<Json>>();
    // Feedback comes right after the previous tick: 8 s old at the sixth row, 10 s at the seventh.
    if (!row.feedback.empty()) feedback(row.feedback);
    tick();
    const Json& metrics = publisher->metrics();
    if (row.expect.is_null()) {
      EXPECT_FALSE(metrics.contains("media_sample"));
    } else {
      ASSERT_TRUE(metrics.contains("media_sample")) << dumpJson(metrics);
      for (const auto& [key, value] : row.expect.items()) EXPECT_EQ(sample()[key], value) << key;
    }
    EXPECT_TRUE(metrics.contains("OT01V42"));
    EXPECT_TRUE(metrics.contains("COT01_96"));
    EXPECT_TRUE(metrics.contains("CP-b"));
    EXPECT_FALSE(metrics.contains("CP-a"));
    EXPECT_FALSE(metrics.contains("IT01"));
    EXPECT_EQ(metrics["switch_state"], "idle");
  }
}

TEST_F(PublisherQualityTest, FeedbackIsTakenOnlyInOrderSpacedAndWithinRange) {
  streaming();
  peer()->stats = reports({}).get<std::vector<Json>>();
  tick();
  struct Step {
    std::string message;
    double queue;  // the queue age the next tick shows
  };
  const std::vector<Step> steps = {
      {R"("queue_ms":300)", 0},
      {R"("seq":0,"queue_ms":300)", 0},
      {R"("seq":1,"queue_ms":5000)", 5000},
      {R"("seq":2,"queue_ms":5000.5)", 5000},
      {R"("seq":3,"queue_ms":"10")", 5000},
      {R"("seq":3,"queue_ms":10,"bitrate_bps":100000001)", 5000},  // 8 s after the last taken: still fresh
      {R"("seq":3,"queue_ms":-1)", 0},                               // 10 s after it: stale
      {R"("seq":3,"queue_ms":20,"bitrate_bps":100000000,"drop_ratio":7,"loss_ratio":-2)", 20},
      {R"("seq":3,"queue_ms":30)", 20},
      {R"("seq":9,"queue_ms":40,"drop_ratio":"high")", 40},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    feedback(step.message);
    tick();
    EXPECT_EQ(sample()["queue_age_ms"], step.queue);
  }
  // The wrong type ended the last one after its queue: the drop ratio of 1 stays.
  EXPECT_EQ(sample()["dropped_frame_ratio"], 1.0);
  EXPECT_EQ(sample()["packet_loss_ratio"], 0.0);
  EXPECT_EQ(sample()["receiver_bitrate_bps"], 100000000);

  // Two messages 1 s apart: the second is dropped even with a higher seq.
  feedback(R"("seq":20,"queue_ms":50)");
  advance(1s);
  feedback(R"("seq":21,"queue_ms":60)");
  tick();
  EXPECT_EQ(sample()["queue_age_ms"], 50.0);
}

TEST_F(PublisherQualityTest, ASlowStatisticsReadIsNeverOverlapped) {
  streaming();
  peer()->stats = reports({}).get<std::vector<Json>>();
  tick();
  const auto count = [&] {
    return std::count(peer()->calls.begin(), peer()->calls.end(), std::string("getStats"));
  };
  const auto before = count();
  peer()->script.delays["getStats"] = 5s;
  // Ticks that read nothing push nothing either.
  const auto quietTick = [&] {
    say(std::string(kKeepaliveText));
    advance(2s);
  };
  quietTick();
  EXPECT_EQ(count(), before + 1);
  quietTick();
  quietTick();
  EXPECT_EQ(count(), before + 1) << "ticks during the read do nothing";
  peer()->script.delays.clear();
  tick();
  EXPECT_EQ(count(), before + 2);
  // A failing read ends its tick; the next one runs.
  peer()->script.failing.insert("getStats");
  quietTick();
  peer()->script.failing.clear();
  tick();
  EXPECT_EQ(count(), before + 4);
  EXPECT_EQ(publisher->generation(), 1);
}

TEST_F(PublisherQualityTest, PressureLowersTheOutputAndARefusedSenderStillRecordsIt) {
  streaming();
  Outbound o{0, 0, 0, 0, std::nullopt};
  peer()->stats = reports(o).get<std::vector<Json>>();
  tick();
  const auto writes = sender()->parameterWrites;
  feedback(R"("seq":1,"queue_ms":700)");
  o.frames = 60;
  peer()->stats = reports(o).get<std::vector<Json>>();
  tick();
  ASSERT_TRUE(until([&] { return sender()->parameterWrites == writes + 1; }));
  EXPECT_DOUBLE_EQ(sender()->getParameters().encodings.at(0).scaleResolutionDownBy, 1.2);
  EXPECT_EQ(sender()->getParameters().encodings.at(0).maxFramerate, 25);
  EXPECT_EQ(publisher->metrics()["quality"]["reason"], "measured_pressure_fast");
  EXPECT_EQ(publisher->metrics()["quality"]["output_height"], 900);

  // Six seconds on, the sender refuses: the video stays, the decision is still noted.
  peer()->script.failing.insert("setParameters");
  for (int i = 0; i < 3; ++i) {
    feedback(R"("seq":)" + std::to_string(2 + i) + R"(,"queue_ms":700)");
    o.frames += 60;
    peer()->stats = reports(o).get<std::vector<Json>>();
    tick();
  }
  ASSERT_TRUE(until([&] { return !diag("quality_apply_failed").empty(); }));
  EXPECT_EQ(diag("quality_apply_failed")[0]["data"]["error"], "StateError");
  EXPECT_DOUBLE_EQ(sender()->getParameters().encodings.at(0).scaleResolutionDownBy, 1.2);
  EXPECT_EQ(diag("quality_decision").back()["data"]["output_height"], 720);
}

TEST_F(PublisherQualityTest, AnIdlePictureReportsStillEveryTickAndActiveAtMostEveryTenSeconds) {
  streaming();
  Outbound o{0, 0, 0, 0, std::nullopt};
  peer()->stats = reports(o).get<std::vector<Json>>();
  tick();
  // No input since the start and no new frames: still, on every tick.
  for (int i = 0; i < 3; ++i) tick();
  ASSERT_EQ(mediaStatus().size(), 3u);
  for (const auto& status : mediaStatus()) EXPECT_EQ(status["state"], "still");
  EXPECT_EQ(publisher->metrics()["fps_policy"], "idle_measured");
  EXPECT_TRUE(mediaStatus()[0]["at"].get<std::string>().find('T') != std::string::npos);

  say(input("r-9", 1));
  ASSERT_TRUE(until([&] { return !controlOf("input_applied").empty(); }));
  const auto sentBefore = mediaStatus().size();
  for (int i = 0; i < 5; ++i) {
    o.frames += 60;
    peer()->stats = reports(o).get<std::vector<Json>>();
    tick();
    if (i < 4) {
      EXPECT_EQ(mediaStatus().size(), sentBefore) << "tick " << i;
    }
  }
  // The last status was the still one before the input: the first active one waits for 10 s after it.
  ASSERT_EQ(mediaStatus().size(), sentBefore + 1) << dumpJson(mediaStatus().back());
  EXPECT_EQ(mediaStatus().back()["state"], "active");
  EXPECT_EQ(mediaStatus().back()["encoded_delta"], 60);
  EXPECT_EQ(publisher->metrics()["fps_policy"], "active");
  for (int i = 0; i < 4; ++i) {
    o.frames += 60;
    peer()->stats = reports(o).get<std::vector<Json>>();
    tick();
  }
  EXPECT_EQ(mediaStatus().size(), sentBefore + 1);
  o.frames += 60;
  peer()->stats = reports(o).get<std::vector<Json>>();
  tick();
  EXPECT_EQ(mediaStatus().size(), sentBefore + 2);
}

}  // namespace
}  // namespace tarvo
