// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The tunnel's entry point and the single-leg failover loop: which relay next, and how long to wait first.

#include <algorithm>
#include <array>
#include <map>

#include <boost/asio/this_coro.hpp>

#include "korvel-agent/base/duration_text.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/settings/fleet.hpp"
#include "korvel-agent/tunnel/tunnel_client.hpp"
#include "korvel-agent/tunnel/tunnel_env.hpp"

namespace korvel::core::tunnel {

namespace {

using namespace std::chrono_literals;

auto tunnel_run_log() { return logger("core::tunnel"); }

constexpr std::array<std::uint64_t, 8> kBackoffMs = {200, 400, 800, 1600, 3200, 6400, 12800, 30000};
constexpr Duration kRateLimitCooldown = 65s;
constexpr std::uint32_t kBreakerThreshold = 3;
constexpr Duration kBenchTime = 300s;
constexpr Duration kLongestBenchedWait = 30s;
constexpr std::uint64_t kReselectOrderingAge = 599;  // whole seconds the last ordering must exceed
constexpr std::uint64_t kReselectMarginMs = 80;
constexpr std::uint64_t kReselectMarginPercent = 30;
constexpr std::uint32_t kStickyGiveUp = 10;
// A clean end this soon after the match, of a bridge that carried no authenticated session, backs off like a
// failure.
constexpr Duration kEmptyBridgeMinimum = 2s;

struct BreakerEntry {
  std::uint32_t failures = 0;
  TimePoint bench_end;
};

template <class T>
T saturating_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : v + 1;
}

// Whether `candidate_ms` is enough faster than `current_ms` to move to it.
bool candidate_wins(std::optional<std::uint64_t> current_ms, std::optional<std::uint64_t> candidate_ms) {
  if (!candidate_ms) return false;
  if (!current_ms) return true;
  if (*candidate_ms >= *current_ms) return false;
  const std::uint64_t gain = *current_ms - *candidate_ms;
  if (gain >= kReselectMarginMs) return true;
  const std::uint64_t scaled_gain = gain > UINT64_MAX / 100 ? UINT64_MAX : gain * 100;
  const std::uint64_t scaled_current =
      *current_ms > UINT64_MAX / kReselectMarginPercent ? UINT64_MAX : *current_ms * kReselectMarginPercent;
  return scaled_gain >= scaled_current;
}

class SingleLegLoop {
 public:
  SingleLegLoop(const TunnelClient& client, const TunnelEnv& env) : client_(client), env_(env), clock_(*env.clock) {}

  Awaitable<Expected<void>> run() {
    if (client_.relay_urls.empty()) co_return unexpected(Error("TunnelClient started with no relay URLs"));
    const bool pinned = client_.sticky_url.has_value();
    if (pinned) {
      urls_ = {*client_.sticky_url};
    } else {
      urls_ = co_await ordered_dynamic_urls();
    }
    tunnel_run_log()->info("Relay URL order ({} node(s), RTT-probed{})", urls_.size(), pinned ? ", sticky standby" : "");
    last_ordering_ = clock_.now();

    for (;;) {
      const std::string url = co_await choose_url();
      const bool reselect_allowed =
          urls_.size() >= 2 && whole_seconds(clock_.now() - last_ordering_) > kReselectOrderingAge;
      client_.set_state(kTunnelStateConnecting);
      LegReport report;
      auto outcome = co_await env_.leg(client_, url, reselect_allowed, &report);
      bool rate_limited = false;
      if (!outcome) {
        auto gave_up = co_await on_error(url, outcome.error(), rate_limited);
        if (gave_up) {
          client_.set_state(kTunnelStateRetryWait);
          co_return unexpected(std::move(*gave_up));
        }
      } else if (*outcome) {
        co_await on_reselect(url);
      } else {
        on_clean_end(url, report);
      }
      client_.set_state(kTunnelStateRetryWait);

      if (rate_limited) {
        tunnel_run_log()->info("Relay rate-limited this IP; waiting out cooldown ({}s) before retry", whole_seconds(kRateLimitCooldown));
        attempt_ = 0;
        co_await sleep_for(clock_, kRateLimitCooldown);
      } else {
        const std::uint64_t wait_ms = kBackoffMs[std::min<std::uint64_t>(attempt_, kBackoffMs.size() - 1)];
        tunnel_run_log()->info("Reconnecting to relay in {}ms (attempt {})", wait_ms, saturating_inc(attempt_));
        attempt_ = saturating_inc(attempt_);
        co_await sleep_for(clock_, std::chrono::milliseconds(wait_ms));
      }
    }
  }

