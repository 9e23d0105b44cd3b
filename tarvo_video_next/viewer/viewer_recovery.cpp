// Recovery: ICE restarts on the same peer connection, a renewed route on the session's other relay,
// reconnects with a growing back-off, and giving up after the sixth retry.

#include <algorithm>

#include "tarvo_video_next/diagnostics/failure_class.hpp"
#include "tarvo_video_next/diagnostics/phases.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"

namespace tarvo {

namespace {

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string viewerWireFailure(const std::string& reason) {
  if (has(reason, "超时") || has(reason, "超载")) return "timeout";
  if (has(reason, "网络")) return "network_changed";
  if (has(reason, "中断") || has(reason, "离线")) return "network_changed";
  return "unreachable";
}

Duration viewerRetryDelay(int retries) { return Duration{std::min(retries * 700, 3000)}; }

void Viewer::recover(std::uint64_t run, const std::string& reason, std::exception_ptr cause) {
  if (run != run_ || !wanted_) return;
  failureCause_ = std::move(cause);
  switchingTarget_ = false;
  listingTargets_ = false;
  const std::uint64_t next = ++run_;
  connecting_ = false;
  connected_ = false;
  inputAvailable_ = false;
  coordinator_.failIntent(intent_);
  ++retries_;
  if (phases_ && !phases_->reported()) recordEvent("phase_report", phases_->report("failed", reason));
  Json data{{"reason", reason},
            {"class", failureClassName(classifyFailure(reason))},
            {"retries", retries_},
            {"cand_out", candidatesSent_},
            {"cand_in", candidatesReceived_},
            {"selected_candidate", candidateType_},
            {"negotiated_codec", codec_}};
  recordEvent("recover", data);
  update(reason + "，准备重连");
  tasks_.start(recovery(next, reason));
}

Task<void> Viewer::recovery(std::uint64_t run, std::string reason) {
  auto cleaning = cleanup();
  co_await std::move(cleaning);
  if (!wanted_ || run != run_) co_return;
  // The seventh failure in a row ends the session before any renewal.
  if (retries_ > kViewerRetryLimit) {
    wanted_ = false;
    sessionEnd_ = ViewerSessionEnd{reason + "，请重新连接", failureCause_};
    update(sessionEnd_->status);
    co_return;
  }
  if (route_ && routeRenewer_) {
    Json begin{{"relay", route_->relayId}, {"failure", reason}};
    recordEvent("route_failover_start", begin);
    std::optional<V2Route> renewed;
    try {
      auto renewing = routeRenewer_(*route_, viewerWireFailure(reason));
      renewed = co_await std::move(renewing);
    } catch (...) {
      renewed.reset();
    }
    if (!wanted_ || run != run_) co_return;
    if (renewed) {
      route_ = std::move(renewed);
      Json ok{{"relay", route_->relayId}, {"epoch", route_->routeEpoch ? Json(*route_->routeEpoch) : Json()}};
      recordEvent("route_failover_ok", ok);
      update("已切换备用线路，正在重连");
      // Only a streak's first failure moves on at once; later ones keep their back-off, so two relays that
      // both fail never loop without a pause.
      if (retries_ <= 1) {
        tasks_.start(start());
        co_return;
      }
      armRetry(run);
      co_return;
    }
    Json miss{{"failure", reason}};
    recordEvent("route_failover_miss", miss);
  }
  update(reason + "，准备重连");
  armRetry(run);
}

void Viewer::armRetry(std::uint64_t run) {
  cancelTimer(retryTimer_);
  retryTimer_ = timers_.singleShot(viewerRetryDelay(retries_), [this, run] {
    retryTimer_.reset();
    if (run != run_ || !wanted_) return;
    tasks_.start(start());
  });
}

void Viewer::requestIceRestart(bool automatic) {
  if (!signal_ || !generation_ || !peer_) return;
  if (automatic && iceAttempt_ > 1) return;
  ++iceAttempt_;
  iceRestartPending_ = true;
  Json data{{"auto", automatic}, {"attempt", iceAttempt_}};
  recordEvent("ice_restart_request", data);
  Json message{{"type", "ice_restart"}, {"generation", *generation_}};
  try {
    sendSignal(std::move(message));
  } catch (const std::exception&) {
    // Without the session fields the restart is not asked for; the watchdog still runs.
  }
}

void Viewer::mediaDisconnected(std::uint64_t run) {
  requestIceRestart(true);
  cancelTimer(iceWatchdog_);
  iceWatchdog_ = timers_.singleShot(kViewerIceWatchdog, [this, run] {
    iceWatchdog_.reset();
    if (run != run_) return;
    if (iceAttempt_ > 1) {
      recover(run, "网络中断");
      return;
    }
    requestIceRestart(true);
    iceWatchdog_ = timers_.singleShot(kViewerIceWatchdog, [this, run] {
      iceWatchdog_.reset();
      recover(run, "网络中断");
    });
  });
}

}  // namespace tarvo
