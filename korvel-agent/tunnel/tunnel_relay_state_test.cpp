#include "korvel-agent/tunnel/tunnel_relay_state.hpp"

#include <gtest/gtest.h>

#include "korvel-agent/tunnel/tunnel_registers.hpp"

namespace korvel::core::tunnel {
namespace {

TEST(TunnelRelayState, TheSessionServerSeesTheRegistersThroughIt) {
  auto flag = make_p2p_crypto_flag();
  TunnelRelayState state(flag);
  const RelayState& server_view = state;
  EXPECT_EQ(server_view.active_relay_rtt_ms(), std::nullopt);

  const std::string url = "wss://state-a.test";
  ActiveRelayBridgeScope scope(1);
  set_active_relay_url(url, 1);
  scope.set(url);
  store_leg_rtt(url, 1, 33);
  EXPECT_EQ(server_view.active_relay_url(), url);
  EXPECT_EQ(server_view.active_relay_rtt_ms(), 33u);

  const auto before = server_view.media_backpressure();
  RELAY_MEDIA_BACKPRESSURE.fetch_add(1, std::memory_order_relaxed);
  EXPECT_EQ(server_view.media_backpressure(), before + 1);

  flag->store(true);
  EXPECT_TRUE(server_view.p2p_active());

  (void)take_reregister_request();
  state.request_reregister();
  EXPECT_TRUE(take_reregister_request());
  clear_leg_rtt(url, 1);
}

}  // namespace
}  // namespace korvel::core::tunnel
