// The direct-path transport over real loopback UDP.
//
// P2pGoodput: 200 KiB reliable frames from one transport to another, one after the other; goodput
// against the pacing ceiling of the fragment sender (4 fragments of 1186 bytes per 2 ms), with the
// resends per frame.
//
// P2pReceivePath: datagrams per second through the transport's receive path against bare loops draining the
// same socket, in one run. Each pass drains the same number of datagrams queued beforehand in the socket's
// receive buffer, on the runtime's worker thread (the thread that filled the buffer has its data in cache),
// in that thread's CPU time: on a busy machine the wall-clock time of a pass says more about the other
// processes than about the pass. The transport hands its frames to a channel of the capacity the negotiation
// gives it, emptied by a task on the same runtime as the tunnel would; its pass runs from the start of its
// tasks until that task took the last frame (the keepalives are followed by one DATA for that).
// The baseline of each case makes the system calls the format requires and nothing else: a recvfrom for every
// datagram, and a sendto for every acknowledgement the format asks for (every DATA packet, so every datagram
// of the DATA case and the last fragment of each fragmented packet); fragments are read to their place in a
// buffer of their packet, as joining them requires. `ratio_to_baseline` is the transport's rate over the
// baseline's: in each iteration the fastest of three passes of each side, run in turns, and the median over the
// iterations. A bare recvmmsg loop and a bare recvfrom loop into one small buffer are timed beside.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstring>
#include <thread>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/p2p/p2p_transport.hpp"
#include "korvel-agent/p2p/udp_socket.hpp"

namespace {

using namespace korvel;
using namespace std::chrono_literals;
using p2p::SocketAddr;
using Clock = std::chrono::steady_clock;

// The calling thread's CPU time.
Clock::duration thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

constexpr double kPacingCeiling = 4.0 * 1186 / 0.002;  // bytes per second
constexpr std::size_t kFrameBytes = 200 * 1024;

SocketAddr local_of(const p2p::UdpSocket& s) { return *s.local_addr(); }

// Two UDP sockets on 127.0.0.1; none (and the benchmark skipped) when they cannot be bound.
std::optional<std::pair<std::shared_ptr<p2p::UdpSocket>, std::shared_ptr<p2p::UdpSocket>>> loopback_pair(
    const core::Runtime& rt, benchmark::State& state) {
  auto a = p2p::UdpSocket::bind(rt.executor(), SocketAddr::v4(127, 0, 0, 1, 0));
  auto b = p2p::UdpSocket::bind(rt.executor(), SocketAddr::v4(127, 0, 0, 1, 0));
  if (!a || !b) {
    state.SkipWithError("cannot bind on loopback");
    return std::nullopt;
  }
  return std::pair{*a, *b};
}

struct Endpoint {
  std::shared_ptr<p2p::P2pTransport> transport;
  core::Receiver<p2p::IncomingFrame> frames;
  core::JoinHandle<void> io;
};

Endpoint open_transport(const core::Runtime& rt, std::shared_ptr<p2p::DatagramSocket> socket, SocketAddr peer,
                        std::size_t capacity) {
  auto [tx, rx] = core::channel<p2p::IncomingFrame>(capacity);
  p2p::P2pTransportConfig config;
  config.peer = peer;
  config.frame_tx = std::move(tx);
  auto created = p2p::P2pTransport::with_socket(p2p::TransportContext::from(rt.context()), std::move(socket),
                                                std::move(config));
  Endpoint e;
  e.transport = created->transport;
  e.frames = std::move(rx);
  return e;
}

core::Awaitable<bool> send_and_receive(std::shared_ptr<p2p::P2pTransport> a, const std::vector<std::uint8_t>* payload,
                                       core::Receiver<p2p::IncomingFrame>* b_frames) {
  auto sent = co_await a->send_packet(p2p::msg::kData, *payload, true);
  if (!sent) co_return false;
  auto frame = co_await b_frames->recv();
  co_return frame && frame->bytes.size() == payload->size();
}

void P2pGoodput(benchmark::State& state) {
  core::logger("core::p2p_transport")->set_level(spdlog::level::err);
  core::Runtime rt(2, 1);
  const auto sockets = loopback_pair(rt, state);
  if (!sockets) return;
  const auto& [a_socket, b_socket] = *sockets;
  auto a = open_transport(rt, a_socket, local_of(*b_socket), 32);
  auto b = open_transport(rt, b_socket, local_of(*a_socket), 32);
  a.io = a.transport->spawn_io();
  b.io = b.transport->spawn_io();
  std::vector<std::uint8_t> payload(kFrameBytes);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  payload[0] = 2;
  payload[1] = 0x82;

  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto ok = rt.block_on(send_and_receive(a.transport, &payload, &b.frames));
    elapsed += Clock::now() - t0;
    if (!ok || !*ok) {
      state.SkipWithError("a frame was lost");
      break;
    }
  }
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double frames = static_cast<double>(state.iterations());
  const double goodput = frames * kFrameBytes / secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * kFrameBytes));
  state.counters["goodput_MBps"] = goodput / 1e6;
  state.counters["ceiling_MBps"] = kPacingCeiling / 1e6;
  state.counters["ratio_to_ceiling"] = goodput / kPacingCeiling;
  state.counters["resends_per_frame"] = static_cast<double>(a.transport->retransmissions()) / frames;
  a.transport->shutdown();
  b.transport->shutdown();
  (void)a.io.join_blocking();
  (void)b.io.join_blocking();
}

