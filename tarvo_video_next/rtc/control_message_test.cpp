// What the sharing side reads from the watching side and the relay: control texts, signalling candidates
// and ICE server lists.

#include "tarvo_video_next/rtc/control_message.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/rtc/ice_servers.hpp"
#include "testing/video/json_literal.hpp"

namespace tarvo {
namespace {

using testing::J;

TEST(ControlText, IsSortedIntoKeepalivePlainOrEnvelope) {
  struct Case {
    std::string text;
    ControlTextKind kind;
    const char* type;
  };
  const std::vector<Case> cases = {
      {R"({"type":"keepalive"})", ControlTextKind::keepalive, ""},
      {R"({"type": "keepalive"})", ControlTextKind::envelope, ""},
      {R"({"type":"list_targets"})", ControlTextKind::plain, "list_targets"},
      {R"({"type":"clipboard_set","text":"hi"})", ControlTextKind::plain, "clipboard_set"},
      {R"( {"type":"quality_feedback","seq":1} )", ControlTextKind::plain, "quality_feedback"},
      {R"({"type":"native_target"})", ControlTextKind::envelope, ""},
      {R"({"type":["list_targets"]})", ControlTextKind::envelope, ""},
      {R"(["list_targets"])", ControlTextKind::envelope, ""},
      {R"({"type":"list_targets")", ControlTextKind::envelope, ""},
      {"\xC3\x28", ControlTextKind::envelope, ""},
      {"", ControlTextKind::envelope, ""},
      {std::string(65536, ' '), ControlTextKind::envelope, ""},
      {std::string(65537, ' '), ControlTextKind::tooLong, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto sorted = classifyControlText(c.text);
    EXPECT_EQ(sorted.kind, c.kind);
    EXPECT_EQ(sorted.type, c.type);
    if (c.kind == ControlTextKind::plain) {
      EXPECT_EQ(sorted.message, J(c.text));
    }
  }
}

TEST(SignalCandidate, KeepsOnlyFieldsOfTheirType) {
  const auto full = readSignalCandidate(J(R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0})"));
  EXPECT_EQ(full.candidate, "candidate:1 1 UDP 1 127.0.0.1 9 typ host");
  EXPECT_EQ(full.sdpMid, "0");
  EXPECT_EQ(full.sdpMLineIndex, 0);
  const auto odd = readSignalCandidate(J(R"({"candidate":5,"sdpMid":null,"sdpMLineIndex":1.9})"));
  EXPECT_FALSE(odd.candidate);
  EXPECT_FALSE(odd.sdpMid);
  EXPECT_EQ(odd.sdpMLineIndex, 1);
  EXPECT_EQ(signalCandidate(odd), J(R"({"candidate":null,"sdpMid":null,"sdpMLineIndex":1})"));
  for (const char* notAMap : {"null", "\"candidate:1\"", "[]", "3"}) {
    EXPECT_THROW(readSignalCandidate(J(notAMap)), TypeError) << notAMap;
  }
}

TEST(ControlArguments, FallBackWhereTheTypesDoNotFit) {
  EXPECT_EQ(actionKindOf(J(R"({"action":{"kind":"release_all"}})")), "release_all");
  EXPECT_FALSE(actionKindOf(J(R"({"action":"release_all"})")));
  EXPECT_FALSE(actionKindOf(J(R"({"seq":1})")));
  EXPECT_THROW(actionKindOf(J(R"({"action":{"kind":1}})")), FormatException);
  const auto s = readSwitchTarget(J(R"({"type":"switch_target","id":4,"kind":null})"));
  EXPECT_EQ(s.id, "");
  EXPECT_EQ(s.kind, "screen");
  const auto q = readQualityRequest(J(R"({"target_height":720.7,"max_fps":"30"})"));
  EXPECT_EQ(q.targetHeight, 720);
  EXPECT_FALSE(q.maxFps);
}

TEST(IceServers, EntriesThatDoNotReadAreLeftOut) {
  const auto servers = readIceServers(J(R"([
    {"urls":"stun:stun.example.test:3478"},
    {"urls":["turn:turn.example.test:3478?transport=udp","turns:turn.example.test"],"username":"u","credential":"p"},
    {"urls":[]},
    {"urls":7},
    {"urls":"turn:t","username":5,"credential":"p"},
    "stun:loose",
    {"urls":["stun:a", 3]}
  ])"));
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[1].urls.size(), 2u);
  EXPECT_EQ(servers[1].username, "u");
  EXPECT_EQ(servers[2].urls, std::vector<std::string>{"stun:a"});
  EXPECT_TRUE(readIceServers(J(R"({"urls":"stun:a"})")).empty());
}

TEST(IceServers, AreWrittenForTheStackWithEncodedCredentials) {
  const auto servers = readIceServers(J(R"([
    {"urls":["stun:stun.example.test:3478","stun:second.example.test"]},
    {"urls":["turn:turn.example.test:3478?transport=udp","turns:[2001:db8::1]:5349?transport=tcp"],
     "username":"1700000000:ann@x","credential":"p/w+=:@"},
    {"urls":"turn:nocreds.example.test"},
    {"urls":["turn:bad host:1","turn:h:0","turn:h:99999","turn:h?transport=sctp","turn:-h","turn:h:12ab","http://x"],
     "username":"u","credential":"p"}
  ])"));
  const auto addresses = iceServerAddresses(servers);
  EXPECT_EQ(addresses.stun, "stun://stun.example.test:3478");
  EXPECT_EQ(addresses.turn,
            (std::vector<std::string>{"turn://1700000000%3Aann%40x:p%2Fw%2B%3D%3A%40@turn.example.test:3478?transport=udp",
                                      "turns://1700000000%3Aann%40x:p%2Fw%2B%3D%3A%40@[2001:db8::1]:5349?transport=tcp"}));
}

TEST(IceServers, LogTextKeepsNoCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"turn://1700000000%3Aann%40x:p%2Fw%2B%3D%3A%40@turn.example.test:3478?transport=udp",
       "turn://***@turn.example.test:3478?transport=udp"},
      {"turns://u:p@[2001:db8::1]:5349", "turns://***@[2001:db8::1]:5349"},
      {"stun://stun.example.test:3478", "stun://stun.example.test:3478"},
      {"could not reach turn://user:secret@10.0.0.1:3478 (timeout); then turns://a:b@h:5349/x",
       "could not reach turn://***@10.0.0.1:3478 (timeout); then turns://***@h:5349/x"},
      {"user@host without a scheme", "user@host without a scheme"},
      {"turn://", "turn://"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(withoutUriCredentials(text), shown) << text;
}

}  // namespace
}  // namespace tarvo
