#include "testing/video/fake_account_service.hpp"

#include <QHostAddress>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>

#include "tarvo_video_next/foundation/text.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/fake_account_service_impl.hpp"
#include "testing/video/fake_server_thread.hpp"

namespace tarvo::testing {

// ---- requests and replies ----

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RecordedRequest::bearer() const {
  const auto h = header("authorization");
  if (!h || h->rfind("Bearer ", 0) != 0) return std::nullopt;
  return h->substr(7);
}

std::string RecordedRequest::apiPath() const {
  std::string p = path.substr(0, path.find('?'));
  return p.rfind("/v2/", 0) == 0 ? p.substr(4) : p;
}

Json RecordedRequest::json() const { return body.empty() ? Json() : parseJson(body); }

Reply Reply::json(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = dumpJson(body);
  return r;
}

Reply Reply::error(int status, const std::string& code) {
  return json(status, Json{{"error", Json{{"code", code}, {"message", code}}}});
}

Reply Reply::raw(int status, std::string contentType, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

Reply Reply::never() {
  Reply r;
  r.neverAnswer = true;
  return r;
}

Reply Reply::trickled(Trickle trickle, std::size_t declaredLength, int status) {
  Reply r;
  r.status = status;
  r.trickle = std::move(trickle);
  r.declaredLength = declaredLength;
  return r;
}

std::string jsonOfSize(std::size_t bytes) {
  // {"pad":"xxxx"} is 10 characters plus the padding.
  const std::size_t pad = bytes < 10 ? 0 : bytes - 10;
  return "{\"pad\":\"" + std::string(pad, 'x') + "\"}";
}

// ---- trickled bodies ----

struct Trickle::Impl {
  std::mutex mutex;
  QPointer<QSslSocket> socket;   // set once the headers went out; used on the fake's thread only
  QPointer<QObject> context;     // an object on the fake's thread
  std::string pending;           // pushed before the socket was bound
  bool closeRequested = false;
  std::size_t pushed = 0;
  std::atomic<bool> peerClosed{false};

  // Runs `fn` on the fake's thread; the caller holds the mutex.
  void post(std::function<void()> fn) {
    if (context) QMetaObject::invokeMethod(context.data(), std::move(fn), Qt::QueuedConnection);
  }
};

Trickle::Trickle() : impl(std::make_shared<Impl>()) {}

void Trickle::push(std::string bytes) {
  std::lock_guard lock(impl->mutex);
  impl->pushed += bytes.size();
  if (!impl->context) {
    impl->pending += bytes;
    return;
  }
  auto self = impl;
  impl->post([self, bytes = std::move(bytes)] {
    if (self->socket) self->socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
  });
}

void Trickle::close() {
  std::lock_guard lock(impl->mutex);
  impl->closeRequested = true;
  auto self = impl;
  impl->post([self] {
    if (self->socket) self->socket->disconnectFromHost();
  });
}

std::size_t Trickle::pushed() const {
  std::lock_guard lock(impl->mutex);
  return impl->pushed;
}

bool Trickle::peerClosed() const { return impl->peerClosed.load(); }

// ---- state ----

Json FakeState::accountJson(const std::string& accountId) const {
  const auto it = accounts.find(accountId);
  Json a{{"account_id", accountId}};
  a["email"] = it == accounts.end() ? Json() : Json(it->second.email);
  a["display_name"] = it == accounts.end() || it->second.displayName.empty() ? Json() : Json(it->second.displayName);
  return a;
}

Json FakeState::issueLogin(const std::string& accountId) {
  const std::string access = "at-" + std::to_string(nextId++);
  const std::string refresh = "rt-" + std::to_string(nextId++);
  accessTokens[access] = Tokens{accountId};
  refreshTokens[refresh] = Tokens{accountId};
  return Json{{"access_token", access},
              {"refresh_token", refresh},
              {"access_expires_in_s", accessExpiresInS},
              {"refresh_expires_in_s", refreshExpiresInS},
              {"account", accountJson(accountId)}};
}

// ---- the server ----

namespace {

struct Route {
  std::string method;
  std::vector<std::string> segments;
  bool authenticated;
  FakeAccountService::Handler handler;
};

struct Override {
  std::string method;
  std::string path;
  std::function<Reply(const RecordedRequest&)> responder;
  int remaining;
};

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string percentDecode(const std::string& s) {
  return QByteArray::fromPercentEncoding(QByteArray::fromStdString(s)).toStdString();
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct Connection {
  QSslSocket* socket = nullptr;
  QByteArray buffer;
  bool held = false;  // answered with a held or trickled reply: nothing more is read
};

}  // namespace

struct FakeAccountService::Impl {
  FakeAccountService* owner = nullptr;
  FakeServerThread thread{"fake-account-service"};
  QObject* context = thread.context();
  QSslServer* server = nullptr;
  int port = 0;
  FakeEndpoint at;
  std::atomic<std::int64_t> nowMicros{0};  // 0: system clock
  std::vector<Route> routes;
  std::vector<Override> overrides;
  std::function<void(const RecordedRequest&, const Reply&, FakeState&)> answerObserver;
  std::vector<RecordedRequest> log;
  std::vector<std::weak_ptr<Trickle::Impl>> trickles;

  void accept(QSslSocket* socket);
  void onReadable(const std::shared_ptr<Connection>& c);
  Reply dispatch(const RecordedRequest& r);
  Reply answer(const RecordedRequest& r);
  void send(const std::shared_ptr<Connection>& c, Reply reply);
  UtcTime now() const {
    const auto n = nowMicros.load();
    if (n != 0) return UtcTime{std::chrono::microseconds{n}};
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
};

FakeAccountService::FakeAccountService(const korvel::testing::TestAuthority& authority, FakeEndpoint at)
    : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->at = at;
  installFakeAccountRoutes(*this, [impl = impl_.get()] { return impl->now(); }, [this] { return baseUrl(); });
  std::vector<std::string> names = {"localhost"};
  if (!at.hostName.empty()) names.push_back(at.hostName);
  const auto cert = authority.issue(names, {at.address});
  impl_->thread.run([this, cert, at] {
    auto* server = new QSslServer(impl_->context);
    server->setSslConfiguration(serverTls(cert));
    QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [this, server] {
      while (server->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server->nextPendingConnection());
        if (socket) impl_->accept(socket);
      }
    });
    if (!server->listen(QHostAddress(QString::fromStdString(at.address)), static_cast<quint16>(at.port))) {
      throw std::runtime_error("fake account service: cannot listen on " + at.address + ":" + std::to_string(at.port));
    }
    impl_->server = server;
    impl_->port = server->serverPort();
  });
}

FakeAccountService::~FakeAccountService() {
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : impl_->trickles) {
      if (auto t = weak.lock()) {
        std::lock_guard tl(t->mutex);
        t->context = nullptr;
      }
    }
  }
  impl_->thread.stop();
}

