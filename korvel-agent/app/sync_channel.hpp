#pragma once

// An unbounded multi-producer channel for threads outside the runtime: sends never block, the receiver
// blocks until an item comes or the channel ends (every sender gone, or the receiving side closed).

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel::app {

namespace detail {
template <class T>
struct SyncChannelState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<T> items;
  std::size_t senders = 1;
  bool closed = false;  // the receiving side is gone or closed
};
}  // namespace detail

template <class T>
class SyncSender {
 public:
  SyncSender() = default;
  explicit SyncSender(std::shared_ptr<detail::SyncChannelState<T>> st) : st_(std::move(st)) {}
  SyncSender(const SyncSender& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  SyncSender(SyncSender&& other) noexcept : st_(std::move(other.st_)) {}
  SyncSender& operator=(SyncSender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~SyncSender() { drop(); }

  // Queues `value`; false when the receiving side is gone (the value is dropped).
  bool send(T value) const {
    if (!st_) return false;
    {
      std::lock_guard lock(st_->mutex);
      if (st_->closed) return false;
      st_->items.push_back(std::move(value));
    }
    st_->wake.notify_one();
    return true;
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  void drop() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mutex);
      --st_->senders;
    }
    st_->wake.notify_all();
    st_.reset();
  }
  std::shared_ptr<detail::SyncChannelState<T>> st_;
};

// Closes the receiving side of a channel from another thread: a blocked `recv` returns none.
template <class T>
class SyncCloser {
 public:
  SyncCloser() = default;
  explicit SyncCloser(std::shared_ptr<detail::SyncChannelState<T>> st) : st_(std::move(st)) {}
  void close() const {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mutex);
      st_->closed = true;
      st_->items.clear();
    }
    st_->wake.notify_all();
  }

 private:
  std::shared_ptr<detail::SyncChannelState<T>> st_;
};

template <class T>
class SyncReceiver {
 public:
  SyncReceiver() = default;
  explicit SyncReceiver(std::shared_ptr<detail::SyncChannelState<T>> st) : st_(std::move(st)) {}
  SyncReceiver(SyncReceiver&&) noexcept = default;
  SyncReceiver& operator=(SyncReceiver&& other) noexcept {
    if (this != &other) {
      SyncCloser<T>(st_).close();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~SyncReceiver() { SyncCloser<T>(st_).close(); }

  // Blocks for the next item; none once every sender is gone and nothing is queued, or when closed.
  std::optional<T> recv() {
    std::unique_lock lock(st_->mutex);
    st_->wake.wait(lock, [&] { return st_->closed || !st_->items.empty() || st_->senders == 0; });
    if (st_->closed || st_->items.empty()) return std::nullopt;
    T item = std::move(st_->items.front());
    st_->items.pop_front();
    return item;
  }
  SyncCloser<T> closer() const { return SyncCloser<T>(st_); }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  std::shared_ptr<detail::SyncChannelState<T>> st_;
};

template <class T>
std::pair<SyncSender<T>, SyncReceiver<T>> sync_channel() {
  auto st = std::make_shared<detail::SyncChannelState<T>>();
  return {SyncSender<T>(st), SyncReceiver<T>(st)};
}

}  // namespace korvel::app
