#include "korvel-agent/p2p/socket_addr.hpp"

#include <gtest/gtest.h>

#include "korvel-agent/p2p/p2p_telemetry.hpp"

namespace korvel::p2p {
namespace {

SocketAddr addr(const char* ip, std::uint16_t port) {
  auto a = SocketAddr::parse(ip, port);
  EXPECT_TRUE(a.has_value()) << ip;
  return a.value_or(SocketAddr{});
}

TEST(SocketAddress, MappedAddressesAreCanonicallyIpv4AndIpv4DestinationsAreMappedOnIpv6Sockets) {
  const auto mapped = addr("::ffff:192.0.2.7", 4000);
  EXPECT_TRUE(mapped.is_v4_mapped());
  EXPECT_EQ(mapped.canonical(), SocketAddr::v4(192, 0, 2, 7, 4000));
  EXPECT_EQ(addr("2001:db8::1", 5).canonical(), addr("2001:db8::1", 5));

  const auto v4 = SocketAddr::v4(192, 0, 2, 7, 4000);
  EXPECT_EQ(v4.destination_for(true), mapped);
  EXPECT_EQ(v4.destination_for(false), v4);
  EXPECT_EQ(addr("2001:db8::1", 5).destination_for(true), addr("2001:db8::1", 5));
  EXPECT_EQ(v4.destination_for(true).to_string(), "[::ffff:192.0.2.7]:4000");
}

TEST(SocketAddress, EqualityCoversFamilyAddressPortAndForIpv6FlowAndScope) {
  EXPECT_EQ(SocketAddr::v4(10, 0, 0, 1, 5), addr("10.0.0.1", 5));
  EXPECT_NE(SocketAddr::v4(10, 0, 0, 1, 5), addr("10.0.0.1", 6));
  EXPECT_NE(SocketAddr::v4(10, 0, 0, 1, 5), addr("::ffff:10.0.0.1", 5));
  auto a = addr("fe80::1", 9);
  auto b = a;
  EXPECT_EQ(a, b);
  b.flowinfo = 3;
  EXPECT_NE(a, b);
  b = a;
  b.scope_id = 2;
  EXPECT_NE(a, b);
  EXPECT_EQ(addr("fe80::1%2", 9), b);
  EXPECT_FALSE(SocketAddr::parse("10.0.0.1%2", 1));
  EXPECT_FALSE(SocketAddr::parse("example.com", 1));
}

TEST(RedactEndpoint, ReducesAnAddressToFamilyScopeAndPortWords) {
  const struct {
    const char* ip;
    std::uint16_t port;
    const char* words;
  } cases[] = {
      {"127.0.0.1", 9876, "ipv4/loopback/ephemeral"},
      {"127.9.9.9", 0, "ipv4/loopback/none"},
      {"0.0.0.0", 53, "ipv4/unspecified/system"},
      {"0.1.2.3", 1024, "ipv4/public/ephemeral"},
      {"169.254.10.1", 80, "ipv4/link_local/system"},
      {"10.1.2.3", 1023, "ipv4/private/system"},
      {"172.16.0.1", 5000, "ipv4/private/ephemeral"},
      {"172.31.255.255", 5000, "ipv4/private/ephemeral"},
      {"172.32.0.1", 5000, "ipv4/public/ephemeral"},
      {"172.15.0.1", 5000, "ipv4/public/ephemeral"},
      {"192.168.1.1", 1, "ipv4/private/system"},
      {"100.64.0.1", 3478, "ipv4/public/ephemeral"},
      {"224.0.0.1", 5353, "ipv4/multicast/ephemeral"},
      {"239.255.255.255", 0, "ipv4/multicast/none"},
      {"240.0.0.1", 65535, "ipv4/public/ephemeral"},
      {"::", 0, "ipv6/unspecified/none"},
      {"::1", 443, "ipv6/loopback/system"},
      {"::2", 443, "ipv6/public/system"},
      {"fe80::1", 4000, "ipv6/link_local/ephemeral"},
      {"febf::1", 4000, "ipv6/link_local/ephemeral"},
      {"fec0::1", 4000, "ipv6/public/ephemeral"},
      {"fc00::1", 4000, "ipv6/private/ephemeral"},
      {"fdff::1", 4000, "ipv6/private/ephemeral"},
      {"ff02::1", 4000, "ipv6/multicast/ephemeral"},
      {"2001:db8::1", 19302, "ipv6/public/ephemeral"},
      {"::ffff:192.168.1.1", 5000, "ipv6/public/ephemeral"},
      {"::192.168.1.1", 80, "ipv6/public/system"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_endpoint(addr(c.ip, c.port)), c.words) << c.ip << " " << c.port;
}

}  // namespace
}  // namespace korvel::p2p
