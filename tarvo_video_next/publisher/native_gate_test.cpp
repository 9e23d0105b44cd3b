// The native bridge gate against the fake bridge program (a real child process on pipes, the program
// TARVO_FAKE_BRIDGE names), its reply limit and exit grace in virtual time.

#include "tarvo_video_next/publisher/native_gate.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "testing/video/bridge_processes.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/json_literal.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::bridgeChildren;
using testing::spinFor;
using testing::spinUntil;

using testing::J;

// Processes whose parent is this test program and whose name is the bridge's.

bool reaped(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

WireEnvelope gateEnvelope(const std::string& id, const std::string& type, std::string_view body) {
  return WireEnvelope(id, type, J(body));
}
WireEnvelope prepareEnvelope(const std::string& id) {
  return gateEnvelope(id, "prepare",
                  R"({"session_id":"sess-1","generation":3,"route_epoch":2,"attempt_id":"a-1","attempt_seq":1,)"
                  R"("path_id":"p-1"})");
}
WireEnvelope leaseRefresh(const std::string& id) {
  return gateEnvelope(id, "lease_refresh", R"({"session_id":"sess-1","generation":3,"route_epoch":2,"lease_ttl_s":5})");
}

// How one request ended.
struct Outcome {
  bool done = false;
  std::optional<WireEnvelope> reply;
  std::string errorType;
  std::string error;
};

class NativeGateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tasks.clear();
    for (auto& gate : gates) {
      auto closing = gate->close();
      testing::await(std::move(closing));
    }
    gates.clear();
    EXPECT_EQ(bridgeChildren(), std::vector<int>{}) << "a bridge outlived its gate";
  }

  // Writes the bridge's script (recording into `record`) and names it in the environment.
  void script(Json s = Json::object()) {
    s["record"] = record;
    const std::string path = folder / "script.json";
    std::ofstream(path) << dumpJson(s);
    qputenv("TARVO_FAKE_BRIDGE_SCRIPT", QByteArray::fromStdString(path));
  }

  NativeGateEnvironment env() {
    NativeGateEnvironment e;
    e.executable = TARVO_FAKE_BRIDGE;
    e.timers = &time;
    e.onError = [this](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& ex) {
        faults.push_back(ex.what());
      }
    };
    return e;
  }

  NativeGate& start(Json target = J(R"({"id":"display-1","kind":"screen","width":1920,"height":1080})")) {
    auto starting = NativeGate::start("viewer", std::move(target), "sess-1", 3, 2, env());
    gates.push_back(testing::await(std::move(starting)));
    return *gates.back();
  }

  std::shared_ptr<Outcome> send(NativeGate& gate, WireEnvelope e) {
    auto outcome = std::make_shared<Outcome>();
    tasks.start([](NativeGate& g, WireEnvelope request, std::shared_ptr<Outcome> out) -> Task<void> {
      try {
        auto asking = g.request(std::move(request));
        WireEnvelope reply = co_await std::move(asking);
        out->reply.emplace(std::move(reply));
      } catch (const std::exception& ex) {
        out->errorType = errorTypeName(std::current_exception());
        out->error = ex.what();
      }
      out->done = true;
    }(gate, std::move(e), outcome));
    return outcome;
  }

  // What the bridge recorded: its start line, then one entry per line received or event.
  // The bridge program may be writing its record while we read: only whole lines count.
  std::vector<Json> recorded() {
    std::vector<Json> out;
    std::ifstream in(record);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(J(std::string_view(text).substr(start, end - start)));
    }
    return out;
  }
  std::vector<std::string> linesReceived() {
    std::vector<std::string> out;
    for (const auto& r : recorded()) {
      if (r.contains("line")) out.push_back(r["line"].get<std::string>());
    }
    return out;
  }
  bool recordedEvent(const std::string& event) {
    for (const auto& r : recorded()) {
      if (r.value("event", "") == event) return true;
    }
    return false;
  }

  testing::TempFolder folder;
  std::string record = folder / "bridge.jsonl";
  VirtualTime time;
  std::vector<std::string> faults;
  std::vector<std::unique_ptr<NativeGate>> gates;
  TaskSet tasks;
};

