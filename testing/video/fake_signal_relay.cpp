#include "testing/video/fake_signal_relay.hpp"

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>

#include <QHostAddress>
#include <QRandomGenerator>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/evp.h>

#include "tarvo_video_next/foundation/base64url.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/rtc/qt_websocket_channel.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/ed25519_check.hpp"
#include "testing/video/fake_server_thread.hpp"

namespace tarvo::testing {

// ---- frames and scripts ----

Json RelayFrame::json() const {
  if (binary) return Json();
  try {
    return parseJson(text);
  } catch (const Error&) {
    return Json();
  }
}

std::string RelayFrame::type() const {
  const Json j = json();
  const auto it = j.is_object() ? j.find("type") : j.end();
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string RelayFrame::line() const {
  Json l = Json::object();
  l["conn"] = connection;
  l["seq"] = seq;
  l["kind"] = binary ? "binary" : "text";
  if (binary) {
    l["bytes"] = text.size();
  } else if (Json j = json(); !j.is_null() || text == "null") {
    l["message"] = std::move(j);
  } else {
    l["raw"] = text;
  }
  return dumpJson(l);
}

Json RelayScript::pongFor(const Json& ping, const std::string& status, const Json& ttl) {
  Json pong = Json::object();
  pong["type"] = "session_pong";
  for (const char* key : {"session_id", "generation", "route_epoch"}) {
    if (ping.contains(key)) pong[key] = ping[key];
  }
  pong["status"] = status;
  pong["lease_ttl_s"] = ttl;
  return pong;
}

namespace {

Json masked(Json j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (key == "device_token" || key == "signature" || key == "ticket") {
        value = "***";
      } else {
        value = masked(value);
      }
    }
  }
  return j;
}


std::string text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// ---- the relay ----

struct FakeSignalRelay::Impl {
  struct Conn {
    int id = 0;
    QWebSocket* socket = nullptr;  // on the relay's thread
    RelayScript script;            // under the mutex
    std::string nonceId;
    std::string nonce;
    bool open = true;
  };

  std::string host;
  std::string caPem;
  std::string address;
  FakeServerThread thread{"fake-signal-relay"};
  QObject* context = thread.context();
  QWebSocketServer* server = nullptr;
  int port = 0;

  mutable std::mutex mutex;
  RelayScript defaultScript;
  std::deque<RelayScript> nextScripts;
  std::map<int, std::shared_ptr<Conn>> conns;
  int accepted = 0;
  int open = 0;
  std::vector<RelayDevice> devices;
  std::vector<RelayFrame> frames;
  std::vector<std::string> log;
  std::function<void(const std::string&)> sink;
  std::optional<std::string> journalPath;
  int verified = 0;
  int rejected = 0;
  std::string lastProof;

  void post(std::function<void()> fn) { thread.post(std::move(fn)); }

  std::shared_ptr<Conn> conn(int id) {
    std::lock_guard lock(mutex);
    if (conns.empty()) throw std::runtime_error("fake relay: no connection yet");
    const auto it = id == 0 ? std::prev(conns.end()) : conns.find(id);
    if (it == conns.end()) throw std::runtime_error("fake relay: no connection " + std::to_string(id));
    return it->second;
  }

  RelayScript scriptOf(const Conn& c) {
    std::lock_guard lock(mutex);
    return c.script;
  }

  void note(const std::string& line) {
    std::function<void(const std::string&)> s;
    {
      std::lock_guard lock(mutex);
      log.push_back(line);
      s = sink;
    }
    if (s) s(line);
  }

