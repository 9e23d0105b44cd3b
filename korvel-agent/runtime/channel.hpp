#pragma once

// Channels between tasks: bounded multi-producer, watch (latest value) and one-shot.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::core {

enum class SendFailure : std::uint8_t {
  Full,    // no room right now (only from try_send)
  Closed,  // the receiver is closed or gone
};

// A refused send: the reason and the value, handed back unchanged.
template <class T>
struct SendError {
  SendFailure reason;
  T value;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState final : Readiness {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // Receiver side readiness: an item, or the end of the channel.
  bool ready() override {
    std::lock_guard lock(mutex);
    return !items.empty() || senders == 0 || receiver_closed;
  }
  void subscribe(const std::shared_ptr<Parker>& p) override { recv_wake.add(p); }
  void unsubscribe(const Parker* p) override { recv_wake.remove(p); }

  // Sender side readiness: room, or a closed receiver.
  struct SendReady final : Readiness {
    explicit SendReady(ChannelState* s) : st(s) {}
    bool ready() override {
      std::lock_guard lock(st->mutex);
      return st->items.size() < st->capacity || st->receiver_closed;
    }
    void subscribe(const std::shared_ptr<Parker>& p) override { st->send_wake.add(p); }
    void unsubscribe(const Parker* p) override { st->send_wake.remove(p); }
    ChannelState* st;
  };

  // Moves `value` in only on success. The receiver waits only on an empty channel, so only the push that
  // ends the emptiness wakes it; a push onto queued items finds it awake already.
  std::optional<SendFailure> try_push(T& value) {
    bool was_empty;
    {
      std::lock_guard lock(mutex);
      if (receiver_closed) return SendFailure::Closed;
      if (items.size() >= capacity) return SendFailure::Full;
      was_empty = items.empty();
      items.push_back(std::move(value));
    }
    if (was_empty) recv_wake.wake_all();
    return std::nullopt;
  }

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WakeList recv_wake;
  WakeList send_wake;
  SendReady send_ready{this};
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// The sending half of a bounded channel. Copies are further senders of the same channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(Sender&& other) noexcept : st_(std::move(other.st_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room, then queues `value`. A closed receiver gives the value back with `Closed`.
  Awaitable<Result<void, SendError<T>>> send(T value) const {
    auto st = st_;
    for (;;) {
      const auto failure = st->try_push(value);
      if (!failure) co_return Result<void, SendError<T>>();
      if (*failure == SendFailure::Closed) co_return unexpected(SendError<T>{SendFailure::Closed, std::move(value)});
      co_await detail::wait_ready(st->send_ready);
    }
  }
  // Queues `value` without waiting; `Full` or `Closed` give it back.
  Result<void, SendError<T>> try_send(T value) const {
    if (const auto failure = st_->try_push(value)) return unexpected(SendError<T>{*failure, std::move(value)});
    return {};
  }
  // Items waiting in the channel.
  std::size_t size() const {
    std::lock_guard lock(st_->mutex);
    return st_->items.size();
  }
  std::size_t capacity() const { return st_->capacity; }
  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return st_->receiver_closed;
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lock(st_->mutex);
      last = --st_->senders == 0;
    }
    if (last) st_->recv_wake.wake_all();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving half of a bounded channel; one owner. Destroying it closes the channel and drops the
// items still queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item; none once the channel is closed (every sender gone, or `close` called) and drained.
  Awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      if (auto item = take(*st)) co_return std::move(*item);
      co_await detail::wait_ready(*st);
    }
  }
  // The next item without waiting; none when nothing is queued (see `is_finished` for the end).
  std::optional<T> try_recv() {
    if (auto item = take(*st_)) return std::move(*item);
    return std::nullopt;
  }
  // Refuses further sends; queued items can still be received.
  void close() {
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_closed = true;
    }
    st_->send_wake.wake_all();
  }
  // True when nothing is queued and nothing more can come.
  bool is_finished() const {
    std::lock_guard lock(st_->mutex);
    return st_->items.empty() && (st_->senders == 0 || st_->receiver_closed);
  }
  std::size_t size() const {
    std::lock_guard lock(st_->mutex);
    return st_->items.size();
  }
  detail::Readiness& ready_source() { return *st_; }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  // An item: engaged inner optional. The end: engaged outer, empty inner. Nothing yet: empty outer.
  // Senders wait only on a full channel, so only the take that makes room wakes them.
  static std::optional<std::optional<T>> take(detail::ChannelState<T>& st) {
    std::optional<T> item;
    bool was_full;
    {
      std::lock_guard lock(st.mutex);
      if (st.items.empty()) {
        if (st.senders == 0 || st.receiver_closed) return std::optional<T>();
        return std::nullopt;
      }
      was_full = st.items.size() >= st.capacity;
      item.emplace(std::move(st.items.front()));
      st.items.pop_front();
    }
    if (was_full) st.send_wake.wake_all();
    return item;
  }
  void drop() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_closed = true;
      dropped.swap(st_->items);
    }
    st_->send_wake.wake_all();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A bounded channel of `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------------------
// Watch (latest value)

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  template <class U>
  explicit WatchState(U&& v) : value(std::forward<U>(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WakeList wake;
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// The sending side of a watch channel: holds the one current value. Move-only; destroying it ends the
// channel for the receivers (they keep the last value).
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Replaces the value and wakes every receiver.
  void send(T value) const {
    {
      std::lock_guard lock(st_->mutex);
      st_->value = std::move(value);
      ++st_->version;
    }
    st_->wake.wake_all();
  }
  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  // A new receiver, which counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mutex);
    return WatchReceiver<T>(st_, st_->version);
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mutex);
      st_->sender_alive = false;
    }
    st_->wake.wake_all();
    st_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

// A receiver of a watch channel: sees the latest value and waits for changes. Copies are independent
// receivers that start with the same seen version.
template <class T>
class WatchReceiver {
 public:
  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(r_.st->mutex);
    return r_.st->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(r_.st->mutex);
    r_.seen = r_.st->version;
    return r_.st->value;
  }
  // Whether a value was sent that this receiver has not marked seen.
  bool has_changed() const {
    std::lock_guard lock(r_.st->mutex);
    return r_.st->version != r_.seen;
  }
  // Waits for a value not yet seen and marks it seen: true. False when the sender is gone and nothing
  // new is left.
  Awaitable<bool> changed() {
    auto st = r_.st;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->version != r_.seen) {
          r_.seen = st->version;
          co_return true;
        }
        if (!st->sender_alive) co_return false;
      }
      co_await detail::wait_ready(r_);
    }
  }
  detail::Readiness& ready_source() { return r_; }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) : r_(std::move(st), seen) {}

  struct Ready final : detail::Readiness {
    Ready(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t v) : st(std::move(s)), seen(v) {}
    Ready(const Ready& o) : st(o.st), seen(o.seen) {}
    Ready& operator=(const Ready& o) {
      st = o.st;
      seen = o.seen;
      return *this;
    }
    bool ready() override {
      std::lock_guard lock(st->mutex);
      return st->version != seen || !st->sender_alive;
    }
    void subscribe(const std::shared_ptr<detail::Parker>& p) override { st->wake.add(p); }
    void unsubscribe(const detail::Parker* p) override { st->wake.remove(p); }
    std::shared_ptr<detail::WatchState<T>> st;
    std::uint64_t seen;
  };
  Ready r_;
};

// A watch channel holding `initial`; the receiver counts it as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

// ---------------------------------------------------------------------------------------------------------
// One-shot

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState final : Readiness {
  bool ready() override {
    std::lock_guard lock(mutex);
    return sender_done;
  }
  void subscribe(const std::shared_ptr<Parker>& p) override { wake.add(p); }
  void unsubscribe(const Parker* p) override { wake.remove(p); }
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or the sender is gone
  bool receiver_alive = true;
  WakeList wake;
};
}  // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

// Sends one value. Move-only; destroying it unsent tells the receiver that nothing will come.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneShotSender() { finish(std::nullopt); }
  // False when the receiver is gone (the value is dropped). A second send is refused.
  bool send(T value) {
    if (!st_) return false;
    return finish(std::move(value));
  }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return !st_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  bool finish(std::optional<T> value) {
    if (!st_) return false;
    auto st = std::move(st_);
    bool delivered;
    {
      std::lock_guard lock(st->mutex);
      delivered = st->receiver_alive && value.has_value();
      if (delivered) st->value = std::move(value);
      st->sender_done = true;
    }
    st->wake.wake_all();
    return delivered;
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

// Receives the one value. Move-only.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }
  // The value; none when the sender went away without sending (or it was taken already).
  Awaitable<std::optional<T>> recv() {
    auto st = st_;
    co_await detail::wait_ready(*st);
    std::lock_guard lock(st->mutex);
    co_return std::exchange(st->value, std::nullopt);
  }
  // The value if it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mutex);
    return std::exchange(st_->value, std::nullopt);
  }
  // Whether the sender has sent or gone.
  bool is_done() const {
    std::lock_guard lock(st_->mutex);
    return st_->sender_done;
  }
  detail::Readiness& ready_source() { return *st_; }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->receiver_alive = false;
    st_->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace korvel::core