// ---- the command line ----

TEST(NativeGateArguments, EightInOrderWhateverTheTargetHolds) {
  struct Case {
    const char* target;
    std::vector<std::string> middle;  // id, width, height
  };
  const std::vector<Case> cases = {
      {R"({"id":"display-1","width":1920,"height":1080})", {"display-1", "1920", "1080"}},
      {R"({"kind":"screen","thumb":"aGk=","height":900,"extra":[1,{"a":2}],"id":"display-7","width":1440,)"
       R"("is_main":true})",
       {"display-7", "1440", "900"}},
      {R"({"id":"w:42","width":1512.5,"height":982})", {"w:42", "1512.5", "982"}},
      {R"({"id":"display-2","width":"1280","height":null})", {"display-2", "1280", "null"}},
      {R"({"id":"display-3"})", {"display-3", "null", "null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto args = NativeGate::arguments("phone-1", J(c.target), "sess-9", 4, 7);
    const std::vector<std::string> expected = {"--native-bridge", "phone-1", c.middle[0], c.middle[1],
                                               c.middle[2],       "sess-9",  "4",         "7"};
    EXPECT_EQ(args, expected);
  }
}

// Values from the relay never reach the bridge as an option or with a line break.
TEST(NativeGateArguments, RefusedBeforeAnythingStarts) {
  struct Case {
    std::string peer;
    std::string session;
    std::string target;
    bool accepted;
  };
  const std::string okTarget = R"({"id":"display-1","width":1,"height":1})";
  const std::vector<Case> cases = {
      {"viewer", "sess-1", okTarget, true},
      {std::string(256, 'p'), std::string(96, 's'), okTarget, true},
      {"手机 of Ann", "a:b.c_d-e", okTarget, true},
      {"", "sess-1", okTarget, false},
      {"-x", "sess-1", okTarget, false},
      {"--help", "sess-1", okTarget, false},
      {"a\nb", "sess-1", okTarget, false},
      {"a\rb", "sess-1", okTarget, false},
      {"a\tb", "sess-1", okTarget, false},
      {std::string("a\0b", 3), "sess-1", okTarget, false},
      {"a\x7f", "sess-1", okTarget, false},
      {std::string(257, 'p'), "sess-1", okTarget, false},
      {"viewer", "", okTarget, false},
      {"viewer", "sess 1", okTarget, false},
      {"viewer", "-sess", okTarget, false},
      {"viewer", "sess-1\n", okTarget, false},
      {"viewer", std::string(97, 's'), okTarget, false},
      {"viewer", "sess/1", okTarget, false},
      {"viewer", "sess-1", R"({"id":7,"width":1,"height":1})", false},
      {"viewer", "sess-1", R"({"id":"","width":1,"height":1})", false},
      {"viewer", "sess-1", R"({"id":"display 1","width":1,"height":1})", false},
      {"viewer", "sess-1", R"({"id":"--native-bridge","width":1,"height":1})", false},
      {"viewer", "sess-1", R"({"width":1,"height":1})", false},
      {"viewer", "sess-1", R"(["display-1"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("peer=" + c.peer + " session=" + c.session + " target=" + c.target);
    if (c.accepted) {
      EXPECT_NO_THROW(NativeGate::arguments(c.peer, J(c.target), c.session, 1, 1));
    } else {
      EXPECT_THROW(NativeGate::arguments(c.peer, J(c.target), c.session, 1, 1), ArgumentError);
    }
  }
}

TEST_F(NativeGateTest, StartsTheBridgeBesideTheAppWithEightArguments) {
  script();
  start(J(R"({"id":"display-5","kind":"screen","width":3024,"height":1964,"thumb":"x","is_main":true})"));
  ASSERT_TRUE(spinUntil([&] { return !recorded().empty(); }));
  const Json first = recorded().front();
  EXPECT_EQ(first["program"], TARVO_FAKE_BRIDGE);
  EXPECT_EQ(first["args"], J(R"(["--native-bridge","viewer","display-5","3024","1964","sess-1","3","2"])"));

  // Without a program named, the gate starts the one beside the app's own executable.
  EXPECT_EQ(bridgeExecutable(), QCoreApplication::applicationDirPath().toStdString() + "/tarvo-video-agent");
  auto e = env();
  e.executable.clear();
  auto starting = NativeGate::start("viewer", J(R"({"id":"display-1","width":1,"height":1})"), "sess-1", 3, 2, e);
  gates.push_back(testing::await(std::move(starting)));
  const std::string exe = "/proc/" + std::to_string(gates.back()->processId()) + "/exe";
  EXPECT_EQ(std::filesystem::read_symlink(exe).string(), bridgeExecutable());
}

TEST_F(NativeGateTest, RefusedArgumentsStartNothing) {
  script();
  auto starting = NativeGate::start("-viewer", J(R"({"id":"display-1","width":1,"height":1})"), "sess-1", 1, 1, env());
  EXPECT_THROW(testing::await(std::move(starting)), ArgumentError);
  spinFor(200ms);
  EXPECT_FALSE(std::ifstream(record).good()) << "the bridge was started";
}

TEST_F(NativeGateTest, AMissingBridgeFailsTheStart) {
  auto e = env();
  e.executable = folder / "no-such-bridge";
  auto starting = NativeGate::start("viewer", J(R"({"id":"display-1","width":1,"height":1})"), "sess-1", 1, 1, e);
  EXPECT_THROW(testing::await(std::move(starting)), TransportException);
}

// ---- requests and replies ----

TEST_F(NativeGateTest, EachRequestGetsItsReplyByRequestId) {
  script();
  NativeGate& gate = start();
  struct Case {
    const char* type;
    const char* body;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"prepare", R"({"session_id":"sess-1","generation":3,"route_epoch":2,"attempt_id":"a-1","attempt_seq":1,)"
                  R"("path_id":"p-1"})",
       "candidate_ready"},
      {"commit", R"({"session_id":"sess-1","generation":3,"route_epoch":2,"attempt_id":"a-1","attempt_seq":1,)"
                 R"("path_id":"p-1","commit_id":"c-1","expected_owner_epoch":1})",
       "committed"},
      {"select_target", R"({"session_id":"sess-1","generation":3,"route_epoch":2,"owner_epoch":1,)"
                        R"("target_id":"display-1"})",
       "stream_configured"},
      {"input", R"({"session_id":"sess-1","generation":3,"route_epoch":2,"owner_epoch":1,"target_id":"display-1",)"
                R"("stream_epoch":1,"geometry_version":1,"seq":9,"action":{"kind":"text","text":"你好"}})",
       "input_accepted"},
      {"lease_refresh", R"({"session_id":"sess-1","generation":3,"route_epoch":2,"lease_ttl_s":5})", "lease_refreshed"},
  };
  std::vector<std::string> sentLines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string id = std::string("req-") + c.type;
    const WireEnvelope request(id, c.type, J(c.body));
    sentLines.push_back(request.encode());
    const auto outcome = send(gate, request);
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->reply) << outcome->error;
    EXPECT_EQ(outcome->reply->requestId(), id);
    EXPECT_EQ(outcome->reply->type(), c.reply);
  }
  EXPECT_EQ(linesReceived(), sentLines);
  EXPECT_EQ(gate.pending(), 0u);
  EXPECT_TRUE(faults.empty());
}

