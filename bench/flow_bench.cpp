// The paced sender in front of a loopback WebSocket: its writer's throughput of 256 KiB Binary messages beside
// a plain write loop on the same kind of connection (the relay connection's own write, one message after
// another), batches of both taking turns in one run; and how long a control Ping queued behind a full data
// lane takes to come back as a Pong, beside the time one data message takes to write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/flow/buffered_socket.hpp"
#include "korvel-agent/net/relay_connect.hpp"
#include "korvel-agent/runtime/runtime.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/map_resolver.hpp"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;
using tarvo_flow::Message;

constexpr std::size_t kMessageBytes = 256 * 1024;
constexpr std::size_t kBatch = 64;  // 16 MiB a batch

core::Buffer payload() {
  core::Buffer b = core::Buffer::uninitialized(kMessageBytes);
  std::fill(b.begin(), b.end(), std::uint8_t{0xa5});
  return b;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A sink relay on loopback (it reads and drops every message, answers Pings) and the agent's runtime.
struct Loopback {
  Loopback() : server(options()) {}
  static testing::FakeWsOptions options() {
    testing::FakeWsOptions o;
    o.echo = false;
    return o;
  }
  core::Expected<core::RelayConnection> connect() {
    core::RelayNet net{runtime.context().clock, std::make_shared<testing::MapResolver>(), core::TrustStore::system()};
    return runtime.block_on(core::connect_relay_wss(server.url("127.0.0.1"), net)).value();
  }

  core::Runtime runtime{2};
  testing::FakeWsServer server;
};

// Queues every message, waiting for room whenever the lane is full, then waits until the data lane has drained.
core::Awaitable<bool> send_all(tarvo_flow::Sender tx, std::vector<Message> messages) {
  for (auto& m : messages) {
    for (;;) {
      auto sent = tx.try_send(std::move(m), tarvo_flow::kClassBulk);
      if (sent) break;
      if (sent.error().reason != tarvo_flow::FlowSendFailure::Full) co_return false;
      m = std::move(sent.error().message);
      co_await tx.media_available(kMessageBytes);
    }
  }
  co_await tx.media_available(tarvo_flow::kDataByteBudget);  // every data byte is back: all written
  co_return !tx.is_closed();
}

core::Awaitable<bool> write_all(core::RelayConnection* connection, const core::Buffer* message, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!co_await connection->write(core::WsKind::Binary, message->view())) co_return false;
  }
  co_return true;
}

void FlowWriterThroughput(benchmark::State& state) {
  core::logger("tarvo_flow")->set_level(spdlog::level::err);
  Loopback loop;
  auto raw = loop.connect();
  auto paced = loop.connect();
  if (!raw || !paced) {
    state.SkipWithError("no loopback connection");
    return;
  }
  tarvo_flow::BufferedSocket socket(std::move(*paced), loop.runtime.executor(), loop.runtime.context().clock);
  const core::Buffer message = payload();
  Clock::duration raw_time{}, flow_time{};
  std::size_t batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Message> copies;
    copies.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) copies.push_back(Message::binary(message));
    state.ResumeTiming();

    const auto t0 = Clock::now();
    const auto raw_ok = loop.runtime.block_on(write_all(&*raw, &message, kBatch));
    const auto t1 = Clock::now();
    const auto flow_ok = loop.runtime.block_on(send_all(socket.sender(), std::move(copies)));
    const auto t2 = Clock::now();
    if (!raw_ok || !*raw_ok || !flow_ok || !*flow_ok) {
      state.SkipWithError("a write failed");
      return;
    }
    raw_time += t1 - t0;
    flow_time += t2 - t1;
    ++batches;
  }
  const double mib = static_cast<double>(batches * kBatch * kMessageBytes) / (1024.0 * 1024.0);
  state.counters["raw_MiB_per_s"] = mib / seconds(raw_time);
  state.counters["flow_MiB_per_s"] = mib / seconds(flow_time);
  state.counters["flow_vs_raw"] = seconds(raw_time) / seconds(flow_time);
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * batches * kBatch * kMessageBytes));
}

