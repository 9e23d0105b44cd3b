// The publisher's sessions over fake links and a scripted peer connection, with the fake native bridge as a
// real child process (scripted through TARVO_FAKE_BRIDGE_SCRIPT), the scripted desktop runner and the capture stand-in; the publisher's timers in
// virtual time. The phone is played on the far ends of the in-memory data channels.

#include "testing/video/publisher_session_fixture.hpp"
#include "testing/video/qt_log_lines.hpp"

namespace tarvo {
namespace {

using namespace publisher_test;
using namespace std::chrono_literals;
using testing::FakeDesktopChannel;
using testing::InMemoryDataChannel;
using Answer = FakeDesktopChannel::Answer;

// ---- tests ----

// ---- closing whatever the runner answers, and set-ups that were overtaken ----

TEST_F(PublisherSessionTest, AFailingReleaseOfInputStillClosesEverything) {
  struct Case {
    const char* name;
    std::function<void(PublisherSessionTest&)> close;
  };
  const std::vector<Case> cases = {
      {"stop (logout)", [](PublisherSessionTest& t) { t.tasks.start(t.publisher->stop()); }},
      {"peer_left", [](PublisherSessionTest& t) { t.deliver(R"({"type":"peer_left"})"); }},
      {"a loss", [](PublisherSessionTest& t) { t.peer()->changeState(PeerConnectionState::failed); }},
      {"invalid rights on a new pairing", [](PublisherSessionTest& t) { t.deliver(paired(2, "view", R"(["control"])")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener.attempts.clear();
    online();
    share();
    say(selectTarget("r-1"));
    ASSERT_TRUE(until([&] { return publisher->setupComplete(); }));
    const auto stream = publisher->captureStream();
    desktop->answer("releaseAll", Answer::failing("runner_gone"));
    c.close(*this);
    ASSERT_TRUE(until([&] { return !diag("release_all_failed").empty(); }));
    EXPECT_EQ(diag("release_all_failed")[0]["data"], J(R"({"error":"DesktopChannelError"})"));
    expectNothingRunning();
    EXPECT_TRUE(stream->disposed());
    EXPECT_GT(peer()->ownEnd(kControl)->closeCalls(), 0) << "the control channel stayed open";
    desktop->answer("releaseAll", Answer::of(Json()));
    stopAndForget();
  }
}

// Whatever overtakes a set-up while it waits (a stop, a newer pairing, the route's loss), the set-up closes
// what it made and sends no offer.
TEST_F(PublisherSessionTest, ASetUpOvertakenWhileItWaitsLeavesNothingOfItself) {
  struct Wait {
    const char* name;
    std::function<void(PublisherSessionTest&)> slow;
    std::function<bool(PublisherSessionTest&)> reached;
  };
  const std::vector<Wait> waits = {
      {"permissions",
       [](PublisherSessionTest& t) {
         t.desktop->answerNext("permissions", Answer::of(J(R"({"screen":true,"input":true})"), 3s));
       },
       [](PublisherSessionTest& t) { return t.desktop->callsOf("permissions").size() == 2; }},
      {"default target",
       [](PublisherSessionTest& t) {
         t.desktop->answerNext("target", Answer::of(J(R"({"id":"display-1","kind":"screen","width":1920,"height":1080})"), 3s));
       },
       [](PublisherSessionTest& t) { return !t.desktop->callsOf("target").empty(); }},
      {"a 6 s capture", [](PublisherSessionTest& t) { t.capture->scriptNext({6s, std::nullopt, false, 1}); },
       [](PublisherSessionTest& t) { return t.capture->requests() == 1; }},
      {"peer connection", [](PublisherSessionTest& t) { t.peers->script.delays["create"] = 3s; },
       [](PublisherSessionTest& t) { return t.publisher->captureStream() != nullptr; }},
      {"transceiver", [](PublisherSessionTest& t) { t.peers->script.delays["addVideoTransceiver"] = 3s; },
       [](PublisherSessionTest& t) { return !t.peers->peers.empty(); }},
      {"control channel", [](PublisherSessionTest& t) { t.peers->script.delays["createDataChannel"] = 3s; },
       [](PublisherSessionTest& t) { return t.lastPeerCall() == "createDataChannel"; }},
      {"offer", [](PublisherSessionTest& t) { t.peers->script.delays["createOffer"] = 3s; },
       [](PublisherSessionTest& t) { return t.lastPeerCall() == "createOffer"; }},
  };
  const std::vector<const char*> causes = {"stop", "route lost", "paired on the standby"};
  for (const auto& wait : waits) {
    for (const std::string cause : causes) {
      SCOPED_TRACE(std::string(wait.name) + ", " + cause);
      opener.attempts.clear();
      peers->peers.clear();
      peers->script = {};
      capture = std::make_shared<CaptureProvider>(captureOptions(time));
      desktop = std::make_shared<FakeDesktopChannel>(&time);
      online(true);
      link(kStandby)->deliver(R"({"type":"auth_ok"})");
      wait.slow(*this);
      const auto primary = link(kPrimary);
      deliver(paired());
      ASSERT_TRUE(until([&] { return wait.reached(*this); }));
      peers->script = {};
      if (cause == "stop") {
        tasks.start(publisher->stop());
      } else if (cause == "route lost") {
        primary->closed();
      } else {
        deliver(paired(2), kStandby);
      }
      advance(7s);
      until([&] { return true; });
      EXPECT_EQ(sentOf("offer", kPrimary), std::vector<Json>{}) << "the overtaken set-up sent its offer";
      if (cause == "paired on the standby") {
        ASSERT_TRUE(until([&] { return offered() && publisher->generation() == 2; }));
        ASSERT_TRUE(until([&] { return testing::bridgeChildren().size() == 1; })) << "the first bridge still runs";
        EXPECT_EQ(capture->liveTracks(), 1) << "the first capture still runs";
        for (const auto& p : peers->peers) {
          EXPECT_EQ(p->closeCalls, p == publisher->peer() ? 0 : 1) << "a peer of the first set-up stayed open";
        }
      } else {
        expectNothingRunning();
      }
      stopAndForget();
    }
  }
}

// ---- the control channel ----

TEST_F(PublisherSessionTest, AnOpenedControlChannelNamesTheTargetAndWhetherInputIsAvailable) {
  struct Case {
    const char* permissions;
    const char* mode;
    const char* scopes;
    bool inputAvailable;
  };
  const std::vector<Case> cases = {
      {R"({"screen":true,"input":true})", "control", R"(["view","control"])", true},
      {R"({"screen":true,"input":false})", "control", R"(["view","control"])", false},
      {R"({"screen":true,"input":"yes"})", "control", R"(["view","control"])", false},
      {R"({"screen":true,"input":true})", "view", R"(["view"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.permissions) + " " + c.mode);
    opener.attempts.clear();
    online();
    desktop->answerNext("permissions", Answer::of(J(c.permissions)));
    share(paired(1, c.mode, c.scopes));
    const auto sentNow = publisherSent();
    ASSERT_EQ(sentNow.size(), 1u);
    Json expected = J(R"({"type":"native_target","target":{"id":"display-1","kind":"screen","width":1920,"height":1080}})");
    expected["input_available"] = c.inputAvailable;
    EXPECT_EQ(sentNow[0], expected);
    stopAndForget();
  }
}

TEST_F(PublisherSessionTest, ControlTextsAreCountedInUtf16UnitsAndTheKeepaliveMustBeExact) {
  online();
  share();
  say(selectTarget("r-1"));
  ASSERT_TRUE(until([&] { return publisher->setupComplete(); }));
  // {"type":"report_request","pad":"..."} padded to a given length in UTF-16 units, with 2-byte and 4-byte
  // characters so that bytes and units differ.
  const auto report = [](std::size_t units) {
    const std::string head = R"({"type":"report_request","pad":")";
    std::string text = head;
    std::size_t count = head.size() + 2;
    while (count + 2 <= units) {
      text += "\xF0\x9F\x98\x80";  // two units
      count += 2;
    }
    while (count < units) {
      text += "\xC3\xA9";  // one unit
      ++count;
    }
    return text + "\"}";
  };
  say(report(65537));
  say(report(65536));
  ASSERT_TRUE(until([&] { return diag("report_requested").size() == 1; }));
  until([&] { return true; });
  EXPECT_EQ(diag("report_requested").size(), 1u) << "a text over 65,536 units was handled";

  // Only the exact keepalive text keeps the channel alive without more; 65,537 units do not either.
  advance(6s);
  say(report(65537));
  say(R"({"type":"keepalive"})");
  advance(6s);
  EXPECT_EQ(publisher->generation(), 1);
  EXPECT_TRUE(diag("lost_reason").empty());
  say(R"({"type": "keepalive"})");
  ASSERT_TRUE(until([&] { return !diag("lost_reason").empty(); }));
  EXPECT_EQ(diag("lost_reason")[0]["data"]["reason"], "stats_error");
}

TEST_F(PublisherSessionTest, AnOversizedTextDoesNotHoldTheChannelOpen) {
  online();
  share();
  say(selectTarget("r-1"));
  ASSERT_TRUE(until([&] { return publisher->setupComplete(); }));
  const std::string big = R"({"type":"report_request","pad":")" + std::string(65537, 'x') + "\"}";
  for (int i = 0; i < 5; ++i) {
    advance(2s);
    say(big);
  }
  ASSERT_TRUE(until([&] { return !publisher->generation(); }));
  EXPECT_EQ(diag("lost_reason")[0]["data"]["reason"], "input_idle_lease");
}

TEST_F(PublisherSessionTest, PlainMessagesAreCheckedAgainstTheRights) {
  struct Case {
    const char* mode;
    const char* scopes;
    const char* message;
    const char* refusal;  // the control_denied code, or nothing
    const char* reply = nullptr;  // the type of the answer a permitted message gets, if any
  };
  const std::vector<Case> cases = {
      {"control", R"(["view","control"])", R"({"type":"clipboard_get"})", "scope_denied"},
      {"control", R"(["view","control"])", R"({"type":"clipboard_set","text":"x"})", "scope_denied"},
      {"control", R"(["view","control","clipboard"])", R"({"type":"clipboard_get"})", nullptr, "clipboard_content"},
      {"control", R"(["view","control"])", R"({"type":"list_targets"})", nullptr, "targets"},
      {"control", R"(["view","control"])", R"({"type":"switch_target","id":3})", nullptr},
      {"control", R"(["view","control"])", R"({"type":"quality","target_height":"720"})", nullptr},
      {"view", R"(["view","file"])", R"({"type":"clipboard_get"})", "view_only"},
      {"view", R"(["view"])", R"({"type":"list_targets"})", "view_only"},
      {"view", R"(["view"])", R"({"type":"switch_target","id":"display-2","kind":"screen"})", "view_only"},
      {"view", R"(["view"])", R"({"type":"report_request"})", "view_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.message);
    opener.attempts.clear();
    online();
    share(paired(1, c.mode, c.scopes));
    say(c.message);
    say(R"({"type":"quality_feedback","seq":1,"fps":30})");
    ASSERT_TRUE(until([&] { return !diag("quality_feedback_denied").empty() || std::string(c.mode) == "control"; }));
    if (c.reply != nullptr) {
      ASSERT_TRUE(until([&] { return !controlOf(c.reply).empty(); }));
    }
    until([&] { return true; });
    const auto denied = controlOf("control_denied");
    if (c.refusal != nullptr) {
      ASSERT_EQ(denied.size(), 1u);
      EXPECT_EQ(denied[0], J(std::string(R"({"type":"control_denied","code":")") + c.refusal + "\"}"));
      const Json noted = diag("control_denied").at(0)["data"];
      EXPECT_EQ(noted["access"], c.mode);
      EXPECT_EQ(noted["type"], J(c.message)["type"]);
      EXPECT_TRUE(noted["scopes"].is_array());
    } else {
      EXPECT_TRUE(denied.empty());
      EXPECT_TRUE(diag("control_denied").empty());
    }
    EXPECT_EQ(diag("quality_feedback_denied").size(), std::string(c.mode) == "view" ? 1u : 0u);
    EXPECT_EQ(publisherSent().size(), 1u + denied.size() + (c.reply != nullptr ? 1u : 0u))
        << "a plain message got another reply";
    EXPECT_EQ(publisher->generation(), 1);
    stopAndForget();
  }
}

// A session without control may only set up, and release input.
TEST_F(PublisherSessionTest, AViewSessionRelaysOnlyTheSetUpAndReleases) {
  struct Step {
    std::string text;
    bool relayed;
  };
  online();
  share(paired(1, "view", R"(["view"])"));
  const std::vector<Step> steps = {
      {prepare("r-1"), true},
      {selectTarget("r-2", "display-2"), false},
      {input("r-3", 1), false},
      {input("r-4", 2, R"({"kind":"release_all"})"), true},
      {envelope("r-5", "reset_media", J(R"({"owner_epoch":1})")), false},
      {selectTarget("r-6"), true},  // stream_configured
      {prepare("r-7"), false},
      {selectTarget("r-8"), false},
      {input("r-9", 3, R"({"kind":"release_all"})"), true},
  };
  std::size_t relayed = 0;
  for (const auto& step : steps) {
    const WireEnvelope sentEnvelope = WireEnvelope::decode(step.text);
    SCOPED_TRACE(sentEnvelope.requestId());
    say(step.text);
    relayed += step.relayed ? 1 : 0;
    ASSERT_TRUE(until([&] {
      for (const auto& m : publisherSent()) {
        if (m.value("request_id", "") == sentEnvelope.requestId()) return true;
        if (m.value("type", "") == "input_applied" && m["seq"] == sentEnvelope.body().value("seq", -1)) return true;
      }
      return false;
    }));
    EXPECT_EQ(bridgeLines().size(), relayed);
    if (!step.relayed) {
      const auto refusal = publisherSent().back();
      EXPECT_EQ(refusal["request_id"], sentEnvelope.requestId());
      EXPECT_EQ(refusal["message"], J(R"({"type":"error","body":{"code":"unauthorized","message":"view_only"}})"));
    }
  }
  EXPECT_TRUE(publisher->setupComplete());
  EXPECT_EQ(diag("control_denied").at(0)["data"], J(R"({"type":"select_target","access":"view"})"));
  EXPECT_EQ(publisher->generation(), 1);
}

TEST_F(PublisherSessionTest, AcceptedInputIsInjectedAndAnsweredWithTheRunnersCode) {
  struct Case {
    std::optional<std::string> failure;  // the desktop input's error code
    const char* answer;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"type":"input_applied","seq":7})"},
      {"target_occluded", R"({"type":"input_failed","seq":7,"code":"target_occluded"})"},
      {"target_not_focused", R"({"type":"input_failed","seq":7,"code":"target_not_focused"})"},
      {"target_not_editable", R"({"type":"input_failed","seq":7,"code":"target_not_editable"})"},
      {"geometry_changed", R"({"type":"input_failed","seq":7,"code":"geometry_changed"})"},
      {"accessibility", R"({"type":"input_failed","seq":7,"code":"accessibility"})"},
      {"Accessibility", R"({"type":"input_failed","seq":7,"code":"native_input_unavailable"})"},
      {"busy", R"({"type":"input_failed","seq":7,"code":"native_input_unavailable"})"},
  };
  online();
  share();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.value_or("success"));
    desktop->answerNext("input", c.failure ? Answer::failing(*c.failure) : Answer::of(Json()));
    const auto before = publisherSent().size();
    say(input("r-" + c.failure.value_or("ok"), 7, R"({"kind":"key","code":4,"pressed":true})"));
    ASSERT_TRUE(until([&] { return publisherSent().size() == before + 1; }));
    EXPECT_EQ(publisherSent().back(), J(c.answer));
    EXPECT_EQ(desktop->callsOf("input").back().argument, J(R"({"kind":"key","code":4,"pressed":true})"));
  }
  // The bridge's other answers go back unchanged.
  bridge(J(R"({"rules":{"input":[{"answer":"input_duplicate"}]}})"));
  EXPECT_EQ(publisher->generation(), 1);
}

TEST_F(PublisherSessionTest, InputDuringATargetSwitchIsRefusedExceptReleases) {
  online();
  share();
  publisher->setSwitching(true);
  say(input("r-1", 1));
  ASSERT_TRUE(until([&] { return publisherSent().size() == 2; }));
  EXPECT_EQ(publisherSent().back(), J(R"({"type":"input_failed","seq":1,"code":"target_switching"})"));
  EXPECT_TRUE(bridgeLines().empty());
  say(input("r-2", 2, R"({"kind":"release_all"})"));
  ASSERT_TRUE(until([&] { return publisherSent().size() == 3; }));
  EXPECT_EQ(publisherSent().back(), J(R"({"type":"input_applied","seq":2})"));
  EXPECT_EQ(bridgeLines().size(), 1u);
  EXPECT_EQ(desktop->callsOf("input").size(), 1u);
}

TEST_F(PublisherSessionTest, BridgeRepliesOtherThanAcceptanceGoBackUnchanged) {
  bridge(J(R"({"rules":{"input":[{"answer":"input_duplicate"}],"prepare":[{"answer":"error","body":{"code":"conflict","message":"busy"}}]}})"));
  online();
  share();
  say(input("r-1", 4));
  say(prepare("r-2"));
  ASSERT_TRUE(until([&] { return publisherSent().size() == 3; }));
  EXPECT_EQ(publisherSent()[1]["message"]["type"], "input_duplicate");
  EXPECT_EQ(publisherSent()[1]["request_id"], "r-1");
  EXPECT_EQ(publisherSent()[2]["message"], J(R"({"type":"error","body":{"code":"conflict","message":"busy"}})"));
  EXPECT_TRUE(desktop->callsOf("input").empty());
}

// One envelope at a time: the next goes to the bridge only when the previous one's bridge request and
// desktop input call have both finished.
TEST_F(PublisherSessionTest, EnvelopesAreRelayedStrictlyOneAtATime) {
  bridge(J(R"({"rules":{"input":[{"answer":"auto","delay_ms":30}]}})"));
  online();
  share();
  desktop->answer("input", Answer::of(Json(), 1s));
  for (int i = 1; i <= 4; ++i) say(input("r-" + std::to_string(i), i));
  // Relayed requests the bridge got whose answer has not yet gone back to the phone.
  std::size_t mostOutstanding = 0;
  const auto relayed = [&] {
    std::vector<std::string> ids;
    for (const auto& line : bridgeLines()) {
      const std::string id = line["request_id"].get<std::string>();
      if (id.rfind("lease-", 0) != 0) ids.push_back(id);
    }
    return ids;
  };
  const auto watch = [&] {
    const std::size_t answered = controlOf("input_applied").size();
    const std::size_t got = relayed().size();
    mostOutstanding = std::max(mostOutstanding, got - std::min(got, answered));
  };
  ASSERT_TRUE(until([&] {
    watch();
    return desktop->callsOf("input").size() == 1;
  }));
  testing::spinFor(100ms);
  EXPECT_EQ(relayed().size(), 1u) << "the next envelope went out while the input was injected";
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(until([&] {
      watch();
      return desktop->callsOf("input").size() == i + 1;
    }));
    time.advance(1s);
    ASSERT_TRUE(until([&] {
      watch();
      return controlOf("input_applied").size() == i + 1;
    }));
  }
  EXPECT_EQ(controlOf("input_applied").size(), 4u);
  EXPECT_EQ(mostOutstanding, 1u);
  EXPECT_EQ(relayed(), (std::vector<std::string>{"r-1", "r-2", "r-3", "r-4"}));
  EXPECT_EQ(publisher->pendingEnvelopes(), 0);
}