TEST_F(NativeGateTest, RepliesOutOfOrderReachTheirRequests) {
  script(J(R"({"rules":{"prepare":[{"hold":true}],"lease_refresh":[{"flush":"fifo"}]}})"));
  NativeGate& gate = start();
  const auto first = send(gate, prepareEnvelope("p-1"));
  const auto second = send(gate, leaseRefresh("lease-1"));
  ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }));
  ASSERT_TRUE(first->reply && second->reply);
  EXPECT_EQ(first->reply->type(), "candidate_ready");
  EXPECT_EQ(second->reply->type(), "lease_refreshed");
  EXPECT_TRUE(faults.empty());
}

TEST_F(NativeGateTest, SixtyFivePendingAtMost) {
  script(J(R"({"rules":{"*":[{"answer":"nothing"}]}})"));
  NativeGate& gate = start();
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 1; i <= 64; ++i) outcomes.push_back(send(gate, leaseRefresh("lease-" + std::to_string(i))));
  EXPECT_EQ(gate.pending(), 64u);
  const auto sixtyFifth = send(gate, leaseRefresh("lease-65"));
  EXPECT_FALSE(sixtyFifth->done) << sixtyFifth->error;
  EXPECT_EQ(gate.pending(), 65u);
  const auto sixtySixth = send(gate, leaseRefresh("lease-66"));
  ASSERT_TRUE(sixtySixth->done);
  EXPECT_EQ(sixtySixth->errorType, "StateError");
  EXPECT_EQ(sixtySixth->error, "control queue full");
  EXPECT_EQ(gate.pending(), 65u);
  ASSERT_TRUE(spinUntil([&] { return linesReceived().size() == 65; }));

  time.advance(2999ms);
  EXPECT_EQ(gate.pending(), 65u);
  time.advance(1ms);
  EXPECT_EQ(gate.pending(), 0u);
  outcomes.push_back(sixtyFifth);
  for (const auto& o : outcomes) EXPECT_EQ(o->errorType, "TimeoutException");
}

