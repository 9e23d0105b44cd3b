#include "korvel-agent/tunnel/tunnel_client.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

namespace korvel::core::tunnel {
namespace {

using korvel::testing::LogCapture;
using Urls = std::vector<std::string>;

TunnelClient shell_client(Urls relay_urls = {"wss://relay-a.test"}) {
  Key32 key{};
  key.fill(0x42);
  return TunnelClient::with_relays_p2p_state_pairing_and_crypto(
      std::move(relay_urls), "tok", 9876, std::make_shared<std::atomic<std::uint8_t>>(0),
      std::make_shared<std::atomic<std::uint8_t>>(0), key, std::make_shared<PairingStore>("/nonexistent"),
      make_p2p_crypto_flag());
}

TEST(TunnelClient, TheShellsClientStartsAsLegOneOwningTheStateWithAFreeLease) {
  const auto client = shell_client().with_explicit_urls({"wss://mine.test"});
  EXPECT_EQ(client.relay_urls, Urls{"wss://relay-a.test"});
  EXPECT_EQ(client.explicit_urls, Urls{"wss://mine.test"});
  EXPECT_EQ(client.token, "tok");
  EXPECT_EQ(client.local_port, 9876);
  EXPECT_EQ(client.sticky_url, std::nullopt);
  EXPECT_EQ(client.leg_id, 1u);
  EXPECT_TRUE(client.owns_state);
  EXPECT_FALSE(client.is_bootstrap);
  EXPECT_EQ(client.bridge_lease->load(), 0u);
  EXPECT_NE(shell_client().bridge_lease, client.bridge_lease);  // one lease per client family
}

TEST(TunnelClient, LegCopiesShareEveryCellAndOwnTheirListsAndFlags) {
  auto shell = shell_client().with_explicit_urls({"wss://mine.test"});
  shell.is_bootstrap = true;
  const auto leg = shell.clone_for_leg({"wss://relay-b.test"}, "wss://relay-b.test", false, 7);
  EXPECT_EQ(leg.relay_urls, Urls{"wss://relay-b.test"});
  EXPECT_EQ(leg.sticky_url, "wss://relay-b.test");
  EXPECT_FALSE(leg.owns_state);
  EXPECT_EQ(leg.leg_id, 7u);
  EXPECT_FALSE(leg.is_bootstrap);
  EXPECT_EQ(leg.explicit_urls, shell.explicit_urls);
  EXPECT_EQ(leg.token, shell.token);
  EXPECT_EQ(leg.local_port, shell.local_port);
  EXPECT_EQ(leg.agent_public_key, shell.agent_public_key);
  // Shared: a write through the leg is seen by the shell's client.
  leg.tunnel_state->store(3);
  leg.p2p_state->store(2);
  leg.p2p_crypto_flag->store(true);
  leg.bridge_lease->store(7);
  EXPECT_EQ(shell.tunnel_state->load(), 3);
  EXPECT_EQ(shell.p2p_state->load(), 2);
  EXPECT_TRUE(shell.p2p_crypto_flag->load());
  EXPECT_EQ(shell.bridge_lease->load(), 7u);
  EXPECT_EQ(leg.pairing_store, shell.pairing_store);

  const auto standby = shell.clone_for_leg({}, std::nullopt, true, 2).as_standby_leg("wss://s.test");
  EXPECT_EQ(standby.sticky_url, "wss://s.test");
  EXPECT_FALSE(standby.owns_state);
  EXPECT_FALSE(standby.is_bootstrap);
  const auto bootstrap = shell.clone_for_leg({}, std::nullopt, true, 3).as_bootstrap_leg("wss://b.test");
  EXPECT_EQ(bootstrap.sticky_url, "wss://b.test");
  EXPECT_FALSE(bootstrap.owns_state);
  EXPECT_TRUE(bootstrap.is_bootstrap);
}

TEST(TunnelClient, TheNewestMatchedLegTakesTheLeaseAndOnlyADisplacementIsLogged) {
  LogCapture log("core::tunnel");
  const auto shell = shell_client();
  const auto first = shell.clone_for_leg({}, std::nullopt, false, 1);
  const auto second = shell.clone_for_leg({}, std::nullopt, false, 2);

  first.acquire_bridge_for_match();
  EXPECT_TRUE(first.holds_bridge());
  EXPECT_EQ(log.lines().size(), 0u);

  second.acquire_bridge_for_match();
  EXPECT_TRUE(second.holds_bridge());
  EXPECT_FALSE(first.holds_bridge());
  EXPECT_TRUE(log.contains(spdlog::level::info, "Dual NAT: matched leg 2 taking bridge lease from leg 1"));

  log.clear();
  second.acquire_bridge_for_match();  // matched again while owning the lease
  EXPECT_TRUE(second.holds_bridge());
  EXPECT_EQ(log.lines().size(), 0u);

  { BridgeOwnerGuard released(second.bridge_lease, second.tunnel_state, second.leg_id); }
  first.acquire_bridge_for_match();  // a free lease: nobody displaced
  EXPECT_TRUE(first.holds_bridge());
  EXPECT_EQ(log.lines().size(), 0u);
}

TEST(TunnelClient, SetStateWritesOnlyForALegThatOwnsTheStateOrHoldsTheLease) {
  const struct {
    bool owns_state;
    bool holds_lease;
    bool written;
  } cases[] = {{true, false, true}, {true, true, true}, {false, true, true}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "owns_state=" << c.owns_state << " holds_lease=" << c.holds_lease);
    const auto shell = shell_client();
    shell.tunnel_state->store(kTunnelStateConnecting);
    const auto leg = shell.clone_for_leg({}, "wss://s.test", c.owns_state, 5);
    shell.bridge_lease->store(c.holds_lease ? 5 : 9);
    leg.set_state(kTunnelStateBridged);
    EXPECT_EQ(shell.tunnel_state->load(), c.written ? kTunnelStateBridged : kTunnelStateConnecting);
  }
}

TEST(TunnelClient, DynamicUrls) {
  const Urls live = {"wss://tarvonat1.tarvo.app", "wss://tarvonat2.tarvo.app/ws", "wss://eu.relays.example"};
  const struct {
    const char* name;
    Urls relay_urls;
    Urls explicit_urls;
    std::optional<std::string> sticky;
    Urls expected;
  } cases[] = {
      {"a pinned leg keeps its own list", {"wss://tarvonat1.tarvo.app", "wss://x.test"}, {"wss://mine.test"},
       "wss://x.test", {"wss://tarvonat1.tarvo.app", "wss://x.test"}},
      {"no official relay among the relay URLs: the user's URLs unchanged", {"wss://a.test", "wss://b.test"},
       {"wss://mine.test", "wss://mine.test/2"}, std::nullopt, {"wss://mine.test", "wss://mine.test/2"}},
      {"no official relay and no user URLs: the relay URLs unchanged", {"wss://a.test", "wss://a.test/x"}, {},
       std::nullopt, {"wss://a.test", "wss://a.test/x"}},
      {"the user's URLs first, then the live official relays on other hosts",
       {"wss://mine.test", "wss://tarvonat1.tarvo.app"}, {"wss://mine.test"}, std::nullopt,
       {"wss://mine.test", "wss://tarvonat1.tarvo.app", "wss://tarvonat2.tarvo.app/ws", "wss://eu.relays.example"}},
      {"a user's URL on an official host comes before the official URL of that host",
       {"wss://tarvonat1.tarvo.app"}, {"wss://tarvonat2.tarvo.app/mine"}, std::nullopt,
       {"wss://tarvonat2.tarvo.app/mine", "wss://tarvonat1.tarvo.app", "wss://eu.relays.example"}},
      {"without user URLs, relay URLs on built-in official hosts are left to the live list",
       {"wss://own.test", "wss://relay-eu.tarvo.app", "wss://tarvonat1.tarvo.app"}, {}, std::nullopt,
       {"wss://own.test", "wss://tarvonat1.tarvo.app", "wss://tarvonat2.tarvo.app/ws", "wss://eu.relays.example"}},
      {"an official URL whose host is no longer live is dropped", {"wss://tarvonat1.tarvo.app"},
       {"wss://relay.tarvo-relay.net", "wss://own.test"}, std::nullopt,
       {"wss://own.test", "wss://tarvonat1.tarvo.app", "wss://tarvonat2.tarvo.app/ws", "wss://eu.relays.example"}},
      {"URLs without a host share the empty host", {"wss://tarvonat1.tarvo.app"}, {"not a url", "also not"},
       std::nullopt, {"not a url", "wss://tarvonat1.tarvo.app", "wss://tarvonat2.tarvo.app/ws",
                      "wss://eu.relays.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = shell_client(c.relay_urls).with_explicit_urls(c.explicit_urls);
    client.sticky_url = c.sticky;
    EXPECT_EQ(client.dynamic_urls(live), c.expected);
  }
}

}  // namespace
}  // namespace korvel::core::tunnel