  // On the relay's thread from here on.
  void accept(QWebSocket* socket);
  void received(const std::shared_ptr<Conn>& c, bool binary, std::string data);
  void authenticate(const std::shared_ptr<Conn>& c, const Json& message, const RelayScript& script);
  void sendJson(const std::shared_ptr<Conn>& c, const Json& message) {
    if (!c->open) return;
    c->socket->sendTextMessage(QString::fromStdString(dumpJson(message)));
    note("conn " + std::to_string(c->id) + " -> " + dumpJson(masked(message)));
  }
};

FakeSignalRelay::FakeSignalRelay(const korvel::testing::TestAuthority& authority, std::string host, FakeEndpoint at)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->caPem = authority.ca_pem();
  impl_->address = at.address;
  const auto cert = authority.issue({impl_->host, "localhost"}, {at.address});
  impl_->thread.run([this, cert, at] {
    auto* server = new QWebSocketServer("fake-signal-relay", QWebSocketServer::SecureMode, impl_->context);
    server->setSslConfiguration(serverTls(cert));
    QObject::connect(server, &QWebSocketServer::newConnection, server, [this, server] {
      while (server->hasPendingConnections()) impl_->accept(server->nextPendingConnection());
    });
    if (!server->listen(QHostAddress(QString::fromStdString(at.address)), static_cast<quint16>(at.port))) {
      throw std::runtime_error("fake signal relay: cannot listen on " + at.address + ":" + std::to_string(at.port));
    }
    impl_->server = server;
    impl_->port = server->serverPort();
  });
}

FakeSignalRelay::~FakeSignalRelay() { impl_->thread.stop(); }

void FakeSignalRelay::Impl::accept(QWebSocket* socket) {
  socket->setParent(context);
  auto c = std::make_shared<Conn>();
  c->socket = socket;
  {
    std::lock_guard lock(mutex);
    c->id = ++accepted;
    ++open;
    if (!nextScripts.empty()) {
      c->script = std::move(nextScripts.front());
      nextScripts.pop_front();
    } else {
      c->script = defaultScript;
    }
    conns[c->id] = c;
  }
  QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                   [this, c](const QString& message) { received(c, false, message.toStdString()); });
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                   [this, c](const QByteArray& bytes) { received(c, true, bytes.toStdString()); });
  QObject::connect(socket, &QWebSocket::disconnected, socket, [this, c] {
    c->open = false;
    {
      std::lock_guard lock(mutex);
      --open;
    }
    note("conn " + std::to_string(c->id) + " closed (" + std::to_string(c->socket->closeCode()) + ")");
    c->socket->deleteLater();
    if (const auto closed = scriptOf(*c).onClosed) closed();
  });
  note("conn " + std::to_string(c->id) + " open");

  const RelayScript script = scriptOf(*c);
  if (script.sendChallenge) {
    c->nonceId = script.nonceId.empty() ? "nonce-" + std::to_string(c->id) : script.nonceId;
    if (script.nonce.empty()) {
      char hex[33];
      auto* random = QRandomGenerator::global();
      std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(random->generate64()),
                    static_cast<unsigned long long>(random->generate64()));
      c->nonce = hex;
    } else {
      c->nonce = script.nonce;
    }
    Json challenge = script.challenge ? *script.challenge
                                      : Json{{"type", "challenge"},
                                             {"relay_id", script.relayId},
                                             {"nonce_id", c->nonceId},
                                             {"nonce", c->nonce}};
    if (script.challenge) {
      c->nonceId = text(challenge, "nonce_id");
      c->nonce = text(challenge, "nonce");
    }
    sendJson(c, challenge);
  }
}

void FakeSignalRelay::Impl::received(const std::shared_ptr<Conn>& c, bool binary, std::string data) {
  RelayFrame frame;
  frame.connection = c->id;
  frame.binary = binary;
  frame.text = std::move(data);
  std::optional<std::string> journal;
  {
    std::lock_guard lock(mutex);
    frame.seq = frames.size() + 1;
    frames.push_back(frame);
    journal = journalPath;
  }
  if (journal) std::ofstream(*journal, std::ios::app) << frame.line() << "\n";
  const std::string who = "conn " + std::to_string(c->id);
  if (binary) {
    note(who + " <- binary " + std::to_string(frame.text.size()) + " bytes");
    return;
  }
  const Json message = frame.json();
  if (!message.is_object()) {
    note(who + " <- malformed text");
    return;
  }
  note(who + " <- " + dumpJson(masked(message)));
  const RelayScript script = scriptOf(*c);
  const std::string type = text(message, "type");
  if (type == "auth") {
    authenticate(c, message, script);
  } else if (type == "ping") {
    if (script.answerPing) sendJson(c, Json{{"type", "pong"}});
  } else if (type == "session_ping") {
    const auto pong = script.sessionPong ? script.sessionPong(message) : std::optional<Json>(RelayScript::pongFor(message));
    if (pong) sendJson(c, *pong);
  } else if (script.onMessage) {
    for (const auto& answer : script.onMessage(message)) sendJson(c, answer);
  }
}

