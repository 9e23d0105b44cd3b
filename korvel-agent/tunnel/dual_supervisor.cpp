// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The dual relay supervisor: a primary leg that fails over within its own list, one pinned standby leg per
// further relay host, and two bootstrap legs that register with the raw token. Each leg is a task running the
// single-leg loop on its own leg copy; the supervisor replaces legs that give up, promotes a standby when the
// primary ends, and follows the live official relay list.

#include "korvel-agent/tunnel/dual_supervisor.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/settings/fleet.hpp"
#include "korvel-agent/settings/relay_urls.hpp"
#include "korvel-agent/tunnel/tunnel_client.hpp"
#include "korvel-agent/tunnel/tunnel_env.hpp"

namespace korvel::core::tunnel {

std::vector<std::string> bootstrap_targets(const std::vector<std::string>& candidates,
                                           const std::optional<std::string>& preferred) {
  std::vector<std::string> out;
  const auto offer = [&](const std::string& url) {
    if (out.size() >= 2 || url.empty() || std::find(out.begin(), out.end(), url) != out.end()) return;
    out.push_back(url);
  };
  if (preferred) offer(*preferred);
  for (const auto& url : candidates) offer(url);
  return out;
}

std::vector<std::string> standby_slot_targets(const std::vector<std::string>& current, const std::vector<bool>& alive,
                                              const std::vector<std::string>& new_standbys, std::size_t slot_count) {
  std::vector<std::string> out(slot_count);
  std::set<std::string> new_hosts;
  for (const auto& url : new_standbys) new_hosts.insert(relay_endpoint_key(url));
  const std::size_t kept = std::min({slot_count, current.size(), alive.size()});
  for (std::size_t i = 0; i < kept; ++i) {
    if (alive[i] && new_hosts.contains(relay_endpoint_key(current[i]))) out[i] = current[i];
  }
  for (const auto& url : new_standbys) {
    const std::string host = relay_endpoint_key(url);
    const bool present = std::any_of(out.begin(), out.end(), [&](const std::string& taken) {
      return !taken.empty() && relay_endpoint_key(taken) == host;
    });
    if (present) continue;
    const auto empty = std::find(out.begin(), out.end(), std::string());
    if (empty == out.end()) break;
    *empty = url;
  }
  return out;
}

namespace {

using namespace std::chrono_literals;

auto dual_supervisor_log() { return logger("core::tunnel"); }

// A standby or bootstrap leg reporting its end.
struct LegExit {
  std::size_t slot = 0;
  std::uint64_t leg_id = 0;
};

constexpr std::size_t kStandbyExitCapacity = 16;
constexpr std::size_t kBootstrapExitCapacity = 8;
constexpr std::size_t kBootstrapSlots = 2;

std::string joined_masked(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& url : urls) {
    if (url.empty()) continue;
    if (!out.empty()) out += ", ";
    out += redact_relay_url(url);
  }
  return out;
}

std::set<std::string> endpoint_keys(const std::vector<std::string>& urls) {
  std::set<std::string> keys;
  for (const auto& url : urls) keys.insert(relay_endpoint_key(url));
  return keys;
}

Awaitable<void> pinned_leg_task(TunnelClient leg, const char* kind, std::size_t slot, std::uint64_t id,
                                Sender<LegExit> exits) {
  auto result = co_await leg.run_single_leg();
  if (!result) dual_supervisor_log()->warn("{} NAT leg #{} exited: {}", kind, slot, result.error().to_string());
  LegExit exit{slot, id};
  (void)co_await exits.send(std::move(exit));
}

Awaitable<Expected<void>> primary_leg_task(TunnelClient leg) { co_return co_await leg.run_single_leg(); }

class DualSupervisor {
 public:
  DualSupervisor(const TunnelClient& client, const TunnelEnv& env)
      : client_(client), env_(env), clock_(*env.clock) {
    auto [stx, srx] = channel<LegExit>(kStandbyExitCapacity);
    standby_tx_ = std::move(stx);
    standby_rx_ = std::move(srx);
    auto [btx, brx] = channel<LegExit>(kBootstrapExitCapacity);
    bootstrap_tx_ = std::move(btx);
    bootstrap_rx_ = std::move(brx);
  }
  DualSupervisor(const DualSupervisor&) = delete;
  DualSupervisor& operator=(const DualSupervisor&) = delete;
  // A supervisor dropped without the chance to join its legs still stops them at their next wait.
  ~DualSupervisor() { legs_stop_.cancel(); }

