// Capture targets of a shared session: the catalogue and its batches, switches and their failures, restores
// and the window watchdog, with the scripted runner and capture, played from the phone's end of the channel.

#include "testing/video/publisher_session_fixture.hpp"

namespace tarvo {
namespace {

using namespace publisher_test;
using namespace std::chrono_literals;
using testing::FakeDesktopChannel;
using Answer = FakeDesktopChannel::Answer;

constexpr const char* kScene = R"({
  "screens": [{"id":"1","name":"Built-in","is_main":true,"width":1920,"height":1080,"thumb":"c2NyZWVu"},
              {"id":"2","is_main":1,"width":1280,"height":720,"thumb":""}],
  "windows": [{"id":"77","name":"Notes","owner":"Notes","pid":501,"bundle_id":"com.example.notes","thumb":"d2lu"},
              {"id":"78","pid":502,"name_is_fallback":true}]})";

class PublisherTargetsTest : public PublisherSessionTest {
 public:
  PublisherTargetsTest() {
    CaptureProviderOptions options = captureOptions(time);
    options.sizes["77"] = {800, 600};
    options.sizes["2"] = {1280, 720};
    capture = std::make_shared<CaptureProvider>(options);
    desktop->answer("windowsList", Answer::of(J(kScene)));
  }

  // A session whose video runs, with the scene listed.
  void streaming() {
    online();
    share();
    say(selectTarget("r-1"));
    ASSERT_TRUE(until([&] { return publisher->status() == "正在共享桌面 · H.264"; }));
    list();
  }
  void list() {
    const auto before = controlOf("targets").size();
    say(R"({"type":"list_targets"})");
    ASSERT_TRUE(until([&] {
      const auto all = controlOf("targets");
      return all.size() > before && !all.back()["more"].get<bool>();
    }));
  }
  std::shared_ptr<testing::FakeVideoSender> sender() const { return peer()->transceivers[0]->fakeSender(); }
  void switchTo(const std::string& id, const std::string& kind) {
    say(R"({"type":"switch_target","id":")" + id + R"(","kind":")" + kind + R"("})");
  }
  bool switchEnded() {
    return !publisher->switching() && (publisher->switchState().rfind("failed:", 0) == 0 ||
                                        publisher->switchState() == "notified" || publisher->switchState() == "restored");
  }
  std::vector<Json> linkEnds() { return sentOf("end"); }
  // Until `done` holds, moving virtual time on in the steps of the catalogue's look at the channel.
  bool untilDrained(const std::function<bool()>& done) {
    for (int step = 0; step < 3000; ++step) {
      if (done()) return true;
      advance(kControlDrainPoll, kControlDrainPoll);
    }
    return done();
  }
};

// ---- the catalogue ----

TEST_F(PublisherTargetsTest, AListingBuildsTheCatalogueScreensFirstAndSendsIt) {
  online();
  share();
  say(R"({"type":"list_targets"})");
  ASSERT_TRUE(until([&] { return !controlOf("targets").empty(); }));
  const auto messages = controlOf("targets");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(dumpJson(messages[0]),
            R"({"type":"targets","batch":[)"
            R"({"id":"1","name":"Built-in","type":"screen","raw_id":"1","is_main":true,"width":1920,"height":1080,"thumb":"c2NyZWVu"},)"
            R"({"id":"2","name":"桌面","type":"screen","raw_id":"2","is_main":false,"width":1280,"height":720},)"
            R"({"id":"77","name":"Notes","type":"window","owner":"Notes","pid":501,"bundle_id":"com.example.notes","raw_id":"77","name_is_fallback":false,"thumb":"d2lu"},)"
            R"({"id":"78","name":"未命名窗口","type":"window","owner":"","pid":502,"bundle_id":"","raw_id":"78","name_is_fallback":true}],)"
            R"("index":0,"more":false})");
  EXPECT_EQ(publisher->targetCatalog().size(), 4u);
  const auto listed = diag("targets_listed");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["data"]["screens"], 2);
  EXPECT_EQ(listed[0]["data"]["windows"], 2);
  EXPECT_TRUE(listed[0]["data"]["catalog_ms"].is_number_integer());

  // Nothing listed, or no answer at all: one empty batch.
  for (const char* answer : {R"({"screens":[],"windows":[]})", "null", R"({"screens":null})"}) {
    SCOPED_TRACE(answer);
    desktop->answer("windowsList", Answer::of(J(answer)));
    list();
    EXPECT_EQ(dumpJson(controlOf("targets").back()), R"({"type":"targets","batch":[],"index":0,"more":false})");
    EXPECT_TRUE(publisher->targetCatalog().empty());
  }
}