TEST_F(NativeGateTest, ADuplicateIdIsRefusedWhileTheFirstGoesOn) {
  script(J(R"({"rules":{"prepare":[{"delay_ms":200}]}})"));
  NativeGate& gate = start();
  const auto first = send(gate, prepareEnvelope("same"));
  const auto second = send(gate, leaseRefresh("same"));
  ASSERT_TRUE(second->done);
  EXPECT_EQ(second->error, "control queue full");
  ASSERT_TRUE(spinUntil([&] { return first->done; }));
  ASSERT_TRUE(first->reply) << first->error;
  EXPECT_EQ(first->reply->type(), "candidate_ready");
  EXPECT_EQ(linesReceived().size(), 1u);
}

TEST_F(NativeGateTest, ALateReplyIsDropped) {
  script(J(R"({"rules":{"prepare":[{"delay_ms":300},{"delay_ms":0}]}})"));
  NativeGate& gate = start();
  const auto late = send(gate, prepareEnvelope("p-late"));
  ASSERT_TRUE(spinUntil([&] { return linesReceived().size() == 1; }));
  time.advance(3s);
  ASSERT_TRUE(late->done);
  EXPECT_EQ(late->errorType, "TimeoutException");
  EXPECT_EQ(gate.pending(), 0u);
  ASSERT_TRUE(spinUntil([&] { return gate.repliesDropped() == 1; }));

  const auto next = send(gate, prepareEnvelope("p-next"));
  ASSERT_TRUE(spinUntil([&] { return next->done; }));
  ASSERT_TRUE(next->reply) << next->error;
  EXPECT_EQ(next->reply->requestId(), "p-next");
  EXPECT_TRUE(faults.empty());
}

TEST_F(NativeGateTest, ABridgeThatExitsFailsEveryPendingRequestAtOnce) {
  script(J(R"({"rules":{"lease_refresh":[{"answer":"nothing"}],"prepare":[{"answer":"nothing","exit":3}]}})"));
  NativeGate& gate = start();
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 1; i <= 3; ++i) outcomes.push_back(send(gate, leaseRefresh("lease-" + std::to_string(i))));
  outcomes.push_back(send(gate, prepareEnvelope("p-exit")));
  ASSERT_TRUE(spinUntil([&] { return outcomes.back()->done; }));
  for (const auto& o : outcomes) {
    EXPECT_EQ(o->errorType, "StateError");
    EXPECT_EQ(o->error, "native gate closed");
  }
  EXPECT_EQ(gate.pending(), 0u);
  EXPECT_TRUE(gate.outputEnded());
  EXPECT_TRUE(time.now() == VirtualTime().now()) << "no time passed";
  EXPECT_TRUE(reaped(gate.processId()));

  const auto after = send(gate, prepareEnvelope("p-after"));
  ASSERT_TRUE(after->done);
  EXPECT_EQ(after->error, "stdio is not connected");
}