struct PingRound {
  Clock::duration ping_delay{};   // Ping queued -> its Pong read
  Clock::duration fill_and_drain{};  // the data messages of the round, queued and written
  std::size_t data_messages = 0;
  std::uint64_t pending_at_ping = 0;  // data bytes not yet written when the Ping was queued
  bool ok = false;
};

// Fills the data lane, queues a Ping behind it, waits for its Pong, then for the lane to drain.
core::Awaitable<PingRound> ping_round(tarvo_flow::BufferedSocket* socket, const core::Buffer* message,
                                      std::uint64_t round) {
  PingRound r;
  auto tx = socket->sender();
  const auto start = Clock::now();
  for (;;) {
    auto sent = tx.try_send(Message::binary(*message), tarvo_flow::kClassBulk);
    if (!sent) break;
    ++r.data_messages;
  }
  core::Buffer stamp = core::Buffer::uninitialized(8);
  for (int i = 0; i < 8; ++i) stamp[i] = static_cast<std::uint8_t>(round >> (8 * i));
  const core::Buffer expected = stamp;
  r.pending_at_ping = tx.pending_data_bytes();
  const auto queued = Clock::now();
  if (!tx.try_send(Message::ping(std::move(stamp)), tarvo_flow::kClassControl)) co_return r;
  for (;;) {
    auto item = co_await socket->next();
    if (!item || !*item) co_return r;
    if ((*item)->kind == Message::Kind::Pong && (*item)->payload == expected) break;
  }
  r.ping_delay = Clock::now() - queued;
  co_await tx.media_available(tarvo_flow::kDataByteBudget);
  r.fill_and_drain = Clock::now() - start;
  r.ok = true;
  co_return r;
}

void FlowPingBehindFullDataLane(benchmark::State& state) {
  core::logger("tarvo_flow")->set_level(spdlog::level::err);
  Loopback loop;
  auto connection = loop.connect();
  if (!connection) {
    state.SkipWithError("no loopback connection");
    return;
  }
  tarvo_flow::BufferedSocket socket(std::move(*connection), loop.runtime.executor(), loop.runtime.context().clock);
  const core::Buffer message = payload();
  Clock::duration ping_total{}, data_total{};
  std::size_t data_written = 0, rounds = 0, enqueued_before = 0, worst_ahead = 0;
  for (auto _ : state) {
    auto round = loop.runtime.block_on(ping_round(&socket, &message, rounds));
    if (!round || !round->ok) {
      state.SkipWithError("a round failed");
      return;
    }
    state.PauseTiming();
    // Data messages that reached the relay before the Ping but were not yet written when it was queued.
    const std::size_t written_before_ping = enqueued_before + round->data_messages - round->pending_at_ping / kMessageBytes;
    std::size_t binaries = 0;
    const std::string stamp_head = [&] {
      std::string s(8, '\0');
      for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(static_cast<std::uint8_t>(rounds >> (8 * i)));
      return s;
    }();
    for (const auto& e : loop.server.events()) {
      if (e.kind == testing::FakeWsEvent::Kind::Ping && e.head == stamp_head) break;
      binaries += e.kind == testing::FakeWsEvent::Kind::Binary;
    }
    worst_ahead = std::max(worst_ahead, binaries - written_before_ping);
    state.ResumeTiming();
    ping_total += round->ping_delay;
    data_total += round->fill_and_drain;
    data_written += round->data_messages;
    enqueued_before += round->data_messages;
    ++rounds;
  }
  state.counters["ping_delay_us"] = 1e6 * seconds(ping_total) / static_cast<double>(rounds);
  state.counters["data_write_us"] = 1e6 * seconds(data_total) / static_cast<double>(data_written);
  state.counters["queued_data_msgs"] = static_cast<double>(data_written) / static_cast<double>(rounds);
  state.counters["max_data_ahead"] = static_cast<double>(worst_ahead);
}

BENCHMARK(FlowWriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FlowPingBehindFullDataLane)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