TEST_F(PublisherTargetsTest, AFailedListingSendsTheErrorFormAndKeepsTheCatalogue) {
  struct Case {
    const char* name;
    Answer answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"runner error", Answer::failing("no_permission"), "DesktopChannelError"},
      {"no answer in 6 s", Answer::hanging(), "TimeoutException"},
      {"not a map", Answer::of(J(R"([1,2])")), "TypeError"},
      {"screens not a list", Answer::of(J(R"({"screens":{"id":"1"}})")), "FormatException"},
      {"an element not a map", Answer::of(J(R"({"windows":["77"]})")), "FormatException"},
      {"an id that is not a text", Answer::of(J(R"({"screens":[{"id":1}]})")), "FormatException"},
      {"a window without id", Answer::of(J(R"({"windows":[{"name":"x"}]})")), "FormatException"},
  };
  online();
  share();
  say(R"({"type":"list_targets"})");
  ASSERT_TRUE(until([&] { return publisher->targetCatalog().size() == 4; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failures = diag("target_list_failed").size();
    desktop->answer("windowsList", c.answer);
    say(R"({"type":"list_targets"})");
    ASSERT_TRUE(until([&] {
      if (diag("target_list_failed").size() == failures) time.advance(1s);
      return diag("target_list_failed").size() > failures;
    }));
    EXPECT_EQ(diag("target_list_failed").back()["data"], J(std::string(R"({"error":")") + c.error + "\"}"));
    EXPECT_EQ(dumpJson(controlOf("targets").back()),
              R"({"type":"targets","batch":[],"index":0,"more":false,"error":"Mac 无法读取窗口列表，请检查屏幕录制权限后重试"})");
    EXPECT_EQ(publisher->targetCatalog().size(), 4u) << "the last good listing stays";
  }
}

TEST_F(PublisherTargetsTest, BatchesStayWithinTheMessageLimitWrapperIncluded) {
  const std::string thumb(20 * 1024, 'Q');
  auto scene = [&](int windows) {
    Json answer = J(R"({"screens":[{"id":"1","is_main":true,"width":1920,"height":1080}],"windows":[]})");
    for (int i = 0; i < windows; ++i) {
      answer["windows"].push_back(J(R"({"id":"w)" + std::to_string(i) + R"(","name":"窗口 )" + std::to_string(i) +
                                    R"(","pid":)" + std::to_string(1000 + i) + R"(,"thumb":")" + thumb + "\"}"));
    }
    return answer;
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> channelLimit;
    std::size_t limit;
    int windows;
  };
  const std::vector<Case> cases = {{"the control channel's limit", std::nullopt, 65536, 200},
                                   {"a smaller channel limit", 30000, 30000, 20},
                                   {"a larger channel limit", 262144, 65536, 20}};
  online();
  share();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer()->ownEnd(kControl)->setMaxMessageSize(c.channelLimit);
    desktop->answer("windowsList", Answer::of(scene(c.windows)));
    const auto& texts = peer()->ownEnd(kControl)->sentTexts();
    const auto before = texts.size();
    say(R"({"type":"list_targets"})");
    ASSERT_TRUE(untilDrained([&] { return texts.size() > before && texts.back().ends_with(R"("more":false})"); }));
    std::size_t entries = 0;
    for (std::size_t i = before; i < texts.size(); ++i) {
      EXPECT_LE(texts[i].size(), c.limit);
      const Json message = J(texts[i]);
      EXPECT_EQ(message["index"], entries);
      EXPECT_EQ(message["more"], i + 1 < texts.size());
      for (const auto& entry : message["batch"]) EXPECT_EQ(entry.contains("thumb"), entry["type"] == "window");
      entries += message["batch"].size();
    }
    EXPECT_EQ(entries, c.windows + 1u);
    EXPECT_GT(texts.size() - before, c.windows * 20u * 1024 / c.limit);
  }

  // An entry too large with its thumbnail goes without it; one too large even so is left out.
  peer()->ownEnd(kControl)->setMaxMessageSize(std::nullopt);
  Json answer = scene(2);
  answer["windows"][0]["thumb"] = std::string(70 * 1024, 'T');
  answer["windows"][1]["name"] = std::string(70 * 1024, 'N');
  answer["windows"].push_back(J(R"({"id":"w9","name":"last"})"));
  desktop->answer("windowsList", Answer::of(answer));
  const auto& texts = peer()->ownEnd(kControl)->sentTexts();
  const auto before = texts.size();
  say(R"({"type":"list_targets"})");
  ASSERT_TRUE(until([&] { return texts.size() > before; }));
  ASSERT_EQ(texts.size(), before + 1);
  const Json last = J(texts.back());
  std::vector<std::string> ids;
  for (const auto& entry : last["batch"]) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "w0", "w9"}));
  EXPECT_FALSE(last["batch"][1].contains("thumb"));
  EXPECT_EQ(last["index"], 0);
  EXPECT_EQ(last["more"], false);
  ASSERT_EQ(diag("target_entry_too_large").size(), 1u);
  EXPECT_EQ(diag("target_entry_too_large")[0]["data"]["id"], "w1");
  EXPECT_EQ(publisher->targetCatalog().size(), 4u);
}

