#include "korvel-agent/settings/relay_urls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/settings/fleet.hpp"

namespace korvel::core {
namespace {

using Urls = std::vector<std::string>;

struct EnvVar {
  EnvVar(const char* name, const char* value) : name(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() { ::unsetenv(name); }
  const char* name;
};

Config with_relays(Urls relay_urls, std::optional<std::string> relay_url, bool official = false) {
  Config c;
  c.relay_urls = std::move(relay_urls);
  c.relay_url = std::move(relay_url);
  c.enable_official_nat = official;
  return c;
}

TEST(RelayUrls, ExplicitList) {
  struct Case {
    std::string name;
    Urls relay_urls;
    std::optional<std::string> relay_url;
    const char* env;
    Urls expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, nullptr, {}},
      {"same URL once", {"wss://a.example"}, "  wss://a.example \t", nullptr, {"wss://a.example"}},
      {"relay_url after relay_urls", {"wss://a.example"}, "wss://b.example", nullptr,
       {"wss://a.example", "wss://b.example"}},
      {"comparison is exact", {"wss://a.example"}, "wss://A.example", nullptr, {"wss://a.example", "wss://A.example"}},
      {"entries kept as written", {" wss://a.example ", "", "wss://a.example"}, std::nullopt, nullptr,
       {" wss://a.example ", "", "wss://a.example"}},
      {"blank relay_url ignored", {}, " \n ", nullptr, {}},
      {"environment when nothing else", {}, std::nullopt, " wss://env.example\n", {"wss://env.example"}},
      {"environment blank", {}, std::nullopt, "   ", {}},
      {"environment ignored when relay_urls has entries", {"wss://a.example"}, std::nullopt, "wss://env.example",
       {"wss://a.example"}},
      {"environment ignored when relay_url is set", {}, "wss://b.example", "wss://env.example", {"wss://b.example"}},
      {"environment not UTF-8", {}, std::nullopt, "wss://env.example\xff", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env("TARVO_RELAY_URL", c.env);
    EXPECT_EQ(with_relays(c.relay_urls, c.relay_url).explicit_relay_urls(), c.expected);
  }
}

TEST(RelayUrls, ARelayUrlFromTheEnvironmentHasTheSameLengthLimit) {
  const std::string at_limit = "wss://" + std::string(kMaxRelayUrlBytes - 6, 'e');
  for (const auto& [value, error] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, ""},
           {"  " + at_limit + "\n", ""},
           {at_limit + "e", "TARVO_RELAY_URL is 2049 bytes long (at most 2048)"},
       }) {
    EnvVar env("TARVO_RELAY_URL", value ? value->c_str() : nullptr);
    const auto checked = config::check_environment();
    EXPECT_EQ(checked ? "" : checked.error().to_string(), error);
  }
}

TEST(RelayUrls, OfficialSwitch) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, false}, {"1", true},  {" YES ", true},     {"On", true},       {"true", true},
      {"TRUE\n", true}, {"0", false}, {"enabled", false}, {"2", false},       {"", false},
      {"y", false},     {"yes please", false},
  };
  for (const auto& [value, on] : cases) {
    EnvVar env("TARVO_ENABLE_OFFICIAL_NAT", value);
    EXPECT_EQ(with_relays({}, std::nullopt).official_nat_enabled(), on) << (value ? value : "(unset)");
    EXPECT_TRUE(with_relays({}, std::nullopt, true).official_nat_enabled());
  }
}

TEST(RelayUrls, OfficialRelayTest) {
  const Urls effective = {"wss://tarvonat5.tarvo.app", "wss://custom-official.example:8443"};
  struct Case {
    std::string url;
    bool official;
  };
  const std::vector<Case> cases = {
      // Built-in hosts, whatever the scheme, port or path.
      {"wss://tarvonat1.tarvo.app", true},
      {"ws://TARVONAT1.tarvo.app:9000/x", true},
      {"https://relay.tarvo.app/", true},
      // Numbered official hosts: 2 or more, fitting 32 bits, and allowlisted.
      {"wss://tarvonat2.tarvo-relay.net", true},
      {"wss://tarvonat4294967295.tarvo.app", true},
      {"wss://tarvonat0002.tarvo.app", true},
      {"wss://tarvonat4294967296.tarvo.app", false},
      {"wss://tarvonat0.tarvo.app", false},
      {"ws://tarvonat7.tarvo.app", false},
      {"wss://tarvonat7.elsewhere.example", false},
      // The effective official list, by host.
      {"wss://custom-official.example/other", true},
      {"ws://tarvonat5.tarvo.app:1", true},
      {"wss://a.example", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::is_official_relay_url(c.url, effective), c.official) << c.url;
  // The first three built-in relays are the fleet's defaults.
  for (std::size_t i = 0; i < fleet::kDefaultOfficialRelays.size(); ++i) {
    EXPECT_EQ(config::kBuiltinOfficialRelays[i], fleet::kDefaultOfficialRelays[i]);
  }
}

TEST(RelayUrls, AllRelaysWithTheOfficialOnesSwitchedOn) {
  const Urls effective = {"wss://tarvonat5.tarvo.app", "wss://tarvonat6.tarvo.app"};
  const Urls configured = {"wss://mine.example", "wss://tarvonat9.tarvo.app", "wss://TARVONAT5.tarvo.app:443",
                           "wss://relay.tarvo.app", "wss://tarvonat6.tarvo.app"};
  EnvVar off("TARVO_ENABLE_OFFICIAL_NAT", nullptr);
  // Switched off: the explicit list unchanged, official relays included.
  EXPECT_EQ(with_relays(configured, std::nullopt).relay_urls_with_official(effective), configured);
  // Switched on: official relays that left the effective list go; every effective relay is there once.
  EXPECT_EQ(with_relays(configured, std::nullopt, true).relay_urls_with_official(effective),
            (Urls{"wss://mine.example", "wss://TARVONAT5.tarvo.app:443", "wss://tarvonat6.tarvo.app",
                  "wss://tarvonat5.tarvo.app"}));
  EXPECT_EQ(with_relays({}, std::nullopt, true).relay_urls_with_official(effective), effective);

  // The process-wide list is the fleet's.
  fleet::global_state().store_effective({"wss://custom.example"});
  EXPECT_EQ(with_relays({"wss://mine.example"}, std::nullopt, true).all_relay_urls(),
            (Urls{"wss://mine.example", "wss://custom.example"}));
  EXPECT_TRUE(config::is_official_relay_url("wss://custom.example:9/x"));
  EXPECT_FALSE(config::is_official_relay_url("wss://mine.example"));
}

}  // namespace
}  // namespace korvel::core
