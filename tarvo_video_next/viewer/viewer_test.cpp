// The viewer engine against fake relays over TLS on loopback, the fake account service, the scripted sharing
// side on fake peer connections, a fake renderer and fake statistics; timers on the virtual clock.

#include "tarvo_video_next/viewer/viewer.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "tarvo_video_next/protocol/wire.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/viewer/codec_check.hpp"
#include "tarvo_video_next/viewer/input_block_sequence.hpp"
#include "tarvo_video_next/viewer/target_registry.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/json_literal.hpp"
#include "testing/video/viewer_rig.hpp"

namespace tarvo {
namespace {

using testing::SharingSignalPlan;
using testing::ViewerRig;

using testing::J;

const char* const kUsable = "已连接 · 可操作";

SharingSignalPlan peerLeaves() {
  SharingSignalPlan plan;
  plan.offer = false;
  plan.afterOffer.push_back(J(R"({"type":"peer_left"})"));
  return plan;
}

class ViewerTest : public ::testing::Test {
 public:
  void make(int relays = 1, SharingSignalPlan plan = {}) { rig = std::make_unique<ViewerRig>(relays, std::move(plan)); }
  Viewer& v() { return *rig->viewer; }
  void connectUsable(SessionAccessMode mode = SessionAccessMode::control) {
    rig->connect(rig->route(0), mode);
    ASSERT_TRUE(rig->waitStatus(mode == SessionAccessMode::control ? kUsable : "已连接 · 仅观看")) << v().status();
  }
  // What the sharing side received on the control channel, keepalives left out.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& t : rig->sharing.received) {
      if (t != R"({"type":"keepalive"})") out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> sentOfType(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& t : sent()) {
      const Json m = parseJson(t);
      const std::string got = m.contains("message") ? m["message"]["type"].get<std::string>() : m.value("type", "");
      if (got == type) out.push_back(t);
    }
    return out;
  }
  void tick() { rig->advance(Duration{2000}, Duration{500}); }
  // Follows recoveries until usable, given up, or `limit` attempts.
  void followRecovery(int limit = 10) {
    for (int i = 0; i < limit && v().sessionActive(); ++i) {
      ASSERT_TRUE(rig->pump([&] { return !v().sessionActive() || v().waitingToRetry() || v().status() == kUsable; }));
      if (!v().sessionActive() || v().status() == kUsable) return;
      rig->advance(viewerRetryDelay(v().retries()));
    }
  }
  std::vector<std::int64_t> retryStatusTimes() const {
    std::vector<std::int64_t> out;
    for (const auto& [ms, s] : rig->statuses) {
      if (s.rfind("正在恢复连接", 0) == 0) out.push_back(ms);
    }
    return out;
  }
  bool hasStatus(const std::string& status) const {
    for (const auto& [ms, s] : rig->statuses) {
      if (s == status) return true;
    }
    return false;
  }

  std::unique_ptr<ViewerRig> rig;
};

// ---- connect, set-up and signalling ----

TEST_F(ViewerTest, HappyPathRunsTheSetUpWithExactBodiesAndStatuses) {
  make();
  connectUsable();

  // The relay saw the ticket authentication in order, then the answer of the paired generation.
  ASSERT_TRUE(rig->pump([&] { return !rig->relays[0]->framesOf("answer").empty(); }));
  const auto auth = rig->relays[0]->framesOf("auth").at(0).json();
  std::vector<std::string> keys;
  for (const auto& [k, val] : auth.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "role", "ticket", "account_id", "device_id", "session_id"}));
  const auto answer = rig->relays[0]->framesOf("answer").at(0).json();
  EXPECT_EQ(answer["generation"], 7);
  EXPECT_EQ(answer["session_id"], "sess-1");

  const std::vector<std::string> expected = {
      R"({"protocol":"tarvo.video","version":2,"request_id":"req-1","message":{"type":"prepare","body":{"session_id":"sess-1","generation":7,"route_epoch":3,"attempt_id":"attempt-1","attempt_seq":1,"path_id":"rtc-1"}}})",
      R"({"protocol":"tarvo.video","version":2,"request_id":"req-2","message":{"type":"commit","body":{"session_id":"sess-1","generation":7,"route_epoch":3,"attempt_id":"attempt-1","attempt_seq":1,"path_id":"rtc-1","commit_id":"commit-1","expected_owner_epoch":1}}})",
      R"({"protocol":"tarvo.video","version":2,"request_id":"req-3","message":{"type":"select_target","body":{"session_id":"sess-1","generation":7,"route_epoch":3,"owner_epoch":2,"target_id":"display-1"}}})",
      R"({"protocol":"tarvo.video","version":2,"request_id":"req-4","message":{"type":"input","body":{"session_id":"sess-1","generation":7,"route_epoch":3,"owner_epoch":2,"target_id":"display-1","stream_epoch":1,"geometry_version":1,"seq":1,"action":{"kind":"release_all"}}}})",
  };
  EXPECT_EQ(sent(), expected);

  std::vector<std::string> order;
  for (const auto& [ms, s] : rig->statuses) order.push_back(s);
  const std::vector<std::string> milestones = {"正在认证", "认证成功，等待 Mac 在线", "Mac 已在线，正在建立视频通道", kUsable};
  auto it = order.begin();
  for (const auto& m : milestones) {
    it = std::find(it, order.end(), m);
    EXPECT_NE(it, order.end()) << m;
  }
  EXPECT_TRUE(v().sessionActive());
  EXPECT_TRUE(v().controllable());
  EXPECT_EQ(rig->named("phase_report").at(0)["data"]["outcome"], "usable");

  auto ending = v().disconnect();
  ending.start();
  ASSERT_TRUE(rig->pump([&] { return ending.done(); }));
  EXPECT_EQ(v().status(), "已断开");
  EXPECT_FALSE(v().sessionActive());
  EXPECT_EQ(rig->named("phase_report").size(), 1u);  // no "cancelled" report after a usable session
}