// A catalogue of megabytes goes out at the pace the channel drains: nothing is added while a lot is queued,
// every batch follows once it drains, and a channel that closes meanwhile gets nothing more.
TEST_F(PublisherTargetsTest, TheCatalogueGoesOutAsTheChannelDrains) {
  Json answer = J(R"({"screens":[{"id":"1","is_main":true,"width":1920,"height":1080}],"windows":[]})");
  for (int i = 0; i < 40; ++i) {
    answer["windows"].push_back(Json{{"id", "w" + std::to_string(i)}, {"name", "窗口"}, {"pid", 1000 + i},
                                     {"thumb", std::string(30 * 1024, 'Q')}});
  }
  desktop->answer("windowsList", Answer::of(answer));
  online();
  share();
  const auto own = peer()->ownEnd(kControl);
  const auto& texts = own->sentTexts();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    own->stickBufferedAmount(kControlHighWaterBytes);
    const auto before = texts.size();
    say(R"({"type":"list_targets"})");
    advance(3s);
    EXPECT_EQ(texts.size(), before) << "sent onto a full channel";
    own->stickBufferedAmount(kControlHighWaterBytes - 1);
    ASSERT_TRUE(untilDrained([&] { return texts.size() > before && texts.back().ends_with(R"("more":false})"); }));
    std::size_t entries = 0;
    for (std::size_t i = before; i < texts.size(); ++i) entries += J(texts[i])["batch"].size();
    EXPECT_EQ(entries, 41u);
    EXPECT_GT(texts.size() - before, 10u);
    own->stickBufferedAmount(std::nullopt);
  }

  // The channel closes while the catalogue waits: nothing more goes out, nothing breaks.
  own->stickBufferedAmount(kControlHighWaterBytes);
  const auto before = texts.size();
  say(R"({"type":"list_targets"})");
  advance(1s);
  own->changeState(DataChannelState::closed);
  own->stickBufferedAmount(std::nullopt);
  advance(2s);
  EXPECT_EQ(texts.size(), before);
  EXPECT_EQ(diag("targets_listed").size(), 3u);
}

// ---- switching ----

TEST_F(PublisherTargetsTest, ASwitchReplacesTheTrackInPlaceAndAnnouncesTheNewGeometry) {
  streaming();
  const auto old = publisher->captureStream();
  desktop->answer("target", Answer::of(J(R"({"id":"77","name":"Notes","width":800,"height":600,"scale":2})")));
  switchTo("77", "window");
  ASSERT_TRUE(until([&] { return switchEnded(); }));
  EXPECT_EQ(publisher->switchState(), "notified");
  const auto announced = controlOf("native_target");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(dumpJson(announced[1]),
            R"({"type":"native_target","target":{"id":"77","name":"Notes","width":800,"height":600,"scale":2,)"
            R"("kind":"window","geometry_version":2},"input_available":true,"switched":true})");
  EXPECT_EQ(desktop->callsOf("target").back().argument,
            J(R"({"id":"77","kind":"window","expected_pid":501,"expected_bundle_id":"com.example.notes"})"));
  EXPECT_TRUE(old->disposed());
  EXPECT_TRUE(old->tracks()[0]->stopped());
  ASSERT_EQ(sender()->replaced.size(), 2u);
  EXPECT_EQ(sender()->replaced[1], publisher->captureStream()->tracks()[0]);
  EXPECT_EQ(publisher->sourceHeight(), 600);
  EXPECT_EQ(publisher->currentTarget()->rawId, "77");
  EXPECT_EQ(publisher->currentTarget()->pid, 501);
  EXPECT_EQ(publisher->geometryVersion(), 2);
  EXPECT_EQ(sentOf("offer").size(), 1u) << "no new offer";
  EXPECT_EQ(diag("switch_done")[0]["data"], J(R"({"kind":"window","geometry_version":2,"name":"Notes"})"));

  // Back to a screen: no expected pid or bundle for screens.
  desktop->answer("target", Answer::of(J(R"({"id":"display-2","width":1280,"height":720})")));
  switchTo("2", "screen");
  ASSERT_TRUE(until([&] { return controlOf("native_target").size() == 3 && !publisher->switching(); }));
  EXPECT_EQ(desktop->callsOf("target").back().argument, J(R"({"id":"2","kind":"screen"})"));
  EXPECT_EQ(controlOf("native_target").back()["target"]["geometry_version"], 3);
  EXPECT_EQ(controlOf("native_target").back()["target"]["id"], "2");
}