// ---- what the bridge writes ----

TEST_F(NativeGateTest, MalformedLinesAreReportedAndReadingGoesOn) {
  const std::string overlong(70000, 'x');
  Json s = J(R"({"rules":{"prepare":[{"before":["garbage","bad_utf8","empty"]}]}})");
  s["start"] = Json::array({overlong});
  script(s);
  NativeGate& gate = start();
  const auto outcome = send(gate, prepareEnvelope("p-1"));
  ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
  ASSERT_TRUE(outcome->reply) << outcome->error;
  EXPECT_EQ(outcome->reply->type(), "candidate_ready");
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_EQ(faults[0], "bridge output line exceeds 65536 bytes");
  EXPECT_EQ(faults[2], "bridge output is not valid UTF-8");
  EXPECT_EQ(gate.repliesDropped(), 0u);
}

TEST_F(NativeGateTest, LinesEndAtLineFeedCarriageReturnOrBoth) {
  for (const char* ending : {"\n", "\r\n", "\r", "split"}) {
    SCOPED_TRACE(ending);
    Json s = J(R"({"rules":{"prepare":[{}]}})");
    s["rules"]["prepare"][0]["ending"] = ending;
    script(s);
    faults.clear();
    NativeGate& gate = start();
    const auto first = send(gate, prepareEnvelope("p-1"));
    ASSERT_TRUE(spinUntil([&] { return first->done; }));
    const auto second = send(gate, prepareEnvelope("p-2"));
    ASSERT_TRUE(spinUntil([&] { return second->done; }));
    EXPECT_TRUE(first->reply && second->reply) << first->error << second->error;
    // An ending read as two would leave an empty line, which is no envelope.
    EXPECT_EQ(faults, std::vector<std::string>{});
  }
}

// ---- closing ----

TEST_F(NativeGateTest, CloseEndsTheBridgeAndReapsIt) {
  struct Case {
    const char* name;
    const char* script;
    Duration advance;  // virtual time moved while closing
    const char* event;  // what the bridge noted, if anything
  };
  const std::vector<Case> cases = {
      {"exits when its input closes", R"({})", 0ms, ""},
      {"exits on SIGTERM", R"({"stay_after_input_closed":true})", 0ms, ""},
      {"ignores SIGTERM and is killed", R"({"stay_after_input_closed":true,"ignore_sigterm":true})", 2s,
       "sigterm_ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    script(J(c.script));
    start();
    auto gate = std::move(gates.back());
    gates.pop_back();
    const auto pid = gate->processId();
    ASSERT_TRUE(spinUntil([&] { return !recorded().empty(); }));
    auto closing = gate->close();
    closing.start();
    if (c.advance.count() > 0) {
      ASSERT_TRUE(spinUntil([&] { return recordedEvent(c.event); }));
      EXPECT_FALSE(closing.done()) << "closed before the grace ran out";
      time.advance(c.advance - 1ms);
      spinFor(50ms);
      EXPECT_FALSE(closing.done());
      time.advance(1ms);
    }
    ASSERT_TRUE(spinUntil([&] { return closing.done(); }));
    closing.result();
    EXPECT_TRUE(reaped(pid)) << "the bridge is still there (or a zombie)";
    if (*c.event != '\0') {
      EXPECT_TRUE(recordedEvent(c.event));
    }
    EXPECT_FALSE(gate->running());
  }
}

TEST_F(NativeGateTest, DroppingAGateKillsAndReapsItsBridge) {
  script(J(R"({"stay_after_input_closed":true,"ignore_sigterm":true,"rules":{"*":[{"answer":"nothing"}]}})"));
  start();
  auto gate = std::move(gates.back());
  gates.pop_back();
  const auto pid = gate->processId();
  const auto outcome = send(*gate, prepareEnvelope("p-1"));
  gate.reset();
  EXPECT_TRUE(reaped(pid));
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, "native gate closed");
}

}  // namespace
}  // namespace tarvo