std::string FakeAccountService::baseUrl() const {
  if (impl_->at.hostName.empty()) return "https://" + impl_->at.address + ":" + std::to_string(impl_->port);
  return "https://" + impl_->at.hostName + (impl_->port == 443 ? "" : ":" + std::to_string(impl_->port));
}
int FakeAccountService::port() const { return impl_->port; }

void FakeAccountService::setNow(UtcTime now) { impl_->nowMicros = now.time_since_epoch().count(); }
UtcTime FakeAccountService::now() const { return impl_->now(); }

std::vector<RecordedRequest> FakeAccountService::requests() const {
  std::lock_guard lock(mutex_);
  return impl_->log;
}

std::vector<RecordedRequest> FakeAccountService::requestsTo(const std::string& method,
                                                            const std::string& apiPath) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.apiPath() == apiPath) out.push_back(r);
  }
  return out;
}

std::size_t FakeAccountService::requestCount() const {
  std::lock_guard lock(mutex_);
  return impl_->log.size();
}

void FakeAccountService::clearRequests() {
  std::lock_guard lock(mutex_);
  impl_->log.clear();
}

void FakeAccountService::override(const std::string& method, const std::string& apiPath, Reply reply, int times) {
  overrideWith(method, apiPath, [reply](const RecordedRequest&) { return reply; }, times);
}

void FakeAccountService::overrideWith(const std::string& method, const std::string& apiPath,
                                      std::function<Reply(const RecordedRequest&)> responder, int times) {
  std::lock_guard lock(mutex_);
  impl_->overrides.push_back(Override{method, apiPath, std::move(responder), times});
}

void FakeAccountService::setAnswerObserver(
    std::function<void(const RecordedRequest&, const Reply&, FakeState&)> observer) {
  std::lock_guard lock(mutex_);
  impl_->answerObserver = std::move(observer);
}

void FakeAccountService::clearOverrides() {
  std::lock_guard lock(mutex_);
  impl_->overrides.clear();
}

void FakeAccountService::pauseAccepting() {
  impl_->thread.run([this] { impl_->server->pauseAccepting(); });
}

void FakeAccountService::resumeAccepting() {
  impl_->thread.run([this] { impl_->server->resumeAccepting(); });
}

void FakeAccountService::route(const std::string& method, const std::string& pattern, bool authenticated,
                               Handler handler) {
  std::lock_guard lock(mutex_);
  const auto segments = split(pattern);
  for (auto& r : impl_->routes) {
    if (r.method == method && r.segments == segments) {
      r.authenticated = authenticated;
      r.handler = std::move(handler);
      return;
    }
  }
  impl_->routes.push_back(Route{method, segments, authenticated, std::move(handler)});
}

void FakeAccountService::addAccount(const std::string& id, const std::string& email, const std::string& name) {
  std::lock_guard lock(mutex_);
  state_.accounts[id] = FakeState::AccountRec{email, name};
}

void FakeAccountService::approveQrLogin(const std::string& challengeId, const std::string& accountId) {
  std::lock_guard lock(mutex_);
  state_.qrLogins.at(challengeId).approvedFor = accountId;
}

void FakeAccountService::approveClaim(const std::string& claimId, const std::string& accountId) {
  std::lock_guard lock(mutex_);
  auto& claim = state_.claims.at(claimId);
  claim.state = "awaiting_device_confirmation";
  claim.approvedBy = accountId;
}

void FakeAccountService::revokeAccessTokens() {
  std::lock_guard lock(mutex_);
  state_.accessTokens.clear();
}

// ---- connections (on the fake's thread) ----

void FakeAccountService::Impl::accept(QSslSocket* socket) {
  auto c = std::make_shared<Connection>();
  c->socket = socket;
  QObject::connect(socket, &QIODevice::readyRead, socket, [this, c] { onReadable(c); });
  QObject::connect(socket, &QAbstractSocket::disconnected, socket, [socket] { socket->deleteLater(); });
  onReadable(c);
}

void FakeAccountService::Impl::onReadable(const std::shared_ptr<Connection>& c) {
  c->buffer += c->socket->readAll();
  while (!c->held) {
    const auto headerEnd = c->buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    const auto head = c->buffer.left(headerEnd).toStdString();
    RecordedRequest r;
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    r.method = requestLine.substr(0, sp1);
    r.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t contentLength = 0;
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = text::trim(line.substr(colon + 1));
      if (name == "content-length") contentLength = std::stoul(value);
      r.headers[name] = value;
    }
    const auto total = headerEnd + 4 + static_cast<qsizetype>(contentLength);
    if (c->buffer.size() < total) return;
    r.body = c->buffer.mid(headerEnd + 4, static_cast<qsizetype>(contentLength)).toStdString();
    c->buffer.remove(0, total);
    send(c, dispatch(r));
  }
}

void FakeAccountService::Impl::send(const std::shared_ptr<Connection>& c, Reply reply) {
  if (reply.neverAnswer) {
    c->held = true;
    return;
  }
  const std::size_t length = reply.trickle ? reply.declaredLength : reply.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  // This connection reads nothing more after a trickled answer: the client must not send its next request here.
  if (reply.trickle) head += "Connection: close\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  c->socket->write(head.data(), static_cast<qint64>(head.size()));
  if (!reply.trickle) {
    c->socket->write(reply.body.data(), static_cast<qint64>(reply.body.size()));
    return;
  }
  c->held = true;
  const auto t = reply.trickle->impl;
  {
    std::lock_guard stateLock(owner->mutex_);
    trickles.push_back(t);
  }
  QObject::connect(c->socket, &QAbstractSocket::disconnected, context, [t] { t->peerClosed = true; });
  std::lock_guard lock(t->mutex);
  t->socket = c->socket;
  t->context = context;
  if (!t->pending.empty()) {
    c->socket->write(t->pending.data(), static_cast<qint64>(t->pending.size()));
    t->pending.clear();
  }
  if (t->closeRequested) c->socket->disconnectFromHost();
}

Reply FakeAccountService::Impl::dispatch(const RecordedRequest& r) {
  std::lock_guard lock(owner->mutex_);
  log.push_back(r);
  Reply reply = answer(r);
  if (answerObserver) answerObserver(r, reply, owner->state_);
  return reply;
}

Reply FakeAccountService::Impl::answer(const RecordedRequest& r) {
  const std::string path = r.apiPath();
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (it->method != r.method || it->path != path || it->remaining == 0) continue;
    if (it->remaining > 0) --it->remaining;
    return it->responder(r);
  }
  if (r.path.rfind("/v2/", 0) != 0) return Reply::error(404, "not_found");
  const auto segments = split(path);
  for (const auto& route : routes) {
    if (route.method != r.method || route.segments.size() != segments.size()) continue;
    std::vector<std::string> params;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      const auto& want = route.segments[i];
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        params.push_back(percentDecode(segments[i]));
      } else {
        match = want == segments[i];
      }
    }
    if (!match) continue;
    std::optional<std::string> account;
    if (const auto token = r.bearer()) {
      const auto t = owner->state_.accessTokens.find(*token);
      if (t != owner->state_.accessTokens.end()) account = t->second.accountId;
    }
    if (route.authenticated && !account) return Reply::error(401, "unauthorized");
    try {
      return route.handler(r, params, account, owner->state_);
    } catch (const std::exception&) {
      return Reply::error(400, "invalid_request");
    }
  }
  return Reply::error(404, "not_found");
}

}  // namespace tarvo::testing