 private:
  // `dynamic_urls` ordered by connect time; unordered when the ordering gives nothing.
  Awaitable<std::vector<std::string>> ordered_dynamic_urls() {
    std::vector<std::string> urls =
        env_.live_official ? client_.dynamic_urls(env_.live_official()) : client_.dynamic_urls();
    if (urls.empty()) urls = client_.relay_urls;
    auto ordered = co_await env_.order_by_rtt(urls);
    co_return ordered.empty() ? urls : ordered;
  }

  Awaitable<std::string> choose_url() {
    for (;;) {
      const std::size_t n = urls_.size();
      if (n < 2) co_return urls_[index_ % n];
      const TimePoint now = clock_.now();
      for (std::size_t step = 0; step < n; ++step) {
        index_ %= n;
        const std::string& url = urls_[index_];
        const auto it = breaker_.find(url);
        if (it == breaker_.end() || it->second.bench_end <= now) co_return url;
        index_ = (index_ + 1) % n;
      }
      std::optional<TimePoint> earliest;
      for (const auto& url : urls_) {
        const auto it = breaker_.find(url);
        if (it != breaker_.end() && it->second.bench_end > now) {
          earliest = earliest ? std::min(*earliest, it->second.bench_end) : it->second.bench_end;
        }
      }
      const Duration wait = std::min<Duration>(earliest ? *earliest - now : Duration::zero(), kLongestBenchedWait);
      tunnel_run_log()->warn("All relay endpoints benched (circuit breaker); waiting {}", duration_text(wait));
      co_await sleep_for(clock_, wait);
    }
  }

  void on_clean_end(const std::string& url, const LegReport& report) {
    tunnel_run_log()->info("Relay session ended cleanly for {}", redact_relay_url(url));
    // A relay that matches and closes at once, with a byte relayed or not, must not drive a fast reconnect loop.
    const bool lasted = report.bridged && clock_.now() - report.bridge_start >= kEmptyBridgeMinimum;
    if (!report.authenticated && !lasted) {
      tunnel_run_log()->info("Relay session carried no authenticated session and ended within {}; backing off",
                             duration_text(kEmptyBridgeMinimum));
      return;
    }
    attempt_ = 0;
    consecutive_failures_ = 0;
    breaker_.erase(url);
  }

  Awaitable<void> on_reselect(const std::string& url) {
    tunnel_run_log()->info("App-gone debounce elapsed on {}; considering preference reselect", redact_relay_url(url));
    attempt_ = 0;
    consecutive_failures_ = 0;
    breaker_.erase(url);
    std::vector<std::string> candidates = co_await ordered_dynamic_urls();
    last_ordering_ = clock_.now();
    const std::string best = candidates.empty() ? url : candidates.front();
    if (best != url) {
      const auto current_ms = co_await env_.probe_rtt(url);
      const auto candidate_ms = co_await env_.probe_rtt(best);
      if (candidate_wins(current_ms, candidate_ms)) {
        tunnel_run_log()->info("Preference reselect: migrating {} \u2192 {}", redact_relay_url(url), redact_relay_url(best));
        urls_ = std::move(candidates);
        index_ = 0;
        co_return;
      }
    }
    if (const auto it = std::find(candidates.begin(), candidates.end(), url); it != candidates.end()) {
      index_ = static_cast<std::size_t>(it - candidates.begin());
      urls_ = std::move(candidates);
    }
    tunnel_run_log()->info("Preference reselect: keeping sticky {}", redact_relay_url(url));
  }

  // Counts a failed session; the give-up error of a pinned leg ends the loop.
  Awaitable<std::optional<Error>> on_error(const std::string& url, const Error& error, bool& rate_limited) {
    const std::string chain = error.to_string();
    tunnel_run_log()->error("Relay session error for {}: {}", redact_relay_url(url), chain);
    const std::size_t n = urls_.size();
    if (n >= 2) {
      index_ = (index_ + 1) % n;
      if (index_ == 0) {
        urls_ = co_await ordered_dynamic_urls();
        last_ordering_ = clock_.now();
        tunnel_run_log()->info("Re-probed relay RTT order ({} node(s))", urls_.size());
      }
      tunnel_run_log()->info("Falling over to next relay URL: {}", redact_relay_url(urls_[index_ % urls_.size()]));
    }
    if (client_.sticky_url) {
      consecutive_failures_ = saturating_inc(consecutive_failures_);
      if (consecutive_failures_ >= kStickyGiveUp) {
        tunnel_run_log()->warn("Sticky leg on {} failed {}x consecutively; giving up for supervisor respawn",
                    redact_relay_url(url), consecutive_failures_);
        co_return Error("sticky leg gave up after " + std::to_string(consecutive_failures_) + " consecutive failures");
      }
    } else if (n >= 2) {
      auto [it, added] = breaker_.try_emplace(url, BreakerEntry{0, clock_.now()});
      it->second.failures = saturating_inc(it->second.failures);
      if (it->second.failures >= kBreakerThreshold) {
        it->second.bench_end = clock_.now() + kBenchTime;
        tunnel_run_log()->warn("Relay {} failed {}x consecutively; benched for {} (circuit breaker)", redact_relay_url(url),
                    it->second.failures, duration_text(kBenchTime));
      }
    }
    rate_limited = chain.find("rate limited") != std::string::npos;
    co_return std::nullopt;
  }

