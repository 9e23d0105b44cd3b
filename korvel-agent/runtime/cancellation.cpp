#include "korvel-agent/runtime/cancellation.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace korvel::core {

struct CancellationToken::State final : detail::Readiness {
  ~State() {
    if (parent && parent_registration) parent->remove(parent_registration);
  }

  bool ready() override { return cancelled.load(std::memory_order_acquire); }
  void subscribe(const std::shared_ptr<detail::Parker>& p) override { wake.add(p); }
  void unsubscribe(const detail::Parker* p) override { wake.remove(p); }

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
    wake.wake_all();
  }

  // 0 when already cancelled (then `fn` has run here).
  std::uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      if (!cancelled.load(std::memory_order_relaxed)) {
        const auto id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard lock(mutex);
    if (auto it = callbacks.find(id); it != callbacks.end()) {
      dropped = std::move(it->second);
      callbacks.erase(it);
    }
  }

  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  detail::WakeList wake;
  std::shared_ptr<State> parent;
  std::uint64_t parent_registration = 0;
};

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
  if (id_ != 0) {
    if (auto st = state_.lock()) std::static_pointer_cast<CancellationToken::State>(st)->remove(id_);
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  c->parent = state_;
  std::weak_ptr<State> weak = c;
  c->parent_registration = state_->add([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return CancellationToken(std::move(c));
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->ready(); }

Awaitable<void> CancellationToken::cancelled() const {
  auto st = state_;
  co_await detail::wait_ready(*st);
}

CancellationRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  const auto id = state_->add(std::move(fn));
  if (id == 0) return {};
  return CancellationRegistration(std::weak_ptr<void>(state_), id);
}

detail::Readiness& CancellationToken::ready_source() const { return *state_; }

}  // namespace korvel::core
