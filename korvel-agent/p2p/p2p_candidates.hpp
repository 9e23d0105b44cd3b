#pragma once

// The negotiation's sockets and address candidates: the dual-stack bind with its IPv4 fallback, host
// candidates from the default routes, server-reflexive candidates learnt by STUN over the negotiation
// socket, the local NAT class, the record of failed STUN servers, and the small address and random
// helpers of the negotiation.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/net/host_resolver.hpp"
#include "korvel-agent/p2p/datagram_socket.hpp"
#include "korvel-agent/p2p/p2p_signaling.hpp"
#include "korvel-agent/p2p/socket_addr.hpp"
#include "korvel-agent/p2p/stun.hpp"
#include "korvel-agent/runtime/runtime.hpp"

namespace korvel::p2p {

enum class NatType : std::uint8_t { Cone, Symmetric, Unknown };
// "cone", "symmetric", "unknown".
std::string_view nat_text(NatType nat);

// A bound socket of the direct path and its local address.
struct BoundSocket {
  std::shared_ptr<DatagramSocket> socket;
  SocketAddr local;
};

// How the negotiation binds its sockets: `bind_p2p_socket` in the agent, in-memory sockets in tests.
using SocketBinder = std::function<core::Awaitable<core::Expected<BoundSocket>>()>;

// An IPv6 UDP socket with IPV6_V6ONLY switched off explicitly (whatever the system default), non-blocking,
// bound to [::]:0. Blocking; the caller runs it on the blocking pool. Returns the descriptor.
core::Expected<int> bind_dual_stack_udp();

// The negotiation socket: dual-stack on the blocking pool, else IPv4 on 0.0.0.0:0. `dual_stack` replaces
// the dual-stack step (tests make it fail).
core::Awaitable<core::Expected<BoundSocket>> bind_p2p_socket(
    core::RuntimeContext rt, std::function<core::Expected<int>()> dual_stack = bind_dual_stack_udp);

// Where the default-route lookups point (a connected UDP socket sends nothing): public resolvers by
// default, a fake's address in tests.
struct RouteProbe {
  std::string resolver_v4 = "8.8.8.8";
  std::string resolver_v6 = "2001:4860:4860::8888";
  std::uint16_t port = 80;
};

// The local address the system would use for the default route of the family, or none.
std::optional<SocketAddr> default_route_ip(bool want_v6, const RouteProbe& probe = {});
// The host candidates for `port`: the IPv4 default-route address, then the IPv6 one unless it is
// unspecified, loopback, link-local or unique-local.
std::vector<Endpoint> host_endpoints_for_port(std::uint16_t port, const RouteProbe& probe = {});

// Appends `addr` unless an equal address is present.
void push_unique_addr(std::vector<SocketAddr>& list, const SocketAddr& addr);

// The most addresses taken from one answer.
inline constexpr std::size_t kMaxPeerTargets = 16;
// Whether the negotiation would send a punch to `addr`: not port 0, not an unspecified, multicast or
// broadcast address (IPv4-mapped forms judged by their IPv4 address).
bool is_punchable(const SocketAddr& addr);
// The peer's addresses to punch: its host endpoints, then its server-reflexive ones, each parsed as
// "ip:port" or "[ip]:port"; unparsable, duplicate and unpunchable entries dropped, at most 16.
std::vector<SocketAddr> endpoints_to_addrs(std::span<const Endpoint> srflx, std::span<const Endpoint> host);
// The candidate form of an address: IP text without brackets or scope, and the port.
Endpoint to_endpoint(const SocketAddr& addr);

// "a.b.c.d:port" or "[v6]:port", without scope.
std::string format_socket(const SocketAddr& addr);

// The punch id: the first 8 bytes of the session id text, zero padded.
std::array<std::uint8_t, 8> session_id_8(std::string_view session_id);

// A cheap non-cryptographic 32-bit number (burst jitter).
std::uint32_t rand_u32();
// 12 bytes from the operating system's random source, for a STUN transaction id.
stun::TransactionId random_12();
// 8 bytes from the operating system's random source.
std::array<std::uint8_t, 8> random_8();

// IPv4 STUN servers that failed, each forgotten 10 minutes after its failure. The agent shares one
// record across negotiations; tests make their own.
class DeadStun {
 public:
  static constexpr auto kForgetAfter = std::chrono::minutes(10);

  bool contains(const SocketAddr& server, core::TimePoint now);
  void insert(const SocketAddr& server, core::TimePoint now);

  // The record of the process.
  static std::shared_ptr<DeadStun> process();

 private:
  std::mutex mutex_;
  std::map<std::string, core::TimePoint> failed_at_;
};

// One IPv4 STUN server (an address literal, or a name whose first IPv4 address is asked) and the host names
// tried, in order, for the IPv6 query.
struct StunServer {
  std::string host;
  std::uint16_t port = 3478;
};
struct StunHost {
  std::string name;
  std::uint16_t port = 3478;
};
struct StunConfig {
  std::vector<StunServer> v4 = default_v4();
  std::vector<StunHost> v6 = default_v6();

  // Without an IPv4 address of the product's own, the public host that the IPv6 query falls back to.
  static std::vector<StunServer> default_v4();
  static std::vector<StunHost> default_v6();
};

// What gathering over the negotiation socket learnt.
struct Gathered {
  std::vector<SocketAddr> candidates;  // unique server-reflexive addresses
  std::vector<SocketAddr> answered;    // IPv4 servers that answered, in list order
  NatType nat = NatType::Unknown;
};

struct GatherContext {
  core::Clock& clock;
  DeadStun& dead;
  core::HostResolver& resolver;
};

// IPv4 STUN over the socket: candidates, answering servers and the NAT class (from the first two mapped
// results: equal gives cone, different symmetric, fewer than two unknown). A server given by name is
// resolved first (1.5 s); one without an IPv4 address is left out. Failed servers go to `dead`; servers
// found there are skipped.
core::Awaitable<Gathered> gather_v4(DatagramSocket& socket, const std::vector<StunServer>& servers,
                                    GatherContext ctx);
// The IPv6 query: the first host name that resolves (1.5 s) to an IPv6 address is asked once (1 s); an
// answer joins the candidates.
core::Awaitable<void> query_v6(DatagramSocket& socket, const std::vector<StunHost>& hosts, GatherContext ctx,
                               std::vector<SocketAddr>& candidates);

}  // namespace korvel::p2p
