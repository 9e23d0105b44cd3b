#include "korvel-agent/settings/fleet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/log_capture.hpp"

namespace korvel::core::fleet {
namespace {

namespace fs = std::filesystem;
using Urls = UrlList;

// Allowlisted test relays.
std::string relay(int n, std::string_view domain = "tarvo.app") {
  return "wss://tarvonat" + std::to_string(n) + "." + std::string(domain);
}

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("fleet-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets an environment variable for the life of the object.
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

TEST(FleetRules, Allowlist) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"wss://tarvonat2.tarvo.app", true},
      {"wss://tarvonat1.tarvo-relay.net/path?x=1", true},
      {"wss://TarvoNat12.Tarvo.App", true},
      {"wss://tarvonat2.tarvo.app:443", true},
      {"wss://tarvonat2.tarvo.app.", true},
      {"wss://tarvonat2.tarvo.app..:8443", true},
      {"wss://user@tarvonat2.tarvo.app", true},
      {"wss://tarvonat99999999999999999999999.tarvo.app", true},
      {"wss://tarvonat0.tarvo.app", true},
      {"wss://tarvonat2.tarvo.app:", false},
      {"wss://tarvonat2.tarvo.app:80x", false},
      {"wss://tarvonat.tarvo.app", false},
      {"wss://tarvonat2x.tarvo.app", false},
      {"wss://xtarvonat2.tarvo.app", false},
      {"wss://a.tarvonat2.tarvo.app", false},
      {"wss://tarvonat2.eu.tarvo.app", false},
      {"wss://tarvonat2.tarvo.app.evil.example", false},
      {"wss://tarvonat2.tarvo.app@evil.example", false},
      {"wss://evil.example/tarvonat2.tarvo.app", false},
      {"wss://tarvonat2.evil.app", false},
      {"ws://tarvonat2.tarvo.app", false},
      {"WSS://tarvonat2.tarvo.app", false},
      {"https://tarvonat2.tarvo.app", false},
      {"tarvonat2.tarvo.app", false},
      {"wss://[::1]:443", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_official_relay_url(c.url), c.allowed) << c.url;
  for (const auto& d : default_official_urls()) EXPECT_TRUE(is_allowed_official_relay_url(d)) << d;
}

TEST(FleetRules, ValidationKeepsOnePerHostAndAtMostSixteen) {
  EXPECT_EQ(validate_l1_relays({relay(2), "wss://evil.example", "wss://TARVONAT2.tarvo.app:443/x", relay(3),
                                relay(3, "tarvo-relay.net")}),
            (Urls{relay(2), relay(3), relay(3, "tarvo-relay.net")}));
  Urls many = {"wss://junk.example"};
  for (int i = 1; i <= 20; ++i) many.push_back(relay(i));
  const Urls kept = validate_l1_relays(many);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front(), relay(1));
  EXPECT_EQ(kept.back(), relay(16));
  EXPECT_EQ(resolve_official_urls(std::nullopt), default_official_urls());
  EXPECT_EQ(resolve_official_urls(Urls{}), default_official_urls());
  EXPECT_EQ(resolve_official_urls(Urls{relay(9)}), Urls{relay(9)});
}