TEST_F(ViewerTest, RefusedRepliesSendNothing) {
  make();
  connectUsable();
  const auto before = sent().size();
  // A "committed" the coordinator refuses, and a stream of an epoch already seen.
  rig->sharing.sendText(WireEnvelope("req-99", "committed",
                                     J(R"({"generation":7,"route_epoch":3,"agent_boot_id":"b","session_id":"sess-1","owner_epoch":2,"path_id":"rtc-1"})"))
                            .encode());
  rig->sharing.sendText(WireEnvelope("sc-9", "stream_configured",
                                     J(R"({"session_id":"sess-1","generation":7,"route_epoch":3,"owner_epoch":2,"stream":{"target_id":"display-1","stream_epoch":1,"geometry_version":1,"width":1920,"height":1080,"codec":"h264"}})"))
                            .encode());
  rig->advance(Duration{100});
  rig->pump([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(sent().size(), before);
  EXPECT_EQ(v().status(), kUsable);
}

TEST_F(ViewerTest, ViewModeSendsOnlyTheKeepaliveAmongPlainMessages) {
  SharingSignalPlan plan;
  plan.mode = "view";
  plan.scopes = Json::array({"view"});
  make(1, plan);
  connectUsable(SessionAccessMode::view);
  rig->sharing.received.clear();
  v().setQuality(30, 150);
  v().listTargets();
  v().key(8);
  for (int i = 0; i < 3; ++i) {
    rig->stats->play(2, 30, 1000000);
    tick();
  }
  EXPECT_TRUE(sent().empty()) << sent().front();
  ASSERT_EQ(rig->sharing.received.size(), 3u);  // one keepalive every 2 s
  for (const auto& t : rig->sharing.received) {
    EXPECT_EQ(t, R"({"type":"keepalive"})");
  }
  EXPECT_FALSE(v().statsLine().empty());
  EXPECT_FALSE(v().controllable());
}

TEST_F(ViewerTest, EarlyCandidatesAreAddedInOrderAfterTheOfferAndOtherGenerationsIgnored) {
  SharingSignalPlan plan;
  plan.beforeOffer = {testing::candidateMessage(plan, "candidate:1 1 udp 1 127.0.0.1 5000 typ host", 7),
                      testing::candidateMessage(plan, "candidate:9 1 udp 1 127.0.0.1 5009 typ host", 6),
                      testing::candidateMessage(plan, "candidate:2 1 udp 1 127.0.0.1 5001 typ host", 7)};
  plan.afterOffer = {testing::candidateMessage(plan, "candidate:3 1 udp 1 127.0.0.1 5002 typ host", 7)};
  make(1, plan);
  connectUsable();
  const auto& peer = *rig->peers->last();
  ASSERT_EQ(peer.candidatesAdded.size(), 3u);
  EXPECT_EQ(*peer.candidatesAdded[0].candidate, "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_EQ(*peer.candidatesAdded[1].candidate, "candidate:2 1 udp 1 127.0.0.1 5001 typ host");
  EXPECT_EQ(*peer.candidatesAdded[2].candidate, "candidate:3 1 udp 1 127.0.0.1 5002 typ host");
  const auto remote = std::find(peer.calls.begin(), peer.calls.end(), "setRemoteDescription");
  const auto firstAdd = std::find(peer.calls.begin(), peer.calls.end(), "addIceCandidate");
  EXPECT_LT(remote, firstAdd);
}

TEST_F(ViewerTest, UnknownChannelsAreClosedAndLocalCandidatesGoToTheRelay) {
  make();
  connectUsable();
  auto far = rig->sharing.peer->announceChannel("mystery");
  rig->sharing.peer->emitCandidate(IceCandidate{"candidate:7 1 udp 1 127.0.0.1 6000 typ host", "0", 0});
  ASSERT_TRUE(rig->pump([&] { return far->state() == DataChannelState::closed; }));
  ASSERT_TRUE(rig->pump([&] { return !rig->relays[0]->framesOf("candidate").empty(); }));
  const auto c = rig->relays[0]->framesOf("candidate").at(0).json();
  EXPECT_EQ(dumpJson(c["candidate"]), R"({"candidate":"candidate:7 1 udp 1 127.0.0.1 6000 typ host","sdpMid":"0","sdpMLineIndex":0})");
  EXPECT_EQ(c["generation"], 7);
}

TEST_F(ViewerTest, SignallingFailuresTakeTheirPath) {
  struct Case {
    const char* name;
    Json message;
    const char* status;
    bool active;
  };
  const std::vector<Case> cases = {
      {"unauthorized", J(R"({"type":"error","code":"unauthorized"})"), "会话授权无效，请重新发起连接", false},
      {"busy", J(R"({"type":"error","code":"busy"})"), "已有手机连接，请先断开", false},
      {"rate limited", J(R"({"type":"error","code":"rate_limited"})"), "尝试过于频繁，请稍后重试", false},
      {"invalid access", J(R"({"type":"error","code":"invalid_access"})"), "会话权限无效，请更新应用", false},
      {"end", J(R"({"type":"end","session_id":"sess-1","generation":7,"route_epoch":3})"), "Mac 缺少屏幕录制权限，请在 Mac 授权", false},
      {"other error code", J(R"({"type":"error","code":"whatever"})"), kUsable, true},
      {"authenticated without a list", J(R"({"type":"authenticated","ice_servers":"x"})"), "视频协商失败，准备重连", true},
      {"candidate without a map", J(R"({"type":"candidate","session_id":"sess-1","generation":7,"route_epoch":3,"candidate":5})"), "视频协商失败，准备重连", true},
      {"unknown type", J(R"({"type":"surprise"})"), kUsable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    connectUsable();
    rig->relays[0]->send(0, c.message);
    rig->pump([&] { return v().status() != kUsable; }, std::chrono::milliseconds(c.active && c.status == std::string(kUsable) ? 300 : 5000));
    EXPECT_EQ(v().status(), c.status);
    EXPECT_EQ(v().sessionActive(), c.active);
    rig.reset();
  }
}

TEST_F(ViewerTest, PairedWithOtherRightsEndsTheSession) {
  SharingSignalPlan plan;
  plan.mode = "view";
  plan.scopes = Json::array({"view"});
  make(1, plan);
  rig->connect(rig->route(0), SessionAccessMode::control);
  ASSERT_TRUE(rig->waitStatus("会话权限不一致，请重新连接"));
  EXPECT_FALSE(v().sessionActive());
}

TEST_F(ViewerTest, NonH264CodecEndsTheSession) {
  make();
  connectUsable();
  rig->stats->mimeType = "video/VP8";
  tick();
  ASSERT_TRUE(rig->waitStatus("视频协商失败：远端未提供 H.264（video/VP8）"));
  EXPECT_FALSE(v().sessionActive());
  for (const char* ok : {"video/H264", "video/avc", "H/264"}) {
    EXPECT_TRUE(codecCheckOk(ok)) << ok;
  }
  EXPECT_EQ(codecCheck("video/VP9"), CodecCheck::unsupported);
}

TEST_F(ViewerTest, ACoordinatorCallRefusedAfterItsDeadlineRecoversAsATimeout) {
  make();
  rig->sharing.answerInput = false;
  rig->connect(rig->route(0));
  ASSERT_TRUE(rig->waitStatus("已连接 · 仅查看（Mac 需要辅助功能权限）"));
  rig->advance(Duration{20000}, Duration{1000});
  EXPECT_EQ(v().status(), "已连接 · 仅查看（Mac 需要辅助功能权限）") << dumpJson(Json(rig->named("recover")));
  rig->sharing.sendPlain(J(R"({"type":"input_applied","seq":1})"));
  ASSERT_TRUE(rig->waitStatus("连接超时，准备重连")) << dumpJson(Json(rig->named("recover")));
}

// ---- control channel ----

TEST_F(ViewerTest, MalformedControlMessagesRecoverWithoutRecordingTheirText) {
  const std::vector<std::string> texts = {
      "not json",
      "[1,2]",
      R"({"type":"native_target","target":{"id":5}})",
      R"({"type":"input_applied","seq":"1"})",
      R"({"type":"control_denied","secret":"typed password"})",
      R"({"type":"targets","batch":7})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    make();
    connectUsable();
    rig->sharing.sendText(text);
    ASSERT_TRUE(rig->waitStatus("控制协议错误，准备重连")) << v().status();
    const auto errors = rig->named("control_message_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["data"]["length"], text.size());
    EXPECT_FALSE(errors[0]["data"].contains("text"));
    rig.reset();
  }
}

TEST_F(ViewerTest, EnvelopeErrorAndClosedChannelRecover) {
  make();
  connectUsable();
  rig->sharing.sendText(WireEnvelope("e-1", "error", J(R"({"code":"unauthorized","message":"no"})")).encode());
  ASSERT_TRUE(rig->waitStatus("控制请求被拒绝：unauthorized，准备重连"));
  followRecovery();
  ASSERT_EQ(v().status(), kUsable);
  rig->sharing.control->close();
  ASSERT_TRUE(rig->waitStatus("输入通道已断开，准备重连"));
}

TEST_F(ViewerTest, LongTargetBatchesAreReadAndTheListIsBounded) {
  make();
  rig->sharing.answerListing = false;
  connectUsable();
  v().listTargets();
  Json batch = Json::array();
  for (int i = 0; i < 2100; ++i) {
    batch.push_back(Json{{"id", "w-" + std::to_string(i)}, {"type", "window"}, {"name", std::string(40, 'x')}});
  }
  const std::string text = dumpJson(Json{{"type", "targets"}, {"batch", batch}, {"index", 0}, {"more", false}});
  ASSERT_GT(text.size(), 65536u);
  rig->sharing.sendText(text);
  ASSERT_TRUE(rig->pump([&] { return !v().listingTargets(); }));
  EXPECT_EQ(v().targets().size(), kViewerMaxTargets);
  EXPECT_EQ(v().status(), kUsable);
}

TEST_F(ViewerTest, ClipboardQualityAndReportMessages) {
  make();
  connectUsable();
  rig->sharing.received.clear();
  v().clipboardToMac("");
  EXPECT_EQ(v().clipboardStatus(), "手机剪贴板为空");
  v().clipboardToMac("hello");
  EXPECT_EQ(v().clipboardStatus(), "正在写入 Mac 剪贴板…");
  v().setQuality(std::nullopt, 150);
  v().setQuality(std::nullopt, 80);
  v().setQuality(60, std::nullopt);
  v().reportNow();
  rig->sharing.sendPlain(J(R"({"type":"clipboard_content","text":"from mac"})"));
  ASSERT_TRUE(rig->pump([&] { return v().clipboardStatus() == "已读取 Mac 剪贴板"; }));
  EXPECT_EQ(v().clipboardText(), "from mac");
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"type":"clipboard_set","text":"hello"})",
                                               R"({"type":"quality","target_height":720})",
                                               R"({"type":"quality","target_height":0})",
                                               R"({"type":"quality","max_fps":60})",
                                               R"({"type":"report_request"})"}));
  // Without the clipboard scope nothing is sent.
  SharingSignalPlan plan;
  plan.scopes = Json::array({"view", "control"});
  make(1, plan);
  connectUsable();
  rig->sharing.received.clear();
  v().clipboardToPhone();
  v().copySelectionToPhone();
  EXPECT_EQ(v().clipboardStatus(), "本次会话未授权剪贴板");
  rig->advance(Duration{500});
  EXPECT_TRUE(sentOfType("clipboard_get").empty());
}

