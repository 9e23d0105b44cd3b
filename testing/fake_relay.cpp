#include "testing/fake_relay.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "testing/fake_ws_server.hpp"

namespace korvel::testing {

namespace asio = boost::asio;
using Kind = FakeWsConn::Kind;

namespace {

// What a record keeps of a frame.
constexpr std::size_t kRecordBytes = 4096;

// The "type" and one more string member of a JSON text, when there are.
struct TextFields {
  std::string type;
  std::string key_kind;
  std::string key;
};

TextFields fields_of(const std::string& text) {
  TextFields out;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return out;
  if (auto it = json.find("type"); it != json.end() && it->is_string()) out.type = it->get<std::string>();
  for (const char* member : {"token", "matchmaking_id"}) {
    if (auto it = json.find(member); it != json.end() && it->is_string()) {
      out.key_kind = member;
      out.key = it->get<std::string>();
    }
  }
  return out;
}

}  // namespace

struct FakeRelay::State : std::enable_shared_from_this<FakeRelay::State> {
  struct Agent {
    std::shared_ptr<FakeWsConn> conn;
    bool open = true;
    std::string key_kind;
    std::string key;
    std::shared_ptr<FakeWsConn> app;
  };

  Options options;
  mutable std::mutex mutex;  // guards what follows
  std::map<std::uint64_t, Agent> agents;
  std::uint64_t next_id = 1;
  std::vector<Record> records;
  std::vector<Registration> registrations;
  bool stalled = false;

  std::unique_ptr<FakeWsServer> agent_server;
  std::unique_ptr<FakeWsServer> app_server;

  void record(std::uint64_t conn, bool from_agent, Kind kind, std::string_view data) {
    std::lock_guard lock(mutex);
    records.push_back({conn, from_agent, kind, std::string(data.substr(0, kRecordBytes)), std::chrono::steady_clock::now()});
  }
  std::uint64_t resolve(std::uint64_t conn) const {
    if (conn != 0) return conn;
    return agents.empty() ? 0 : agents.rbegin()->first;
  }
  // Sends to an agent connection and records it.
  void to_agent(std::uint64_t conn, Kind kind, std::string data, std::uint16_t code = 0) {
    std::shared_ptr<FakeWsConn> target;
    {
      std::lock_guard lock(mutex);
      conn = resolve(conn);
      auto it = agents.find(conn);
      if (it == agents.end() || !it->second.open) return;
      target = it->second.conn;
      records.push_back({conn, false, kind, data.substr(0, kRecordBytes), std::chrono::steady_clock::now()});
    }
    target->send(kind, std::move(data), code);
  }

  asio::awaitable<void> serve_agent(std::shared_ptr<FakeWsConn> conn) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = next_id++;
      agents[id].conn = conn;
    }
    std::weak_ptr<State> weak = weak_from_this();
    conn->on_control = [weak, id](Kind kind, std::string_view payload) {
      if (auto self = weak.lock()) self->record(id, true, kind, payload);
    };
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (!stalled) break;
        }
        pause.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      auto msg = co_await conn->read();
      if (!msg) break;
      record(id, true, msg->kind, msg->data);
      std::shared_ptr<FakeWsConn> app;
      {
        std::lock_guard lock(mutex);
        app = agents[id].app;
      }
      if (msg->kind == Kind::Binary) {
        if (app) app->send(Kind::Binary, std::move(msg->data));
        continue;
      }
      const TextFields f = fields_of(msg->data);
      if (f.type == "register") {
        std::lock_guard lock(mutex);
        registrations.push_back({id, msg->data, f.key_kind, f.key, std::chrono::steady_clock::now()});
        agents[id].key_kind = f.key_kind;
        agents[id].key = f.key;
      } else if (f.type.starts_with("p2p_") && app) {
        app->send(Kind::Text, std::move(msg->data));
      }
    }
    std::shared_ptr<FakeWsConn> app;
    {
      std::lock_guard lock(mutex);
      auto& agent = agents[id];
      agent.open = false;
      app = std::move(agent.app);
      agent.conn.reset();
    }
    conn->on_control = nullptr;
    if (app) app->send(Kind::Close, {}, 1000);
  }

  asio::awaitable<void> serve_app(std::shared_ptr<FakeWsConn> app) {
    auto first = co_await app->read();
    if (!first) co_return;
    const TextFields f = fields_of(first->data);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      for (auto it = agents.rbegin(); it != agents.rend(); ++it) {
        auto& agent = it->second;
        if (agent.open && !agent.app && f.type == "connect" && !f.key_kind.empty() && agent.key_kind == f.key_kind &&
            agent.key == f.key) {
          id = it->first;
          agent.app = app;
          break;
        }
      }
    }
    if (id == 0) {
      app->send(Kind::Close, "no agent registered under that key", 1008);
      co_return;
    }
    to_agent(id, Kind::Text, R"({"type":"matched"})");
    for (;;) {
      auto msg = co_await app->read();
      if (!msg) break;
      if (msg->kind == Kind::Binary) {
        to_agent(id, Kind::Binary, std::move(msg->data));
      } else if (fields_of(msg->data).type.starts_with("p2p_")) {
        to_agent(id, Kind::Text, std::move(msg->data));
      }
    }
    bool still_linked = false;
    {
      std::lock_guard lock(mutex);
      auto& agent = agents[id];
      still_linked = agent.app == app;
      if (still_linked) agent.app.reset();
    }
    if (still_linked && options.auto_peer_gone) to_agent(id, Kind::Text, R"({"type":"peer_gone"})");
  }
};

