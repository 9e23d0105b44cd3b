#include "korvel-agent/net/relay_directory.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvel::core {
namespace {

using Urls = std::vector<std::string>;
using Opt = std::optional<std::string>;

struct UrlCase {
  std::string url;
  Opt host;
  Opt address;
  Opt probe;
};

TEST(RelayUrl, HostKeyConnectAddressAndProbeUrl) {
  const std::vector<UrlCase> cases = {
      {"wss://relay.example.com", "relay.example.com", "relay.example.com:443", "wss://relay.example.com/"},
      {"ws://relay.example.com/x", "relay.example.com", "relay.example.com:80", "wss://relay.example.com/"},
      {"https://r.example:8443/p?q=1", "r.example", "r.example:8443", "wss://r.example/"},
      {"http://r.example", "r.example", "r.example:80", "wss://r.example/"},
      // Letter case: the key is lowered, the connect address keeps the spelling.
      {"wss://Relay.EXAMPLE.com:444", "relay.example.com", "Relay.EXAMPLE.com:444", "wss://Relay.EXAMPLE.com/"},
      // Scheme prefixes are case-sensitive and only four are known.
      {"WSS://relay.example.com", {}, {}, {}},
      {"ftp://relay.example.com", {}, {}, {}},
      {"relay.example.com", {}, {}, {}},
      {"wss://", {}, {}, {}},
      {"wss:///path", {}, {}, {}},
      // Empty port text: a host key, but no connect address.
      {"wss://relay.example.com:", "relay.example.com", {}, {}},
      // Letters in the port: the whole authority is host; the connect address adds the default port.
      {"wss://relay.example.com:44x", "relay.example.com:44x", "relay.example.com:44x:443", "wss://relay.example.com/"},
      // Out of range: no connect address, but a host key.
      {"wss://relay.example.com:65536", "relay.example.com", {}, {}},
      {"wss://relay.example.com:99999999999999999999999", "relay.example.com", {}, {}},
      {"wss://relay.example.com:65535", "relay.example.com", "relay.example.com:65535", "wss://relay.example.com/"},
      {"wss://relay.example.com:0080", "relay.example.com", "relay.example.com:80", "wss://relay.example.com/"},
      // A leading colon leaves the whole authority as host.
      {"wss://:443", ":443", ":443:443", {}},
      // Bracketed IPv6.
      {"wss://[2001:DB8::1]:8443/ws", "2001:db8::1", "[2001:DB8::1]:8443", "wss://[2001:DB8::1]/"},
      {"wss://[::1]", "::1", "[::1]:443", "wss://[::1]/"},
      {"ws://[::1]", "::1", "[::1]:80", "wss://[::1]/"},
      {"wss://[::1]:+8443", "::1", "[::1]:8443", "wss://[::1]/"},
      {"wss://[::1]:+", "::1", {}, {}},
      {"wss://[::1]:-1", "::1", {}, {}},
      {"wss://[::1]:", "::1", {}, {}},
      {"wss://[::1]x", "::1", {}, {}},
      {"wss://[::1]:65536", "::1", {}, {}},
      {"wss://[::1", {}, {}, {}},
      {"wss://[]", "", "[]:443", "wss://[]/"},
      // User information gets no special treatment.
      {"wss://user@Relay.example.com", "user@relay.example.com", "user@Relay.example.com:443",
       "wss://user@Relay.example.com/"},
      // Non-ASCII bytes stay as they are.
      {"wss://RéLAY.example", "r\xc3\xa9lay.example", "RéLAY.example:443", "wss://RéLAY.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(relay_url_host(c.url), c.host);
    EXPECT_EQ(relay_host_port(c.url), c.address);
    EXPECT_EQ(normalize_probe_url(c.url), c.probe);
    EXPECT_EQ(relay_endpoint_key(c.url), c.host.value_or(""));
  }
}

TEST(RelayUrl, PrimaryAndBackup) {
  struct Case {
    Urls ordered;
    DualChoice expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"wss://a.example"}, {"wss://a.example", {}}},
      {{"wss://a.example", "wss://A.example:444/x", "wss://b.example"}, {"wss://a.example", "wss://b.example"}},
      {{"wss://a.example", "wss://a.example:1", "ws://A.EXAMPLE"}, {"wss://a.example", {}}},
      // Host-less URLs share the empty host; they differ from every real host.
      {{"bogus", "also bogus", "wss://c.example"}, {"bogus", "wss://c.example"}},
      {{"wss://c.example", "bogus"}, {"wss://c.example", "bogus"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dual_from_ordered(c.ordered), c.expected);
    EXPECT_EQ(qr_primary_and_backup(c.ordered), c.expected);
  }
}

TEST(RelayUrl, RecomputeDualPair) {
  struct Case {
    std::string name;
    Opt primary;
    Urls previous;
    std::size_t limit;
    Urls ordered;
    DualPlan expected;
  };
  const Urls abcd = {"wss://a.x", "wss://b.x", "wss://c.x", "wss://d.x"};
  const std::vector<Case> cases = {
      {"empty list", "wss://a.x", {"wss://b.x"}, 2, {}, {}},
      {"fresh plan", {}, {}, 1, abcd, {{"wss://a.x", "wss://c.x", "wss://d.x"}, {"wss://b.x"}}},
      {"keeps the primary's host, spelt as ordered", "wss://C.X:9", {}, 1, abcd,
       {{"wss://c.x", "wss://b.x", "wss://d.x"}, {"wss://a.x"}}},
      {"unknown primary falls back to the first", "wss://z.x", {}, 1, abcd,
       {{"wss://a.x", "wss://c.x", "wss://d.x"}, {"wss://b.x"}}},
      {"previous standby kept while its host is listed", "wss://a.x", {"wss://D.x:1"}, 2, abcd,
       {{"wss://a.x", "wss://c.x"}, {"wss://d.x", "wss://b.x"}}},
      {"previous standby gone from the list is dropped", "wss://a.x", {"wss://z.x", "wss://c.x"}, 1, abcd,
       {{"wss://a.x", "wss://b.x", "wss://d.x"}, {"wss://c.x"}}},
      {"previous standby on the primary's host is skipped", "wss://a.x", {"wss://a.x"}, 1, abcd,
       {{"wss://a.x", "wss://c.x", "wss://d.x"}, {"wss://b.x"}}},
      {"limit 0: one URL for every other host", "wss://b.x", {"wss://c.x"}, 0,
       {"wss://a.x", "wss://b.x", "wss://a.x:2", "wss://c.x"}, {{"wss://b.x", "wss://a.x", "wss://c.x"}, {}}},
      {"one host per standby", {}, {}, 3, {"wss://a.x", "wss://b.x", "wss://b.x:2", "wss://c.x"},
       {{"wss://a.x"}, {"wss://b.x", "wss://c.x"}}},
      {"host-less previous standby is skipped, host-less ordered URL may stand by", {}, {"junk"}, 1,
       {"wss://a.x", "junk", "wss://b.x"}, {{"wss://a.x", "wss://b.x"}, {"junk"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recompute_dual_pair(c.primary, c.previous, c.limit, c.ordered), c.expected);
  }
}

TEST(RelayUrl, OrderByScore) {
  using R = std::vector<std::optional<std::uint64_t>>;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    Urls urls;
    R rtt;
    RelayLoadMap load;
    Urls expected;
  };
  const std::vector<Case> cases = {
      {"ascending time", {"a", "b", "c"}, {30, 10, 20}, {}, {"b", "c", "a"}},
      {"ties keep input order", {"a", "b", "c"}, {10, 5, 10}, {}, {"b", "a", "c"}},
      {"unmeasured last, in input order", {"a", "b", "c", "d"}, {{}, 50, {}, 40}, {}, {"d", "b", "a", "c"}},
      {"busy adds 120 ms", {"a", "b"}, {10, 100}, {{"a", "busy"}}, {"b", "a"}},
      {"busy tie with the later one keeps order", {"a", "b"}, {10, 130}, {{"a", "busy"}}, {"a", "b"}},
      {"full adds 5000 ms", {"a", "b"}, {1, 4999}, {{"a", "full"}}, {"b", "a"}},
      {"other words count nothing", {"a", "b"}, {10, 20}, {{"a", "BUSY"}, {"b", "ok"}}, {"a", "b"}},
      {"the load map needs the exact URL text", {"wss://a.x", "wss://b.x"}, {10, 20},
       {{"wss://A.x", "full"}, {"wss://a.x/", "full"}}, {"wss://a.x", "wss://b.x"}},
      {"unmeasured stays unmeasured with a penalty", {"a", "b"}, {{}, 10}, {{"a", "busy"}}, {"b", "a"}},
      {"the score saturates", {"a", "b"}, {kMax - 1, kMax}, {{"a", "full"}}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_by_score(c.urls, c.rtt, c.load), c.expected);
  }
}

}  // namespace
}  // namespace korvel::core