// ---- input ----

TEST_F(ViewerTest, InputActionsAreScaledClampedAndOrdered) {
  make();
  connectUsable();
  rig->sharing.received.clear();
  v().move(1.0, 0.0);
  v().move(-0.5, 2.0);
  (void)v().scroll(5000, -5000);
  v().keyWithModifiers(8, {"command", "hyper", "shift"});
  rig->pump([&] { return sentOfType("input").size() == 9; });
  std::vector<std::string> actions;
  std::vector<std::int64_t> seqs;
  for (const auto& t : sentOfType("input")) {
    const Json body = parseJson(t)["message"]["body"];
    actions.push_back(dumpJson(body["action"]));
    seqs.push_back(body["seq"].get<std::int64_t>());
  }
  EXPECT_EQ(actions, (std::vector<std::string>{
                         R"({"kind":"pointer_move","x":1919,"y":0})", R"({"kind":"pointer_move","x":0,"y":1079})",
                         R"({"kind":"scroll","dx":2000,"dy":-2000})", R"({"kind":"key","code":55,"pressed":true})",
                         R"({"kind":"key","code":56,"pressed":true})", R"({"kind":"key","code":8,"pressed":true})",
                         R"({"kind":"key","code":8,"pressed":false})", R"({"kind":"key","code":56,"pressed":false})",
                         R"({"kind":"key","code":55,"pressed":false})"}));
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(v().cursorX(), 0.0);
  EXPECT_EQ(v().cursorY(), 1.0);

  std::string emoji;
  for (int i = 0; i < 1024; ++i) emoji += "😀";
  auto tooLong = v().text(std::string(1025, 'a'));
  EXPECT_TRUE(tooLong.done());
  auto applied = v().text(emoji);
  ASSERT_TRUE(rig->pump([&] { return applied.done(); }));
  EXPECT_TRUE(testing::runNow([](Completion<bool> c) -> Task<bool> { co_return co_await c; }(applied)));
  EXPECT_EQ(v().inputAcks(), 11);
}