FakeRelay::FakeRelay(const TestCa& ca) : FakeRelay(ca, Options{}) {}

FakeRelay::FakeRelay(const TestCa& ca, Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  std::weak_ptr<State> weak = state_;
  FakeWsOptions agent_side;
  agent_side.bind_address = options.bind_address;
  std::vector<std::string> names = {"localhost"};
  names.insert(names.end(), options.dns_names.begin(), options.dns_names.end());
  std::vector<std::string> ips{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "::1"};
  // A relay bound inside a test's network namespace is reached by its own address.
  if (std::find(ips.begin(), ips.end(), options.bind_address) == ips.end() && options.bind_address != "0.0.0.0" &&
      options.bind_address != "::") {
    ips.push_back(options.bind_address);
  }
  agent_side.tls = ca.issue(names, ips);
  agent_side.handler = [weak](std::shared_ptr<FakeWsConn> conn) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->serve_agent(std::move(conn));
  };
  agent_side.port = options.agent_port;
  FakeWsOptions app_side;
  app_side.bind_address = options.bind_address;
  app_side.handler = [weak](std::shared_ptr<FakeWsConn> conn) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->serve_app(std::move(conn));
  };
  app_side.port = options.app_port;
  state_->agent_server = std::make_unique<FakeWsServer>(std::move(agent_side));
  state_->app_server = std::make_unique<FakeWsServer>(std::move(app_side));
}

FakeRelay::~FakeRelay() {
  // The servers' threads end first; nothing of theirs runs afterwards.
  state_->app_server.reset();
  state_->agent_server.reset();
}

std::string FakeRelay::agent_url(std::string_view host) const { return state_->agent_server->url(host, "/agent"); }
std::uint16_t FakeRelay::agent_port() const { return state_->agent_server->port(); }
std::uint16_t FakeRelay::app_port() const { return state_->app_server->port(); }

std::vector<FakeRelay::Record> FakeRelay::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<FakeRelay::Record> FakeRelay::from_agent(FakeWsConn::Kind kind, std::uint64_t conn) const {
  std::lock_guard lock(state_->mutex);
  conn = state_->resolve(conn);
  std::vector<Record> out;
  for (const auto& r : state_->records) {
    if (r.conn == conn && r.from_agent && r.kind == kind) out.push_back(r);
  }
  return out;
}

std::vector<FakeRelay::Registration> FakeRelay::registrations() const {
  std::lock_guard lock(state_->mutex);
  return state_->registrations;
}

std::vector<FakeRelay::Registration> FakeRelay::registered() const {
  std::lock_guard lock(state_->mutex);
  std::map<std::uint64_t, Registration> latest;
  for (const auto& r : state_->registrations) {
    const auto it = state_->agents.find(r.conn);
    if (it != state_->agents.end() && it->second.open) latest[r.conn] = r;
  }
  std::vector<Registration> out;
  for (auto& [conn, r] : latest) out.push_back(std::move(r));
  return out;
}

std::size_t FakeRelay::agent_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->agents.size();
}

std::size_t FakeRelay::open_agent_connections() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [id, agent] : state_->agents) n += agent.open;
  return n;
}

bool FakeRelay::agent_open(std::uint64_t conn) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->agents.find(state_->resolve(conn));
  return it != state_->agents.end() && it->second.open;
}

bool FakeRelay::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void FakeRelay::send_text(std::string text, std::uint64_t conn) { state_->to_agent(conn, Kind::Text, std::move(text)); }

void FakeRelay::error(std::string_view reason, std::uint64_t conn) {
  nlohmann::ordered_json j;
  j["type"] = "error";
  j["reason"] = std::string(reason);
  send_text(j.dump(), conn);
}

void FakeRelay::send_binary(std::string bytes, std::uint64_t conn) {
  state_->to_agent(conn, Kind::Binary, std::move(bytes));
}
void FakeRelay::send_ping(std::string payload, std::uint64_t conn) {
  state_->to_agent(conn, Kind::Ping, std::move(payload));
}
void FakeRelay::send_pong(std::string payload, std::uint64_t conn) {
  state_->to_agent(conn, Kind::Pong, std::move(payload));
}
void FakeRelay::close(std::uint16_t code, std::uint64_t conn) { state_->to_agent(conn, Kind::Close, {}, code); }

void FakeRelay::drop(std::uint64_t conn) {
  std::shared_ptr<FakeWsConn> target;
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->agents.find(state_->resolve(conn));
    if (it == state_->agents.end() || !it->second.conn) return;
    target = it->second.conn;
  }
  target->drop();
}

void FakeRelay::stall_agent_reads(bool stalled) {
  std::lock_guard lock(state_->mutex);
  state_->stalled = stalled;
}

}  // namespace korvel::testing