// ---------------------------------------------------------------------------------------------------------

// The capacity of the received frames' channel, as the negotiation makes it.
constexpr std::size_t kFrameChannel = 32;

// The tunnel's part: takes `expected` frames from the channel as they come. How many came, and the worker
// thread's CPU time when the last one was taken.
struct Taken {
  std::size_t frames = 0;
  Clock::duration at{};
};
core::Awaitable<Taken> take_frames(core::Receiver<p2p::IncomingFrame>* frames, std::size_t expected) {
  Taken taken;
  while (taken.frames < expected) {
    // What is there is taken at once; the task waits only on an empty channel.
    if (frames->try_recv()) {
      ++taken.frames;
      continue;
    }
    auto frame = co_await frames->recv();
    if (!frame) break;
    ++taken.frames;
  }
  taken.at = thread_cpu_now();
  co_return taken;
}

// Starts the transport's tasks from the worker thread; that thread's CPU time just before.
core::Awaitable<std::pair<core::JoinHandle<void>, Clock::duration>> start_io(std::shared_ptr<p2p::P2pTransport> t) {
  const auto at = thread_cpu_now();
  co_return std::pair{t->spawn_io(), at};
}

// The datagram the peer floods the receiver with, the `n`th of `count`.
std::vector<std::uint8_t> flood_datagram(int kind, std::uint32_t n, std::size_t count) {
  if (kind == 1 && n + 1 == count) kind = 0;  // the keepalives end with one DATA, which shows they were all read
  switch (kind) {
    case 0: {  // a small session message: acknowledged and handed over
      std::vector<std::uint8_t> payload(64, 0x33);
      payload[0] = 2;
      payload[1] = 0x10;
      return p2p::encode_packet(2, n + 1, p2p::msg::kData, payload);
    }
    case 1:  // a keepalive: read, checked and dropped
      return p2p::encode_packet(2, 0, p2p::msg::kKeepalive, {});
    default: {  // full-size fragments of 200 KiB frames: stored and joined, one frame per 173 fragments
      constexpr std::uint32_t kCount = 173;
      const std::uint32_t msg_id = n / kCount + 1;
      const std::uint8_t index = static_cast<std::uint8_t>(n % kCount);
      std::vector<std::uint8_t> frag(6 + (index + 1 == kCount ? kFrameBytes + 8 - 172 * 1186 : 1186), 0x44);
      frag[0] = static_cast<std::uint8_t>(msg_id >> 24);
      frag[1] = static_cast<std::uint8_t>(msg_id >> 16);
      frag[2] = static_cast<std::uint8_t>(msg_id >> 8);
      frag[3] = static_cast<std::uint8_t>(msg_id);
      frag[4] = kCount;
      frag[5] = index;
      if (index == 0) {  // the joined packet's header: a DATA of 200 KiB
        const auto head = p2p::encode_packet(2, msg_id, p2p::msg::kData, std::vector<std::uint8_t>(kFrameBytes));
        std::copy(head.begin(), head.begin() + 10, frag.begin() + 6);
      }
      return p2p::encode_packet(2, 0, p2p::msg::kMsgFrag, frag);
    }
  }
}

sockaddr_in sockaddr_of(const SocketAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.data(), 4);
  return sa;
}