TEST_F(PublisherSessionTest, TheFortyNinthWaitingEnvelopeLosesTheSession) {
  bridge(J(R"({"rules":{"input":[{"answer":"nothing"}]}})"));
  online();
  share();
  for (int i = 1; i <= 48; ++i) say(input("r-" + std::to_string(i), i));
  ASSERT_TRUE(until([&] { return publisher->pendingEnvelopes() == 48 && bridgeLines().size() == 1; }));
  testing::spinFor(100ms);
  EXPECT_EQ(bridgeLines().size(), 1u) << "more than one envelope reached the bridge";
  EXPECT_EQ(publisher->generation(), 1);
  say(input("r-49", 49));
  ASSERT_TRUE(until([&] { return !diag("lost_reason").empty(); }));
  EXPECT_EQ(diag("lost_reason")[0]["data"]["reason"], "input_queue_overflow");
}

// The session is lost, and the log says which session and what the decoder found, the phone's text escaped.
TEST_F(PublisherSessionTest, WhatIsNeitherPlainNorAValidEnvelopeLosesTheSession) {
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"not json", "Invalid JSON"},
      {"[1,2]", "expected object"},
      {R"({"type":5})", "unsupported protocol or version"},
      {R"({"type":"keepalive","x":1})", "unsupported protocol or version"},
      {R"({"protocol":"tarvo.video","version":1,"request_id":"r","message":{"type":"prepare","body":{}}})",
       "unsupported protocol or version"},
      {R"({"protocol":"tarvo.video","version":2,"request_id":"r","message":{"type":"teleport","body":{}}})",
       "unknown message type: teleport"},
      {R"({"protocol":"tarvo.video","version":2,"request_id":"r","message":{"type":"a\nb\u001b[2J","body":{}}})",
       R"(unknown message type: a\nb\x1b[2J)"},
      {R"({"protocol":"tarvo.video","version":2,"request_id":"r","message":{"type":"prepare","body":{}}})",
       "missing or unknown fields"},
      {"\xff\xfe", "Invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    opener.attempts.clear();
    online();
    share();
    testing::QtLogLines logs;
    say(c.text);
    ASSERT_TRUE(until([&] { return !diag("lost_reason").empty(); }));
    EXPECT_EQ(diag("lost_reason")[0]["data"]["reason"], "stats_error");
    EXPECT_TRUE(bridgeLines().empty());
    EXPECT_EQ(logs.matching("envelope relay step"),
              std::vector<std::string>{"tarvo.publisher: an envelope relay step failed: FormatException in session "
                                       "sess-1: " + c.why});
    stopAndForget();
  }
}

