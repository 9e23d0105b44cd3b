// The direct-path negotiation over real loopback UDP, end to end: the agent's negotiation against the fake
// app, with two fake STUN servers (a "cone" loopback, so no extra sockets).
//
// P2pNegotiationLoopback: time from the offer (its arrival at the app) to `Established`, p50 and p95 over
// 50 attempts, beside one STUN Binding round trip on the same loopback in the same run (p50 of 50). The
// negotiation's fixed waits (the app's 50 ms go lead, the commit's 350 ms pause and one 250 ms probe step)
// make up most of the first figure; the ratio shows how far the rest is from the network's own round trip.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/p2p/p2p.hpp"
#include "korvel-agent/p2p/udp_socket.hpp"
#include "testing/map_resolver.hpp"
#include "testing/p2p/fake_app.hpp"
#include "testing/p2p/fake_stun_server.hpp"

namespace {

using namespace korvel;
using namespace std::chrono_literals;
using p2p::SocketAddr;
using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 50;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void P2pNegotiationLoopback(benchmark::State& state) {
  core::set_log_filter(core::LogFilter::parse("off"));
  core::Runtime agent_rt{2, 4};
  core::Runtime other_rt{2, 2};
  auto stun1 = testing::FakeStunServer::udp(other_rt.executor(), SocketAddr::v4(127, 0, 0, 1, 0));
  auto stun2 = testing::FakeStunServer::udp(other_rt.executor(), SocketAddr::v4(127, 0, 0, 1, 0));
  if (!stun1 || !stun2) {
    state.SkipWithError("cannot bind the STUN servers on 127.0.0.1");
    return;
  }
  p2p::NegotiationEnv env = p2p::NegotiationEnv::defaults(agent_rt.context());
  env.stun.v4 = {p2p::StunServer{"127.0.0.1", stun1->address().port}, p2p::StunServer{"127.0.0.1", stun2->address().port}};
  env.stun.v6.clear();
  env.resolver = std::make_shared<testing::MapResolver>();
  env.route = p2p::RouteProbe{"127.0.0.1", "::1", 80};
  env.dead_stun = std::make_shared<p2p::DeadStun>();

  std::vector<double> negotiation_ms, stun_us;
  int failures = 0;
  for (auto _ : state) {
    negotiation_ms.clear();
    stun_us.clear();
    for (int i = 0; i < kAttempts; ++i) {
      auto app_socket = p2p::UdpSocket::bind(other_rt.executor(), SocketAddr::v4(127, 0, 0, 1, 0));
      std::atomic<std::int64_t> offered_ns{0};
      testing::FakeAppOptions options;
      options.stun_server = stun1->address();
      options.go_lead = 50ms;
      options.round_gap = 500ms;
      options.on_offer = [&](const p2p::P2pOffer&) { offered_ns = Clock::now().time_since_epoch().count(); };
      auto ctx = other_rt.context();
      testing::FakeApp app(ctx.executor, ctx.clock, p2p::unix_now_ms, *app_socket, options);
      auto [out_tx, out_rx] = core::channel<std::string>(16);
      auto [in_tx, in_rx] = core::channel<std::string>(16);
      app.start(std::move(out_rx), in_tx);
      auto negotiation = p2p::Negotiation::with_state(nullptr, env);
      auto done = agent_rt.block_on(p2p::Negotiation::run(negotiation, std::move(out_tx), std::move(in_rx)));
      const auto end = Clock::now().time_since_epoch().count();
      if (!done || !std::holds_alternative<p2p::Established>(*done)) {
        ++failures;
        continue;
      }
      std::get<p2p::Established>(*done).transport->shutdown();
      negotiation_ms.push_back(static_cast<double>(end - offered_ns.load()) / 1e6);
    }
    // One STUN round trip on the same loopback, by the agent's own client.
    auto probe = agent_rt.block_on(p2p::bind_p2p_socket(agent_rt.context()));
    if (!probe || !*probe) {
      state.SkipWithError("cannot bind a socket");
      return;
    }
    for (int i = 0; i < kAttempts; ++i) {
      const auto t0 = Clock::now();
      auto r = agent_rt.block_on(p2p::stun::query_with_socket_attempts(*(*probe)->socket, stun1->address(),
                                                                       p2p::random_12(), 1, *agent_rt.context().clock));
      const auto t1 = Clock::now();
      if (r && *r) stun_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  if (negotiation_ms.empty() || stun_us.empty()) {
    state.SkipWithError("no attempt succeeded");
    return;
  }
  const double p50 = percentile(negotiation_ms, 0.50);
  state.counters["offer_to_established_p50_ms"] = p50;
  state.counters["offer_to_established_p95_ms"] = percentile(negotiation_ms, 0.95);
  state.counters["stun_rtt_p50_us"] = percentile(stun_us, 0.50);
  state.counters["negotiation_per_stun_rtt"] = p50 * 1000.0 / percentile(stun_us, 0.50);
  state.counters["failed_attempts"] = failures;
  core::set_log_filter(core::LogFilter());
}

BENCHMARK(P2pNegotiationLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
