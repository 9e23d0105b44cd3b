#include "korvel-agent/p2p/p2p_candidates.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvel-agent/p2p/udp_socket.hpp"
#include "testing/log_capture.hpp"

namespace korvel::p2p {
namespace {

TEST(BindP2pSocket, IsDualStackWithV6OnlySwitchedOff) {
  core::Runtime io{1, 1};
  auto bound = io.block_on(bind_p2p_socket(io.context()));
  ASSERT_TRUE(bound && *bound);
  const auto& b = **bound;
  ASSERT_TRUE(b.local.is_v6());
  EXPECT_NE(b.local.port, 0);
  int v6only = -1;
  socklen_t len = sizeof v6only;
  const auto fd = std::static_pointer_cast<UdpSocket>(b.socket)->native_handle();
  ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 0);
}

TEST(BindP2pSocket, FallsBackToIpv4WhenTheDualStackBindFails) {
  core::Runtime io{1, 1};
  korvel::testing::LogCapture log("core::p2p");
  auto failing = []() -> core::Expected<int> { return core::unexpected(core::Error("Address family not supported")); };
  auto bound = io.block_on(bind_p2p_socket(io.context(), failing));
  ASSERT_TRUE(bound && *bound);
  EXPECT_TRUE((*bound)->local.is_v4());
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "P2P dual-stack bind failed (Address family not supported); using IPv4-only"));
  EXPECT_FALSE(log.contains(spdlog::level::info, "P2P dual-stack bind"));
}

TEST(HostEndpoints, TheIpv4RouteAddressAlwaysAndNoLoopbackIpv6) {
  const RouteProbe loopback{"127.0.0.1", "::1", 80};
  EXPECT_EQ(host_endpoints_for_port(4242, loopback), (std::vector<Endpoint>{{"127.0.0.1", 4242}}));
  EXPECT_EQ(default_route_ip(true, loopback), SocketAddr::parse("::1", 0));
  const RouteProbe nowhere{"not an address", "also not", 80};
  EXPECT_TRUE(host_endpoints_for_port(1, nowhere).empty());
}

// Only addresses worth a punch, at most 16, host endpoints first.
TEST(EndpointsToAddrs, ParsesFiltersAndBounds) {
  const std::vector<Endpoint> host{{"10.1.2.3", 5000}, {"fe80::1", 5001}, {"192.168.1.9", 5002}};
  const std::vector<Endpoint> srflx{
      {"198.51.100.7", 6000}, {"10.1.2.3", 5000},        // a duplicate of a host endpoint
      {"2001:db8::7", 6001},  {"[2001:db8::8]", 6002},    // brackets do not parse
      {"relay.example", 6003}, {"0.0.0.0", 6004},        // a name; unspecified
      {"::", 6005},           {"224.0.0.251", 5353},      // unspecified; multicast
      {"ff02::fb", 5353},     {"255.255.255.255", 6006},  // multicast; broadcast
      {"::ffff:239.1.1.1", 6007}, {"198.51.100.8", 0},    // mapped multicast; port 0
      {"127.0.0.1", 6008},    {"fe80::2%3", 6009}};       // loopback passes; a scope does not parse
  const auto addrs = endpoints_to_addrs(srflx, host);
  std::vector<std::string> got;
  for (const auto& a : addrs) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.2.3:5000", "[fe80::1]:5001", "192.168.1.9:5002", "198.51.100.7:6000",
                                           "[2001:db8::7]:6001", "127.0.0.1:6008"}));

  std::vector<Endpoint> many;
  for (int i = 0; i < 40; ++i) many.push_back({"198.51.100." + std::to_string(i + 1), 7000});
  const auto bounded = endpoints_to_addrs(many, host);
  ASSERT_EQ(bounded.size(), kMaxPeerTargets);
  EXPECT_EQ(bounded.front(), SocketAddr::v4(10, 1, 2, 3, 5000));
  EXPECT_EQ(bounded.back(), SocketAddr::v4(198, 51, 100, 13, 7000));
}

TEST(AddressHelpers, FormatsAndPunchIds) {
  EXPECT_EQ(format_socket(SocketAddr::v4(203, 0, 113, 4, 80)), "203.0.113.4:80");
  auto v6 = *SocketAddr::parse("2001:db8::1", 9);
  v6.scope_id = 4;
  EXPECT_EQ(format_socket(v6), "[2001:db8::1]:9");
  EXPECT_EQ(to_endpoint(v6), (Endpoint{"2001:db8::1", 9}));
  EXPECT_EQ(session_id_8("0123456789abcdef"), (std::array<std::uint8_t, 8>{'0', '1', '2', '3', '4', '5', '6', '7'}));
  EXPECT_EQ(session_id_8("ab"), (std::array<std::uint8_t, 8>{'a', 'b', 0, 0, 0, 0, 0, 0}));
  std::vector<SocketAddr> list;
  push_unique_addr(list, SocketAddr::v4(1, 2, 3, 4, 5));
  push_unique_addr(list, SocketAddr::v4(1, 2, 3, 4, 5));
  push_unique_addr(list, SocketAddr::v4(1, 2, 3, 4, 6));
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace korvel::p2p