TEST_F(PublisherSessionTest, ABridgeThatDoesNotAnswerLosesTheSession) {
  bridge(J(R"({"rules":{"prepare":[{"answer":"nothing"}]}})"));
  online();
  share();
  say(prepare("r-1"));
  ASSERT_TRUE(until([&] { return bridgeLines().size() == 1; }));
  advance(3s);
  ASSERT_TRUE(until([&] { return !diag("lost_reason").empty(); }));
  EXPECT_EQ(diag("lost_reason")[0]["data"]["reason"], "stats_error");
}

TEST_F(PublisherSessionTest, StreamConfiguredStartsTheVideo) {
  online();
  share();
  const auto sender = peer()->transceivers[0]->fakeSender();
  say(prepare("r-1"));
  ASSERT_TRUE(until([&] { return controlOf("candidate_ready").size() == 1; }));
  EXPECT_TRUE(sender->replaced.empty());
  say(selectTarget("r-2"));
  ASSERT_TRUE(until([&] { return publisher->status() == "正在共享桌面 · H.264"; }));
  ASSERT_EQ(sender->replaced.size(), 1u);
  EXPECT_EQ(sender->replaced[0], publisher->captureStream()->tracks()[0]);
  EXPECT_TRUE(publisher->setupComplete());
  const auto records = desktop->statusRecords().size();
  say(envelope("r-3", "retarget",
               J(R"({"owner_epoch":1,"target_id":"display-1","width":320,"height":240,"geometry_version":2})")));
  ASSERT_TRUE(until([&] { return desktop->statusRecords().size() == records + 1; }));
  EXPECT_EQ(publisher->status(), "正在共享桌面 · H.264");
  EXPECT_EQ(sender->replaced.size(), 2u);
}