TEST(FleetRules, FleetAnswers) {
  auto list = [](int n) {
    nlohmann::json a = nlohmann::json::array();
    for (int i = 0; i < n; ++i) a.push_back(relay(i + 1));
    return a;
  };
  struct Case {
    std::string name;
    std::string body;
    std::optional<CloudFleet> expected;
  };
  const std::vector<Case> cases = {
      {"usable", R"({"revision":"r1","official_relays":[")" + relay(2) + R"("],"extra":1})",
       CloudFleet{"r1", {relay(2)}}},
      {"keys in any order", R"({"official_relays":[")" + relay(2) + R"("],"revision":"r1"})",
       CloudFleet{"r1", {relay(2)}}},
      {"sixteen items", nlohmann::json{{"revision", "r"}, {"official_relays", list(16)}}.dump(),
       CloudFleet{"r", validate_l1_relays(list(16).get<Urls>())}},
      {"seventeen items", nlohmann::json{{"revision", "r"}, {"official_relays", list(17)}}.dump(), std::nullopt},
      {"seventeen items, few valid",
       nlohmann::json{{"revision", "r"},
                      {"official_relays", nlohmann::json::array({relay(1), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                                 14, 15, 16})}}
           .dump(),
       std::nullopt},
      {"no items", R"({"revision":"r","official_relays":[]})", std::nullopt},
      {"one valid of three", R"({"revision":"r","official_relays":["wss://evil.example",7,")" + relay(5) + R"("]})",
       CloudFleet{"r", {relay(5)}}},
      {"repeated host", R"({"revision":"r","official_relays":[")" + relay(5) + R"(",")" + relay(5) + R"(/b"]})",
       CloudFleet{"r", {relay(5)}}},
      {"nothing valid", R"({"revision":"r","official_relays":["wss://evil.example"]})", std::nullopt},
      {"empty revision", R"({"revision":"","official_relays":[")" + relay(2) + R"("]})", std::nullopt},
      {"numeric revision", R"({"revision":5,"official_relays":[")" + relay(2) + R"("]})", std::nullopt},
      {"no revision", R"({"official_relays":[")" + relay(2) + R"("]})", std::nullopt},
      {"relays not an array", R"({"revision":"r","official_relays":")" + relay(2) + R"("})", std::nullopt},
      {"not an object", R"([1,2])", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"truncated", R"({"revision":"r","official_relays":[")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cloud_fleet(c.body), c.expected);
  }
}

TEST(FleetRules, ClientConfigAnswers) {
  nlohmann::json twenty = nlohmann::json::array();
  for (int i = 1; i <= 20; ++i) twenty.push_back(relay(i));
  struct Case {
    std::string name;
    std::string body;
    std::optional<L1Snapshot> expected;
  };
  const std::vector<Case> cases = {
      {"with version", R"({"official_relays":[")" + relay(2) + R"("],"latest_agent_version":"0.0.190"})",
       L1Snapshot{{relay(2)}, "0.0.190"}},
      {"version not a string", R"({"official_relays":[")" + relay(2) + R"("],"latest_agent_version":190})",
       L1Snapshot{{relay(2)}, std::nullopt}},
      {"more than sixteen are cut, not refused", nlohmann::json{{"official_relays", twenty}}.dump(),
       L1Snapshot{validate_l1_relays(twenty.get<Urls>()), std::nullopt}},
      {"nothing valid", R"({"official_relays":["wss://evil.example"],"latest_agent_version":"9.9.9"})", std::nullopt},
      {"no relays", R"({"latest_agent_version":"9.9.9"})", std::nullopt},
      {"relays not an array", R"({"official_relays":{}})", std::nullopt},
      {"not JSON", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_client_config(c.body), c.expected);
  }
}

TEST(FleetRules, Smoothing) {
  const std::string a = relay(1), b = relay(2), c = relay(3), d = relay(4);
  Urls twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(relay(i));
  struct Case {
    std::string name;
    Urls current;
    std::optional<Urls> previous;
    Urls candidates;
    Urls expected;
  };
  const std::vector<Case> cases = {
      {"first answer replaces the list", {a}, std::nullopt, {c, d}, {c, d}},
      {"first answer: at most sixteen", {a}, std::nullopt, twenty, Urls(twenty.begin(), twenty.begin() + 16)},
      {"a newcomer waits for its second appearance", {a}, Urls{a}, {a, c}, {a}},
      {"a newcomer named twice joins", {a}, Urls{a, c}, {a, c}, {a, c}},
      {"a relay in use is admitted at once", {a, b}, Urls{c}, {b}, {b}},
      {"a dropped relay stays while the answer before named it", {a, b}, Urls{a, b}, {a}, {a, b}},
      {"a relay dropped twice goes", {a, b}, Urls{a}, {a}, {a}},
      {"hosts, not spellings, are compared", {a}, Urls{"wss://TARVONAT3.tarvo.app:443"}, {c}, {c}},
      {"one entry per host", {a}, Urls{a}, {a, a + ":443"}, {a}},
      // Nothing in common between the answers and the list in use: the list in use stays.
      {"never empties a list", {a}, Urls{b}, {c}, {a}},
      {"an empty list may stay empty", {}, Urls{b}, {c}, {}},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.name);
    EXPECT_EQ(hysteresis_step(x.current, x.previous, x.candidates), x.expected);
  }
}