TEST_F(PublisherTargetsTest, SwitchRequestsThatCannotRunChangeNothing) {
  online();
  share();
  list();
  switchTo("77", "window");  // the stream is not configured yet
  say(R"({"type":"switch_target","kind":"window"})");
  say(R"({"type":"switch_target","id":"77"})");  // kind "screen": not listed as such
  say(R"({"type":"switch_target","id":"nope","kind":"window"})");
  say(selectTarget("r-1"));
  ASSERT_TRUE(until([&] { return publisher->setupComplete(); }));
  say(R"({"type":"switch_target","id":"77"})");
  say(R"({"type":"switch_target","id":"nope","kind":"window"})");
  ASSERT_TRUE(until([&] { return controlOf("switch_unsupported").size() == 2; }));
  EXPECT_EQ(controlOf("switch_unsupported")[0], J(R"({"type":"switch_unsupported","kind":"screen"})"));
  EXPECT_EQ(controlOf("switch_unsupported")[1], J(R"({"type":"switch_unsupported","kind":"window"})"));
  EXPECT_EQ(diag("switch_failed")[0]["data"], J(R"({"error":"source_not_listed"})"));
  EXPECT_EQ(capture->requests(), 1);

  // A second request during a switch is dropped without a reply.
  desktop->answerNext("target", Answer::of(J(R"({"width":800,"height":600})"), 3s));
  switchTo("77", "window");
  ASSERT_TRUE(until([&] { return publisher->switching(); }));
  switchTo("2", "screen");
  advance(4s);
  ASSERT_TRUE(until([&] { return !publisher->switching(); }));
  EXPECT_EQ(diag("switch_start").size(), 1u);
  EXPECT_EQ(capture->requests(), 2);
}

