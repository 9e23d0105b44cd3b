// The built bridge program on pipes, as the app's gate meets it: requests written one per line, the replies
// read back as envelopes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/protocol/wire.hpp"

namespace tarvo {
namespace {

const std::vector<std::string> kSession = {"--native-bridge", "phone-1", "display-0", "1280", "800",
                                           "sess-1",          "1",       "1"};

struct BridgeRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::vector<std::string> lines;
  std::string errors;
};

// Starts the program with `args`, writes `input` and closes it, and reads everything until it exits.
BridgeRun runBridge(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<char*> argv;
    std::string program = TARVO_BRIDGE_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread writer([fd = in[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const auto drain = [](int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  };
  std::string errors;
  std::thread errorReader([&] { errors = drain(err[0]); });
  const std::string output = drain(out[0]);
  writer.join();
  errorReader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  BridgeRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.errors = errors;
  for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    run.lines.push_back(output.substr(start, end - start));
  }
  return run;
}

// One request of session "sess-1", generation 1, route epoch 1, as its envelope line.
std::string request(const std::string& id, const std::string& type, const std::string& fields) {
  Json body = parseJson(R"({"session_id":"sess-1","generation":1,"route_epoch":1})");
  const Json rest = parseJson(fields);
  for (const auto& [key, value] : rest.items()) body[key] = value;
  return WireEnvelope(id, type, std::move(body)).encode();
}

const std::string kPrepare = request("r-1", "prepare", R"({"attempt_id":"attempt-1","attempt_seq":1,"path_id":"rtc-1"})");
const std::string kCommit = request("r-2", "commit",
                                    R"({"attempt_id":"attempt-1","attempt_seq":1,"path_id":"rtc-1","commit_id":"commit-1",)"
                                    R"("expected_owner_epoch":0})");

std::string input(const std::string& id, const std::string& target, int epoch, int geometry, int seq,
                  const std::string& action = R"({"kind":"release_all"})") {
  return request(id, "input", R"({"owner_epoch":1,"target_id":")" + target + R"(","stream_epoch":)" +
                                  std::to_string(epoch) + R"(,"geometry_version":)" + std::to_string(geometry) +
                                  R"(,"seq":)" + std::to_string(seq) + R"(,"action":)" + action + "}");
}

std::string retarget(const std::string& id, const std::string& target, std::int64_t width, std::int64_t height,
                     int geometry) {
  return request(id, "retarget", R"({"owner_epoch":1,"target_id":")" + target + R"(","width":)" +
                                     std::to_string(width) + R"(,"height":)" + std::to_string(height) +
                                     R"(,"geometry_version":)" + std::to_string(geometry) + "}");
}

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// What a reply says, in short: its request id, type and the fields a phone reads.
std::string summary(const std::string& line) {
  const WireEnvelope e = WireEnvelope::decode(line);
  const Json& b = e.body();
  std::string out = e.requestId() + " " + e.type();
  if (e.type() == "candidate_ready") out += " owner " + dumpJson(b["current_owner_epoch"]);
  if (e.type() == "committed") out += " owner " + dumpJson(b["owner_epoch"]);
  if (e.type() == "stream_configured") {
    const Json& s = b["stream"];
    out += " " + s["target_id"].get<std::string>() + " epoch " + dumpJson(s["stream_epoch"]) + " v" +
           dumpJson(s["geometry_version"]) + " " + dumpJson(s["width"]) + "x" + dumpJson(s["height"]);
  }
  if (e.type() == "input_accepted" || e.type() == "input_duplicate") out += " seq " + dumpJson(b["seq"]);
  if (e.type() == "error") out += " " + b["code"].get<std::string>();
  if (e.type() == "session_invalidated") out += " " + b["reason"].get<std::string>();
  return out;
}

// A phone's session in order: set-up on the display, a switch to a smaller window and back, each stream under
// the next epoch with the request's geometry version and size, and input only under the current stream.
TEST(NativeBridgeProgram, EveryStreamTakesTheNextEpochAndInputFollowsIt) {
  struct Step {
    std::string line;
    std::string reply;
  };
  const std::vector<Step> steps = {
      {kPrepare, "r-1 candidate_ready owner 0"},
      {kCommit, "r-2 committed owner 1"},
      {request("r-3", "select_target", R"({"owner_epoch":1,"target_id":"display-0"})"),
       "r-3 stream_configured display-0 epoch 1 v1 1280x800"},
      // Sizes a phone refuses are refused here too, and the stream stays: epoch 1 still takes input.
      {retarget("z-1", "display-0", 8193, 600, 2), "z-1 error invalid_message"},
      {retarget("z-2", "display-0", 600, 0, 2), "z-2 error invalid_message"},
      {retarget("z-3", "display-0", 0, 0, 2), "z-3 error invalid_message"},
      {retarget("z-4", "display-0", 1280, 8193, 2), "z-4 error invalid_message"},
      {input("r-4", "display-0", 1, 1, 1), "r-4 input_accepted seq 1"},
      {input("r-5", "display-0", 1, 1, 2, R"({"kind":"pointer_move","x":1279,"y":799})"), "r-5 input_accepted seq 2"},
      {retarget("r-6", "4194311", 604, 394, 2), "r-6 stream_configured 4194311 epoch 2 v2 604x394"},
      {input("r-7", "display-0", 1, 1, 3), "r-7 error stale_stream"},
      {input("r-8", "4194311", 2, 1, 1), "r-8 error stale_geometry"},
      {retarget("z-5", "4194311", 4294967295, 394, 3), "z-5 error invalid_message"},
      {input("r-9", "4194311", 2, 2, 1), "r-9 input_accepted seq 1"},
      {input("r-10", "4194311", 2, 2, 1), "r-10 input_duplicate seq 1"},
      {input("r-11", "4194311", 2, 2, 5, R"({"kind":"text","text":"echo hello\n"})"), "r-11 input_accepted seq 5"},
      {input("r-12", "4194311", 2, 2, 4), "r-12 input_duplicate seq 4"},
      {retarget("r-13", "display-0", 1280, 800, 3), "r-13 stream_configured display-0 epoch 3 v3 1280x800"},
      {retarget("r-14", "4194311", 604, 394, 2), "r-14 error stale_geometry"},
      {input("r-15", "display-0", 3, 3, 1), "r-15 input_accepted seq 1"},
      {request("r-16", "reset_media", R"({"owner_epoch":1})"), "r-16 stream_configured display-0 epoch 4 v3 1280x800"},
      {retarget("r-19", "display-0", 8192, 8192, 4), "r-19 stream_configured display-0 epoch 5 v4 8192x8192"},
      {retarget("z-6", "display-0", 8192, 8193, 5), "z-6 error invalid_message"},
      {request("r-20", "reset_media", R"({"owner_epoch":1})"), "r-20 stream_configured display-0 epoch 6 v4 8192x8192"},
      {input("r-21", "display-0", 6, 4, 1), "r-21 input_accepted seq 1"},
      // An odd side is configured at the even size below it, the one the picture is sent at.
      {retarget("r-22", "display-0", 601, 401, 5), "r-22 stream_configured display-0 epoch 7 v5 600x400"},
      {input("r-23", "display-0", 7, 5, 1), "r-23 input_accepted seq 1"},
      {retarget("r-24", "display-0", 1, 3, 6), "r-24 stream_configured display-0 epoch 8 v6 2x2"},
      {request("lease-1", "lease_refresh", R"({"lease_ttl_s":5})"), "lease-1 lease_refreshed"},
      {kCommit, "r-2 committed owner 1"},  // the same commit again
      {request("r-17", "session_revoke", R"({"reason":"closed"})"), "r-17 session_invalidated closed"},
      {input("r-18", "display-0", 8, 6, 2), "r-18 session_invalidated closed"},
  };
  std::vector<std::string> lines;
  for (const auto& s : steps) lines.push_back(s.line);
  const BridgeRun run = runBridge(kSession, join(lines));
  EXPECT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), steps.size()) << run.errors;
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(summary(run.lines[i]), steps[i].reply) << steps[i].line;
  // Every reply carries the session of the command line and, where it has one, the owner's epoch.
  const WireEnvelope configured = WireEnvelope::decode(run.lines[9]);
  EXPECT_EQ(dumpJson(configured.body()),
            R"({"session_id":"sess-1","generation":1,"route_epoch":1,"owner_epoch":1,"stream":{"target_id":"4194311",)"
            R"("stream_epoch":2,"geometry_version":2,"width":604,"height":394,"codec":"h264"}})");
  const Json committed = WireEnvelope::decode(run.lines[1]).body();
  EXPECT_EQ(committed["session_id"], "sess-1");
  EXPECT_EQ(committed["path_id"], "rtc-1");
  EXPECT_TRUE(wire::isIdentifier(committed["agent_boot_id"].get<std::string>()));
}

// Requests the session cannot serve are refused with the code that says why; set-up follows the owner.
TEST(NativeBridgeProgram, RequestsOutOfTurnOrOfAnotherSessionAreRefused) {
  const std::string select = request("s-1", "select_target", R"({"owner_epoch":1,"target_id":"display-0"})");
  struct Case {
    std::vector<std::string> lines;
    std::string lastReply;
  };
  const std::vector<Case> cases = {
      {{select}, "s-1 error not_committed"},
      {{input("i-1", "display-0", 1, 1, 1)}, "i-1 error not_committed"},
      {{retarget("t-1", "42", 100, 100, 2)}, "t-1 error not_committed"},
      {{kPrepare, kCommit, retarget("t-2", "42", 100, 100, 0)}, "t-2 error invalid_message"},
      {{kPrepare, kCommit, retarget("t-3", "42", 100, 8193, 1), retarget("t-4", "42", 100, 100, 1)},
       "t-4 stream_configured 42 epoch 1 v1 100x100"},
      {{kCommit}, "r-2 error candidate_missing"},
      {{kPrepare, request("c-1", "commit", R"({"attempt_id":"attempt-1","attempt_seq":1,"path_id":"rtc-1",)"
                                           R"("commit_id":"commit-1","expected_owner_epoch":1})")},
       "c-1 error stale_owner"},
      {{kPrepare, request("c-2", "commit", R"({"attempt_id":"attempt-2","attempt_seq":1,"path_id":"rtc-1",)"
                                           R"("commit_id":"commit-1","expected_owner_epoch":0})")},
       "c-2 error candidate_missing"},
      {{kPrepare, request("x-1", "cancel_attempt", R"({"attempt_id":"attempt-1","attempt_seq":1})"), kCommit},
       "r-2 error candidate_missing"},
      {{kPrepare, kCommit, request("s-2", "select_target", R"({"owner_epoch":1,"target_id":"display-9"})")},
       "s-2 error target_missing"},
      {{kPrepare, kCommit, request("s-3", "select_target", R"({"owner_epoch":2,"target_id":"display-0"})")},
       "s-3 error stale_owner"},
      {{kPrepare, kCommit, input("i-2", "display-0", 1, 1, 1)}, "i-2 error stale_stream"},
      {{kPrepare, kCommit, select, input("i-3", "display-1", 1, 1, 1)}, "i-3 error stale_stream"},
      {{kPrepare, kCommit, request("m-1", "reset_media", R"({"owner_epoch":1})")}, "m-1 error stale_stream"},
      {{R"({"protocol":"tarvo.video","version":2,"request_id":"o-1","message":{"type":"prepare","body":{)"
        R"("session_id":"sess-2","generation":1,"route_epoch":1,"attempt_id":"a","attempt_seq":1,"path_id":"p"}}})"},
       "o-1 error conflict"},
      {{R"({"protocol":"tarvo.video","version":2,"request_id":"o-2","message":{"type":"prepare","body":{)"
        R"("session_id":"sess-1","generation":2,"route_epoch":1,"attempt_id":"a","attempt_seq":1,"path_id":"p"}}})"},
       "o-2 error conflict"},
      {{R"({"protocol":"tarvo.video","version":2,"request_id":"o-3","message":{"type":"prepare","body":{)"
        R"("session_id":"sess-1","generation":1,"route_epoch":7,"attempt_id":"a","attempt_seq":1,"path_id":"p"}}})"},
       "o-3 error stale_route"},
      {{R"({"protocol":"tarvo.video","version":2,"request_id":"u-1","message":{"type":"committed","body":{)"
        R"("generation":1,"route_epoch":1,"agent_boot_id":"b","session_id":"sess-1","owner_epoch":1,"path_id":"p"}}})"},
       "u-1 error invalid_message"},
      {{R"({"protocol":"tarvo.video","version":2,"request_id":"u-2","message":{"type":"hello","body":{}}})"},
       "u-2 error invalid_message"},
      {{R"({"protocol":"tarvo.video","version":3,"request_id":"u-3","message":{"type":"prepare","body":{}}})"},
       "u-3 error unsupported_protocol"},
      {{R"({"protocol":"tarvo.video","version":2,"request_id":"u-4","message":{"type":"prepare","body":{"x":1}}})"},
       "u-4 error invalid_message"},
      {{R"({"protocol":"tarvo.video","version":2,"request_id":"u-5","message":{"type":"input","body":{)"
        R"("session_id":"sess-1","generation":1,"route_epoch":1,"owner_epoch":1,"target_id":"display-0",)"
        R"("stream_epoch":1,"geometry_version":1,"seq":1,"action":{"kind":"key","code":128,"pressed":true}}}})"},
       "u-5 error invalid_message"},
      {{R"({"request_id":"u-6","padding":")" + std::string(70000, 'x') + R"("})"}, "u-6 error resource_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back().substr(0, 200));
    const BridgeRun run = runBridge(kSession, join(c.lines));
    EXPECT_EQ(run.status, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), c.lines.size()) << run.errors;
    EXPECT_EQ(summary(run.lines.back()), c.lastReply);
  }
}

// A session whose target the command line gives at a size a phone refuses configures no stream from it; a
// retarget to a size within 1..8192 still takes the first epoch.
TEST(NativeBridgeProgram, ASessionTargetOfASizeAPhoneRefusesIsNotConfigured) {
  const std::string kFirst = "t-1 stream_configured display-0 epoch 1 v2 640x480";
  const std::string select1 = request("s-1", "select_target", R"({"owner_epoch":1,"target_id":"display-0"})");
  const std::string select2 = request("s-2", "select_target", R"({"owner_epoch":1,"target_id":"display-0"})");
  const struct {
    const char* width;
    const char* height;
    std::vector<std::string> replies;  // to select_target twice, then a retarget to 640x480
  } cases[] = {
      {"0", "800", {"s-1 error target_missing", "s-2 error target_missing", kFirst}},
      {"1280", "0", {"s-1 error target_missing", "s-2 error target_missing", kFirst}},
      {"8193", "800", {"s-1 error target_missing", "s-2 error target_missing", kFirst}},
      {"1280", "4294967295", {"s-1 error target_missing", "s-2 error target_missing", kFirst}},
      {"8192", "8192",
       {"s-1 stream_configured display-0 epoch 1 v1 8192x8192",
        "s-2 stream_configured display-0 epoch 2 v1 8192x8192", "t-1 stream_configured display-0 epoch 3 v2 640x480"}},
      // H.264 takes even sides only: the stream is configured at the even size below, 2 at least.
      {"1", "1",
       {"s-1 stream_configured display-0 epoch 1 v1 2x2", "s-2 stream_configured display-0 epoch 2 v1 2x2",
        "t-1 stream_configured display-0 epoch 3 v2 640x480"}},
      {"1401", "901",
       {"s-1 stream_configured display-0 epoch 1 v1 1400x900", "s-2 stream_configured display-0 epoch 2 v1 1400x900",
        "t-1 stream_configured display-0 epoch 3 v2 640x480"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.width) + "x" + c.height);
    const BridgeRun run =
        runBridge({"--native-bridge", "phone-1", "display-0", c.width, c.height, "sess-1", "1", "1"},
                  join({kPrepare, kCommit, select1, select2, retarget("t-1", "display-0", 640, 480, 2)}));
    EXPECT_EQ(run.status, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 5u) << run.errors;
    for (std::size_t i = 0; i < c.replies.size(); ++i) EXPECT_EQ(summary(run.lines[2 + i]), c.replies[i]);
  }
}

// Lines that are not requests are left unanswered without ending the bridge: the request after them is
// answered.
TEST(NativeBridgeProgram, LinesThatNameNoRequestAreSkipped) {
  const std::vector<std::string> junk = {
      "",
      "this is not an envelope",
      "{\"protocol\":\"tarvo.video\xff\xfe\"}",
      "[1,2,3]",
      R"({"protocol":"tarvo.video","version":2,"request_id":"has space","message":{"type":"prepare","body":{}}})",
      R"({"protocol":"tarvo.video","version":2,"request_id":7,"message":{"type":"prepare","body":{}}})",
      std::string(600, '[') + std::string(600, ']'),
      std::string((1 << 20) + 5000, 'y'),
      "\r",
  };
  std::string text;
  for (const auto& j : junk) text += j + "\n";
  text += kPrepare + "\r\n";
  text += kCommit;  // the last line without its line break
  const BridgeRun run = runBridge(kSession, text);
  EXPECT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), 2u) << run.errors;
  EXPECT_EQ(summary(run.lines[0]), "r-1 candidate_ready owner 0");
  EXPECT_EQ(summary(run.lines[1]), "r-2 committed owner 1");
}