TEST(FleetRules, VersionsAndUpdates) {
  using Triple = std::array<std::uint64_t, 3>;
  struct Case {
    std::string text;
    std::optional<Triple> triple;
  };
  const std::vector<Case> cases = {
      {"0.0.187", Triple{0, 0, 187}},
      {"1.2.3-beta.1", Triple{1, 2, 3}},
      {"1.2.3+build.5", Triple{1, 2, 3}},
      {"18446744073709551615.0.0", Triple{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1..3", std::nullopt},
      {"a.b.c", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.triple) << c.text;

  const std::vector<std::pair<std::optional<std::string>, bool>> updates = {
      {"0.0.187", true}, {"0.0.186", false}, {"0.0.185", false},   {"0.1.0-rc1", true},
      {"1.0", false},    {"0.0.187.1", false}, {std::nullopt, false}, {"garbage", false},
  };
  for (const auto& [latest, newer] : updates) {
    EXPECT_EQ(update_available(latest), newer ? latest : std::nullopt) << latest.value_or("(none)");
  }
}

TEST(FleetRules, ConfigBasesFromTheEnvironment) {
  const Urls builtin = {"https://one.example", "https://two.example"};
  struct Case {
    const char* value;
    Urls expected;
  };
  const std::vector<Case> cases = {
      {nullptr, builtin},
      {"", builtin},
      {" , ,,\t, ", builtin},
      {"https://a.example, https://b.example ,", {"https://a.example", "https://b.example"}},
      {"\xc2\xa0https://a.example\xe3\x80\x80", {"https://a.example"}},
      {"https://a.example,\xff", builtin},  // not valid UTF-8: as if unset
  };
  for (const auto& c : cases) {
    EnvVar env("TARVO_CLIENT_CONFIG_BASES", c.value);
    EXPECT_EQ(config_bases(builtin), c.expected) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(config_bases(), Urls(kConfigBases.begin(), kConfigBases.end()));
  for (int i = 0; i < 50; ++i) {
    const unsigned jitter = pseudo_jitter_secs();
    EXPECT_GE(jitter, 10u);
    EXPECT_LE(jitter, 12u);
  }
}

TEST(FleetCache, WrittenWholeCompactAndPrivate) {
  TempDir dir;
  const fs::path cache = dir.path / "fleet-cache.json";
  persist_cache(cache, {relay(2), relay(3)}, std::string("rev-7"));
  const std::string text = read_file(cache);
  EXPECT_THAT(text, ::testing::MatchesRegex(R"(\{"cloud_revision":"rev-7","official_relays":\[")" + relay(2) +
                                            R"(",")" + relay(3) + R"("\],"saved_at_unix":[0-9]+\})"));
  const auto saved = nlohmann::json::parse(text)["saved_at_unix"].get<std::uint64_t>();
  EXPECT_NEAR(static_cast<double>(saved), static_cast<double>(::time(nullptr)), 5.0);
  struct stat st{};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_cache(cache), (Urls{relay(2), relay(3)}));
  EXPECT_EQ(cached_cloud_revision(cache), "rev-7");

  persist_cache(cache, {relay(4)}, std::nullopt);
  EXPECT_THAT(read_file(cache), ::testing::StartsWith(R"({"cloud_revision":null,"official_relays":[")"));
  EXPECT_EQ(load_cache(cache), Urls{relay(4)});
  EXPECT_EQ(cached_cloud_revision(cache), std::nullopt);
  // Only the cache is left behind: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(FleetCache, UnusableCachesCountAsAbsent) {
  TempDir dir;
  const fs::path cache = dir.path / "fleet-cache.json";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::optional<Urls> relays;
    std::optional<std::string> revision;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt, std::nullopt},
      {"not JSON", "{", std::nullopt, std::nullopt},
      {"no relays", R"({"cloud_revision":"r"})", std::nullopt, std::nullopt},
      {"relays not an array", R"({"cloud_revision":"r","official_relays":"x"})", std::nullopt, std::nullopt},
      {"nothing allowlisted", R"({"cloud_revision":"r","official_relays":["wss://evil.example"]})", std::nullopt,
       std::nullopt},
      {"keys in any order, others ignored",
       R"({"x":1,"official_relays":[")" + relay(2) + R"(",5],"saved_at_unix":1,"cloud_revision":"r"})",
       Urls{relay(2)}, "r"},
      {"empty revision", R"({"cloud_revision":"","official_relays":[")" + relay(2) + R"("]})", Urls{relay(2)},
       std::nullopt},
      {"numeric revision", R"({"cloud_revision":3,"official_relays":[")" + relay(2) + R"("]})", Urls{relay(2)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cache);
    if (c.text) write_file(cache, *c.text);
    EXPECT_EQ(load_cache(cache), c.relays);
    EXPECT_EQ(cached_cloud_revision(cache), c.revision);
  }
}

TEST(FleetCache, AFailedWriteKeepsTheOldCache) {
  TempDir dir;
  const fs::path cache = dir.path / "fleet-cache.json";
  persist_cache(cache, {relay(2)}, std::string("r1"));
  if (::geteuid() != 0) {
    ::chmod(dir.path.c_str(), 0500);
    persist_cache(cache, {relay(3)}, std::string("r2"));
    ::chmod(dir.path.c_str(), 0700);
    EXPECT_EQ(load_cache(cache), Urls{relay(2)});
  }
  // A cache path that is a folder cannot be replaced; nothing breaks.
  fs::create_directories(dir.path / "dir.json");
  persist_cache(dir.path / "dir.json", {relay(3)}, std::nullopt);
  EXPECT_TRUE(fs::is_directory(dir.path / "dir.json"));
}

TEST(FleetState, StartsFromTheCacheOrTheDefaults) {
  TempDir dir;
  const fs::path cache = dir.path / "fleet-cache.json";
  FleetState fresh({relay(7)});
  EXPECT_EQ(fresh.effective_official_urls(), Urls{relay(7)});  // a reader first: the defaults
  fresh.init_from_cache_or_defaults(cache);
  EXPECT_EQ(fresh.effective_official_urls(), Urls{relay(7)});

  persist_cache(cache, {relay(2), relay(3)}, std::string("r"));
  FleetState cached({relay(7)});
  cached.init_from_cache_or_defaults(cache);
  EXPECT_EQ(cached.effective_official_urls(), (Urls{relay(2), relay(3)}));
  auto rx = cached.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), (Urls{relay(2), relay(3)}));
}