TEST_F(ViewerTest, InputOverloadAndSendFailuresRecover) {
  struct Case {
    const char* name;
    std::function<void(ViewerTest&)> act;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"33 queued",
       [](ViewerTest& t) {
         for (int i = 0; i < 34; ++i) t.v().move(0.5, 0.5);
       },
       "输入通道拥塞，准备重连"},
      {"121 unanswered after their time-outs",
       [](ViewerTest& t) {
         t.rig->sharing.answerInput = false;
         std::vector<Completion<bool>> waits;
         for (int i = 0; i < 121; ++i) {
           waits.push_back(t.v().text("x"));
           t.rig->pump([] { return true; });
         }
         t.rig->advance(Duration{5000});
         EXPECT_TRUE(waits.back().done());
         EXPECT_EQ(t.v().status(), kUsable);
         (void)t.v().release();
       },
       "输入通道拥塞，准备重连"},
      {"a throwing send",
       [](ViewerTest& t) {
         t.rig->sharing.peer->ownEnd("tarvo-control-v2")->failSends(1);
         t.v().key(4);
       },
       "输入发送失败，准备重连"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    connectUsable();
    c.act(*this);
    EXPECT_TRUE(rig->waitStatus(c.status)) << v().status();
    EXPECT_EQ(rig->named("recover").size(), 1u);
    rig.reset();
  }
}

TEST_F(ViewerTest, RecoverableInputFailuresShowOneHint) {
  make();
  connectUsable();
  rig->sharing.inputFailure = "target_occluded";
  v().move(0.2, 0.2);
  ASSERT_TRUE(rig->waitStatus("目标窗口被遮挡，请重新选择窗口或切换桌面"));
  rig->sharing.inputFailure.reset();
  v().move(0.3, 0.3);
  ASSERT_TRUE(rig->waitStatus(kUsable));
  EXPECT_EQ(rig->named("input_resumed").size(), 1u);
  rig->sharing.inputFailure = "native_input_unavailable";
  v().move(0.4, 0.4);
  ASSERT_TRUE(rig->waitStatus("已连接 · 仅查看（Mac 需要辅助功能权限）"));
  EXPECT_FALSE(v().controllable());
}

