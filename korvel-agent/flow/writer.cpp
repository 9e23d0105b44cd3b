#include "korvel-agent/flow/writer.hpp"

#include <boost/asio/this_coro.hpp>

#include "korvel-agent/base/duration_text.hpp"
#include "korvel-agent/base/logging.hpp"

namespace tarvo_flow {

namespace {

using korvel::core::ClockTimer;
using korvel::core::Error;
using korvel::core::Expected;

auto writer_log() { return korvel::core::logger("tarvo_flow"); }

// Cancels a clock timer when it goes out of scope.
class TimerGuard {
 public:
  explicit TimerGuard(std::shared_ptr<ClockTimer> timer) : timer_(std::move(timer)) {}
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;
  ~TimerGuard() { timer_->cancel(); }

 private:
  std::shared_ptr<ClockTimer> timer_;
};

// Sends `message` on `w`; at `deadline` the write is aborted and counts as timed out.
Awaitable<Expected<void>> send_before(std::shared_ptr<WriteHalf> w, const Message& message, TimePoint deadline,
                                      Clock& clock) {
  auto expired = std::make_shared<std::atomic<bool>>(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto on_deadline = [w, expired] {
    expired->store(true);
    w->abort();
  };
  TimerGuard timer(clock.schedule(executor, deadline, std::move(on_deadline)));
  auto sent = co_await w->send(message);
  if (expired->load()) co_return korvel::core::unexpected(Error("write timed out"));
  co_return sent;
}

Awaitable<void> close_within(std::shared_ptr<WriteHalf> w, Duration limit, Clock& clock) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto on_limit = [w] { w->abort(); };
  TimerGuard timer(clock.schedule(executor, clock.now() + limit, std::move(on_limit)));
  co_await w->close();
}

struct CancelOnExit {
  korvel::core::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

}  // namespace

Awaitable<void> write_packets(std::shared_ptr<WriteHalf> w, Receiver receiver, korvel::core::CancellationToken token,
                              std::shared_ptr<Clock> clock) {
  CancelOnExit cancel_on_exit{token};
  for (;;) {
    auto next = co_await receiver.recv();
    // A token cancelled from outside means the socket was released: stop as if aborted, writing nothing more.
    if (token.is_cancelled()) co_return;
    if (!next) break;
    Packet packet = std::move(*next);
    const TimePoint deadline = packet.deadline();
    if (clock->now() >= deadline) {
      writer_log()->warn("Outbound queue exceeded {}", korvel::core::duration_text(kMaxPacketAge));
      break;
    }
    auto sent = co_await send_before(w, packet.message, deadline, *clock);
    if (!sent) {
      writer_log()->warn("Outbound writer stopped: {}", sent.error());
      break;
    }
    packet.charge.release();
  }
  {
    Receiver dropped = std::move(receiver);
  }
  token.cancel();
  co_await close_within(w, kCloseLimit, *clock);
}

}  // namespace tarvo_flow
