// GCC 12 false positives inside coroutine frames (asio's frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvel-agent/p2p/stun.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/p2p/p2p_telemetry.hpp"
#include "korvel-agent/runtime/select.hpp"

namespace korvel::p2p::stun {

namespace {

using namespace std::chrono_literals;

constexpr auto kAttemptWait = 1s;
constexpr std::size_t kRecvBuffer = 2048;

spdlog::logger& stun_log() {
  static const std::shared_ptr<spdlog::logger> logger = core::logger("core::stun");
  return *logger;
}

}  // namespace

core::Awaitable<core::Expected<SocketAddr>> query_with_socket_attempts(DatagramSocket& socket, SocketAddr server,
                                                                       TransactionId id, unsigned attempts,
                                                                       core::Clock& clock) {
  auto request = build_binding_request(id);
  if (!request) co_return core::unexpected(core::Error(request.error()).context("STUN encode Binding request"));
  std::vector<std::uint8_t> buf(kRecvBuffer);
  SocketAddr dest = server;
  if (const auto local = socket.local_addr(); local && local->is_v6() && server.is_v4()) {
    dest = server.destination_for(true);
  }
  const SocketAddr expected_source = server.canonical();
  const unsigned total = std::max(attempts, 1u);
  for (unsigned attempt = 1; attempt <= total; ++attempt) {
    auto sent = co_await socket.send_to(*request, dest);
    if (!sent) {
      co_return core::unexpected(core::Error(sent.error()).context(fmt::format("STUN send_to {}", server.to_string())));
    }
    const auto deadline = clock.now() + kAttemptWait;
    for (;;) {
      auto got = socket.try_recv_from(buf);
      if (!got) {
        const auto now = clock.now();
        if (now >= deadline) break;
        auto readable = socket.readable();
        const bool ready = co_await core::timeout(clock, deadline - now, std::move(readable));
        if (!ready) break;
        continue;
      }
      if (!*got) {
        co_return core::unexpected(
            core::Error(fmt::format("STUN recv error from {}: {}", server.to_string(), got->error().to_string())));
      }
      const RecvFrom received = **got;
      // Only the server that was asked may answer: anyone who learnt the transaction id could otherwise
      // plant an address.
      const SocketAddr source = canonical_recv_addr(received.from);
      if (source != expected_source) {
        if (stun_log().should_log(spdlog::level::debug)) {
          stun_log().debug("STUN ignore packet ({}): answer from {}, not from the server", server.to_string(),
                      redact_endpoint(source));
        }
        continue;
      }
      auto mapped = parse_binding_response({buf.data(), received.size}, id);
      if (mapped) co_return *mapped;
      if (stun_log().should_log(spdlog::level::debug)) {
        stun_log().debug("STUN ignore packet ({}): {}", server.to_string(), mapped.error().to_string());
      }
    }
    stun_log().debug("STUN query attempt {} to {} timed out", attempt, server.to_string());
  }
  co_return core::unexpected(
      core::Error(fmt::format("STUN query to {} timed out after {} attempts", server.to_string(), total)));
}

}  // namespace korvel::p2p::stun
