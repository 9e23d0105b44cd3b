// The paced sender in front of a loopback WebSocket: its writer's throughput of 256 KiB Binary messages beside
// a plain write loop on the same kind of connection (the relay connection's own write, one message after
// another), batches of both taking turns in one run; and how long a control Ping queued behind a full data
// lane waits until it is written, beside the time one data message takes to write, with the number of data
// messages written in between.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/flow/buffered_socket.hpp"
#include "korvel-agent/flow/writer.hpp"
#include "korvel-agent/net/relay_connect.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/runtime.hpp"
#include "korvel-agent/runtime/task.hpp"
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

core::Awaitable<bool> write_all(core::RelayConnection* connection, const std::vector<core::Buffer>* messages) {
  for (const auto& message : *messages) {
    if (!co_await connection->write(core::WsKind::Binary, message.view())) co_return false;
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
    // Both write fresh copies, so that neither finds its bytes in the cache.
    state.PauseTiming();
    std::vector<core::Buffer> raw_copies(kBatch, message);
    std::vector<Message> copies;
    copies.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) copies.push_back(Message::binary(message));
    state.ResumeTiming();

    // The two take turns going first, so that neither always starts while the relay still reads the other's bytes.
    const bool raw_first = batches % 2 == 0;
    Clock::duration raw_batch{}, flow_batch{};
    bool ok = true;
    for (int turn = 0; turn < 2 && ok; ++turn) {
      const auto t0 = Clock::now();
      if ((turn == 0) == raw_first) {
        const auto done = loop.runtime.block_on(write_all(&*raw, &raw_copies));
        ok = done && *done;
        raw_batch = Clock::now() - t0;
      } else {
        const auto done = loop.runtime.block_on(send_all(socket.sender(), std::move(copies)));
        ok = done && *done;
        flow_batch = Clock::now() - t0;
      }
    }
    if (!ok) {
      state.SkipWithError("a write failed");
      return;
    }
    raw_time += raw_batch;
    flow_time += flow_batch;
    ++batches;
  }
  const double mib = static_cast<double>(batches * kBatch * kMessageBytes) / (1024.0 * 1024.0);
  state.counters["raw_MiB_per_s"] = mib / seconds(raw_time);
  state.counters["flow_MiB_per_s"] = mib / seconds(flow_time);
  state.counters["flow_vs_raw"] = seconds(raw_time) / seconds(flow_time);
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * batches * kBatch * kMessageBytes));
}

// The relay connection's write side, noting when each message's write completed.
class StampingWriteHalf final : public tarvo_flow::WriteHalf {
 public:
  struct Stamp {
    Message::Kind kind;
    Clock::time_point written;
  };
  explicit StampingWriteHalf(std::shared_ptr<tarvo_flow::WriteHalf> inner) : inner_(std::move(inner)) {}
  core::Awaitable<core::Expected<void>> send(const Message& message) override {
    auto sent = co_await inner_->send(message);
    const Stamp stamp{message.kind, Clock::now()};
    std::lock_guard lock(mutex_);
    stamps_.push_back(stamp);
    co_return sent;
  }
  core::Awaitable<void> close() override { co_await inner_->close(); }
  void abort() override { inner_->abort(); }
  std::vector<Stamp> stamps() const {
    std::lock_guard lock(mutex_);
    return stamps_;
  }

 private:
  std::shared_ptr<tarvo_flow::WriteHalf> inner_;
  mutable std::mutex mutex_;
  std::vector<Stamp> stamps_;
};

struct PingRound {
  Clock::time_point queued;       // when the Ping was queued
  std::size_t stamps_before = 0;  // writes noted before that
  bool ok = false;
};

// Fills the data lane, queues a Ping behind it, then waits until the lane has drained.
core::Awaitable<PingRound> ping_round(tarvo_flow::Sender tx, const StampingWriteHalf* w, const core::Buffer* message) {
  PingRound r;
  while (tx.try_send(Message::binary(*message), tarvo_flow::kClassBulk)) {
  }
  // Stamps from here on are the candidates; those written before the Ping was queued do not count.
  Message ping = Message::ping(core::Buffer{1, 2, 3, 4, 5, 6, 7, 8});
  r.stamps_before = w->stamps().size();
  r.queued = Clock::now();
  if (!tx.try_send(std::move(ping), tarvo_flow::kClassControl)) co_return r;
  co_await tx.media_available(tarvo_flow::kDataByteBudget);  // every data byte is back: all written
  r.ok = !tx.is_closed();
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
  auto shared = std::make_shared<core::RelayConnection>(std::move(*connection));
  auto w = std::make_shared<StampingWriteHalf>(tarvo_flow::connection_write_half(shared));
  auto [tx, rx] = tarvo_flow::channel(loop.runtime.context().clock);
  core::CancellationToken token;
  auto writer = core::spawn(loop.runtime.executor(),
                            tarvo_flow::write_packets(w, std::move(rx), token, loop.runtime.context().clock));
  const core::Buffer message = payload();
  Clock::duration ping_total{}, data_total{};
  std::size_t data_gaps = 0, rounds = 0, worst_ahead = 0, queued_total = 0;
  for (auto _ : state) {
    const std::size_t before = w->stamps().size();
    auto round = loop.runtime.block_on(ping_round(tx, w.get(), &message));
    if (!round || !round->ok) {
      state.SkipWithError("a round failed");
      break;
    }
    state.PauseTiming();
    const auto stamps = w->stamps();
    // Data writes that completed after the Ping was queued and before the Ping's own write.
    std::size_t ahead = 0;
    for (std::size_t i = round->stamps_before; i < stamps.size(); ++i) {
      if (stamps[i].kind == Message::Kind::Ping) {
        ping_total += stamps[i].written - round->queued;
        break;
      }
      ahead += stamps[i].written >= round->queued;
    }
    worst_ahead = std::max(worst_ahead, ahead);
    // One data message's write: the time between two data writes that completed one after the other.
    for (std::size_t i = before + 1; i < stamps.size(); ++i) {
      if (stamps[i].kind == Message::Kind::Binary && stamps[i - 1].kind == Message::Kind::Binary) {
        data_total += stamps[i].written - stamps[i - 1].written;
        ++data_gaps;
      }
    }
    queued_total += stamps.size() - before - 1;
    ++rounds;
    state.ResumeTiming();
  }
  token.cancel();
  writer.abort();
  shared->abort();
  if (rounds == 0 || data_gaps == 0) return;
  state.counters["ping_delay_us"] = 1e6 * seconds(ping_total) / static_cast<double>(rounds);
  state.counters["data_write_us"] = 1e6 * seconds(data_total) / static_cast<double>(data_gaps);
  state.counters["data_msgs_per_round"] = static_cast<double>(queued_total) / static_cast<double>(rounds);
  state.counters["max_data_ahead"] = static_cast<double>(worst_ahead);
}

BENCHMARK(FlowWriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FlowPingBehindFullDataLane)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
