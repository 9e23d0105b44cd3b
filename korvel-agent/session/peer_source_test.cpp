#include "korvel-agent/session/peer_source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace korvel::core {
namespace {

PeerSource of(const char* text) { return peer_source(boost::asio::ip::make_address(text)); }

TEST(PeerSource, AHostIsItsIpv4AddressOrItsIpv6AddressWithinItsSlash64) {
  const struct {
    const char* name;
    const char* address;
    PeerSource source;
  } cases[] = {
      {"IPv4", "192.0.2.7", {"192.0.2.7", "192.0.2.7"}},
      {"IPv4 through the dual-stack listener", "::ffff:192.0.2.7", {"192.0.2.7", "192.0.2.7"}},
      {"global IPv6", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", {"2001:db8:1:2::/64", "2001:db8:1:2:aaaa:bbbb:cccc:dddd"}},
      {"another address of that host", "2001:db8:1:2::1", {"2001:db8:1:2::/64", "2001:db8:1:2::1"}},
      {"a neighbour on that /64", "2001:db8:1:2::ca", {"2001:db8:1:2::/64", "2001:db8:1:2::ca"}},
      {"the next /64", "2001:db8:1:3::ca", {"2001:db8:1:3::/64", "2001:db8:1:3::ca"}},
      {"unique local", "fd00:64::1", {"fd00:64::/64", "fd00:64::1"}},
      {"link-local on link 2", "fe80::1%2", {"fe80::/64%2", "fe80::1%2"}},
      {"link-local on link 3", "fe80::1%3", {"fe80::/64%3", "fe80::1%3"}},
      {"IPv6 loopback", "::1", {"::/64", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(of(c.address).network, c.source.network);
    EXPECT_EQ(of(c.address).address, c.source.address);
    EXPECT_EQ(of(c.address).grouped(), c.source.network != c.source.address);
  }
  // The two addresses of one host, and the neighbour, share a network and are told apart within it.
  EXPECT_EQ(of("2001:db8:1:2::1").network, of("2001:db8:1:2::ca").network);
  EXPECT_NE(of("2001:db8:1:2::1").address, of("2001:db8:1:2::ca").address);
}

}  // namespace
}  // namespace korvel::core