TEST(InputBlockSequence, HintsOnlyForNewerFailures) {
  struct Step {
    char op;  // f: failure, s: success with press, r: success without press
    std::int64_t seq;
    bool result;
  };
  const std::vector<std::vector<Step>> cases = {
      {{'f', 5, true}, {'f', 4, false}},
      {{'s', 7, true}, {'f', 6, false}, {'f', 8, true}},
      {{'f', 3, true}, {'r', 9, false}, {'s', 9, true}},
      {{'f', 3, true}, {'s', 2, false}},
  };
  for (const auto& steps : cases) {
    InputBlockSequence b;
    for (const auto& s : steps) {
      const bool got = s.op == 'f' ? b.recordFailure(s.seq) : b.recordSuccess(s.seq, s.op == 's');
      EXPECT_EQ(got, s.result) << s.op << s.seq;
    }
  }
}

// ---- statistics ----

TEST_F(ViewerTest, StatisticsLineFeedbackAndClamps) {
  make();
  connectUsable();
  for (int i = 0; i < 11; ++i) (void)v().release();
  ASSERT_TRUE(rig->pump([&] { return v().inputAcks() == 12; }));
  rig->sharing.received.clear();
  Json first = J(R"({"framesReceived":841,"framesDropped":1,"bytesReceived":1000000,"packetsReceived":1000,"packetsLost":0,"jitterBufferEmittedCount":800,"jitterBufferDelay":30.0,"framesDecoded":839,"frameWidth":1920,"frameHeight":1080,"framesPerSecond":29})");
  Json second = J(R"({"framesReceived":900,"framesDropped":2,"bytesReceived":1880000,"packetsReceived":1900,"packetsLost":100,"jitterBufferEmittedCount":859,"jitterBufferDelay":32.419,"framesDecoded":898,"frameWidth":1920,"frameHeight":1080,"framesPerSecond":30})");
  rig->stats->inbound = first;
  tick();
  EXPECT_FALSE(v().fps());
  EXPECT_TRUE(v().statsLine().find("· — fps · 0 kbps") != std::string::npos) << v().statsLine();
  rig->stats->inbound = second;
  tick();
  EXPECT_EQ(v().statsLine(), "video/H264 · 1920×1080 · 29.5 fps · 3520 kbps · 队列 41 ms · host · 输入确认 12 · 收900/解898/丢2");
  EXPECT_DOUBLE_EQ(*v().fps(), 29.5);
  EXPECT_DOUBLE_EQ(*v().lossRatio(), 0.1);
  EXPECT_EQ(v().framesDropped(), 2);
  const auto feedback = sentOfType("quality_feedback");
  ASSERT_EQ(feedback.size(), 2u);
  Json fb = parseJson(feedback[1]);
  EXPECT_NEAR(fb["queue_ms"].get<double>(), 41.0, 1e-9);
  fb["queue_ms"] = 41.0;
  EXPECT_EQ(dumpJson(fb),
            R"({"type":"quality_feedback","seq":2,"width":1920,"height":1080,"fps":29.5,"bitrate_bps":3520000,"queue_ms":41.0,"drop_ratio":0.016666666666666666,"loss_ratio":0.1,"rtt_ms":12.0})");

  // 150 fps measured and a negative round trip are clamped; a counter that goes back counts as 0.
  Json third = second;
  third["framesReceived"] = 1200;
  third["framesDecoded"] = 1198;
  third["bytesReceived"] = 100;
  rig->stats->inbound = third;
  rig->stats->roundTripSeconds = -0.5;
  tick();
  const Json last = parseJson(sentOfType("quality_feedback").back());
  EXPECT_EQ(last["fps"], 120.0);
  EXPECT_EQ(last["rtt_ms"], 0.0);
  EXPECT_EQ(last["bitrate_bps"], 0);
}

TEST_F(ViewerTest, FrozenActiveVideoAsksForOneIceRestart) {
  for (const char* state : {"active", "still"}) {
    SCOPED_TRACE(state);
    make();
    connectUsable();
    rig->sharing.sendPlain(Json{{"type", "media_status"}, {"state", state}});
    ASSERT_TRUE(rig->pump([&] { return v().mediaState() == state; }));
    // The first tick sees the count change from unknown; the sixth unchanged one after it asks.
    for (int i = 0; i < 6; ++i) tick();
    EXPECT_TRUE(rig->named("ice_restart_request").empty());
    tick();
    const bool active = std::string(state) == "active";
    const auto requests = rig->named("ice_restart_request");
    ASSERT_EQ(requests.size(), active ? 1u : 0u);
    if (active) {
      EXPECT_EQ(dumpJson(requests[0]["data"]), R"({"auto":false,"attempt":1})");
    }
    rig.reset();
  }
}

TEST_F(ViewerTest, AStatisticsTickOverlappedByARecoveryChangesNothing) {
  make();
  connectUsable();
  rig->peers->last()->script.delays["getStats"] = Duration{1000};
  rig->stats->play(2, 30, 1000000);
  rig->advance(Duration{2100}, Duration{100});  // the tick waits for its statistics
  rig->relays[0]->send(0, J(R"({"type":"peer_left"})"));
  ASSERT_TRUE(rig->waitStatus("Mac 暂时离线，准备重连"));
  rig->advance(Duration{1000}, Duration{100});  // the statistics arrive for the old attempt
  EXPECT_EQ(v().framesDecoded(), 0);
  EXPECT_EQ(v().statsLine(), "");
  EXPECT_TRUE(rig->named("selected_candidate").empty());
}

// ---- recovery ----