  Awaitable<Expected<void>> run(std::vector<std::string> ordered) {
    const auto ex = co_await boost::asio::this_coro::executor;
    ex_ = ex;
    std::optional<Expected<void>> result;
    std::exception_ptr stopped;
    try {
      auto ended = co_await supervise(std::move(ordered));
      result.emplace(std::move(ended));
    } catch (...) {
      stopped = std::current_exception();
    }
    if (stopped) {
      // Cancelled (or failed): stop and join every leg before going, so none outlives the supervisor.
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await stop_all_legs();
      std::rethrow_exception(stopped);
    }
    co_return std::move(*result);
  }

 private:
  Awaitable<Expected<void>> supervise(std::vector<std::string> ordered) {
    if (env_.subscribe_official) {
      fleet_ = env_.subscribe_official();
    } else {
      fleet_ = fleet::subscribe();
    }
    known_keys_ = endpoint_keys(fleet_->borrow_and_update());

    const std::vector<std::string> dynamic = dynamic_urls();
    slot_count_ = std::max<std::size_t>(dynamic.empty() ? 0 : dynamic.size() - 1, 2);
    const std::set<std::string> dynamic_keys = endpoint_keys(dynamic);
    for (const auto& url : ordered) {
      if (dynamic_keys.contains(relay_endpoint_key(url))) candidates_.push_back(url);
    }
    for (const auto& url : dynamic) {
      if (std::find(candidates_.begin(), candidates_.end(), url) == candidates_.end()) candidates_.push_back(url);
    }
    std::optional<std::string> hint;
    if (!candidates_.empty()) hint = candidates_.front();
    DualPlan plan = recompute_dual_pair(hint, {}, slot_count_, candidates_);
    if (plan.primary.empty()) co_return unexpected(Error("Dual NAT supervisor: empty primary URL list"));
    head_ = plan.primary.front();
    set_standby_list(std::move(plan.standby));
    dual_supervisor_log()->info("Dual NAT supervisor: primary head={}, standbys={}", redact_relay_url(*head_),
                joined_masked(standby_urls_));
    start_primary(std::move(plan.primary));
    start_all_pinned_legs();

    FairOrder order;
    for (;;) {
      std::vector<detail::Readiness*> sources;
      sources.push_back(&primary_.ready_source());
      sources.push_back(&bootstrap_rx_.ready_source());
      sources.push_back(&standby_rx_.ready_source());
      if (fleet_alive_) sources.push_back(&fleet_->ready_source());
      const std::size_t which = co_await detail::first_ready_of(sources, order.next(sources.size()));
      if (which == 0) {
        auto ended = co_await on_primary_end();
        if (ended) co_return std::move(*ended);
      } else if (which == 1) {
        if (auto exit = bootstrap_rx_.try_recv()) co_await on_bootstrap_end(*exit);
      } else if (which == 2) {
        if (auto exit = standby_rx_.try_recv()) co_await on_standby_end(*exit);
      } else {
        co_await on_fleet_change();
      }
    }
  }

  // ---- Fleet change ------------------------------------------------------------------------------------------