 private:
  const TunnelClient& client_;
  const TunnelEnv& env_;
  Clock& clock_;
  std::vector<std::string> urls_;
  std::size_t index_ = 0;
  std::uint64_t attempt_ = 0;
  std::uint32_t consecutive_failures_ = 0;
  TimePoint last_ordering_;
  std::map<std::string, BreakerEntry> breaker_;
};

}  // namespace

Awaitable<Expected<void>> TunnelClient::run_single_leg() const {
  SingleLegLoop loop(*this, env_of(*this));
  co_return co_await loop.run();
}

Awaitable<Expected<void>> TunnelClient::run() const {
  if (relay_urls.empty()) co_return unexpected(Error("TunnelClient started with no relay URLs"));
  const TunnelEnv& env = env_of(*this);
  const auto ex = co_await boost::asio::this_coro::executor;
  // Detached: the heartbeat lives on until a later run replaces it.
  (void)spawn(ex, scheduler_heartbeat_loop(token, env.scheduler));
  const std::vector<std::string> urls = dynamic_urls(live_official_urls(env));
  if (sticky_url || urls.empty()) co_return co_await run_single_leg();
  RelayLoadMap load = co_await load_map_of(env);
  std::vector<std::string> ordered = co_await env.order_by_rtt_with_load(urls, std::move(load));
  if (ordered.empty()) ordered = urls;
  // Without a second host the ordered list goes; the loop orders its own.
  if (!dual_from_ordered(ordered).backup) co_return co_await run_single_leg();
  tunnel_run_log()->info("Dual NAT: primary + standby register legs (2 of {} fleet URL(s))", relay_urls.size());
  co_return co_await run_dual_supervisor(std::move(ordered));
}

std::vector<std::string> live_official_urls(const TunnelEnv& env) {
  return env.live_official ? env.live_official() : fleet::effective_official_urls();
}

Awaitable<RelayLoadMap> load_map_of(const TunnelEnv& env) {
  if (env.load_map) co_return co_await env.load_map();
  co_return co_await relay_load_states(env.scheduler);
}

// ---- The environment ---------------------------------------------------------------------------------------

std::shared_ptr<TunnelEnv> TunnelEnv::with(std::shared_ptr<Clock> clock, RelayNet relay_net) {
  auto env = std::make_shared<TunnelEnv>();
  env->clock = clock;
  env->relay_net = relay_net;
  env->scheduler.net.clock = clock;
  env->leg = [](const TunnelClient& client, std::string url, bool reselect_allowed, LegReport* report) {
    return client.connect_and_relay(std::move(url), reselect_allowed, report);
  };
  env->order_by_rtt = [relay_net](std::vector<std::string> urls) {
    return order_relays_by_rtt(std::move(urls), kRelayProbeLimit, relay_net);
  };
  env->order_by_rtt_with_load = [relay_net](std::vector<std::string> urls, RelayLoadMap load) {
    return order_relays_by_rtt_with_load(std::move(urls), kRelayProbeLimit, std::move(load), relay_net);
  };
  env->probe_rtt = [relay_net](std::string url) {
    return probe_relay_tcp_rtt_ms(std::move(url), kRelayProbeLimit, relay_net);
  };
  return env;
}

std::shared_ptr<const TunnelEnv> TunnelEnv::system() {
  static const std::shared_ptr<const TunnelEnv> env = [] {
    const RelayNet net = RelayNet::system();
    return std::shared_ptr<const TunnelEnv>(with(net.clock, net));
  }();
  return env;
}

const TunnelEnv& env_of(const TunnelClient& client) { return client.env ? *client.env : *TunnelEnv::system(); }

}  // namespace korvel::core::tunnel
