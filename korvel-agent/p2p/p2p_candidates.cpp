// GCC 12 false positives inside coroutine frames (asio's frame allocator, a variant in a result).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/p2p/p2p_candidates.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/rand.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/p2p/p2p_telemetry.hpp"
#include "korvel-agent/p2p/udp_socket.hpp"
#include "korvel-agent/runtime/select.hpp"

namespace korvel::p2p {

namespace {

using namespace std::chrono_literals;

constexpr auto kResolveLimit = 1500ms;
constexpr auto kV6QueryLimit = 1s;

spdlog::logger& p2p_candidates_log() {
  static const std::shared_ptr<spdlog::logger> logger = core::logger("core::p2p");
  return *logger;
}

core::Error errno_error(const char* what) { return core::Error(std::strerror(errno)).context(what); }

// Closes a descriptor unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

sockaddr_storage to_sockaddr(const SocketAddr& a, socklen_t& len) {
  sockaddr_storage ss{};
  if (a.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(a.port);
    std::memcpy(&sa->sin_addr, a.ip.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(a.port);
    sa->sin6_scope_id = a.scope_id;
    std::memcpy(&sa->sin6_addr, a.ip.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

bool v6_is_offered(const SocketAddr& a) {
  const auto& ip = a.ip;
  const bool zero_head = std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_head && (ip[15] == 0 || ip[15] == 1)) return false;  // :: and ::1
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;    // fe80::/10
  if ((ip[0] & 0xfe) == 0xfc) return false;                     // fc00::/7
  return true;
}

// SipHash-1-3 with both keys zero.
class SipHash13 {
 public:
  void write(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      tail_ |= std::uint64_t{p[i]} << (8 * (len_ % 8));
      ++len_;
      if (len_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  std::uint64_t finish() {
    compress(tail_ | (std::uint64_t{static_cast<std::uint8_t>(len_)} << 56));
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t len_ = 0;
};

template <class T>
void write_le(SipHash13& h, T v) {
  std::uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  h.write(b, sizeof(T));
}

template <std::size_t N>
std::array<std::uint8_t, N> os_random() {
  std::array<std::uint8_t, N> out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The system source is unavailable: nothing sound is left to draw from.
    throw std::runtime_error("operating system random source failed");
  }
  return out;
}

}  // namespace

std::string_view nat_text(NatType nat) {
  switch (nat) {
    case NatType::Cone:
      return "cone";
    case NatType::Symmetric:
      return "symmetric";
    default:
      return "unknown";
  }
}

// ---------------------------------------------------------------------------------------------------------
// Sockets

core::Expected<int> bind_dual_stack_udp() {
  Fd s{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return core::unexpected(errno_error("create IPv6 UDP socket"));
  const int off = 0;
  if (::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return core::unexpected(errno_error("switch IPV6_V6ONLY off"));
  }
  const int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return core::unexpected(errno_error("make the socket non-blocking"));
  }
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return core::unexpected(errno_error("bind [::]:0"));
  }
  return s.release();
}

core::Awaitable<core::Expected<BoundSocket>> bind_p2p_socket(core::RuntimeContext rt,
                                                             std::function<core::Expected<int>()> dual_stack) {
  std::shared_ptr<UdpSocket> socket;
  bool dual = false;
  auto fd = co_await rt.blocking->run(std::move(dual_stack));
  core::Expected<int> made = fd ? std::move(*fd) : core::Expected<int>(core::unexpected(fd.error()));
  if (made) {
    auto adopted = UdpSocket::adopt(rt.executor, *made);
    if (adopted) {
      socket = *adopted;
      dual = true;
    } else {
      made = core::unexpected(core::Error("could not convert the socket to an async socket"));
    }
  }
  if (!socket) {
    p2p_candidates_log().debug("P2P dual-stack bind failed ({}); using IPv4-only", made.error().to_string());
    const auto any = SocketAddr::parse("0.0.0.0", 0);
    if (!any) co_return core::unexpected(core::Error("could not resolve to any address"));
    auto v4 = UdpSocket::bind(rt.executor, *any);
    if (!v4) co_return core::unexpected(std::move(v4).error());
    socket = *v4;
  }
  auto local = socket->local_addr();
  if (!local) co_return core::unexpected(std::move(local).error());
  if (dual) p2p_candidates_log().info("P2P dual-stack bind {}", redact_endpoint(*local));
  co_return BoundSocket{socket, *local};
}

// ---------------------------------------------------------------------------------------------------------
// Host candidates

std::optional<SocketAddr> default_route_ip(bool want_v6, const RouteProbe& probe) {
  const auto target = SocketAddr::parse(want_v6 ? probe.resolver_v6 : probe.resolver_v4, probe.port);
  if (!target || target->is_v6() != want_v6) return std::nullopt;
  Fd s{::socket(want_v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  socklen_t len = 0;
  const auto any = to_sockaddr(want_v6 ? SocketAddr::v6({}, 0) : SocketAddr::v4(0, 0, 0, 0, 0), len);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), len) != 0) return std::nullopt;
  const auto dest = to_sockaddr(*target, len);
  // Connecting a UDP socket only picks the route; nothing is sent.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&dest), len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  if (local.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sa->sin_addr);
    return SocketAddr::v4(b[0], b[1], b[2], b[3], 0);
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&local);
  std::array<std::uint8_t, 16> ip{};
  std::memcpy(ip.data(), &sa->sin6_addr, 16);
  return SocketAddr::v6(ip, 0);
}

std::vector<Endpoint> host_endpoints_for_port(std::uint16_t port, const RouteProbe& probe) {
  std::vector<Endpoint> out;
  if (auto v4 = default_route_ip(false, probe)) {
    v4->port = port;
    out.push_back(to_endpoint(*v4));
  }
  if (auto v6 = default_route_ip(true, probe); v6 && v6_is_offered(*v6)) {
    v6->port = port;
    out.push_back(to_endpoint(*v6));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Address helpers

void push_unique_addr(std::vector<SocketAddr>& list, const SocketAddr& addr) {
  if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(addr);
}

bool is_punchable(const SocketAddr& addr) {
  if (addr.port == 0) return false;
  const SocketAddr a = addr.canonical();
  if (a.is_v4()) {
    const auto& ip = a.ip;
    if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) return false;          // unspecified
    if (ip[0] >= 224 && ip[0] <= 239) return false;                                   // multicast
    if (ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255) return false;  // broadcast
    return true;
  }
  if (std::all_of(a.ip.begin(), a.ip.end(), [](std::uint8_t x) { return x == 0; })) return false;
  return a.ip[0] != 0xff;  // ff00::/8 multicast
}

std::vector<SocketAddr> endpoints_to_addrs(std::span<const Endpoint> srflx, std::span<const Endpoint> host) {
  std::vector<SocketAddr> out;
  auto take = [&](std::span<const Endpoint> list) {
    for (const auto& e : list) {
      if (out.size() == kMaxPeerTargets) return;
      // "[ip]:port" for IPv6 text, "ip:port" otherwise; a host name or a scope does not parse.
      if (e.ip.find('%') != std::string::npos) continue;
      const auto addr = SocketAddr::parse(e.ip, e.port);
      if (!addr || addr->is_v6() != (e.ip.find(':') != std::string::npos)) continue;
      if (!is_punchable(*addr)) continue;
      push_unique_addr(out, *addr);
    }
  };
  take(host);
  take(srflx);
  return out;
}

Endpoint to_endpoint(const SocketAddr& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(addr.is_v4() ? AF_INET : AF_INET6, addr.ip.data(), buf, sizeof buf);
  return Endpoint{buf, addr.port};
}

std::string format_socket(const SocketAddr& addr) {
  const auto e = to_endpoint(addr);
  if (addr.is_v4()) return e.ip + ":" + std::to_string(e.port);
  return "[" + e.ip + "]:" + std::to_string(e.port);
}

std::array<std::uint8_t, 8> session_id_8(std::string_view session_id) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size() && i < session_id.size(); ++i) out[i] = static_cast<std::uint8_t>(session_id[i]);
  return out;
}

std::uint32_t rand_u32() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  SipHash13 h;
  write_le<std::uint64_t>(h, static_cast<std::uint64_t>(secs.count()));
  write_le<std::uint32_t>(h, static_cast<std::uint32_t>(nanos.count()));
  write_le<std::uint64_t>(h, static_cast<std::uint64_t>(::pthread_self()));
  return static_cast<std::uint32_t>(h.finish());
}

stun::TransactionId random_12() { return os_random<12>(); }
std::array<std::uint8_t, 8> random_8() { return os_random<8>(); }

// ---------------------------------------------------------------------------------------------------------
// Failed STUN servers

bool DeadStun::contains(const SocketAddr& server, core::TimePoint now) {
  std::lock_guard lock(mutex_);
  const auto it = failed_at_.find(server.to_string());
  if (it == failed_at_.end()) return false;
  if (now - it->second >= kForgetAfter) {
    failed_at_.erase(it);
    return false;
  }
  return true;
}

void DeadStun::insert(const SocketAddr& server, core::TimePoint now) {
  std::lock_guard lock(mutex_);
  failed_at_[server.to_string()] = now;
}

std::shared_ptr<DeadStun> DeadStun::process() {
  static const auto record = std::make_shared<DeadStun>();
  return record;
}

// ---------------------------------------------------------------------------------------------------------
// STUN servers and gathering

std::vector<StunServer> StunConfig::default_v4() {
  const auto fallback = default_v6().back();
  return {StunServer{fallback.name, fallback.port}};
}

std::vector<StunHost> StunConfig::default_v6() {
  return {StunHost{"stun.tarvo.app", 3478}, StunHost{"stun.l.google.com", 19302}};
}

namespace {

// The first address of the family that `host` resolves to within the resolve limit.
core::Awaitable<std::optional<SocketAddr>> first_of(core::HostResolver& resolver, core::Clock& clock,
                                                    const std::string& host, std::uint16_t port, bool v6) {
  auto lookup = resolver.resolve(host, port);
  auto resolved = co_await core::timeout(clock, kResolveLimit, std::move(lookup));
  if (!resolved || !*resolved) co_return std::nullopt;
  for (const auto& a : **resolved) {
    if (a.is_v6() != v6) continue;
    if (auto addr = SocketAddr::parse(a.ip, port); addr && addr->is_v6() == v6) co_return addr;
  }
  co_return std::nullopt;
}

}  // namespace

core::Awaitable<Gathered> gather_v4(DatagramSocket& socket, const std::vector<StunServer>& servers,
                                    GatherContext ctx) {
  Gathered out;
  std::vector<SocketAddr> classification;
  for (std::size_t n = 0; n < servers.size(); ++n) {
    const auto& entry = servers[n];
    std::optional<SocketAddr> server = SocketAddr::parse(entry.host, entry.port);
    if (!server && !core::ip_literal(entry.host)) {
      server = co_await first_of(ctx.resolver, ctx.clock, entry.host, entry.port, false);
      if (!server) {
        p2p_candidates_log().warn("P2P STUN {}: no IPv4 address for the name", entry.host);
        continue;
      }
    }
    if (!server || !server->is_v4()) continue;
    if (ctx.dead.contains(*server, ctx.clock.now())) {
      p2p_candidates_log().info("P2P STUN {}: skipped (failed earlier this process)", entry.host);
      continue;
    }
    const stun::TransactionId id = random_12();
    auto query = stun::query_with_socket_attempts(socket, *server, id, n == 0 ? 2 : 1, ctx.clock);
    auto mapped = co_await std::move(query);
    if (mapped) {
      p2p_candidates_log().info("P2P STUN {} answered with {}", entry.host, redact_endpoint(*mapped));
      out.answered.push_back(*server);
      classification.push_back(*mapped);
      push_unique_addr(out.candidates, *mapped);
    } else {
      p2p_candidates_log().warn("P2P STUN {}: {}", entry.host, mapped.error().to_string());
      ctx.dead.insert(*server, ctx.clock.now());
    }
  }
  if (classification.size() >= 2) {
    const auto& a = classification[0];
    const auto& b = classification[1];
    const bool same = a.family == b.family && a.port == b.port &&
                      std::equal(a.ip.begin(), a.ip.begin() + (a.is_v4() ? 4 : 16), b.ip.begin());
    out.nat = same ? NatType::Cone : NatType::Symmetric;
  }
  co_return out;
}

core::Awaitable<void> query_v6(DatagramSocket& socket, const std::vector<StunHost>& hosts, GatherContext ctx,
                               std::vector<SocketAddr>& candidates) {
  std::optional<SocketAddr> server;
  for (const auto& host : hosts) {
    server = co_await first_of(ctx.resolver, ctx.clock, host.name, host.port, true);
    if (server) break;
  }
  if (!server) co_return;
  const stun::TransactionId id = random_12();
  auto query = stun::query_with_socket_attempts(socket, *server, id, 1, ctx.clock);
  auto answer = co_await core::timeout(ctx.clock, kV6QueryLimit, std::move(query));
  if (answer && *answer) {
    p2p_candidates_log().info("P2P STUN v6 answered with {}", redact_endpoint(**answer));
    push_unique_addr(candidates, **answer);
  } else {
    p2p_candidates_log().debug("P2P STUN v6 no answer");
  }
}

}  // namespace korvel::p2p