  Awaitable<void> on_fleet_change() {
    const bool changed = fleet_->has_changed();
    const std::vector<std::string> live = fleet_->borrow_and_update();
    if (!changed) {
      fleet_alive_ = false;  // the publisher is gone: nothing more will come
      co_return;
    }
    std::set<std::string> keys = endpoint_keys(live);
    if (keys == known_keys_) co_return;
    known_keys_ = std::move(keys);

    const std::vector<std::string> dynamic = dynamic_urls();
    const std::set<std::string> present = endpoint_keys(dynamic);
    slot_count_ = std::max(dynamic.empty() ? 0 : dynamic.size() - 1, slot_count_);
    standby_handles_.resize(slot_count_);
    standby_urls_.resize(slot_count_);
    dual_supervisor_log()->info("Dual NAT: live fleet changed ({} node(s)); reconciling legs", live.size());

    if (head_ && config::is_official_relay_url(*head_, live_official_urls(env_)) &&
        !present.contains(relay_endpoint_key(*head_))) {
      primary_.abort();  // its end comes as a primary end
    }
    const auto gone = [&](const std::string& url) { return !present.contains(relay_endpoint_key(url)); };
    for (std::size_t i = 0; i < slot_count_; ++i) {
      if (standby_handles_[i] && gone(standby_urls_[i])) co_await stop_standby(i);
    }
    for (std::size_t i = 0; i < kBootstrapSlots; ++i) {
      if (bootstrap_handles_[i] && (!bootstrap_urls_[i] || gone(*bootstrap_urls_[i]))) co_await stop_bootstrap(i);
    }

    co_await refresh_candidates();
    std::vector<std::string> still;
    for (const auto& url : standby_urls_) {
      if (!url.empty() && !gone(url)) still.push_back(url);
    }
    DualPlan plan = recompute_dual_pair(head_, still, slot_count_, candidates_);
    standby_urls_ = standby_slot_targets(standby_urls_, alive_flags(), plan.standby, slot_count_);

    for (std::size_t i = 0; i < slot_count_; ++i) {
      if (standby_handles_[i] || standby_urls_[i].empty()) continue;
      dual_supervisor_log()->info("Dual NAT supervisor: fleet reconcile standby #{}", i);
      co_await sleep_for(clock_, kLegRestartPause);
      start_standby(i);
    }
    const std::vector<std::string> targets = bootstrap_targets(candidates_, head_);
    for (std::size_t i = 0; i < kBootstrapSlots; ++i) {
      if (bootstrap_handles_[i] || i >= targets.size()) continue;
      bootstrap_urls_[i] = targets[i];
      dual_supervisor_log()->info("Dual NAT supervisor: fleet reconcile bootstrap #{}", i);
      co_await sleep_for(clock_, kLegRestartPause);
      start_bootstrap(i);
    }
  }

  // ---- Primary end and promotion -----------------------------------------------------------------------------

  // The supervisor's own end when no new primary can be formed; none after a promotion.
  Awaitable<std::optional<Expected<void>>> on_primary_end() {
    auto joined = co_await primary_.join();
    primary_ = JoinHandle<Expected<void>>();
    std::optional<Error> error;
    if (!joined) {
      error = Error("primary leg join error: " + joined.error().to_string());
    } else if (!*joined) {
      error = joined->error();
    }
    dual_supervisor_log()->error("Primary NAT leg exited: {}", error ? "Some(" + error->to_string() + ")" : std::string("None"));

    for (std::size_t i = 0; i < standby_handles_.size(); ++i) co_await stop_standby(i);
    for (std::size_t i = 0; i < kBootstrapSlots; ++i) co_await stop_bootstrap(i);

    std::optional<std::string> new_head;
    std::vector<std::string> rest;
    if (!standby_urls_.empty()) {
      if (!standby_urls_.front().empty()) new_head = standby_urls_.front();
      rest.assign(standby_urls_.begin() + 1, standby_urls_.end());
      std::erase(rest, std::string());
    }
    co_await refresh_candidates();
    DualPlan plan = recompute_dual_pair(new_head, rest, slot_count_, candidates_);
    if (plan.primary.empty()) {
      if (error) co_return std::optional<Expected<void>>(unexpected(std::move(*error)));
      co_return std::optional<Expected<void>>(Expected<void>());
    }
    head_ = plan.primary.front();
    set_standby_list(std::move(plan.standby));
    dual_supervisor_log()->info("Dual NAT supervisor: promoted primary head={}, new standbys={}", redact_relay_url(*head_),
                joined_masked(standby_urls_));
    start_primary(std::move(plan.primary));
    start_all_pinned_legs();
    co_return std::nullopt;
  }

  // ---- Standby and bootstrap ends ----------------------------------------------------------------------------