TEST_F(ViewerTest, OneRelayRetriesWithBackOffThenGivesUp) {
  make(1, peerLeaves());
  EXPECT_EQ(rig->connectThroughServices(), std::nullopt);
  followRecovery();
  EXPECT_EQ(v().status(), "Mac 暂时离线，请重新连接");
  EXPECT_FALSE(v().sessionActive());
  EXPECT_EQ(retryStatusTimes(), (std::vector<std::int64_t>{700, 2100, 4200, 7000, 10000, 13000}));
  EXPECT_TRUE(hasStatus("正在恢复连接（6/6）"));
  EXPECT_EQ(rig->named("route_failover_miss").size(), 6u);
  EXPECT_EQ(rig->relays[0]->connectionsAccepted(), 7);
}

// A session that ends on its own keeps its last status and, where an error caused the last failure, that error,
// until the next session or a disconnect.
TEST_F(ViewerTest, ASessionThatEndsOnItsOwnKeepsWhy) {
  struct Case {
    const char* name;
    std::function<void(ViewerTest&)> run;
    std::optional<std::string> status;  // of the end; nothing: no end kept
    const char* cause;                  // the error's text; "": none
  };
  const std::vector<Case> cases = {
      {"every offer refused",
       [](ViewerTest& t) {
         t.rig->peers->script.failing.insert("setRemoteDescription");
         t.rig->connect(t.rig->route(0));
         t.followRecovery();
       },
       "视频协商失败，请重新连接", "setRemoteDescription failed"},
      {"a relay that never answers",
       [](ViewerTest& t) {
         V2Route nowhere = t.rig->route(0);
         nowhere.signalUrl = "wss://nowhere.tarvo.test/v2/signal";
         t.rig->connect(nowhere);
         t.followRecovery();
       },
       "无法连接服务器，请重新连接", "*"},
      {"the Mac leaving every time",
       [](ViewerTest& t) {
         t.make(1, peerLeaves());
         t.rig->connect(t.rig->route(0));
         t.followRecovery();
       },
       "Mac 暂时离线，请重新连接", ""},
      {"a terminal failure",
       [](ViewerTest& t) {
         t.connectUsable();
         t.rig->relays[0]->send(0, J(R"({"type":"error","code":"busy"})"));
         ASSERT_TRUE(t.rig->pump([&] { return !t.v().sessionActive() && t.v().sessionEnd(); }));
       },
       "已有手机连接，请先断开", ""},
      {"the user's disconnect",
       [](ViewerTest& t) {
         t.connectUsable();
         testing::await(t.v().disconnect());
       },
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    ASSERT_NO_FATAL_FAILURE(c.run(*this));
    EXPECT_FALSE(v().sessionActive());
    ASSERT_EQ(v().sessionEnd().has_value(), c.status.has_value()) << v().status();
    if (c.status) {
      EXPECT_EQ(v().sessionEnd()->status, *c.status);
      EXPECT_EQ(v().status(), *c.status);
      std::string cause;
      try {
        if (v().sessionEnd()->cause) std::rethrow_exception(v().sessionEnd()->cause);
      } catch (const std::exception& e) {
        cause = e.what();
      }
      if (std::string(c.cause) == "*") {
        EXPECT_FALSE(cause.empty());
      } else {
        EXPECT_EQ(cause, c.cause);
      }
      // The next session starts without it.
      rig->peers->script.failing.clear();
      rig->relays[0]->setScript(testing::sharingRelayScript({}));
      connectUsable();
      EXPECT_FALSE(v().sessionEnd());
    }
    rig.reset();
  }
}

TEST_F(ViewerTest, TwoFailingRelaysAlternateAndTheStreakStillEnds) {
  make(2, peerLeaves());
  EXPECT_EQ(rig->connectThroughServices(), std::nullopt);
  followRecovery(20);
  EXPECT_EQ(v().status(), "Mac 暂时离线，请重新连接");
  std::vector<std::string> asked, failed;
  for (const auto& r : rig->account.fake.requests()) {
    if (r.path.find("route-ticket") == std::string::npos) continue;
    asked.push_back(r.json()["relay_id"]);
    failed.push_back(r.json()["failed_relay_id"]);
    EXPECT_EQ(r.json()["failure"], "network_changed");
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"relay-b", "relay-a", "relay-b", "relay-a", "relay-b", "relay-a"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"relay-a", "relay-b", "relay-a", "relay-b", "relay-a", "relay-b"}));
  // The first renewal starts at once; the later ones keep the back-off.
  EXPECT_EQ(retryStatusTimes(), (std::vector<std::int64_t>{0, 1400, 3500, 6300, 9300, 12300}));
}

TEST_F(ViewerTest, ThirtyConnectedSecondsResetTheCount) {
  for (const int seconds : {30, 10}) {
    SCOPED_TRACE(seconds);
    make();
    connectUsable();
    rig->relays[0]->send(0, J(R"({"type":"peer_left"})"));
    ASSERT_TRUE(rig->pump([&] { return v().waitingToRetry(); }));
    followRecovery();
    ASSERT_EQ(v().status(), kUsable);
    EXPECT_EQ(v().retries(), 1);
    rig->advance(Duration{seconds * 1000}, Duration{1000});
    rig->relays[0]->send(0, J(R"({"type":"peer_left"})"));
    ASSERT_TRUE(rig->pump([&] { return v().waitingToRetry(); }));
    EXPECT_EQ(v().retries(), seconds == 30 ? 1 : 2);
    rig.reset();
  }
}