TEST_F(PublisherSessionTest, ACaptureWithoutExactlyOneTrackCannotStartTheVideo) {
  for (const int tracks : {0, 2}) {
    SCOPED_TRACE(tracks);
    opener.attempts.clear();
    capture->scriptNext({0ms, std::nullopt, false, tracks});
    online();
    share();
    say(selectTarget("r-1"));
    ASSERT_TRUE(until([&] { return !diag("lost_reason").empty(); }));
    EXPECT_EQ(diag("lost_reason")[0]["data"]["reason"], "stats_error");
    stopAndForget();
  }
}

TEST_F(PublisherSessionTest, ASecondPairingClosesTheFirstSessionCompletelyBeforeItsOffer) {
  for (const bool onStandby : {false, true}) {
    SCOPED_TRACE(onStandby ? "on the standby" : "on the same route");
    opener.attempts.clear();
    online(true);
    link(kStandby)->deliver(R"({"type":"auth_ok"})");
    const std::size_t made = peers->peers.size();
    share();
    const auto first = peer();
    const auto firstStream = publisher->captureStream();
    const auto firstBridge = testing::bridgeChildren();
    ASSERT_EQ(firstBridge.size(), 1u);
    // The first session is gone before anything of the second is made.
    desktop->setCallListener([&](const FakeDesktopChannel::Call& call) {
      if (call.method != "target") return;
      EXPECT_EQ(first->closeCalls, 1);
      EXPECT_TRUE(firstStream->disposed());
    });
    deliver(paired(2), onStandby ? kStandby : kPrimary);
    ASSERT_TRUE(until([&] { return peers->peers.size() == made + 2 && offered(); })) << publisher->status();
    desktop->setCallListener({});
    EXPECT_EQ(first->closeCalls, 1);
    EXPECT_TRUE(first->ownEnd(kControl)->closeCalls() > 0 || first->ownEnd(kControl)->state() == DataChannelState::closed);
    EXPECT_TRUE(firstStream->tracks()[0]->stopped());
    EXPECT_TRUE(until([&] { return testing::bridgeChildren().size() == 1 && testing::bridgeChildren() != firstBridge; }));
    EXPECT_EQ(publisher->generation(), 2);
    EXPECT_EQ(publisher->router().active->uri, onStandby ? kStandby : kPrimary);
    if (onStandby) {
      EXPECT_EQ(publisher->router().primary->uri, kStandby) << "the pairing route becomes primary";
      EXPECT_EQ(diag("signal_lost").back()["data"]["reason"], "presence_role_demoted");
      EXPECT_EQ(link(kPrimary)->link->closes, 1);
    }
    stopAndForget();
  }
}