  Awaitable<void> on_bootstrap_end(LegExit exit) {
    if (exit.slot >= kBootstrapSlots || !is_current(bootstrap_register_, exit)) co_return;
    bootstrap_handles_[exit.slot] = JoinHandle<void>();
    co_await refresh_candidates();
    const std::vector<std::string> targets = bootstrap_targets(candidates_, head_);
    const std::size_t other = 1 - exit.slot;
    const bool other_live = bootstrap_handles_[other] && bootstrap_urls_[other];
    std::optional<std::string> pick;
    for (const auto& url : targets) {
      if (other_live && url == *bootstrap_urls_[other]) continue;
      pick = url;
      break;
    }
    if (!pick) {
      dual_supervisor_log()->warn("Dual NAT: no replacement bootstrap #{}", exit.slot);
      co_return;
    }
    dual_supervisor_log()->info("Dual NAT supervisor: new bootstrap #{}={}", exit.slot, redact_relay_url(*pick));
    co_await sleep_for(clock_, kLegRestartPause);
    bootstrap_urls_[exit.slot] = *pick;
    start_bootstrap(exit.slot);
  }

  Awaitable<void> on_standby_end(LegExit exit) {
    if (exit.slot >= slot_count_ || !is_current(standby_register_, exit)) co_return;
    standby_handles_[exit.slot] = JoinHandle<void>();
    const std::string exited = exit.slot < standby_urls_.size() ? standby_urls_[exit.slot] : std::string();
    const bool slot0_live = static_cast<bool>(standby_handles_[0]);
    std::vector<std::string> remaining;
    for (std::size_t j = 0; j < standby_urls_.size(); ++j) {
      if (j == exit.slot || standby_urls_[j].empty() || standby_urls_[j] == exited) continue;
      if (j > exit.slot || slot0_live) remaining.push_back(standby_urls_[j]);
    }
    co_await refresh_candidates();
    DualPlan plan = recompute_dual_pair(head_, remaining, slot_count_, candidates_);
    standby_urls_ = standby_slot_targets(standby_urls_, alive_flags(), plan.standby, slot_count_);
    const std::string& url = standby_urls_[exit.slot];
    if (url.empty()) {
      dual_supervisor_log()->warn("Dual NAT: no replacement standby #{}; slot parked", exit.slot);
      co_return;
    }
    dual_supervisor_log()->info("Dual NAT supervisor: new standby #{}={}", exit.slot, redact_relay_url(url));
    co_await sleep_for(clock_, kLegRestartPause);
    start_standby(exit.slot);
  }

  // ---- Legs --------------------------------------------------------------------------------------------------

  std::uint64_t take_id() {
    const std::uint64_t id = next_id_;
    if (next_id_ != UINT64_MAX) ++next_id_;
    return id;
  }

  void start_primary(std::vector<std::string> urls) {
    TunnelClient leg = client_.clone_for_leg(std::move(urls), std::nullopt, true, take_id());
    // Its list holds only hosts no standby covers: re-deriving the user's or the fleet's whole list would
    // put it beside a standby.
    leg.own_list_only = true;
    primary_ = spawn(ex_, primary_leg_task(std::move(leg)), legs_stop_);
  }

  void start_standby(std::size_t slot) {
    const std::string& url = standby_urls_[slot];
    const std::uint64_t id = take_id();
    standby_register_[slot] = id;
    TunnelClient leg = client_.clone_for_leg({url}, url, false, id).as_standby_leg(url);
    standby_handles_[slot] = spawn(ex_, pinned_leg_task(std::move(leg), "Standby", slot, id, standby_tx_), legs_stop_);
  }

  void start_bootstrap(std::size_t slot) {
    const std::string url = *bootstrap_urls_[slot];
    const std::uint64_t id = take_id();
    bootstrap_register_[slot] = id;
    TunnelClient leg = client_.clone_for_leg({url}, url, false, id).as_bootstrap_leg(url);
    bootstrap_handles_[slot] =
        spawn(ex_, pinned_leg_task(std::move(leg), "Bootstrap", slot, id, bootstrap_tx_), legs_stop_);
  }