void FakeSignalRelay::Impl::authenticate(const std::shared_ptr<Conn>& c, const Json& message,
                                         const RelayScript& script) {
  if (!script.answerAuth) return;
  const std::string who = "conn " + std::to_string(c->id);
  const std::string role = text(message, "role");
  if (role == "agent") {
    std::string refusal;
    if (script.verifyProof) {
      const std::string accountId = text(message, "account_id");
      const std::string deviceId = text(message, "device_id");
      std::optional<RelayDevice> device;
      {
        std::lock_guard lock(mutex);
        for (const auto& d : devices) {
          if (d.accountId == accountId && d.deviceId == deviceId) device = d;
        }
      }
      const std::string proof = "tarvo-v2-agent\n" + script.relayId + "\n" + c->nonceId + "\n" + c->nonce + "\n" +
                                accountId + "\n" + deviceId;
      {
        std::lock_guard lock(mutex);
        lastProof = proof;
      }
      if (c->nonceId.empty() || text(message, "nonce_id") != c->nonceId) {
        refusal = "nonce id does not match the challenge";
      } else if (!device) {
        refusal = "unknown device " + deviceId;
      } else if (text(message, "device_token") != device->deviceToken) {
        refusal = "device token does not match";
      } else if (!verifyEd25519Signature(device->publicKey, text(message, "signature"), proof)) {
        refusal = "signature does not verify";
      }
      std::lock_guard lock(mutex);
      ++(refusal.empty() ? verified : rejected);
    }
    if (!refusal.empty()) {
      note(who + " proof rejected: " + refusal);
      sendJson(c, Json{{"type", "auth_error"}, {"code", "device_proof_invalid"}});
      return;
    }
    note(who + (script.verifyProof ? " proof verified for device " + text(message, "device_id")
                                   : " agent accepted without a proof check"));
    Json ok{{"type", "auth_ok"}};
    ok["presence_role"] = script.presenceRole ? *script.presenceRole : text(message, "presence_role");
    ok["ice_servers"] = script.iceServers;
    sendJson(c, ok);
  } else {
    sendJson(c, Json{{"type", "authenticated"}, {"ice_servers", script.iceServers}});
  }
  for (const auto& m : script.afterAuth) sendJson(c, m);
}

// ---- the test's side ----

int FakeSignalRelay::port() const { return impl_->port; }
const std::string& FakeSignalRelay::host() const { return impl_->host; }
std::string FakeSignalRelay::signalUrl() const { return "wss://" + impl_->host + "/v2/signal"; }

WebSocketChannelFactory FakeSignalRelay::channelFactory() const {
  const std::string host = impl_->host;
  const std::string target = "wss://" + impl_->address + ":" + std::to_string(impl_->port) + "/v2/signal";
  const std::string ca = impl_->caPem;
  return [host, target, ca](const std::string& uri) {
    const QUrl u(QString::fromStdString(uri), QUrl::StrictMode);
    if (u.scheme() != QLatin1String("wss") || u.host().toStdString() != host || u.port(443) != 443 ||
        u.path() != QLatin1String("/v2/signal")) {
      throw TransportException("Test network: no route to " + uri);
    }
    return connectWebSocket(target, ca);
  };
}

void FakeSignalRelay::registerDevice(RelayDevice device) {
  std::lock_guard lock(impl_->mutex);
  impl_->devices.push_back(std::move(device));
}

void FakeSignalRelay::setScript(RelayScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaultScript = std::move(script);
}

void FakeSignalRelay::scriptNext(RelayScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->nextScripts.push_back(std::move(script));
}

void FakeSignalRelay::editScript(int connection, const std::function<void(RelayScript&)>& edit) {
  const auto c = impl_->conn(connection);
  std::lock_guard lock(impl_->mutex);
  edit(c->script);
}

void FakeSignalRelay::send(int connection, const Json& message) {
  const auto c = impl_->conn(connection);
  impl_->post([impl = impl_.get(), c, message] { impl->sendJson(c, message); });
}