TEST_F(ViewerTest, DisconnectDuringTheRetryWaitStopsRetrying) {
  make();
  connectUsable();
  rig->relays[0]->send(0, J(R"({"type":"peer_left"})"));
  ASSERT_TRUE(rig->pump([&] { return v().waitingToRetry(); }));
  auto ending = v().disconnect();
  ending.start();
  ASSERT_TRUE(rig->pump([&] { return ending.done(); }));
  rig->advance(Duration{5000});
  EXPECT_EQ(v().status(), "已断开");
  EXPECT_EQ(rig->relays[0]->connectionsAccepted(), 1);
}

TEST_F(ViewerTest, IceRestartHealsOrTheWatchdogRecovers) {
  for (const bool heals : {true, false}) {
    SCOPED_TRACE(heals);
    SharingSignalPlan plan;
    plan.answerIceRestart = heals;
    make(1, plan);
    connectUsable();
    const auto start = rig->nowMs();
    rig->sharing.peer->changeState(PeerConnectionState::disconnected);
    ASSERT_TRUE(rig->pump([&] { return rig->relays[0]->framesOf("ice_restart").size() == 1; }));
    const auto restart = rig->relays[0]->framesOf("ice_restart").at(0).json();
    EXPECT_EQ(restart["generation"], 7);
    if (heals) {
      ASSERT_TRUE(rig->pump([&] { return rig->relays[0]->framesOf("answer").size() == 2; }));
      rig->sharing.peer->changeState(PeerConnectionState::connected);
      rig->advance(Duration{9000});
      EXPECT_EQ(rig->peers->peers.size(), 1u);  // answered on the same peer
      EXPECT_EQ(v().iceAttempt(), 0);
      EXPECT_EQ(rig->named("media_recovery_ok").size(), 1u);
      EXPECT_TRUE(rig->named("recover").empty());
    } else {
      rig->advance(Duration{4000}, Duration{100});
      ASSERT_TRUE(rig->pump([&] { return rig->relays[0]->framesOf("ice_restart").size() == 2; }));
      rig->advance(Duration{3900}, Duration{100});
      EXPECT_TRUE(rig->named("recover").empty());
      rig->advance(Duration{100});
      ASSERT_EQ(rig->named("recover").size(), 1u);
      EXPECT_EQ(rig->named("recover")[0]["data"]["reason"], "网络中断");
      EXPECT_EQ(rig->named("recover")[0]["ms"].get<std::int64_t>() - start, 8000);
    }
    rig.reset();
  }
}

TEST_F(ViewerTest, TwoFailuresOfOneAttemptMakeOneRecovery) {
  make();
  connectUsable();
  rig->sharing.peer->changeState(PeerConnectionState::failed);
  rig->sharing.control->close();
  ASSERT_TRUE(rig->pump([&] { return v().waitingToRetry(); }));
  rig->advance(Duration{100});
  EXPECT_EQ(rig->named("recover").size(), 1u);
  EXPECT_EQ(v().retries(), 1);
}

TEST(ViewerRecoveryRules, FailureWordsAndDelays) {
  const std::vector<std::pair<std::string, std::string>> words = {
      {"连接超时", "timeout"},      {"目标切换超时", "timeout"}, {"输入通道拥塞", "unreachable"},
      {"网络中断", "network_changed"}, {"Mac 暂时离线", "network_changed"}, {"信令已断开", "unreachable"}};
  for (const auto& [reason, word] : words) {
    EXPECT_EQ(viewerWireFailure(reason), word) << reason;
  }
  std::vector<std::int64_t> delays;
  for (int r = 1; r <= 6; ++r) delays.push_back(viewerRetryDelay(r).count());
  EXPECT_EQ(delays, (std::vector<std::int64_t>{700, 1400, 2100, 2800, 3000, 3000}));
}

// ---- targets ----

TEST_F(ViewerTest, ListingSwitchingAndTheDesktop) {
  make();
  rig->sharing.targets = {J(R"({"id":"display-1","type":"screen","raw_id":1,"is_main":true})"),
                          J(R"({"id":"display-2","type":"screen","raw_id":2})")};
  for (int i = 0; i < 90; ++i) rig->sharing.targets.push_back(Json{{"id", "w-" + std::to_string(i)}, {"type", "window"}});
  connectUsable();
  v().showDesktop();  // nothing known: lists, then stays on the main screen it already shows
  ASSERT_TRUE(rig->pump([&] { return !v().listingTargets(); }));
  EXPECT_EQ(v().targets().size(), 92u);  // batches 0, 40 and 80
  EXPECT_FALSE(v().switchingTarget());
  EXPECT_EQ(sentOfType("switch_target").size(), 0u);

  v().switchTarget("w-5", "window");
  v().switchTarget("w-6", "window");  // ignored while the first runs
  EXPECT_TRUE(v().switchingTarget());
  ASSERT_TRUE(rig->pump([&] { return rig->sharing.streamEpoch == 2; }));
  ASSERT_EQ(sentOfType("switch_target").size(), 1u);
  const Json retarget = parseJson(sentOfType("retarget").at(0))["message"]["body"];
  EXPECT_EQ(dumpJson(retarget), R"({"session_id":"sess-1","generation":7,"route_epoch":3,"owner_epoch":2,"target_id":"w-5","width":1280,"height":800,"geometry_version":2})");
  EXPECT_FALSE(v().connected());
  rig->stats->inbound["frameWidth"] = 1280;
  rig->stats->play(2, 30, 1000000);
  tick();
  EXPECT_FALSE(v().switchingTarget());
  EXPECT_TRUE(v().connected());
  ASSERT_TRUE(rig->waitStatus(kUsable));
  EXPECT_EQ(v().targetId(), "w-5");

  v().showDesktop();
  ASSERT_TRUE(rig->pump([&] { return v().targetId() == "display-1"; }));
  EXPECT_EQ(parseJson(sentOfType("switch_target").back()), J(R"({"type":"switch_target","id":"display-1","kind":"screen"})"));
}