  // The standby legs of the slot list and the two bootstrap legs, started afresh.
  void start_all_pinned_legs() {
    for (std::size_t i = 0; i < slot_count_; ++i) {
      if (!standby_urls_[i].empty()) start_standby(i);
    }
    const std::vector<std::string> targets = bootstrap_targets(candidates_, head_);
    for (std::size_t i = 0; i < kBootstrapSlots; ++i) {
      bootstrap_urls_[i].reset();
      if (i < targets.size()) {
        bootstrap_urls_[i] = targets[i];
        start_bootstrap(i);
      }
    }
  }

  template <class T>
  static Awaitable<void> stop_leg(JoinHandle<T>& handle) {
    if (!handle) co_return;
    handle.abort();
    (void)co_await handle.join();
    handle = JoinHandle<T>();
  }

  // A stopped leg's report, if it sent one before, no longer names the slot's leg.
  Awaitable<void> stop_standby(std::size_t slot) {
    standby_register_.erase(slot);
    co_await stop_leg(standby_handles_[slot]);
  }
  Awaitable<void> stop_bootstrap(std::size_t slot) {
    bootstrap_register_.erase(slot);
    co_await stop_leg(bootstrap_handles_[slot]);
  }

  Awaitable<void> stop_all_legs() {
    co_await stop_leg(primary_);
    for (auto& handle : standby_handles_) co_await stop_leg(handle);
    for (auto& handle : bootstrap_handles_) co_await stop_leg(handle);
  }

  static bool is_current(const std::map<std::size_t, std::uint64_t>& reg, const LegExit& exit) {
    const auto it = reg.find(exit.slot);
    return it != reg.end() && it->second == exit.leg_id;
  }

  std::vector<bool> alive_flags() const {
    std::vector<bool> alive;
    for (const auto& handle : standby_handles_) alive.push_back(handle && !handle.is_finished());
    return alive;
  }

  void set_standby_list(std::vector<std::string> standby) {
    standby.resize(slot_count_);
    standby_urls_ = std::move(standby);
    standby_handles_.resize(slot_count_);
  }

  // ---- Candidates --------------------------------------------------------------------------------------------

  std::vector<std::string> dynamic_urls() const { return client_.dynamic_urls(live_official_urls(env_)); }

  Awaitable<void> refresh_candidates() {
    RelayLoadMap load = co_await load_map_of(env_);
    std::vector<std::string> ordered = co_await env_.order_by_rtt_with_load(dynamic_urls(), std::move(load));
    if (!ordered.empty()) candidates_ = std::move(ordered);
  }

  const TunnelClient& client_;
  const TunnelEnv& env_;
  Clock& clock_;
  Executor ex_;
  CancellationToken legs_stop_;

  std::vector<std::string> candidates_;
  std::optional<std::string> head_;
  std::size_t slot_count_ = 2;
  std::vector<std::string> standby_urls_;  // "" parks a slot
  std::vector<JoinHandle<void>> standby_handles_;
  std::array<std::optional<std::string>, kBootstrapSlots> bootstrap_urls_;
  std::array<JoinHandle<void>, kBootstrapSlots> bootstrap_handles_;
  JoinHandle<Expected<void>> primary_;
  std::uint64_t next_id_ = 2;  // the shell's own client is leg 1
  // Slot -> the id of the leg started in it; a report from an older leg of the slot is stale.
  std::map<std::size_t, std::uint64_t> standby_register_;
  std::map<std::size_t, std::uint64_t> bootstrap_register_;
  Sender<LegExit> standby_tx_;
  Receiver<LegExit> standby_rx_;
  Sender<LegExit> bootstrap_tx_;
  Receiver<LegExit> bootstrap_rx_;
  std::optional<WatchReceiver<std::vector<std::string>>> fleet_;
  bool fleet_alive_ = true;
  std::set<std::string> known_keys_;
};

}  // namespace

Awaitable<Expected<void>> TunnelClient::run_dual_supervisor(std::vector<std::string> ordered) const {
  DualSupervisor supervisor(*this, env_of(*this));
  co_return co_await supervisor.run(std::move(ordered));
}

}  // namespace korvel::core::tunnel