void FakeSignalRelay::sendText(int connection, std::string text) {
  const auto c = impl_->conn(connection);
  impl_->post([impl = impl_.get(), c, text = std::move(text)] {
    if (!c->open) return;
    c->socket->sendTextMessage(QString::fromStdString(text));
    impl->note("conn " + std::to_string(c->id) + " -> text of " + std::to_string(text.size()) + " bytes");
  });
}

void FakeSignalRelay::sendBinary(int connection, std::string bytes) {
  const auto c = impl_->conn(connection);
  impl_->post([impl = impl_.get(), c, bytes = std::move(bytes)] {
    if (!c->open) return;
    c->socket->sendBinaryMessage(QByteArray::fromStdString(bytes));
    impl->note("conn " + std::to_string(c->id) + " -> binary " + std::to_string(bytes.size()) + " bytes");
  });
}

void FakeSignalRelay::close(int connection, int code) {
  const auto c = impl_->conn(connection);
  impl_->post([impl = impl_.get(), c, code] {
    if (!c->open) return;
    impl->note("conn " + std::to_string(c->id) + " closing with " + std::to_string(code));
    c->socket->close(static_cast<QWebSocketProtocol::CloseCode>(code));
  });
}

void FakeSignalRelay::drop(int connection) {
  const auto c = impl_->conn(connection);
  impl_->post([impl = impl_.get(), c] {
    if (!c->open) return;
    impl->note("conn " + std::to_string(c->id) + " dropped");
    c->socket->abort();
  });
}

void FakeSignalRelay::pauseAccepting() {
  impl_->thread.run([this] { impl_->server->pauseAccepting(); });
}

void FakeSignalRelay::resumeAccepting() {
  impl_->thread.run([this] { impl_->server->resumeAccepting(); });
}

std::vector<RelayFrame> FakeSignalRelay::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::vector<RelayFrame> FakeSignalRelay::framesOf(const std::string& type, int connection) const {
  std::vector<RelayFrame> out;
  for (auto& f : frames()) {
    if ((connection < 0 || f.connection == connection) && f.type() == type) out.push_back(std::move(f));
  }
  return out;
}

std::size_t FakeSignalRelay::frameCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames.size();
}

std::vector<std::string> FakeSignalRelay::journal() const {
  std::vector<std::string> out;
  for (const auto& f : frames()) out.push_back(f.line());
  return out;
}

void FakeSignalRelay::setJournalFile(std::optional<std::string> path) {
  std::lock_guard lock(impl_->mutex);
  impl_->journalPath = std::move(path);
}

std::vector<std::string> FakeSignalRelay::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void FakeSignalRelay::setLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(impl_->mutex);
  impl_->sink = std::move(sink);
}

int FakeSignalRelay::connectionsAccepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int FakeSignalRelay::openConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

int FakeSignalRelay::proofsVerified() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->verified;
}

int FakeSignalRelay::proofsRejected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rejected;
}

std::string FakeSignalRelay::lastProofText() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastProof;
}

// ---- several relays ----

struct FakeRelayNetwork::Routes {
  std::mutex mutex;
  std::map<std::string, WebSocketChannelFactory> byHost;
};

FakeRelayNetwork::FakeRelayNetwork() : routes_(std::make_shared<Routes>()) {}

void FakeRelayNetwork::attach(const FakeSignalRelay& relay) {
  std::lock_guard lock(routes_->mutex);
  routes_->byHost[relay.host()] = relay.channelFactory();
}

void FakeRelayNetwork::detach(const std::string& host) {
  std::lock_guard lock(routes_->mutex);
  routes_->byHost.erase(host);
}

WebSocketChannelFactory FakeRelayNetwork::factory() const {
  return [routes = routes_](const std::string& uri) {
    const std::string host = QUrl(QString::fromStdString(uri)).host().toStdString();
    WebSocketChannelFactory route;
    {
      std::lock_guard lock(routes->mutex);
      const auto it = routes->byHost.find(host);
      if (it != routes->byHost.end()) route = it->second;
    }
    if (!route) throw TransportException("Test network: no relay at " + host);
    return route(uri);
  };
}

bool verifyEd25519Signature(const std::string& publicKey, const std::string& signature, const std::string& message) {
  const auto key = base64url::decode(publicKey);
  const auto sig = base64url::decode(signature);
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace tarvo::testing
