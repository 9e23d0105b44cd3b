#include "korvel-agent/tunnel/relay_load_map.hpp"

#include <gtest/gtest.h>

namespace korvel::core::tunnel {
namespace {

TEST(RelayMapAnswer, LoadStatesOfTheRelaysAndTheAnswersThatFailWhole) {
  const struct {
    const char* body;
    std::optional<RelayLoadMap> expected;
  } cases[] = {
      {R"({"relays":[{"url":"wss://a","healthy":false,"load":{"state":"busy"}}]})", RelayLoadMap{{"wss://a", "full"}}},
      {R"({"relays":[{"url":"wss://a","healthy":true}]})", RelayLoadMap{{"wss://a", "normal"}}},
      {R"({"relays":[{"url":"wss://a","healthy":"yes","load":{"state":"busy"}}]})", RelayLoadMap{{"wss://a", "busy"}}},
      {R"({"relays":[{"url":"wss://a","load":{"state":"draining","pct":97}}]})", RelayLoadMap{{"wss://a", "draining"}}},
      {R"({"relays":[{"url":"wss://a","load":{"state":3}},{"url":"wss://b","load":"busy"}]})",
       RelayLoadMap{{"wss://a", "normal"}, {"wss://b", "normal"}}},
      {R"({"relays":[{"url":"wss://a","load":{"state":"busy"}},{"url":"wss://a"}],"v":2})",
       RelayLoadMap{{"wss://a", "normal"}}},
      {R"( {"relays":[]} )", RelayLoadMap{}},
      // One bad element fails the whole answer, even after good ones.
      {R"({"relays":[{"url":"wss://a"},{"url":"wss://b"},{"healthy":true}]})", std::nullopt},
      {R"({"relays":[{"url":"wss://a"},{"url":7}]})", std::nullopt},
      {R"({"relays":[{"url":"wss://a"},"wss://b"]})", std::nullopt},
      {R"({"relays":{"url":"wss://a"}})", std::nullopt},
      {R"({"regions":[]})", std::nullopt},
      {R"([{"relays":[]}])", std::nullopt},
      {R"({"relays":[]} {"relays":[]})", std::nullopt},
      {"", std::nullopt},
      {"<html>502 Bad Gateway</html>", std::nullopt},
      {"{\"relays\":[{\"url\":\"wss://\xff\"}]}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_relay_map(c.body), c.expected) << c.body;
}

}  // namespace
}  // namespace korvel::core::tunnel