void fill(int sender_fd, const SocketAddr& to, int kind, std::size_t count) {
  const auto dest = sockaddr_of(to);
  for (std::uint32_t n = 0; n < count; ++n) {
    const auto d = flood_datagram(kind, n, count);
    (void)::sendto(sender_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  }
}

void drain_quietly(int fd) {
  std::vector<std::uint8_t> buf(65'536);
  while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
  }
}

// Bare loops on the same socket.
std::size_t drain_recvmmsg(int fd) {
  constexpr unsigned kBatch = 64;
  static std::vector<std::uint8_t> buffers(kBatch * 2048);
  mmsghdr msgs[kBatch]{};
  iovec iovs[kBatch]{};
  sockaddr_storage from[kBatch]{};
  std::size_t total = 0;
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iovs[i] = {buffers.data() + i * 2048, 2048};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

std::size_t drain_recvfrom(int fd) {
  static std::vector<std::uint8_t> buf(65'507);
  std::size_t total = 0;
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    if (::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
      return total;
    }
    ++total;
  }
}

// The same with an acknowledgement sent back to the source after every `every`-th datagram.
std::size_t drain_recvfrom_ack(int fd, std::size_t every) {
  static std::vector<std::uint8_t> buf(65'507);
  std::array<std::uint8_t, p2p::kHeaderLen> ack{};
  std::size_t total = 0;
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return total;
    if (++total % every != 0) continue;
    p2p::write_header(ack.data(), (std::uint32_t{buf[1]} << 24) | (buf[2] << 16) | (buf[3] << 8) | buf[4],
                      p2p::msg::kAck, 0);
    (void)::sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
  }
}

// The fragments: each one read to where its chunk goes in a buffer of the whole packet (a receiver that joins
// them has to put them there), the last of each packet acknowledged.
std::size_t drain_fragments_ack(int fd) {
  constexpr std::size_t kCount = 173;
  static std::vector<std::uint8_t> packet((kCount - 1) * p2p::kFragChunk + 65'507);
  std::array<std::uint8_t, p2p::kHeaderLen> ack{};
  std::size_t total = 0;
  for (;;) {
    std::uint8_t* const at = packet.data() + (total % kCount) * p2p::kFragChunk;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd, at, 65'507, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return total;
    if (++total % kCount != 0) continue;
    p2p::write_header(ack.data(), (std::uint32_t{at[1]} << 24) | (at[2] << 16) | (at[3] << 8) | at[4], p2p::msg::kAck,
                      0);
    (void)::sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
  }
}

// What the format asks of a receiver of each case, done with the plain system calls: every DATA acknowledged
// (each datagram of case 0, each 173rd of case 2, which completes a packet, the last one of case 1), keepalives
// only read, fragments read into their packet.
std::size_t drain_baseline(int kind, int fd, std::size_t count) {
  switch (kind) {
    case 0: return drain_recvfrom_ack(fd, 1);
    case 1: return drain_recvfrom_ack(fd, count);
    default: return drain_fragments_ack(fd);
  }
}

// Pins the calling thread to the first processor it may run on and the runtime's worker to the second, for the
// life of the value; nothing when there are not two.
class Pinned {
 public:
  explicit Pinned(core::Runtime& rt) {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0 || CPU_COUNT(&before_) < 2) return;
    int cpus[2];
    int found = 0;
    for (int c = 0; c < CPU_SETSIZE && found < 2; ++c) {
      if (CPU_ISSET(c, &before_)) cpus[found++] = c;
    }
    auto pin = [](int cpu) -> core::Awaitable<void> {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)::sched_setaffinity(0, sizeof one, &one);
      co_return;
    };
    (void)rt.block_on(pin(cpus[1]));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[0], &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~Pinned() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

// Runs a bare drain loop on the runtime's worker thread and returns what it drained and how much of the
// thread's CPU time it took.
template <class F>
std::pair<std::size_t, Clock::duration> on_worker(core::Runtime& rt, F drain, int fd) {
  auto timed = [](F f, int socket) -> core::Awaitable<std::pair<std::size_t, Clock::duration>> {
    const auto t0 = thread_cpu_now();
    const std::size_t n = f(socket);
    co_return std::pair{n, thread_cpu_now() - t0};
  };
  return *rt.block_on(timed(std::move(drain), fd));
}

void P2pReceivePath(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  core::logger("core::p2p_transport")->set_level(spdlog::level::err);
  core::Runtime rt(1, 1);
  auto bound = p2p::UdpSocket::bind(rt.executor(), SocketAddr::v4(127, 0, 0, 1, 0));
  // The peer's socket is a plain one: a peer's socket belongs to another machine, not to the receiver's runtime.
  const int sfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sender_at = sockaddr_of(SocketAddr::v4(127, 0, 0, 1, 0));
  socklen_t sender_len = sizeof sender_at;
  if (!bound || sfd < 0 || ::bind(sfd, reinterpret_cast<const sockaddr*>(&sender_at), sizeof sender_at) != 0 ||
      ::getsockname(sfd, reinterpret_cast<sockaddr*>(&sender_at), &sender_len) != 0) {
    if (sfd >= 0) ::close(sfd);
    state.SkipWithError("cannot bind on loopback");
    return;
  }
  const std::shared_ptr<p2p::UdpSocket> receiver = *bound;
  const SocketAddr s_addr = SocketAddr::v4(127, 0, 0, 1, ntohs(sender_at.sin_port));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{sfd};
  // The filling thread and the draining worker each keep a processor of their own, the same one all along: every
  // pass then finds the queued datagrams as far away in the caches as every other.
  const Pinned pinned(rt);
  const int rfd = receiver->native_handle();
  int big = 256 << 20;
  if (::setsockopt(rfd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    (void)::setsockopt(rfd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  const SocketAddr r_addr = local_of(*receiver);

  // As many datagrams as the receive buffer surely holds, a whole number of frames for the fragments.
  std::size_t count = kind == 2 ? 173 * 64 : 16'384;
  fill(sfd, r_addr, kind, count);
  const std::size_t fits = drain_recvfrom(rfd);
  if (fits < count) count = kind == 2 ? fits / 173 * 173 : fits * 9 / 10;
  if (count == 0) {
    state.SkipWithError("the receive buffer holds no datagram");
    return;
  }
  const std::size_t expected_frames = kind == 0 ? count : kind == 2 ? count / 173 : 1;

  // One drain by the transport: its time, or none when it did not hand over every frame. Timed on the worker
  // thread from the start of the transport's tasks until the tunnel took the last frame.
  const auto transport_drain = [&]() -> std::optional<Clock::duration> {
    drain_quietly(sfd);
    fill(sfd, r_addr, kind, count);
    auto e = open_transport(rt, receiver, s_addr, kFrameChannel);
    // The tunnel's part, on the same runtime: it takes each frame as it comes (a full channel holds the
    // transport back until it has).
    auto tunnel = core::spawn(rt.executor(), take_frames(&e.frames, expected_frames));
    auto started = rt.block_on(start_io(e.transport));
    const auto taken = tunnel.join_blocking();
    e.transport->shutdown();
    if (started) (void)started->first.join_blocking();
    drain_quietly(rfd);
    if (!started || !taken || taken->frames != expected_frames) return std::nullopt;
    return taken->at - started->second;
  };
  const auto baseline_drain = [&] {
    drain_quietly(sfd);
    fill(sfd, r_addr, kind, count);
    return on_worker(rt, [kind, count](int fd) { return drain_baseline(kind, fd, count); }, rfd);
  };

  Clock::duration t_mmsg{}, t_from{}, t_base{}, t_ours{};
  std::vector<double> ratios;  // per iteration, the transport's rate over the baseline's
  bool ours_first = false;
  for (auto _ : state) {
    fill(sfd, r_addr, kind, count);
    const auto [got_mmsg, d_mmsg] = on_worker(rt, drain_recvmmsg, rfd);
    t_mmsg += d_mmsg;

    fill(sfd, r_addr, kind, count);
    const auto [got_from, d_from] = on_worker(rt, drain_recvfrom, rfd);
    t_from += d_from;

    // The baseline and the transport right after each other, in turns first, three times; the fastest pass of
    // each side counts (a pass the machine interrupted says nothing about either).
    std::optional<Clock::duration> d_ours;
    std::pair<std::size_t, Clock::duration> base{0, Clock::duration::max()};
    bool lost = false;
    for (int round = 0; round < 3; ++round) {
      const auto take_ours = [&] {
        const auto d = transport_drain();
        if (!d) lost = true;
        if (d && (!d_ours || *d < *d_ours)) d_ours = d;
      };
      const auto take_base = [&] {
        const auto b = baseline_drain();
        if (b.first != count) base.first = b.first;
        if (b.first == count) base = std::pair{count, std::min(base.second, b.second)};
      };
      if (ours_first) {
        take_ours();
        take_base();
      } else {
        take_base();
        take_ours();
      }
      ours_first = !ours_first;
    }
    if (lost || !d_ours) {
      state.SkipWithError("the transport did not hand over every frame");
      break;
    }
    t_base += base.second;
    t_ours += *d_ours;
    ratios.push_back(std::chrono::duration<double>(base.second).count() / std::chrono::duration<double>(*d_ours).count());
    if (got_mmsg != count || got_from != count || base.first != count) {
      state.SkipWithError("the receive buffer dropped datagrams");
      break;
    }
  }
  const double n = static_cast<double>(count) * static_cast<double>(state.iterations());
  const auto rate = [&](Clock::duration d) { return n / std::chrono::duration<double>(d).count(); };
  state.counters["datagrams"] = static_cast<double>(count);
  state.counters["transport_per_s"] = rate(t_ours);
  state.counters["baseline_per_s"] = rate(t_base);
  // The median of the iterations' ratios: an iteration in which the machine took the thread away from one side
  // for a while says nothing about either.
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_to_baseline"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["recvmmsg_per_s"] = rate(t_mmsg);
  state.counters["recvfrom_per_s"] = rate(t_from);
  state.counters["ratio_to_recvmmsg"] = rate(t_ours) / rate(t_mmsg);
  state.counters["ratio_to_recvfrom"] = rate(t_ours) / rate(t_from);
}

BENCHMARK(P2pGoodput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
// 0: DATA of 64 bytes (acknowledged, handed over); 1: KEEPALIVE; 2: MSG_FRAG of 1200 bytes (joined).
BENCHMARK(P2pReceivePath)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace
