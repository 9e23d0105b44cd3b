#include "tarvo_video_next/rtc/signal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <QUrl>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

namespace {

constexpr std::array<std::string_view, 8> kSessionScoped{"offer", "answer",      "candidate",  "ice_restart",
                                                         "end",   "session_close", "refresh_ice", "session_ping"};
constexpr std::array<std::string_view, 6> kSessionFiltered{"offer", "answer", "candidate",
                                                           "ice_restart", "end", "refresh_ice"};
constexpr std::array<std::string_view, 3> kSessionEnding{"session_revoked", "session_closed", "route_changed"};

template <std::size_t N>
bool isOneOf(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON number equal to `value` (3 and 3.0 alike).
bool numberEquals(const Json* v, std::int64_t value) {
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) return value >= 0 && v->get<std::uint64_t>() == static_cast<std::uint64_t>(value);
  if (v->is_number_integer()) return v->get<std::int64_t>() == value;
  if (v->is_number_float()) return v->get<double>() == static_cast<double>(value);
  return false;
}

std::optional<std::string> nonEmptyText(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// ---- frames ----

SignalFrame SignalFrame::fromText(std::string utf8) {
  SignalFrame f;
  f.utf16Units = text::utf16Units(utf8);
  f.text = std::move(utf8);
  return f;
}

SignalFrame SignalFrame::fromBinary(std::size_t bytes) {
  SignalFrame f;
  f.binary = true;
  f.binaryBytes = bytes;
  return f;
}

Json decodeSignalFrame(const SignalFrame& frame) {
  if (frame.binary || frame.utf16Units > kMaxSignalFrameUnits) throw FormatException("signal size");
  Json message = parseJson(frame.text);
  const Json* type = member(message, "type");
  if (!message.is_object() || type == nullptr || !type->is_string()) {
    throw FormatException("invalid v2 signal message");
  }
  return message;
}

// ---- opening ----

void Signal::validateEndpoint(const std::string& uri) {
  const QUrl u(QString::fromStdString(uri), QUrl::StrictMode);
  if (!u.isValid()) throw FormatException("生产信令必须使用有效 WSS 地址");
  if (!u.userInfo().isEmpty() || u.path(QUrl::FullyEncoded) != QLatin1String("/v2/signal") || u.hasQuery() ||
      u.hasFragment()) {
    throw FormatException("信令地址必须是 /v2/signal，且不能包含凭证");
  }
  if (u.scheme() != QLatin1String("wss") || u.host().isEmpty() || (u.port() != -1 && u.port() != 443)) {
    throw FormatException("生产信令必须使用有效 WSS 地址");
  }
}

void Signal::validateAuthentication(const Json& authentication, const std::string& role) {
  static const std::vector<std::pair<std::string, std::vector<const char*>>> kRequired = {
      {"viewer", {"ticket", "account_id", "device_id", "session_id"}},
      {"agent", {"account_id", "device_id", "device_token", "presence_role"}},
      {"prewarm", {"ticket", "account_id", "device_id"}},
  };
  const auto roleIt = std::find_if(kRequired.begin(), kRequired.end(), [&](const auto& r) { return r.first == role; });
  bool valid = roleIt != kRequired.end() && authentication.is_object();
  if (valid) {
    for (const char* key : roleIt->second) valid = valid && authentication.contains(key);
    for (const auto& [key, value] : authentication.items()) {
      valid = valid && value.is_string() && !value.get_ref<const std::string&>().empty();
    }
  }
  if (!valid) throw FormatException("invalid v2 signal authentication");
  for (const char* legacy : {"token", "viewer_token", "access"}) {
    if (authentication.contains(legacy)) throw FormatException("legacy signal authentication is disabled");
  }
  if (role == "agent") {
    const auto& presence = authentication["presence_role"].get_ref<const std::string&>();
    if (presence != "primary" && presence != "standby") throw FormatException("invalid device presence role");
  }
}

Signal::Signal(std::string role, Json authentication, std::function<void()> onClosed, MessageHandler onMessage,
               ChallengeSigner signer, SignalEnvironment environment, std::unique_ptr<WebSocketChannel> channel)
    : role_(std::move(role)),
      authentication_(std::move(authentication)),
      onClosed_(std::move(onClosed)),
      onMessage_(std::move(onMessage)),
      signer_(std::move(signer)),
      clock_(*environment.clock),
      timers_(*environment.timers),
      channel_(std::move(channel)),
      lastInboundAt_(clock_.monotonic()) {
  if (const Json* id = member(authentication_, "session_id"); id != nullptr && id->is_string()) {
    sessionId_ = id->get<std::string>();
  }
}

Signal::~Signal() {
  cancelTimers();
  if (channel_) channel_->unlisten();
}

Task<std::shared_ptr<Signal>> Signal::open(std::string uri, Json authentication, std::function<void()> onClosed,
                                           MessageHandler onMessage, std::string role,
                                           ChallengeSigner signDeviceChallenge, SignalEnvironment environment) {
  if (environment.clock == nullptr || environment.timers == nullptr || !environment.connect) {
    throw ArgumentError("Signal needs a clock, timers and a connector");
  }
  validateEndpoint(uri);
  validateAuthentication(authentication, role);

  auto channel = environment.connect(uri);
  if (!channel) throw TransportException("Signal connection could not be started");
  TimerSource& timers = *environment.timers;
  std::shared_ptr<Signal> signal(new Signal(std::move(role), std::move(authentication), std::move(onClosed),
                                            std::move(onMessage), std::move(signDeviceChallenge),
                                            std::move(environment), std::move(channel)));
  std::exception_ptr failure;
  {
    Completion<void> ready;
    auto settle = [ready](std::exception_ptr error) mutable {
      if (error) {
        ready.fail(std::move(error));
      } else {
        ready.set();
      }
    };
    signal->channel_->onReady(std::move(settle));
    auto expire = [ready]() mutable {
      ready.fail(std::make_exception_ptr(TimeoutException("Signal connection timed out", kSignalReadyTimeout)));
    };
    const TimerGuard guard(timers, timers.singleShot(kSignalReadyTimeout, std::move(expire)));
    try {
      co_await ready;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    co_await signal->close();
    std::rethrow_exception(failure);
  }

  signal->subscribe();
  if (signal->role_ == "agent") {
    if (!signal->signer_) {
      co_await signal->close();
      throw FormatException("设备私钥签名器未配置");
    }
    Signal* raw = signal.get();
    auto expire = [raw] {
      const auto self = raw->shared_from_this();
      raw->challengeTimer_.reset();
      raw->notifyClosed();
      spawn(self->close());
    };
    signal->challengeTimer_ = timers.singleShot(kSignalChallengeTimeout, std::move(expire));
  } else {
    Json auth = Json::object();
    auth["type"] = "auth";
    auth["role"] = signal->role_;
    for (const auto& [key, value] : signal->authentication_.items()) auth[key] = value;
    signal->send(std::move(auth));
  }
  signal->startTimers();
  co_return signal;
}

void Signal::subscribe() {
  std::weak_ptr<Signal> weak = weak_from_this();
  channel_->listen(
      [weak](SignalFrame frame) {
        if (const auto self = weak.lock()) self->arriving(std::move(frame));
      },
      [weak](std::exception_ptr) {
        if (const auto self = weak.lock()) self->notifyClosed();
      });
}

void Signal::startTimers() {
  pingTimer_ = timers_.periodic(kSignalPingInterval, [this] { pingTick(); });
  leaseTimer_ = timers_.periodic(kSignalLeaseTick, [this] { leaseTick(); });
}

// ---- inbound ----

struct Signal::Inbound {
  Json message;
  std::exception_ptr error;
  bool pongValid = false;
};

void Signal::arriving(SignalFrame frame) {
  const auto self = shared_from_this();
  lastInboundAt_ = clock_.monotonic();
  ++framesReceived_;
  Inbound item;
  try {
    item.message = decodeSignalFrame(frame);
    // A session pong renews (or loses) its lease on arrival, ahead of the frames still queued: an owner busy
    // in a slow `onMessage` must not lose a lease the relay keeps renewing. It still reaches `onMessage` in
    // its place in the order.
    if (item.message["type"] == "session_pong") item.pongValid = applySessionPong(item.message);
  } catch (...) {
    item.error = std::current_exception();
  }
  ++framesPending_;
  auto job = [self, item = std::move(item)]() mutable { return self->process(std::move(item)); };
  auto turn = inbound_.run(std::move(job));
  spawn(std::move(turn), [self](std::exception_ptr error) {
    --self->framesPending_;
    if (error) self->notifyClosed();
  });
}

bool Signal::applySessionPong(const Json& message) {
  const Json* id = member(message, "session_id");
  const auto context = id != nullptr && id->is_string() ? find(id->get_ref<const std::string&>()) : nullptr;
  double ttl = 0;
  if (const Json* t = member(message, "lease_ttl_s"); t != nullptr && !t->is_null()) {
    if (!t->is_number()) throw FormatException("invalid session lease time");
    ttl = t->get<double>();
  }
  if (!context) return false;
  const Json* status = member(message, "status");
  const bool valid = numberEquals(member(message, "generation"), context->generation) &&
                     numberEquals(member(message, "route_epoch"), context->routeEpoch) && status != nullptr &&
                     *status == "active" && std::isfinite(ttl) && ttl > 0 && ttl <= 5;
  if (valid) {
    context->leaseExpiry = clock_.monotonic() + Duration{std::llround(ttl * 1000)};
    return true;
  }
  loseLease(id->get<std::string>());
  return false;
}

Task<void> Signal::process(Inbound item) {
  if (shutDown_) co_return;
  if (item.error) std::rethrow_exception(item.error);
  Json& message = item.message;
  const std::string type = message["type"].get<std::string>();
  if (type == "pong") co_return;
  if (type == "session_pong") {
    if (!item.pongValid) co_return;
  } else if (isOneOf(type, kSessionEnding)) {
    const Json* id = member(message, "session_id");
    if (id != nullptr && id->is_string() && find(id->get_ref<const std::string&>())) {
      loseLease(id->get<std::string>());
    }
  } else if (isOneOf(type, kSessionFiltered)) {
    const auto id = nonEmptyText(message, "session_id");
    const auto context = id ? find(*id) : nullptr;
    if (!context || !numberEquals(member(message, "generation"), context->generation) ||
        !numberEquals(member(message, "route_epoch"), context->routeEpoch)) {
      co_return;
    }
  } else if (type == "challenge" && role_ == "agent") {
    auto answer = answerChallenge(std::move(message));
    co_await std::move(answer);
    co_return;
  }
  auto delivery = deliver(std::move(message));
  co_await std::move(delivery);
}

Task<void> Signal::deliver(Json message) {
  if (!onMessage_) co_return;
  auto handling = onMessage_(std::move(message));
  co_await std::move(handling);
}

Task<void> Signal::answerChallenge(Json message) {
  if (challengeTimer_) {
    timers_.cancel(*challengeTimer_);
    challengeTimer_.reset();
  }
  // The proof text joins its fields with "\n", so a field holding one would make it ambiguous.
  auto field = [&message](const char* key) -> std::optional<std::string> {
    auto value = nonEmptyText(message, key);
    if (value && value->find('\n') != std::string::npos) return std::nullopt;
    return value;
  };
  const auto relayId = field("relay_id");
  const auto nonceId = field("nonce_id");
  const auto nonce = field("nonce");
  if (!relayId || !nonceId || !nonce || !signer_) throw FormatException("invalid device proof challenge");
  std::string proof = "tarvo-v2-agent\n" + *relayId + "\n" + *nonceId + "\n" + *nonce + "\n" +
                      authentication_["account_id"].get<std::string>() + "\n" +
                      authentication_["device_id"].get<std::string>();
  auto signing = signer_(std::move(proof));
  const std::string signature = co_await std::move(signing);
  Json auth = Json::object();
  auth["type"] = "auth";
  auth["role"] = "agent";
  for (const auto& [key, value] : authentication_.items()) auth[key] = value;
  auth["nonce_id"] = *nonceId;
  auth["signature"] = signature;
  send(std::move(auth));
}

// ---- sending ----

void Signal::send(Json message, SignalSendScope scope) {
  if (closed_) return;
  const Json* typeValue = member(message, "type");
  const bool scoped = typeValue != nullptr && typeValue->is_string() &&
                      isOneOf(typeValue->get_ref<const std::string&>(), kSessionScoped);
  if (scoped) {
    std::optional<std::string> id = scope.sessionId ? scope.sessionId : sessionId_;
    if (!id) {
      if (const Json* own = member(message, "session_id"); own != nullptr && own->is_string()) id = own->get<std::string>();
    }
    if (!id || id->empty()) throw StateError("session-scoped signal without session_id");
    const auto context = find(*id);

    std::optional<Json> generation;
    if (scope.generation) {
      generation = *scope.generation;
    } else if (context) {
      generation = context->generation;
    } else if (const Json* own = member(message, "generation"); own != nullptr && !own->is_null()) {
      generation = *own;
    }

    std::optional<Json> routeEpoch;
    if (scope.routeEpoch) {
      routeEpoch = *scope.routeEpoch;
    } else if (context) {
      routeEpoch = context->routeEpoch;
    } else if (const Json* own = member(message, "route_epoch"); own != nullptr && !own->is_null()) {
      routeEpoch = *own;
    }
    if (!routeEpoch || !routeEpoch->is_number() || routeEpoch->get<double>() < 1) {
      throw StateError("session-scoped signal without route_epoch");
    }
    message["session_id"] = *id;
    if (generation) message["generation"] = std::move(*generation);
    message["route_epoch"] = std::move(*routeEpoch);
  }
  channel_->sendText(dumpJson(message));
}

// ---- timers and leases ----

void Signal::pingTick() {
  if (closed_) return;
  const auto self = shared_from_this();
  if (clock_.monotonic() - lastInboundAt_ <= kSignalIdleLimit) {
    send(Json{{"type", "ping"}});
    return;
  }
  notifyClosed();
  spawn(self->close());
}

void Signal::trackSession(SessionLease lease) {
  if (lease.sessionId.empty() || lease.generation < 1 || lease.routeEpoch < 1 || !lease.onLeaseLost) {
    throw ArgumentError("invalid session lease context");
  }
  auto context = std::make_shared<SessionSignalContext>();
  context->generation = lease.generation;
  context->routeEpoch = lease.routeEpoch;
  context->leaseExpiry = clock_.monotonic() + kSignalInitialLease;
  context->onLeaseLost = std::move(lease.onLeaseLost);
  for (auto& [id, existing] : tracked_) {
    if (id == lease.sessionId) {
      existing = std::move(context);
      return;
    }
  }
  tracked_.emplace_back(std::move(lease.sessionId), std::move(context));
}

std::optional<SessionSignalContext> Signal::untrackSession(const std::string& sessionId) {
  const auto context = find(sessionId);
  if (!context) return std::nullopt;
  remove(sessionId);
  return *context;
}

void Signal::leaseTick() {
  if (closed_) return;
  const auto self = shared_from_this();
  const auto entries = tracked_;  // callbacks may track or untrack sessions
  for (const auto& [id, context] : entries) {
    if (closed_) return;
    if (find(id) != context) continue;  // untracked or replaced meanwhile
    const auto now = clock_.monotonic();
    if (now > context->leaseExpiry) {
      loseLease(id);
    } else if (!context->lastSessionPingAt ||
               now - *context->lastSessionPingAt >= kSignalSessionPingInterval - kSignalLeaseTick / 2) {
      // Every second tick. The ticks come about a second apart, a little late or early on a real event
      // loop; a strict 2 s would let one late tick push every other ping to the third tick.
      context->lastSessionPingAt = now;
      SignalSendScope scope{id, context->generation, context->routeEpoch};
      send(Json{{"type", "session_ping"},
                {"session_id", id},
                {"generation", context->generation},
                {"route_epoch", context->routeEpoch}},
           std::move(scope));
    }
  }
}

std::shared_ptr<SessionSignalContext> Signal::find(const std::string& sessionId) const {
  for (const auto& [id, context] : tracked_) {
    if (id == sessionId) return context;
  }
  return nullptr;
}

void Signal::remove(const std::string& sessionId) {
  std::erase_if(tracked_, [&](const auto& entry) { return entry.first == sessionId; });
}

// Removed first, so a callback that tracks the session again keeps its new lease.
void Signal::loseLease(const std::string& sessionId) {
  const auto context = find(sessionId);
  if (!context) return;
  remove(sessionId);
  const auto lost = context->onLeaseLost;
  lost();
}

std::vector<std::string> Signal::trackedSessionIds() const {
  std::vector<std::string> ids;
  for (const auto& entry : tracked_) ids.push_back(entry.first);
  return ids;
}

const SessionSignalContext* Signal::trackedSession(const std::string& sessionId) const {
  return find(sessionId).get();
}

// ---- closing ----

void Signal::cancelTimers() {
  for (auto* timer : {&pingTimer_, &challengeTimer_, &leaseTimer_}) {
    if (*timer) timers_.cancel(**timer);
    timer->reset();
  }
}

void Signal::notifyClosed() {
  if (closed_) return;
  closed_ = true;
  cancelTimers();
  if (onClosed_) {
    const auto callback = onClosed_;
    callback();
  }
}

Task<void> Signal::close() {
  const auto self = shared_from_this();
  closed_ = true;
  shutDown_ = true;
  cancelTimers();
  tracked_.clear();
  channel_->unlisten();
  Completion<void> done;
  auto closed = [done]() mutable { done.set(); };
  channel_->close(std::move(closed));
  auto limit = [done]() mutable { done.set(); };
  const TimerGuard guard(timers_, timers_.singleShot(kSignalCloseTimeout, std::move(limit)));
  co_await done;
}

}  // namespace tarvo