TEST(FleetState, StoresArePublishedToSubscribers) {
  FleetState state({relay(7)});
  auto early = state.subscribe();  // the channel is made with the current list
  EXPECT_EQ(early.borrow(), Urls{relay(7)});
  state.store_effective({relay(2)});
  EXPECT_EQ(state.effective_official_urls(), Urls{relay(2)});
  ASSERT_TRUE(early.has_changed());
  EXPECT_EQ(early.borrow_and_update(), Urls{relay(2)});
  auto late = state.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), Urls{relay(2)});
  state.store_effective({relay(3)});
  state.store_effective({relay(4)});
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow_and_update(), Urls{relay(4)});  // quick successions read as one change
}

TEST(FleetState, LatestVersionIsTrimmedAndLoggedOnChange) {
  korvel::testing::LogCapture log("core::fleet");
  FleetState state;
  EXPECT_EQ(state.agent_update_available(), std::nullopt);
  state.store_latest_agent(" \t ");
  EXPECT_EQ(state.latest_agent_version(), std::nullopt);
  state.store_latest_agent(" 0.0.187 \n");
  state.store_latest_agent("0.0.187");
  EXPECT_EQ(state.latest_agent_version(), "0.0.187");
  EXPECT_EQ(state.agent_update_available(), "0.0.187");
  EXPECT_EQ(log.count("Published agent version now 0.0.187 (this build 0.0.186)"), 1u);
  state.store_latest_agent("0.0.186");
  EXPECT_EQ(state.agent_update_available(), std::nullopt);
  EXPECT_EQ(log.count("Published agent version now"), 2u);
}

}  // namespace
}  // namespace korvel::core::fleet