// A switch waits for its first frame: the first statistics tick that sees either a new decoded width or more
// frames decoded than when the switch began finishes it and records the width it saw; a tick that sees
// neither leaves it waiting.
TEST_F(ViewerTest, ASwitchFinishesAtTheFirstTickThatSeesANewWidthOrANewFrame) {
  struct Case {
    const char* name;
    int width;   // the decoded width the tick after the switch reads
    int frames;  // frames decoded since the reading before the switch
    bool finishes;
  };
  const std::vector<Case> cases = {
      {"the new width, no frame counted yet", 1280, 0, true},
      {"one more frame, still the old width", 1920, 1, true},
      {"neither", 1920, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    rig->sharing.targets = {J(R"({"id":"display-1","type":"screen","raw_id":1,"is_main":true})"),
                            J(R"({"id":"w-5","type":"window"})")};
    connectUsable();
    rig->stats->play(1, 30, 1000000);
    tick();
    v().switchTarget("w-5", "window");
    ASSERT_TRUE(rig->pump([&] { return rig->sharing.streamEpoch == 2; }));
    EXPECT_FALSE(v().connected());
    rig->stats->inbound["frameWidth"] = c.width;
    rig->stats->inbound["framesDecoded"] = rig->stats->inbound["framesDecoded"].get<std::int64_t>() + c.frames;
    tick();
    EXPECT_EQ(v().switchingTarget(), !c.finishes);
    EXPECT_EQ(v().connected(), c.finishes);
    const auto finished = rig->named("target_switch_frame");
    ASSERT_EQ(finished.size(), c.finishes ? 1u : 0u);
    if (c.finishes) {
      EXPECT_EQ(finished[0]["data"]["width"], c.width);
    }
  }
}

TEST_F(ViewerTest, TargetRepliesAndTimeouts) {
  make();
  rig->sharing.answerListing = false;
  connectUsable();
  v().listTargets();
  rig->advance(Duration{8000});
  EXPECT_EQ(v().targetsError(), "窗口列表获取超时，请重试");
  rig->sharing.sendPlain(J(R"({"type":"target_lost","id":"w-1","reason":"window_hidden"})"));
  ASSERT_TRUE(rig->waitStatus("目标窗口已最小化，已切回桌面"));
  rig->sharing.sendPlain(J(R"({"type":"switch_failed","id":"w-1","kind":"window","recovered":true})"));
  ASSERT_TRUE(rig->waitStatus("目标切换失败，原画面已恢复"));
  EXPECT_FALSE(v().switchingTarget());
  rig->sharing.sendPlain(J(R"({"type":"target_lost","id":"w-1","reason":"closed"})"));
  ASSERT_TRUE(rig->waitStatus("目标窗口已关闭，已切回桌面"));
  rig->advance(Duration{35000}, Duration{1000});
  EXPECT_TRUE(rig->pump([&] { return v().status().rfind("目标切换超时", 0) == 0; }));
}

TEST(TargetRegistry, GroupsFiltersAndQueries) {
  const std::vector<Json> targets = {
      J(R"({"id":"s","type":"screen","name":"Built-in"})"),
      J(R"({"id":"1","type":"window","bundle_id":"com.apple.Terminal","owner":"Terminal","name":"zsh"})"),
      J(R"({"id":"2","type":"window","owner":"WezTerm","pid":77,"name":"vim"})"),
      J(R"({"id":"3","type":"window","owner":"Safari","bundle_id":"com.apple.safari","name":"docs"})"),
      J(R"({"id":"4","type":"window","owner":" kimi code ","pid":12,"name":"chat"})"),
      J(R"({"id":"5","type":"window","bundle_id":"com.googlecode.iterm2","owner":"a","name":"one"})"),
      J(R"({"id":"6","type":"window","bundle_id":"com.googlecode.iterm2","owner":"b","name":"two"})"),
      J(R"({"id":"7","type":"window","bundle_id":"org.unknown","owner":"First","name":"x"})"),
      J(R"({"id":"8","type":"window","bundle_id":"org.unknown","owner":"Second","name":"y"})"),
      J(R"({"id":"9","type":"window","name":"z"})"),
  };
  auto summary = [&](TargetFilter filter, const std::string& query) {
    std::vector<std::string> out;
    for (const auto& g : TargetRegistry::groups(targets, filter, query)) {
      std::string ids;
      for (const auto& w : g.windows) ids += w["id"].get<std::string>();
      out.push_back(g.label + ":" + ids);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(summary(TargetFilter::terminal, ""), (V{"终端:1", "WezTerm:2", "iTerm:56"}));
  EXPECT_EQ(summary(TargetFilter::ai, ""), (V{"kimi code:4"}));
  EXPECT_EQ(summary(TargetFilter::all, ""), (V{"终端:1", "WezTerm:2", "Safari:3", "kimi code:4", "iTerm:56", "First:78", "其他应用:9"}));
  EXPECT_EQ(summary(TargetFilter::all, " ITERM "), (V{"iTerm:56"}));
}

}  // namespace
}  // namespace tarvo
