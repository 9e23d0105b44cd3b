#include "korvel-agent/session/unauthenticated_log.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "korvel-agent/base/logging.hpp"

namespace korvel::core {

namespace {
auto unauthenticated_log() { return logger("core::server"); }
}  // namespace

struct UnauthenticatedLog::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<Clock> c, Executor e) : clock(std::move(c)), executor(std::move(e)) {}

  // Starts a new minute when the last one is over, summing that one up. Lock held.
  void begin(TimePoint now) {
    if (window_end && now < *window_end) return;
    flush(now);
    window_start = now;
    window_end = now + kWindow;
    detailed = 0;
  }

  // Writes the summary of what was counted, if anything. Lock held.
  void flush(TimePoint now) {
    if (timer) timer->cancel();
    timer.reset();
    timer_due.reset();
    std::size_t total = 0;
    for (const auto n : ended) total += n;
    if (total == 0) return;
    const auto span = std::chrono::duration_cast<std::chrono::seconds>(now - window_start).count();
    unauthenticated_log()->warn(
        "Not logged one by one in the last {}s, connections that ended before authenticating: {} wrong token, {} "
        "handshake failed, {} timed out, {} closed to make room, {} other (networks: {}{})",
        span, ended[static_cast<std::size_t>(End::WrongToken)],
        ended[static_cast<std::size_t>(End::HandshakeFailed)], ended[static_cast<std::size_t>(End::TimedOut)],
        ended[static_cast<std::size_t>(End::MadeRoom)], ended[static_cast<std::size_t>(End::Other)],
        networks.size(), networks.size() >= kMaxNetworks ? "+" : "");
    ended.fill(0);
    networks.clear();
  }

  bool detail() {
    std::lock_guard lock(mutex);
    begin(clock->now());
    if (detailed >= kDetailed) return false;
    ++detailed;
    return true;
  }

  void count(End end, std::string network) {
    std::optional<TimePoint> due;
    {
      std::lock_guard lock(mutex);
      begin(clock->now());
      ++ended[static_cast<std::size_t>(end)];
      if (networks.size() < kMaxNetworks) networks.insert(std::move(network));
      if (!timer_due) {
        timer_due = window_end;
        due = window_end;
      }
    }
    if (!due) return;
    // Scheduled outside the lock: a clock may fire at once.
    std::weak_ptr<State> weak = weak_from_this();
    auto scheduled = clock->schedule(executor, *due, [weak, at = *due] {
      if (auto self = weak.lock()) self->on_timer(at);
    });
    std::lock_guard lock(mutex);
    if (timer_due == due) {
      timer = std::move(scheduled);
    } else {
      scheduled->cancel();
    }
  }

  void on_timer(TimePoint at) {
    std::lock_guard lock(mutex);
    if (timer_due != at) return;  // that minute was summed up already
    flush(at);
  }

  std::shared_ptr<Clock> clock;
  Executor executor;
  std::mutex mutex;  // guards what follows
  TimePoint window_start{};
  std::optional<TimePoint> window_end;
  std::size_t detailed = 0;
  std::array<std::size_t, 5> ended{};
  std::unordered_set<std::string> networks;
  std::optional<TimePoint> timer_due;
  std::shared_ptr<ClockTimer> timer;
};

UnauthenticatedLog::UnauthenticatedLog(std::shared_ptr<Clock> clock, Executor executor)
    : state_(std::make_shared<State>(std::move(clock), std::move(executor))) {}

UnauthenticatedLog::~UnauthenticatedLog() {
  std::lock_guard lock(state_->mutex);
  state_->flush(state_->clock->now());
}

UnauthenticatedLog::Connection UnauthenticatedLog::connection(std::string network) {
  Connection c;
  c.state_ = state_;
  c.network_ = std::move(network);
  return c;
}

UnauthenticatedLog::Connection::~Connection() { finish(); }

UnauthenticatedLog::Connection::Connection(Connection&& other) noexcept
    : state_(std::move(other.state_)),
      network_(std::move(other.network_)),
      mode_(std::exchange(other.mode_, Mode::Done)),
      lines_(other.lines_),
      end_(other.end_) {}

UnauthenticatedLog::Connection& UnauthenticatedLog::Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
    network_ = std::move(other.network_);
    mode_ = std::exchange(other.mode_, Mode::Done);
    lines_ = other.lines_;
    end_ = other.end_;
  }
  return *this;
}

bool UnauthenticatedLog::Connection::line(End end) {
  end_ = end;
  return line();
}

bool UnauthenticatedLog::Connection::line() {
  if (!state_ || mode_ == Mode::Done) return true;
  if (mode_ == Mode::Undecided) mode_ = state_->detail() ? Mode::Detailed : Mode::Quiet;
  if (mode_ == Mode::Detailed && lines_ >= kLinesEach) mode_ = Mode::Quiet;
  if (mode_ == Mode::Quiet) return false;
  ++lines_;
  return true;
}

void UnauthenticatedLog::Connection::authenticated() { mode_ = Mode::Done; }

void UnauthenticatedLog::Connection::finish() {
  if (state_ && mode_ == Mode::Quiet) state_->count(end_, std::move(network_));
  state_.reset();
  mode_ = Mode::Done;
}

}  // namespace korvel::core
