#include "tarvo_video_next/diagnostics/recorder.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/diagnostics/failure_class.hpp"
#include "tarvo_video_next/diagnostics/phases.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// In-memory preferences that count the saves and can act during one.
class WatchedPreferences : public InMemoryPreferences {
 public:
  void setString(const std::string& key, const std::string& value) override {
    ++saves;
    savedAt.push_back(now ? now() : Duration{0});
    InMemoryPreferences::setString(key, value);
    if (duringSave) std::exchange(duringSave, {})();
  }
  int saves = 0;
  std::vector<Duration> savedAt;
  std::function<Duration()> now;
  std::function<void()> duringSave;
};

class DiagTest : public ::testing::Test {
 protected:
  DiagTest() {
    prefs->now = [this] { return std::chrono::duration_cast<Duration>(time.monotonic() - start); };
  }
  ~DiagTest() override { Diag::setHookForTesting({}); }

  Diag& fresh() {
    Diag::setHookForTesting([this] {
      Diag::Environment env;
      env.preferences = prefs;
      env.clock = &time;
      env.timers = &time;
      return env;
    });
    return Diag::instance();
  }

  std::vector<std::string> stored() {
    std::vector<std::string> out;
    const auto text = prefs->getString(kDiagEventsKey);
    if (!text) return out;
    for (const auto& e : parseJson(*text)) out.push_back(e.get<std::string>());
    return out;
  }

  VirtualTime time;
  MonoTime start = time.monotonic();
  std::shared_ptr<WatchedPreferences> prefs = std::make_shared<WatchedPreferences>();
};