TEST_F(PublisherSessionTest, WithoutTheScreenPermissionTheSessionGetsEndAndNoMedia) {
  const std::vector<Json> answers = {J(R"({"screen":false,"input":true})"), J("{}"), Json(),
                                     J(R"({"screen":"true"})"), J(R"({"screen":1})")};
  for (const auto& answer : answers) {
    SCOPED_TRACE(dumpJson(answer));
    opener.attempts.clear();
    online();
    desktop->answerNext("permissions", Answer::of(answer));
    deliver(paired());
    ASSERT_TRUE(until([&] { return !sentOf("end").empty(); }));
    EXPECT_EQ(sentOf("end")[0], J(R"({"type":"end","generation":1})"));
    EXPECT_EQ(link(kPrimary)->link->sentSessionIds.back(), "sess-1");
    EXPECT_EQ(publisher->status(), "需要屏幕录制权限，请点击授予权限");
    EXPECT_EQ(publisher->generation(), 1) << "the session stays paired";
    EXPECT_EQ(capture->requests(), 0);
    EXPECT_TRUE(peers->peers.empty());
    EXPECT_TRUE(testing::bridgeChildren().empty());
    EXPECT_EQ(publisher->permissions(), answer.is_null() ? J("{}") : answer);
    stopAndForget();
  }
}

TEST_F(PublisherSessionTest, InvalidRightsRefuseThePairing) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"control", R"(["view"])"}, {"view", R"(["view","clipboard"])"}, {"Control", R"(["view","control"])"},
      {"control", "[]"},          {"control", R"("view")"},            {"view", R"(["view",3])"},
  };
  for (const auto& [mode, scopes] : cases) {
    SCOPED_TRACE(std::string(mode) + " " + scopes);
    opener.attempts.clear();
    online();
    deliver(paired(1, mode, scopes));
    ASSERT_TRUE(until([&] { return publisher->status() == "会话权限无效，已拒绝连接"; }));
    EXPECT_EQ(sentOf("end"), std::vector<Json>{J(R"({"type":"end","generation":1})")});
    EXPECT_EQ(diag("paired_invalid_access").size(), 1u);
    EXPECT_FALSE(publisher->generation());
    EXPECT_FALSE(publisher->access());
    EXPECT_TRUE(peers->peers.empty());
    EXPECT_EQ(link(kPrimary)->link->untracked, std::vector<std::string>{"sess-1"});
    stopAndForget();
  }
}

TEST_F(PublisherSessionTest, TheFileChannelExistsOnlyWithTheFileScope) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"control", R"(["view","control","file"])", true},
      {"view", R"(["view","file"])", true},
      {"control", R"(["view","control","clipboard"])", false},
      {"view", R"(["view"])", false},
  };
  for (const auto& [mode, scopes, files] : cases) {
    SCOPED_TRACE(std::string(mode) + " " + scopes);
    opener.attempts.clear();
    online();
    share(paired(1, mode, scopes));
    EXPECT_EQ(peer()->channelsCreated.size(), files ? 2u : 1u);
    EXPECT_EQ(peer()->phoneEnd(kFiles) != nullptr, files);
    EXPECT_EQ(publisher->fileTransfer().isAvailable(), files);
    stopAndForget();
  }
}

TEST_F(PublisherSessionTest, AQuietControlChannelDropsTheSessionAfterNineSeconds) {
  online();
  share();
  say(selectTarget("r-1"));
  ASSERT_TRUE(until([&] { return publisher->setupComplete(); }));
  // Keepalives every 2 s hold the session.
  for (int i = 0; i < 20; ++i) {
    advance(2s);
    say(R"({"type":"keepalive"})");
    until([&] { return true; });
  }
  EXPECT_EQ(publisher->generation(), 1);
  const auto releasesBefore = desktop->callsOf("releaseAll").size();
  advance(8s);
  EXPECT_EQ(publisher->generation(), 1) << "dropped after 8 s";
  advance(2s);
  ASSERT_TRUE(until([&] { return !publisher->generation(); }));
  EXPECT_EQ(diag("lost_reason").at(0)["data"]["reason"], "input_idle_lease");
  EXPECT_GE(desktop->callsOf("releaseAll").size(), releasesBefore + 1);
  EXPECT_EQ(link(kPrimary)->link->closes, 1) << "the route is retired";
  expectNothingRunning();
  advance(1100ms);
  EXPECT_EQ(opener.to(kPrimary).size(), 2u) << "and reconnected";
}