// Every way a switch can fail, with what the phone and the runner see.
TEST_F(PublisherTargetsTest, AFailedSwitchKeepsRestoresOrEndsTheSession) {
  struct Case {
    const char* name;
    std::function<void(PublisherTargetsTest&)> script;
    const char* error;
    const char* status;
    std::optional<bool> recovered;  // the switch_failed answer; none: the session ends
  };
  const std::vector<Case> cases = {
      {"releaseAll fails", [](PublisherTargetsTest& t) { t.desktop->answerNext("releaseAll", Answer::failing("busy")); },
       "DesktopChannelError", "目标切换失败，原画面仍在", true},
      {"the old capture does not stop",
       [](PublisherTargetsTest& t) { t.capture->scriptStops({Duration{0}, "stuck", false}); },
       "TransportException", "画面停止失败，请重新连接", std::nullopt},
      {"the old capture hangs for 5 s", [](PublisherTargetsTest& t) { t.capture->scriptStops({Duration{0}, {}, true}); },
       "TimeoutException", "画面停止失败，请重新连接", std::nullopt},
      {"the new capture fails",
       [](PublisherTargetsTest& t) { t.capture->scriptNext({Duration{0}, "no window", false, 1}); },
       "TransportException", "目标切换失败，已恢复画面", true},
      {"the new target has no height",
       [](PublisherTargetsTest& t) { t.desktop->answerNext("target", Answer::of(J(R"({"width":800})"))); },
       "StateError", "目标切换失败，已恢复画面", true},
      {"the new track cannot be swapped in",
       [](PublisherTargetsTest& t) { t.peers->last()->script.failing.insert("replaceTrack"); },
       "StateError", "画面恢复失败，等待重新连接", std::nullopt},
      {"nothing can be captured",
       [](PublisherTargetsTest& t) { t.capture->script({Duration{0}, "capture gone", false, 1}); },
       "TransportException", "画面恢复失败，等待重新连接", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener.attempts.clear();
    capture->script({});
    streaming();
    const auto stream = publisher->captureStream();
    c.script(*this);
    switchTo("77", "window");
    ASSERT_TRUE(until([&] {
      time.advance(1s);
      return switchEnded();
    }));
    const bool restored = std::string(c.status) == "目标切换失败，已恢复画面";
    EXPECT_EQ(publisher->switchState(), restored ? "restored" : "failed:" + std::string(c.error));
    EXPECT_EQ(publisher->status(), c.status);
    EXPECT_EQ(diag("switch_failed").back()["data"]["error"], c.error);
    EXPECT_EQ(controlOf("native_target").size(), 1u) << "no new geometry";
    EXPECT_EQ(publisher->geometryVersion(), 1);
    if (c.recovered) {
      EXPECT_EQ(controlOf("switch_failed").back(),
                J(R"({"type":"switch_failed","id":"77","kind":"window","recovered":true})"));
      EXPECT_TRUE(linkEnds().empty());
      ASSERT_TRUE(publisher->captureStream());
      EXPECT_EQ(publisher->currentTarget()->kind, "screen");
      EXPECT_EQ(capture->liveTracks(), 1) << "exactly one capture runs";
      if (!restored) {
        EXPECT_EQ(publisher->captureStream(), stream);
      } else {
        EXPECT_EQ(sender()->replaced.back(), publisher->captureStream()->tracks()[0]);
        EXPECT_EQ(diag("switch_restored").back()["data"], J(R"({"kind":"screen"})"));
      }
    } else {
      EXPECT_TRUE(controlOf("switch_failed").empty());
      ASSERT_EQ(linkEnds().size(), 1u);
      EXPECT_EQ(linkEnds()[0], J(R"({"type":"end","generation":1})"));
      EXPECT_FALSE(publisher->peer());
      EXPECT_FALSE(publisher->generation());
    }
    capture->script({});
    stopAndForget();
  }
}

TEST_F(PublisherTargetsTest, ARestoreOntoTheMainDisplayAnnouncesItsListedId) {
  struct Case {
    const char* runnerId;
    const char* announced;
  };
  // The listed screen's id when the runner's id names it, else the runner's own id.
  for (const Case c : {Case{"display-1", "1"}, Case{"display-9", "display-9"}}) {
    SCOPED_TRACE(c.runnerId);
    opener.attempts.clear();
    streaming();
    desktop->answer("target", Answer::of(J(R"({"id":"77","width":800,"height":600})")));
    switchTo("77", "window");
    ASSERT_TRUE(until([&] { return publisher->switchState() == "notified" && !publisher->switching(); }));
    // Switching on to screen 2 fails after the window's capture stopped, the window cannot come back, and
    // the main display can.
    capture->scriptNext({Duration{0}, "gone", false, 1});
    capture->scriptNext({Duration{0}, "gone", false, 1});
    desktop->answer("target", Answer::of(J(std::string(R"({"id":")") + c.runnerId + R"(","width":1920,"height":1080})")));
    switchTo("2", "screen");
    ASSERT_TRUE(until([&] { return publisher->switchState() == "restored" && !publisher->switching(); }));
    const auto announced = controlOf("native_target").back();
    EXPECT_EQ(announced["target"]["id"], c.announced);
    EXPECT_EQ(announced["target"]["geometry_version"], 3);
    EXPECT_EQ(publisher->currentTarget()->rawId, std::string(c.runnerId).substr(8));
    EXPECT_EQ(controlOf("switch_failed").back(), J(R"({"type":"switch_failed","id":"2","kind":"screen","recovered":true})"));
    EXPECT_EQ(desktop->callsOf("target").back().argument, J(R"({"kind":"screen"})"));
    stopAndForget();
  }
}

TEST_F(PublisherTargetsTest, ASwitchThatOutlivesItsSessionSendsNothing) {
  streaming();
  const auto firstPeer = peer();
  desktop->answerNext("target", Answer::of(J(R"({"width":800,"height":600})"), 3s));
  switchTo("77", "window");
  say(R"({"type":"list_targets"})");  // deferred until the switch ends
  ASSERT_TRUE(until([&] { return !desktop->callsOf("target").empty() && desktop->callsOf("target").size() == 2; }));
  const auto sentBefore = firstPeer->ownEnd(kControl)->sentTexts().size();
  deliver(paired(2));
  ASSERT_TRUE(until([&] { return publisher->generation() == 2 && offered(); }));
  advance(4s);
  ASSERT_TRUE(until([&] { return !publisher->switching(); }));
  EXPECT_EQ(firstPeer->ownEnd(kControl)->sentTexts().size(), sentBefore);
  EXPECT_TRUE(linkEnds().empty());
  EXPECT_EQ(desktop->callsOf("windowsList").size(), 1u) << "the deferred listing belonged to the old session";
  EXPECT_EQ(publisher->geometryVersion(), 1);
  EXPECT_EQ(capture->liveTracks(), 1) << "only the new session's capture runs";
}

TEST_F(PublisherTargetsTest, AListingDuringASwitchRunsWhenItEnds) {
  streaming();
  desktop->answerNext("target", Answer::of(J(R"({"width":800,"height":600})"), 3s));
  switchTo("77", "window");
  ASSERT_TRUE(until([&] { return publisher->switching(); }));
  say(R"({"type":"list_targets"})");
  advance(2s);
  EXPECT_EQ(desktop->callsOf("windowsList").size(), 1u);
  advance(2s);
  ASSERT_TRUE(until([&] { return desktop->callsOf("windowsList").size() == 2 && controlOf("targets").size() == 2; }));
}

// ---- the window watchdog ----

TEST_F(PublisherTargetsTest, AWindowThatGoesAwayFallsBackToTheMainDisplayOrEndsTheSession) {
  struct Case {
    const char* state;
    const char* reason;
    const char* mainDisplay;
  };
  const std::vector<Case> cases = {{"hidden", "window_hidden", "1"},
                                   {"minimized-or-gone", "window_closed", "1"},
                                   {"hidden", "window_hidden", "9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " main " + c.mainDisplay);
    opener.attempts.clear();
    streaming();
    desktop->answer("target", Answer::of(J(R"({"id":"77","width":800,"height":600})")));
    switchTo("77", "window");
    ASSERT_TRUE(until([&] { return publisher->switchState() == "notified" && !publisher->switching(); }));
    // A failing state query skips a tick; "ok" (or none) keeps the window.
    const auto asked = desktop->callsOf("windowState").size();
    desktop->answerNext("windowState", Answer::failing("gone"));
    desktop->answerNext("windowState", Answer::of(Json()));
    advance(6s);
    EXPECT_EQ(desktop->callsOf("windowState").size(), asked + 2);
    EXPECT_EQ(desktop->callsOf("windowState").back().argument, "77");
    EXPECT_TRUE(controlOf("target_lost").empty());

    desktop->answer("windowState", Answer::of(c.state));
    desktop->answer("mainDisplayId", Answer::of(c.mainDisplay));
    desktop->answer("target", Answer::of(J(R"({"id":"display-1","width":1920,"height":1080})")));
    advance(3s);
    ASSERT_TRUE(until([&] { return !controlOf("target_lost").empty() && !publisher->switching(); }));
    EXPECT_EQ(controlOf("target_lost")[0], J(std::string(R"({"type":"target_lost","id":"77","reason":")") + c.reason + "\"}"));
    EXPECT_EQ(diag("target_lost")[0]["data"], J(std::string(R"({"kind":"window","id":"77","state":")") + c.state + "\"}"));
    if (std::string(c.mainDisplay) == "1") {
      ASSERT_TRUE(until([&] { return controlOf("native_target").size() == 3; }));
      EXPECT_EQ(controlOf("native_target").back()["target"]["id"], "1");
      EXPECT_EQ(publisher->currentTarget()->kind, "screen");
      const auto queries = desktop->callsOf("windowState").size();
      advance(9s);
      EXPECT_EQ(desktop->callsOf("windowState").size(), queries) << "no watchdog for a screen";
    } else {
      ASSERT_TRUE(until([&] { return publisher->status() == "目标窗口不可用，请重新连接"; }));
      EXPECT_FALSE(publisher->peer());
      EXPECT_EQ(controlOf("switch_failed").back(),
                J(R"({"type":"switch_failed","id":"77","kind":"window","recovered":false})"));
      EXPECT_EQ(linkEnds().size(), 1u);
      EXPECT_EQ(publisher->status(), "目标窗口不可用，请重新连接");
    }
    desktop->answer("windowState", Answer::of("ok"));
    stopAndForget();
  }
}

}  // namespace
}  // namespace tarvo
