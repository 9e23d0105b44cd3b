// GCC 12 false positives inside coroutine frames (asio's frame allocator, a variant in a result).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/p2p/p2p_birthday.hpp"

#include <cstdlib>

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/p2p/p2p_packet.hpp"
#include "korvel-agent/p2p/p2p_telemetry.hpp"
#include "korvel-agent/runtime/select.hpp"

namespace korvel::p2p {

namespace {

using namespace std::chrono_literals;

constexpr auto kListenFor = 20s;
constexpr unsigned kStunAttempts = 2;
constexpr std::size_t kListenBuffer = 2048;

spdlog::logger& p2p_birthday_log() {
  static const std::shared_ptr<spdlog::logger> logger = core::logger("core::p2p");
  return *logger;
}

struct StunTaskResult {
  std::shared_ptr<DatagramSocket> socket;
  std::optional<SocketAddr> mapped;
};

core::Awaitable<StunTaskResult> stun_task(std::shared_ptr<DatagramSocket> socket, SocketAddr server,
                                          std::shared_ptr<core::Clock> clock) {
  const stun::TransactionId id = random_12();
  auto query = stun::query_with_socket_attempts(*socket, server, id, kStunAttempts, *clock);
  auto mapped = co_await std::move(query);
  StunTaskResult out;
  out.socket = std::move(socket);
  if (mapped) out.mapped = *mapped;  // an error gives no address, silently
  co_return out;
}

core::Awaitable<void> listener_task(std::shared_ptr<DatagramSocket> socket, PunchId id,
                                    std::shared_ptr<core::Clock> clock, core::Sender<PunchWinner> winners) {
  auto waiting = wait_punch_on_socket(std::move(socket), id, std::move(clock));
  auto won = co_await std::move(waiting);
  if (!won) co_return;
  // A failed send means the negotiation is gone: the pair, and with it the socket, is dropped.
  (void)co_await winners.send(std::move(*won));
}

}  // namespace

std::optional<std::string> birthday_setting_from_env() {
  const char* v = std::getenv(kBirthdayEnv);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::uint8_t birthday_socket_budget(NatType nat, const std::optional<std::string>& setting) {
  if (nat == NatType::Cone) return 0;
  std::uint64_t value = kBirthdayDefault;
  if (setting) {
    std::string_view digits = *setting;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    bool valid = !digits.empty();
    std::uint64_t n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        valid = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (valid) value = n;
  }
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(value, kBirthdayMax));
}

core::Awaitable<std::vector<std::shared_ptr<DatagramSocket>>> prepare_birthday_sockets(
    std::uint8_t budget, NatType nat, const SocketBinder& bind, SocketAddr server, core::Executor executor,
    std::shared_ptr<core::Clock> clock, std::vector<SocketAddr>& candidates) {
  std::vector<std::shared_ptr<DatagramSocket>> extras;
  if (budget == 0) co_return extras;
  p2p_birthday_log().info("P2P birthday mode: spawning up to {} extra sockets (nat={}, concurrent STUN)", budget, nat_text(nat));
  std::vector<core::JoinHandle<StunTaskResult>> tasks;
  tasks.reserve(budget);
  for (std::uint8_t i = 0; i < budget; ++i) {
    auto bound = co_await bind();
    if (!bound) {
      p2p_birthday_log().debug("P2P birthday bind stopped after {} sockets: {}", tasks.size(), bound.error().to_string());
      break;
    }
    tasks.push_back(core::spawn(executor, stun_task(std::move(bound->socket), server, clock)));
  }
  for (auto& task : tasks) {
    auto ended = co_await task.join();
    if (!ended) {
      p2p_birthday_log().debug("P2P birthday task: {}", ended.error().to_string());
      continue;
    }
    if (ended->mapped) push_unique_addr(candidates, *ended->mapped);
    extras.push_back(std::move(ended->socket));
  }
  co_return extras;
}

core::Awaitable<std::optional<PunchWinner>> wait_punch_on_socket(std::shared_ptr<DatagramSocket> socket, PunchId id,
                                                                std::shared_ptr<core::Clock> clock) {
  const auto deadline = clock->now() + kListenFor;
  std::vector<std::uint8_t> buf(kListenBuffer);
  const auto local = socket->local_addr();
  const bool local_is_v6 = local && local->is_v6();
  for (;;) {
    auto got = socket->try_recv_from(buf);
    if (!got) {
      const auto now = clock->now();
      if (now >= deadline) co_return std::nullopt;
      auto readable = socket->readable();
      const bool ready = co_await core::timeout(*clock, deadline - now, std::move(readable));
      if (!ready) co_return std::nullopt;
      continue;
    }
    if (!*got) co_return std::nullopt;
    const RecvFrom received = **got;
    if (received.size < kHeaderLen) continue;
    const SocketAddr source = stun::canonical_recv_addr(received.from);
    const auto packet = decode_packet({buf.data(), received.size});
    if (!packet || (packet->msg_type != msg::kPunch && packet->msg_type != msg::kPunchAck)) continue;
    if (packet->payload.size() != id.size() || !std::equal(id.begin(), id.end(), packet->payload.begin())) {
      p2p_birthday_log().debug("P2P birthday punch with wrong session id from {} \u2014 ignored", redact_endpoint(source));
      continue;
    }
    if (packet->msg_type == msg::kPunch) {
      const auto ack = encode_packet(kPacketVersion, 0, msg::kPunchAck, id);
      (void)co_await socket->send_to(ack, source.destination_for(local_is_v6));
    }
    co_return PunchWinner{std::move(socket), source};
  }
}

core::Receiver<PunchWinner> start_punch_listeners(const core::Executor& executor, std::shared_ptr<core::Clock> clock,
                                                  std::vector<std::shared_ptr<DatagramSocket>> sockets, PunchId id) {
  auto [tx, rx] = core::channel<PunchWinner>(std::max<std::size_t>(sockets.size(), 1));
  for (auto& socket : sockets) {
    // Detached: each listener ends by itself (a win, the 20 s limit, a receive error).
    (void)core::spawn(executor, listener_task(std::move(socket), id, clock, tx));
  }
  return std::move(rx);
}

}  // namespace korvel::p2p