TEST_F(PublisherSessionTest, WithoutStreamConfiguredIn25SecondsTheSessionIsDropped) {
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "configured" : "never configured");
    opener.attempts.clear();
    online();
    share();
    if (configured) {
      say(selectTarget("r-1"));
      ASSERT_TRUE(until([&] { return publisher->setupComplete(); }));
    }
    for (int i = 0; i < 13; ++i) {
      advance(2s);
      say(R"({"type":"keepalive"})");
    }
    until([&] { return true; });
    EXPECT_EQ(publisher->generation().has_value(), configured);
    EXPECT_EQ(diag("lost_reason").size(), configured ? 0u : 1u);
    if (!configured) {
      EXPECT_EQ(diag("lost_reason")[0]["data"]["reason"], "peer_deadline");
    }
    stopAndForget();
  }
}

TEST_F(PublisherSessionTest, TheBridgeLeaseIsRefreshedEveryTwoSecondsAndAFailureIsOnlyNoted) {
  bridge(J(R"({"rules":{"lease_refresh":[{"answer":"auto"},{"answer":"nothing"}]}})"));
  online();
  share();
  const auto startedAt = time.now();
  advance(2s);
  ASSERT_TRUE(until([&] { return bridgeLines().size() == 1; }));
  const auto lease = bridgeLines()[0];
  EXPECT_EQ(lease["request_id"], "lease-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               (startedAt + 2s).time_since_epoch())
                                                               .count()));
  EXPECT_EQ(lease["message"], J(R"({"type":"lease_refresh","body":{"session_id":"sess-1","generation":1,"route_epoch":2,"lease_ttl_s":5}})"));
  advance(2s);
  ASSERT_TRUE(until([&] { return bridgeLines().size() == 2; }));
  advance(3s);
  ASSERT_TRUE(until([&] { return !diag("gate_lease_refresh_failed").empty(); }));
  EXPECT_EQ(diag("gate_lease_refresh_failed")[0]["data"], J(R"({"error":"TimeoutException"})"));
  EXPECT_EQ(publisher->generation(), 1) << "a missing lease reply dropped the session";
}

TEST_F(PublisherSessionTest, SessionLossesRetireTheOwningRoute) {
  struct Case {
    const char* name;
    std::function<void(PublisherSessionTest&)> cause;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the connection fails", [](PublisherSessionTest& t) { t.peer()->changeState(PeerConnectionState::failed); },
       "pc_failed"},
      {"ICE cannot restart",
       [](PublisherSessionTest& t) {
         t.peer()->script.failing.insert("restartIce");
         t.deliver(R"({"type":"ice_restart","generation":1})");
       },
       "ice_restart_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener.attempts.clear();
    online();
    share();
    c.cause(*this);
    ASSERT_TRUE(until([&] { return !publisher->generation(); }));
    EXPECT_EQ(diag("lost_reason").at(0)["data"]["reason"], c.reason);
    EXPECT_EQ(publisher->status(), "信令中断，正在恢复");
    expectNothingRunning();
    stopAndForget();
  }
}

// While a session is paired its route asks the relay for fresh ICE servers every 30 minutes; a closed session's
// timer asks no more.
TEST_F(PublisherSessionTest, APairedRouteAsksForFreshIceServersEveryHalfHour) {
  online();
  share();
  say(selectTarget("r-1"));
  ASSERT_TRUE(until([&] { return publisher->setupComplete(); }));
  phone()->close();  // a closed control channel is not checked for idleness
  advance(1799s, 60s);
  EXPECT_EQ(sentOf("refresh_ice").size(), 0u);
  advance(1s);
  EXPECT_EQ(sentOf("refresh_ice"), std::vector<Json>{J(R"({"type":"refresh_ice"})")});
  advance(1800s, 60s);
  EXPECT_EQ(sentOf("refresh_ice").size(), 2u);
  ASSERT_EQ(publisher->generation(), 1) << "the session was lost meanwhile";

  deliver(R"({"type":"peer_left"})");
  ASSERT_TRUE(until([&] { return !publisher->generation(); }));
  advance(1800s, 60s);
  EXPECT_EQ(sentOf("refresh_ice").size(), 2u);
}

TEST_F(PublisherSessionTest, AnIceRestartSendsANewOffer) {
  online();
  share();
  deliver(R"({"type":"ice_restart","generation":1})");
  ASSERT_TRUE(until([&] { return sentOf("offer").size() == 2; }));
  EXPECT_EQ(sentOf("offer")[1], J(R"({"type":"offer","generation":1,"sdp":"v=0 fake offer 2"})"));
  EXPECT_EQ(diag("ice_restart").size(), 1u);
  EXPECT_EQ(publisher->generation(), 1);
}

TEST_F(PublisherSessionTest, PeerLeftClosesTheSessionAndWaitsForTheNext) {
  online();
  share();
  deliver(R"({"type":"peer_left"})");
  ASSERT_TRUE(until([&] { return publisher->status() == "在线，等待手机连接"; }));
  EXPECT_EQ(diag("peer_left").size(), 1u);
  EXPECT_FALSE(publisher->generation());
  expectNothingRunning();
  EXPECT_EQ(link(kPrimary)->link->closes, 0) << "the route stays";
}