TEST_F(DiagTest, EventShapeAndTheDataKey) {
  Diag& d = fresh();
  EXPECT_TRUE(d.loaded());
  time.advance(1234ms);
  d.event("agent_start");
  d.event("empty", Json::object());
  d.event("signal_open", Json{{"route", "relay-1"}, {"attempt", 2}});
  ASSERT_EQ(d.events().size(), 3u);
  const Json first = parseJson(d.events()[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ms", "at", "event"}));
  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(first["ms"], 1234);
  EXPECT_EQ(first["at"], time.localIsoNow());
  EXPECT_EQ(first["event"], "agent_start");
  EXPECT_FALSE(parseJson(d.events()[1]).contains("data"));
  EXPECT_EQ(d.events()[2].substr(d.events()[2].find(",\"event\"")),
            R"(,"event":"signal_open","data":{"route":"relay-1","attempt":2}})");
}

TEST_F(DiagTest, DataThatCannotBeEncodedRecordsNothing) {
  Diag& d = fresh();
  EXPECT_THROW(d.event("bad", Json{{"text", std::string("\xFF\xFE")}}), FormatException);
  EXPECT_THROW(d.event("bad", Json{{"n", std::nan("")}}), FormatException);
  EXPECT_THROW(d.event("bad", Json::array({1})), ArgumentError);
  EXPECT_TRUE(d.events().empty());
  EXPECT_FALSE(d.savePending());
}

TEST_F(DiagTest, KeepsTheNewest600AndSeqGoesOn) {
  Diag& d = fresh();
  for (int i = 0; i < 601; ++i) d.event("e");
  ASSERT_EQ(d.events().size(), 600u);
  EXPECT_EQ(parseJson(d.events().front())["seq"], 2);
  EXPECT_EQ(parseJson(d.events().back())["seq"], 601);
  time.advance(2s);
  const auto saved = stored();
  ASSERT_EQ(saved.size(), 600u);
  EXPECT_EQ(saved.front(), d.events().front());
}

TEST_F(DiagTest, OneSaveTwoSecondsAfterTheFirstOfABurst) {
  Diag& d = fresh();
  for (int i = 0; i < 50; ++i) {
    d.event("burst", Json{{"i", i}});
    time.advance(20ms);  // 50 events within one second
  }
  EXPECT_TRUE(d.savePending());
  time.advance(Duration{1999} - Duration{1000});
  EXPECT_EQ(prefs->saves, 0);
  time.advance(1ms);
  EXPECT_EQ(prefs->saves, 1);
  EXPECT_EQ(prefs->savedAt, std::vector<Duration>{2000ms});
  EXPECT_EQ(stored().size(), 50u);
  time.advance(10s);
  EXPECT_EQ(prefs->saves, 1);
}

TEST_F(DiagTest, AnEventDuringASaveSchedulesAnother) {
  Diag& d = fresh();
  d.event("first");
  prefs->duringSave = [&] { d.event("during_save"); };
  time.advance(2s);
  EXPECT_EQ(prefs->saves, 1);
  EXPECT_EQ(stored().size(), 1u);  // the list as it was when the save began
  EXPECT_TRUE(d.savePending());
  time.advance(2s);
  EXPECT_EQ(prefs->saves, 2);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(DiagTest, SaveErrorsAreIgnored) {
  Diag& d = fresh();
  prefs->setFailing(true);
  d.event("e");
  time.advance(2s);
  EXPECT_FALSE(d.savePending());
  d.event("f");
  EXPECT_TRUE(d.savePending());
}

TEST_F(DiagTest, LoadsTheLast150OfThePreviousRunAndRemovesTheKey) {
  Json list = Json::array();
  for (int i = 1; i <= 400; ++i) list.push_back("{\"seq\":" + std::to_string(i) + "}");
  list.push_back(17);  // not a text: ignored
  prefs->setString(kDiagEventsKey, dumpJson(list));
  Diag& d = fresh();
  ASSERT_EQ(d.previousEvents().size(), 150u);
  EXPECT_EQ(d.previousEvents().front(), "{\"seq\":251}");
  EXPECT_EQ(d.previousEvents().back(), "{\"seq\":400}");
  EXPECT_FALSE(prefs->getString(kDiagEventsKey));
  EXPECT_TRUE(d.events().empty());
}

TEST_F(DiagTest, StoredTextThatCannotBeUsedStaysInPlace) {
  for (const std::string text : {"", "[\"a\",", "not json"}) {
    prefs->setString(kDiagEventsKey, text);
    Diag& d = fresh();
    EXPECT_TRUE(d.loaded());
    EXPECT_TRUE(d.previousEvents().empty());
    EXPECT_EQ(prefs->getString(kDiagEventsKey), text);
  }
  // A parsable value that is not a list yields nothing, and the key is removed.
  prefs->setString(kDiagEventsKey, "{\"a\":1}");
  EXPECT_TRUE(fresh().previousEvents().empty());
  EXPECT_FALSE(prefs->getString(kDiagEventsKey));
}

TEST_F(DiagTest, PhaseRecorderReport) {
  fresh();
  PhaseRecorder r;  // on the log's clock
  const std::string startedAt = time.localIsoNow();
  time.advance(120ms);
  r.mark("signal_open");
  time.advance(80ms);
  r.mark("transport_ready");
  time.advance(300ms);
  r.mark("transport_ready");
  r.mark("first_frame");
  EXPECT_FALSE(r.reported());
  const Json report = r.report("usable", "");
  EXPECT_TRUE(r.reported());
  EXPECT_EQ(dumpJson(report), R"({"started_at":")" + startedAt +
                                  R"(","outcome":"usable","phases":{"signal_open":120,"transport_ready":200,)"
                                  R"("first_frame":500}})");
  EXPECT_EQ(dumpJson(r.report("failed", "信令超时")["reason"]), "\"信令超时\"");
  EXPECT_FALSE(r.report("cancelled").contains("reason"));
}

TEST(FailureClass, FirstMatchInTableOrder) {
  const std::vector<std::pair<std::string, FailureClass>> cases = {
      {"信令连接超时", FailureClass::signaling},
      {"服务器拒绝", FailureClass::signaling},
      {"媒体超时", FailureClass::media},
      {"网络中断", FailureClass::media},
      {"视频协商失败", FailureClass::media},
      {"输入通道超时", FailureClass::control},
      {"控制通道关闭", FailureClass::control},
      {"连接超时", FailureClass::timeout},
      {"超时 媒体", FailureClass::media},  // the table's order decides, not the text's
      {"", FailureClass::unknown},
      {"timeout", FailureClass::unknown},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(classifyFailure(text), expected) << text;
  }
  EXPECT_STREQ(failureClassName(FailureClass::timeout), "timeout");
}

}  // namespace
}  // namespace tarvo
