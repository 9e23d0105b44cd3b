#include "korvel-agent/tunnel/tunnel_registers.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel-agent/tunnel/relay_leg.hpp"

namespace korvel::core::tunnel {
namespace {

// The registers live for the whole process: every test uses URLs of its own.

bool is_registered(const std::string& url) {
  return *registered_legs().with([&](auto& legs) { return legs.contains(url); });
}

std::optional<MonotonicInstant> registered_at(const std::string& url) {
  return *registered_legs().with([&](auto& legs) -> std::optional<MonotonicInstant> {
    if (auto it = legs.find(url); it != legs.end()) return it->second.since;
    return std::nullopt;
  });
}

TEST(RelayUrlRedaction, HidesTheHostAndKeepsSchemePortAndPath) {
  const struct {
    const char* url;
    const char* masked;
  } cases[] = {
      {"wss://host:443/relay/ws?x=1", "wss://***:443/relay/ws?x=1"},
      {"wss://host/relay", "wss://***/relay"},
      {"wss://host", "wss://***"},
      {"wss://[::1]:900/a", "wss://***:900/a"},
      {"host:443", "***"},
      {"", "***"},
      {"ws://user:pw@relay.example:80/p:q", "ws://***:80/p:q"},
      {"wss://h/a://b", "wss://***/a://b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_relay_url(c.url), c.masked) << c.url;
}

TEST(RelayJsonFields, TypeAndReasonAreStringMembersOfOneObject) {
  const struct {
    const char* text;
    std::optional<std::string> type;
    std::optional<std::string> reason;
  } cases[] = {
      {R"({"type":"matched","peer":7})", "matched", std::nullopt},
      {R"(  {"reason":"kicked","type":"peer_gone"} )", "peer_gone", "kicked"},
      {R"({"type":5})", std::nullopt, std::nullopt},
      {R"({"type":null,"reason":{"a":1}})", std::nullopt, std::nullopt},
      {R"(["type","matched"])", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"matched", std::nullopt, std::nullopt},
      {R"({"type":"matched"} {"type":"x"})", std::nullopt, std::nullopt},
      {R"({"type":"matched")", std::nullopt, std::nullopt},
      {R"({"type":"a","inner":{"type":"b","reason":"c"},"type":"d"})", "d", std::nullopt},
      {R"({"type":"a","type":["b"]})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_msg_type(c.text), c.type) << c.text;
    EXPECT_EQ(parse_msg_reason(c.text), c.reason) << c.text;
  }
}

TEST(RelayJsonFields, DeeplyNestedTextsAreNotRead) {
  // At the depth limit still read; one level deeper, and a whole relay text of openers, refused.
  auto nested = [](std::size_t depth) {
    std::string inner = "1";
    for (std::size_t i = 1; i < depth; ++i) inner = "[" + inner + "]";
    return R"({"type":"p2p_x","v":)" + inner + "}";
  };
  EXPECT_EQ(parse_msg_type(nested(kMaxRelayJsonDepth)), "p2p_x");
  EXPECT_EQ(parse_msg_type(nested(kMaxRelayJsonDepth + 1)), std::nullopt);
  EXPECT_EQ(parse_msg_type(R"({"type":"p2p_x","v":)" + std::string(16 << 20, '[')), std::nullopt);
}

TEST(EpochMillis, CountsWholeMillisecondsAndIsZeroBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(epoch_ms_of(system_clock::time_point(seconds(1'700'000'000) + microseconds(123'999))),
            1'700'000'000'123u);
  EXPECT_EQ(epoch_ms_of(system_clock::time_point(-seconds(5))), 0u);
  EXPECT_EQ(epoch_ms_of(system_clock::time_point()), 0u);
  EXPECT_GT(now_epoch_ms(), 1'600'000'000'000u);
}

TEST(RegisteredLegs, GuardListsTheLegUntilReleasedAndRefreshNeverAdds) {
  const std::string url = "wss://legs-a.test/ws";
  refresh_leg(url);
  EXPECT_FALSE(is_registered(url));
  {
    LegGuard guard(url);
    EXPECT_TRUE(is_registered(url));
    const auto first = *registered_at(url);
    refresh_leg(url);
    EXPECT_GE(*registered_at(url), first);
    LegGuard moved(std::move(guard));
    EXPECT_TRUE(is_registered(url));  // the move released nothing
  }
  EXPECT_FALSE(is_registered(url));
}

TEST(RegisteredLegs, TwoLegsOnOneUrlShareOneEntryThatStaysUntilTheLastEnds) {
  const std::string first_leg_url = "wss://legs-b.test/ws";
  const std::string second_leg_url = "wss://legs-b.test/ws";
  auto first = std::make_unique<LegGuard>(first_leg_url);
  LegGuard second(second_leg_url);
  EXPECT_EQ(*registered_legs().with([](auto& legs) { return legs.count("wss://legs-b.test/ws"); }), 1u);
  first.reset();
  EXPECT_TRUE(is_registered(second_leg_url));  // the heartbeat still lists the relay of the second leg
  second.release();
  EXPECT_FALSE(is_registered(second_leg_url));
}

TEST(LegRoundTrip, StoredPerLegAndReadThroughTheActiveRelay) {
  const std::string a = "wss://rtt-a.test/ws", b = "wss://rtt-b.test/ws";
  EXPECT_EQ(relay_leg_rtt_ms(a), std::nullopt);
  store_leg_rtt(a, 2, 40);
  store_leg_rtt(b, 2, 90);
  store_leg_rtt(a, 2, 41);
  EXPECT_EQ(relay_leg_rtt_ms(a), 41u);
  EXPECT_EQ(relay_leg_rtt_ms("wss://RTT-A.test/ws"), std::nullopt);  // byte for byte, no normalising

  {
    ActiveRelayBridgeScope scope(2);
    set_active_relay_url(a, 2);
    scope.set(a);
    EXPECT_EQ(active_relay_url(), a);
    EXPECT_EQ(relay_ws_rtt_ms(), 41u);
    clear_leg_rtt(a, 2);  // a fresh bridge has no measurement until its first pong
    EXPECT_EQ(relay_ws_rtt_ms(), std::nullopt);
    store_leg_rtt(a, 2, 12);
    EXPECT_EQ(relay_ws_rtt_ms(), 12u);
  }
  EXPECT_EQ(active_relay_url(), std::nullopt);
  EXPECT_EQ(relay_ws_rtt_ms(), std::nullopt);
  EXPECT_EQ(relay_leg_rtt_ms(b), 90u);  // entries outlive their legs
  clear_leg_rtt(a, 2);
}

// Two legs on one URL (a bootstrap leg beside the primary on the head): each undoes only its own claims.
TEST(LegRoundTrip, TwoLegsOnOneUrlKeepTheirOwnSamplesAndActiveClaim) {
  const std::string url = "wss://rtt-shared.test/ws";
  constexpr std::uint64_t bridged = 7, other = 8;
  store_leg_rtt(url, bridged, 30);
  store_leg_rtt(url, other, 300);
  ActiveRelayBridgeScope bridged_scope(bridged);
  {
    ActiveRelayBridgeScope displaced(other);
    set_active_relay_url(url, other);
    displaced.set(url);
    set_active_relay_url(url, bridged);  // the newer match on the same URL
    bridged_scope.set(url);
    clear_leg_rtt(url, bridged);  // its bridge starts
    EXPECT_EQ(relay_leg_rtt_ms(url, other), 300u);
    EXPECT_EQ(relay_ws_rtt_ms(), std::nullopt);
    EXPECT_EQ(relay_leg_rtt_ms(url), std::nullopt);  // the other leg's sample is not the bridge's
    store_leg_rtt(url, bridged, 25);
    store_leg_rtt(url, other, 310);  // a later sample of the other leg does not mix in
    EXPECT_EQ(relay_ws_rtt_ms(), 25u);
    EXPECT_EQ(relay_leg_rtt_ms(url), 25u);
  }  // the displaced leg ends
  EXPECT_EQ(active_relay_url(), url);
  EXPECT_EQ(relay_ws_rtt_ms(), 25u);
  bridged_scope.release();
  EXPECT_EQ(active_relay_url(), std::nullopt);
  EXPECT_EQ(relay_leg_rtt_ms(url), 310u);  // without a bridge: the latest sample on the URL
  clear_leg_rtt(url, bridged);
  clear_leg_rtt(url, other);
}

TEST(LegRoundTrip, SamplesOfEndedLegsArePushedOutSoTheTableStaysSmall) {
  const std::string url = "wss://rtt-many.test/ws";
  for (std::uint64_t leg = 100; leg < 200; ++leg) store_leg_rtt(url, leg, leg);
  EXPECT_EQ(relay_leg_rtt_ms(url), 199u);
  EXPECT_EQ(relay_leg_rtt_ms(url, 192), 192u);
  EXPECT_EQ(relay_leg_rtt_ms(url, 191), std::nullopt);
  for (std::uint64_t leg = 192; leg < 200; ++leg) clear_leg_rtt(url, leg);
  EXPECT_EQ(relay_leg_rtt_ms(url), std::nullopt);
}

TEST(ActiveRelay, AnEndingLegLeavesANewerMatchAlone) {
  const std::string older = "wss://active-old.test/ws", newer = "wss://active-new.test/ws";
  auto old_scope = std::make_unique<ActiveRelayBridgeScope>(3);
  set_active_relay_url(older, 3);
  old_scope->set(older);
  ActiveRelayBridgeScope new_scope(4);
  set_active_relay_url(newer, 4);
  new_scope.set(newer);
  old_scope.reset();
  EXPECT_EQ(active_relay_url(), newer);
  new_scope.release();
  EXPECT_EQ(new_scope.url(), std::nullopt);
  EXPECT_EQ(active_relay_url(), std::nullopt);
  new_scope.release();  // a second release does nothing
  ActiveRelayBridgeScope never_matched(5);
  set_active_relay_url(older, 5);
  never_matched.release();
  EXPECT_EQ(active_relay_url(), older);
  clear_active_relay_if(older, 6);
  EXPECT_EQ(active_relay_url(), older);  // another leg's claim on the same URL
  clear_active_relay_if(older, 5);
  EXPECT_EQ(active_relay_url(), std::nullopt);
}

TEST(ReregisterRequest, IsAOneShotThatCollapsesRepeatedRequests) {
  (void)take_reregister_request();
  EXPECT_FALSE(take_reregister_request());
  request_reregister();
  request_reregister();
  EXPECT_TRUE(REREGISTER_REQUESTED.load());  // stays set while no leg waits
  EXPECT_TRUE(take_reregister_request());
  EXPECT_FALSE(take_reregister_request());
}

TEST(ReregisterRequest, ExactlyOneOfManyTakersActsOnARequest) {
  (void)take_reregister_request();
  request_reregister();
  std::atomic<int> taken{0};
  std::vector<std::thread> legs;
  for (int i = 0; i < 8; ++i) legs.emplace_back([&] { taken += take_reregister_request() ? 1 : 0; });
  for (auto& t : legs) t.join();
  EXPECT_EQ(taken.load(), 1);
}

TEST(BridgeGuards, ReleaseTheLeaseOnlyWhileThisLegStillOwnsIt) {
  auto lease = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto state = std::make_shared<std::atomic<std::uint8_t>>(3);
  { BridgeOwnerGuard owner(lease, state, 7); }
  EXPECT_EQ(lease->load(), 0u);
  EXPECT_EQ(state->load(), kTunnelStateWaitingForMatch);

  lease->store(9);  // another leg took the lease over
  state->store(3);
  { BridgeOwnerGuard owner(lease, state, 7); }
  EXPECT_EQ(lease->load(), 9u);
  EXPECT_EQ(state->load(), 3);

  { BridgeLeaseDropGuard drop(lease, 7); }
  EXPECT_EQ(lease->load(), 9u);
  {
    BridgeLeaseDropGuard drop(lease, 9);
    BridgeLeaseDropGuard moved(std::move(drop));
  }
  EXPECT_EQ(lease->load(), 0u);
}

TEST(BridgeGuards, DirectPathFlagIsLoweredWhenTheRelaySessionEnds) {
  auto flag = make_p2p_crypto_flag();
  EXPECT_FALSE(flag->load());
  {
    ClearP2pCryptoOnDrop guard(flag);
    flag->store(true);
  }
  EXPECT_FALSE(flag->load());
}

TEST(Register, AHolderThatFailsLeavesItUnusableWithoutReportingErrors) {
  Register<std::map<std::string, int>> reg;
  EXPECT_TRUE(reg.with([](auto& m) { m["a"] = 1; }));
  EXPECT_FALSE(reg.with([](auto&) { throw std::runtime_error("holder failed"); }));
  EXPECT_FALSE(reg.usable());
  EXPECT_EQ(reg.with([](auto& m) { return m.size(); }), std::nullopt);
  EXPECT_FALSE(reg.with([](auto& m) { m["b"] = 2; }));
}

}  // namespace
}  // namespace korvel::core::tunnel
