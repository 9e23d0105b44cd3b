#pragma once

// A broadcast stream: every current listener hears each value; values without a listener are dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace tarvo {

// Ends a listener's subscription when destroyed (or on `reset`).
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
  Subscription(Subscription&& o) noexcept : end_(std::exchange(o.end_, {})) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      end_ = std::exchange(o.end_, {});
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (auto end = std::exchange(end_, {})) end();
  }

 private:
  std::function<void()> end_;
};

template <typename T>
class Broadcast {
  struct Listeners {
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::function<void(const T&)>> map;
  };

 public:
  Subscription listen(std::function<void(const T&)> listener) {
    const auto id = listeners_->next++;
    listeners_->map.emplace(id, std::move(listener));
    std::weak_ptr<Listeners> weak = listeners_;
    return Subscription([weak, id] {
      if (const auto l = weak.lock()) l->map.erase(id);
    });
  }

  void publish(const T& value) {
    const auto keep = listeners_;
    auto copy = keep->map;  // a listener may subscribe or leave while hearing
    for (auto& [id, fn] : copy) {
      if (keep->map.count(id)) fn(value);
    }
  }

  std::size_t listenerCount() const { return listeners_->map.size(); }

 private:
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace tarvo
