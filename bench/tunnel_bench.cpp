// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The relay bridge's cost: 200 KiB Binary frames sent by the fake relay over TLS to a bridged relay leg, which
// forwards them to a local WebSocket sink, beside the same frames sent over one TLS WebSocket hop to a plain
// relay connection that reads them. Batches of both take turns in one run; the throughput ratio and the
// per-frame latency the bridge adds (p50, p99, one frame at a time) are reported as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/net/relay_connect.hpp"
#include "korvel-agent/runtime/runtime.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/tunnel/tunnel_client.hpp"
#include "korvel-agent/tunnel/tunnel_env.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/map_resolver.hpp"

namespace {

using namespace korvel;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 200 * 1024;
constexpr std::size_t kBatch = 64;  // 12.5 MiB a batch
constexpr int kLatencyRounds = 200;

// Counts what arrives, wherever it arrives.
struct Arrivals {
  std::atomic<std::uint64_t> count{0};
  void wait_for(std::uint64_t n) const {
    while (count.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
};

core::Awaitable<void> read_all(std::shared_ptr<core::RelayConnection> conn, Arrivals* arrivals) {
  for (;;) {
    auto m = co_await conn->read();
    if (!m) co_return;
    arrivals->count.fetch_add(1, std::memory_order_release);
  }
}

struct Bench {
  Bench() {
    core::set_log_filter(core::LogFilter::parse("off"));
    testing::FakeWsOptions o;
    o.handler = [this](std::shared_ptr<testing::FakeWsConn> conn) -> boost::asio::awaitable<void> {
      for (;;) {
        auto m = co_await conn->read();
        if (!m) co_return;
        local.count.fetch_add(1, std::memory_order_release);
      }
    };
    sink = std::make_unique<testing::FakeWsServer>(std::move(o));

    auto clock = runtime.context().clock;
    core::RelayNet net{clock, std::make_shared<testing::MapResolver>(), ca.trust()};
    // One TLS hop: a relay connection that only reads.
    auto hop_conn = runtime.block_on(core::connect_relay_wss(relay.agent_url(), net)).value();
    if (!hop_conn) throw std::runtime_error(hop_conn.error().to_string());
    hop = std::make_shared<core::RelayConnection>(std::move(*hop_conn));
    testing::FakeRelay::wait_for([&] { return relay.agent_connections() == 1; });
    hop_id = 1;
    hop_reader = core::spawn(runtime.context().executor, read_all(hop, &direct));

    // A relay leg bridged to the sink.
    client = core::tunnel::TunnelClient::with_relays_p2p_state_pairing_and_crypto(
        {relay.agent_url()}, "bench-token", sink->port(), std::make_shared<std::atomic<std::uint8_t>>(0),
        std::make_shared<std::atomic<std::uint8_t>>(0), core::Key32{}, nullptr, core::make_p2p_crypto_flag());
    auto env = core::tunnel::TunnelEnv::with(clock, net);
    env->negotiate = core::tunnel::relay_only_negotiation();
    client.env = std::move(env);
    leg = core::spawn(runtime.context().executor, client.connect_and_relay(relay.agent_url(), false));
    testing::FakeRelay::wait_for([&] { return !relay.registrations().empty(); });
    leg_id = relay.registrations().front().conn;
    relay.matched(leg_id);
    testing::FakeRelay::wait_for([&] { return client.tunnel_state->load() == core::tunnel::kTunnelStateBridged; });
  }
  ~Bench() {
    relay.close(1000, leg_id);
    (void)leg.join_blocking();
    hop->abort();
    (void)hop_reader.join_blocking();
  }

  // Sends `n` frames to `conn` and waits until `arrivals` has seen them all; the seconds it took.
  double batch(std::uint64_t conn, Arrivals& arrivals, std::size_t n) {
    const std::uint64_t target = arrivals.count.load() + n;
    const auto start = Steady::now();
    for (std::size_t i = 0; i < n; ++i) relay.send_binary(frame, conn);
    arrivals.wait_for(target);
    return std::chrono::duration<double>(Steady::now() - start).count();
  }

  core::Runtime runtime{2};
  testing::TestCa ca;
  testing::FakeRelay relay{ca};
  Arrivals local;
  Arrivals direct;
  std::unique_ptr<testing::FakeWsServer> sink;
  std::shared_ptr<core::RelayConnection> hop;
  core::JoinHandle<void> hop_reader;
  std::uint64_t hop_id = 0;
  std::uint64_t leg_id = 0;
  core::tunnel::TunnelClient client;
  core::JoinHandle<core::Expected<bool>> leg;
  const std::string frame = std::string(kFrameBytes, '\x02');
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void RelayBridgeVsOneTlsHop(benchmark::State& state) {
  Bench b;
  double bridge_s = 0;
  double hop_s = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    // Batches take turns going first.
    if (round++ % 2 == 0) {
      bridge_s += b.batch(b.leg_id, b.local, kBatch);
      hop_s += b.batch(b.hop_id, b.direct, kBatch);
    } else {
      hop_s += b.batch(b.hop_id, b.direct, kBatch);
      bridge_s += b.batch(b.leg_id, b.local, kBatch);
    }
  }
  std::vector<double> bridge_ms;
  std::vector<double> hop_ms;
  for (int i = 0; i < kLatencyRounds; ++i) {
    bridge_ms.push_back(b.batch(b.leg_id, b.local, 1) * 1000);
    hop_ms.push_back(b.batch(b.hop_id, b.direct, 1) * 1000);
  }
  const double bytes = static_cast<double>(round * kBatch * kFrameBytes);
  state.counters["bridge_MiBps"] = bytes / bridge_s / (1024 * 1024);
  state.counters["hop_MiBps"] = bytes / hop_s / (1024 * 1024);
  state.counters["bridge_vs_hop"] = hop_s / bridge_s;
  const double hop_p50 = percentile(hop_ms, 0.5);
  state.counters["frame_ms_hop_p50"] = hop_p50;
  state.counters["frame_ms_hop_p99"] = percentile(hop_ms, 0.99);
  state.counters["frame_ms_bridge_p50"] = percentile(bridge_ms, 0.5);
  state.counters["frame_ms_bridge_p99"] = percentile(bridge_ms, 0.99);
  // What the bridge adds to each frame, against the hop's typical frame: a difference of two p99s can go
  // negative when one hop frame stalls.
  std::vector<double> added_ms;
  for (const double ms : bridge_ms) added_ms.push_back(ms - hop_p50);
  state.counters["added_ms_p50"] = percentile(added_ms, 0.5);
  state.counters["added_ms_p99"] = percentile(added_ms, 0.99);
}
BENCHMARK(RelayBridgeVsOneTlsHop)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