// A phone that closes its side breaks the media (a write towards it fails) before the relay says that it left.
// The relay's `peer_left` within the grace closes only the session, records no media error and keeps the route
// for the next phone. An error the phone does not leave after is recorded and counts as the connection failing.
TEST_F(PublisherSessionTest, AMediaErrorCountsAsFailedOnlyWhenThePhoneDoesNotLeave) {
  struct Case {
    const char* name;
    std::optional<Duration> leavesAfter;
  };
  const Case cases[] = {{"the relay's word comes at once", 0ms},
                        {"the relay's word comes late in the grace", kMediaErrorGrace - 500ms},
                        {"the phone stays", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener.attempts.clear();
    online();
    share();
    peer()->failMedia("Could not write to resource.");
    peer()->failMedia("Could not write to resource.");  // one grace for the errors of one session
    time.runDue();
    if (c.leavesAfter) {
      advance(*c.leavesAfter);
      EXPECT_EQ(publisher->generation(), 1);
      deliver(R"({"type":"peer_left"})");
      ASSERT_TRUE(until([&] { return publisher->status() == "在线，等待手机连接"; }));
      advance(2 * kMediaErrorGrace);
      EXPECT_EQ(diag("media_error").size(), 0u) << "a departure is no media error";
      EXPECT_EQ(diag("lost_reason").size(), 0u);
      EXPECT_EQ(link(kPrimary)->link->closes, 0) << "the route stays";
      EXPECT_EQ(opener.attempts.size(), 1u) << "no new connection";
      // The next phone pairs on the same route.
      share(paired(2));
      EXPECT_EQ(publisher->generation(), 2);
    } else {
      advance(kMediaErrorGrace - 500ms);
      EXPECT_EQ(publisher->generation(), 1) << "the relay may still say that the phone left";
      EXPECT_EQ(diag("media_error").size(), 0u);
      advance(500ms);
      ASSERT_TRUE(until([&] { return !publisher->generation(); }));
      EXPECT_EQ(diag("lost_reason").at(0)["data"]["reason"], "pc_failed");
      EXPECT_EQ(diag("media_error").size(), 1u);
      EXPECT_EQ(publisher->status(), "信令中断，正在恢复");
    }
    stopAndForget();
  }
}

// Any failure while setting up ends the route through the message handler; nothing made stays.
TEST_F(PublisherSessionTest, ASetUpThatFailsLeavesNothingRunning) {
  struct Case {
    const char* name;
    std::function<void(PublisherSessionTest&)> arrange;
    Duration wait;
    const char* captureError;
  };
  const std::vector<Case> cases = {
      {"no H.264", [](PublisherSessionTest& t) { t.peers->script.capabilities = {{"video/VP8", 90000, ""}}; }, 0ms,
       nullptr},
      {"capture fails", [](PublisherSessionTest& t) { t.capture->scriptNext({0ms, "no display", false, 1}); }, 0ms,
       "TransportException"},
      {"capture hangs", [](PublisherSessionTest& t) { t.capture->scriptNext({0ms, std::nullopt, true, 1}); }, 12s,
       "TimeoutException"},
      {"capture starts too late", [](PublisherSessionTest& t) { t.capture->scriptNext({13s, std::nullopt, false, 1}); },
       14s, "TimeoutException"},
      {"the target has no text id",
       [](PublisherSessionTest& t) { t.desktop->answerNext("target", Answer::of(J(R"({"id":7,"width":1,"height":1})"))); },
       0ms, nullptr},
      {"the bridge is missing", [](PublisherSessionTest& t) { t.bridgeExecutable = t.folder / "missing"; }, 0ms, nullptr},
      {"the offer fails", [](PublisherSessionTest& t) { t.peers->script.failing = {"createOffer"}; }, 0ms, nullptr},
      {"a channel fails", [](PublisherSessionTest& t) { t.peers->script.failing = {"createDataChannel"}; }, 0ms, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener.attempts.clear();
    peers->script = {};
    bridgeExecutable = TARVO_FAKE_BRIDGE;
    c.arrange(*this);
    online();
    const auto route = link(kPrimary);
    const int requests = capture->requests();
    deliver(paired());
    if (c.wait.count() > 0) {
      ASSERT_TRUE(until([&] { return capture->requests() == requests + 1; }));
      advance(c.wait);
    }
    ASSERT_TRUE(until([&] { return route->link->closes == 1; })) << diagText();
    EXPECT_EQ(diag("message_error").size(), 1u);
    EXPECT_EQ(diag("capture_error").size(), c.captureError ? 1u : 0u);
    if (c.captureError) {
      EXPECT_EQ(diag("capture_error")[0]["data"]["error"], c.captureError);
    }
    EXPECT_EQ(publisher->status(), "信令中断，正在恢复");
    expectNothingRunning();
    advance(14s);
    EXPECT_EQ(capture->liveTracks(), 0) << "a late capture was left running";
    stopAndForget();
  }
}

TEST_F(PublisherSessionTest, APairingSetsUpBridgeCaptureAndATracklessH264OfferWithBothChannels) {
  online();
  share(paired(), false);
  EXPECT_EQ(bridgeArgs(), (std::vector<std::string>{"--native-bridge", "phone-1", "display-1", "1920", "1080", "sess-1",
                                                    "1", "2"}));
  EXPECT_EQ(capture->requests(), 1);
  const auto p = peer();
  ASSERT_EQ(p->configuration.iceServers.size(), 1u);
  EXPECT_EQ(p->configuration.iceServers[0].urls, std::vector<std::string>{"stun:stun.tarvo.test:3478"});
  EXPECT_EQ(p->configuration.bundlePolicy, "max-bundle");
  ASSERT_EQ(p->transceivers.size(), 1u);
  const auto& t = *p->transceivers[0];
  EXPECT_EQ(t.init.direction, TransceiverDirection::sendOnly);
  EXPECT_EQ(t.init.streamIds, std::vector<std::string>{publisher->captureStream()->id()});
  ASSERT_EQ(t.init.sendEncodings.size(), 1u);
  EXPECT_EQ(t.init.sendEncodings[0].maxFramerate, 60.0);
  EXPECT_EQ(t.init.sendEncodings[0].scaleResolutionDownBy, 1.0);
  EXPECT_EQ(t.init.sendEncodings[0].priority, "low");
  EXPECT_FALSE(t.init.sendEncodings[0].maxBitrate);
  ASSERT_EQ(t.codecPreferences.size(), 1u) << "only H.264 is offered";
  EXPECT_EQ(t.codecPreferences[0].mimeType, "video/H264");
  EXPECT_FALSE(t.fakeSender()->track()) << "a track before stream_configured";
  ASSERT_EQ(p->channelsCreated.size(), 2u);
  for (const auto& [label, init] : p->channelsCreated) {
    EXPECT_TRUE(init.ordered && init.protocol == "sctp" && !init.negotiated && !init.maxRetransmits &&
                !init.maxPacketLifeTime)
        << label;
  }
  EXPECT_EQ(p->channelsCreated[0].first, kControl);
  EXPECT_EQ(p->channelsCreated[1].first, kFiles);
  const auto offers = sentOf("offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0], J(R"({"type":"offer","generation":1,"sdp":"v=0 fake offer 1"})"));
  EXPECT_EQ(p->localDescription->sdp, "v=0 fake offer 1");
  EXPECT_EQ(publisher->currentTarget()->rawId, "1");
  EXPECT_EQ(publisher->sourceWidth(), 320) << "the capture's own size wins over the target's";
  EXPECT_EQ(diag("paired").at(0)["data"],
            J(R"({"generation":1,"access":"control","scopes":["clipboard","control","file","view"],"presence_role":"primary","route_epoch":2})"));
  EXPECT_EQ(link(kPrimary)->link->tracked, std::vector<std::string>{"sess-1"});
}

TEST_F(PublisherSessionTest, LocalCandidatesGoOutWithTheirGeneration) {
  online();
  share();
  IceCandidate c;
  c.candidate = "candidate:1 1 UDP 2015363327 127.0.0.1 40510 typ host";
  c.sdpMid = "video0";
  c.sdpMLineIndex = 0;
  peer()->emitCandidate(c);
  peer()->emitCandidate(IceCandidate{});
  ASSERT_TRUE(until([&] { return sentOf("candidate").size() == 2; }));
  EXPECT_EQ(sentOf("candidate")[0],
            J(R"({"type":"candidate","generation":1,"candidate":{"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 40510 typ host","sdpMid":"video0","sdpMLineIndex":0}})"));
  EXPECT_EQ(sentOf("candidate")[1]["candidate"], J(R"({"candidate":null,"sdpMid":null,"sdpMLineIndex":null})"));
}

TEST_F(PublisherSessionTest, CandidatesBeforeTheAnswerWaitAndFollowItInOrder) {
  online(true);
  share();
  const auto p = peer();
  deliver(R"({"type":"candidate","generation":1,"candidate":{"candidate":"candidate:a","sdpMid":"video0","sdpMLineIndex":0}})");
  deliver(R"({"type":"candidate","generation":1,"candidate":{"candidate":"candidate:b","sdpMid":7,"sdpMLineIndex":"0"}})");
  // Not this session's, or not from the route that owns it: ignored.
  deliver(R"({"type":"candidate","generation":2,"candidate":{"candidate":"candidate:x"}})");
  deliver(R"({"type":"candidate","candidate":{"candidate":"candidate:y"}})");
  deliver(R"({"type":"candidate","generation":1,"candidate":{"candidate":"candidate:z"}})", kStandby);
  deliver(R"({"type":"answer","generation":1,"sdp":"v=0 answer"})", kStandby);
  ASSERT_TRUE(until([&] { return true; }));
  EXPECT_TRUE(p->candidatesAdded.empty()) << "added before the answer";
  EXPECT_FALSE(p->remoteDescription);
  deliver(R"({"type":"answer","generation":1,"sdp":"v=0 answer"})");
  deliver(R"({"type":"candidate","generation":1,"candidate":{"candidate":"candidate:c"}})");
  ASSERT_TRUE(until([&] { return p->candidatesAdded.size() == 3; }));
  EXPECT_EQ(p->remoteDescription->sdp, "v=0 answer");
  EXPECT_EQ(p->remoteDescription->type, "answer");
  EXPECT_EQ(p->candidatesAdded[0].candidate, "candidate:a");
  EXPECT_EQ(p->candidatesAdded[0].sdpMid, "video0");
  EXPECT_EQ(p->candidatesAdded[0].sdpMLineIndex, 0);
  EXPECT_EQ(p->candidatesAdded[1].candidate, "candidate:b");
  EXPECT_FALSE(p->candidatesAdded[1].sdpMid) << "a mid that is no text";
  EXPECT_FALSE(p->candidatesAdded[1].sdpMLineIndex) << "an index that is no number";
  EXPECT_EQ(p->candidatesAdded[2].candidate, "candidate:c");
  EXPECT_EQ(std::count(p->calls.begin(), p->calls.end(), "setRemoteDescription"), 1);
}

// Malformed session messages from the phone's side end the route (and so the session) with
// "message_error"; messages that do not belong are ignored.
TEST_F(PublisherSessionTest, HostileSessionMessagesEndTheRouteOrAreIgnored) {
  struct Case {
    const char* message;
    bool routeEnds;
  };
  const std::vector<Case> cases = {
      {R"({"type":"answer","generation":1,"sdp":7})", true},
      {R"({"type":"answer","generation":1})", true},
      {R"({"type":"answer","generation":"1","sdp":"v=0"})", true},
      {R"({"type":"candidate","generation":1,"candidate":"candidate:1"})", true},
      {R"({"type":"candidate","generation":1})", true},
      {R"({"type":"paired","session_id":7,"generation":1,"route_epoch":1})", true},
      {R"({"type":"paired","session_id":"s","generation":[1],"route_epoch":1})", true},
      {R"({"type":"answer","generation":5,"sdp":7})", false},
      {R"({"type":"ice_restart"})", false},
      {R"({"type":"offer","generation":1,"sdp":"v=0"})", false},
      {R"({"type":"end","generation":1})", false},
      {R"({"type":"paired","session_id":"","generation":1,"route_epoch":1})", false},
      {R"({"type":"paired","session_id":"s","generation":0.5,"route_epoch":1})", false},
      {R"({"type":"paired","session_id":"s","generation":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    opener.attempts.clear();
    online();
    share();
    deliver(c.message);
    ASSERT_TRUE(until([&] { return true; }));
    until([&] { return !link(kPrimary)->link->closes == !c.routeEnds; }, 2s);
    EXPECT_EQ(link(kPrimary)->link->closes, c.routeEnds ? 1 : 0);
    if (c.routeEnds) {
      EXPECT_EQ(diag("lost_reason").back()["data"], J(R"({"reason":"message_error","presence_role":"primary"})"));
      expectNothingRunning();
    } else {
      EXPECT_EQ(publisher->generation(), 1);
    }
    stopAndForget();
  }
}

}  // namespace
}  // namespace tarvo