TEST(NativeBridgeProgram, ACommandLineThatNamesNoSessionStartsNothing) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--native-bridge", "phone-1", "display-0", "1280", "800", "sess-1", "1"},
      {"--bridge", "phone-1", "display-0", "1280", "800", "sess-1", "1", "1"},
      {"--native-bridge", "", "display-0", "1280", "800", "sess-1", "1", "1"},
      {"--native-bridge", "phone-1", "display 0", "1280", "800", "sess-1", "1", "1"},
      {"--native-bridge", "phone-1", "display-0", "1280.0", "800", "sess-1", "1", "1"},
      {"--native-bridge", "phone-1", "display-0", "-1", "800", "sess-1", "1", "1"},
      {"--native-bridge", "phone-1", "display-0", "1280", "4294967296", "sess-1", "1", "1"},
      {"--native-bridge", "phone-1", "display-0", "1280", "800", "sess/1", "1", "1"},
      {"--native-bridge", "phone-1", "display-0", "1280", "800", "sess-1", "9007199254740992", "1"},
      {"--native-bridge", "phone-1", "display-0", "1280", "800", "sess-1", "1", "x"},
  };
  for (const auto& args : refused) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    const BridgeRun run = runBridge(args, kPrepare + "\n");
    EXPECT_EQ(run.status, 64);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_NE(run.errors.find("tarvo-video-agent: "), std::string::npos);
  }
  const BridgeRun widest = runBridge({"--native-bridge", "phone 1 ✓", "display-0", "4294967295", "1", "sess-1",
                                "9007199254740991", "9007199254740991"},
                               "");
  EXPECT_EQ(widest.status, 0) << widest.errors;
}

}  // namespace
}  // namespace tarvo
