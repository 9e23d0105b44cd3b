// The session server against hostile connections, over real loopback sockets in virtual time: connections
// that never upgrade, floods of them from one address or one each from many, token guessing from one address
// and from many, and what all that leaves in the log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel-agent/session/server.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::app_key;
using testing::eventually;
using testing::ipv6_loopback_available;
using testing::LogCapture;
using testing::ServerHarness;
using testing::TestClient;

// A plain TCP connection to the server that sends only what the test tells it to.
class RawConnection {
 public:
  // From `from` (an IPv4 loopback address) when given.
  explicit RawConnection(std::uint16_t port, bool v6 = false, const std::string& from = {}) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
    }
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // What the server sent within `limit` (empty when nothing came).
  std::string receive(std::chrono::milliseconds limit) {
    std::string out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return out;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Whether the server closed the connection within `limit`; anything it sends first is read and dropped.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

constexpr char kUpgradeRequest[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct ServerLimits : ::testing::Test {
  LogCapture log{"core::server", spdlog::level::debug};
  ServerHarness h;

  void SetUp() override { ASSERT_TRUE(h.start()); }

  bool logged(spdlog::level::level_enum level, std::string_view text) {
    return eventually([&] { return log.contains(level, text); });
  }
  // Waits until `n` connections wait for their time limit.
  bool waiting(std::size_t n) {
    return eventually([&] { return h.server().pending_connections().size() >= n && h.clock().pending_timers() >= n; });
  }
};

TEST_F(ServerLimits, AConnectionThatDoesNotAuthenticateIsClosedTwentySecondsAfterAccept) {
  // What the client gets done, and when: a raw request (`sent`, after `quiet_before`), or the WebSocket
  // upgrade at once and the handshake after `quiet_before` with no Auth after it.
  const struct {
    const char* name;
    bool handshake;
    std::string sent;
    core::Duration quiet_before;
    const char* warning;
  } cases[] = {
      {"nothing at all", false, "", 0s, "WebSocket upgrade timed out (>20s)"},
      {"half an HTTP request", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: web", 0s,
       "WebSocket upgrade timed out (>20s)"},
      {"the upgrade after 15 s, then nothing", false, kUpgradeRequest, 15s, "Noise handshake timed out (>20s)"},
      {"the handshake at once, then no Auth", true, "", 0s, "Authentication timed out (>20s)"},
      {"the handshake after 15 s, then no Auth", true, "", 15s, "Authentication timed out (>20s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    std::unique_ptr<RawConnection> raw;
    std::unique_ptr<TestClient> client;
    if (c.handshake) {
      client = h.client();
      ASSERT_TRUE(client->connect());
    } else {
      raw = std::make_unique<RawConnection>(h.port());
      ASSERT_TRUE(raw->connected());
    }
    ASSERT_TRUE(waiting(1));
    if (c.quiet_before > 0s) h.advance(c.quiet_before);
    if (c.handshake) {
      ASSERT_TRUE(client->handshake());
    } else if (!c.sent.empty()) {
      ASSERT_TRUE(raw->send(c.sent));
      if (c.quiet_before > 0s) {
        EXPECT_NE(raw->receive(5s).find("101 Switching Protocols"), std::string::npos);
      }
    }
    const auto closed_within = [&](std::chrono::milliseconds limit) {
      return c.handshake ? client->wait_closed(limit) : raw->closed_within(limit);
    };
    h.advance(20s - c.quiet_before - 1s);
    EXPECT_FALSE(closed_within(50ms)) << "closed before the limit";
    h.advance(1s);
    EXPECT_TRUE(closed_within(5s));
    EXPECT_TRUE(logged(spdlog::level::warn, c.warning));
    EXPECT_TRUE(eventually([&] { return h.server().live_connections() == 0; }));
    // The connection's place among the pending ones goes with the last of its parts.
    EXPECT_TRUE(eventually([&] { return h.server().pending_connections().size() == 0; }));
  }
}

TEST_F(ServerLimits, AFloodOfSilentConnectionsNeitherLocksOutNorSlowsThePairedApp) {
  const std::size_t limit = h.server().pending_connections().limit();
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<RawConnection>(h.port()));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  // The app connects while the flood is still there, and gets on with its work.
  auto app = h.client();
  auto result = app->authenticate(ServerHarness::kToken);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->success);
  h.platform().set_windows({testing::FakePlatform::terminal_window(7, "build")});
  ASSERT_TRUE(app->send(ClientMessage::ListWindows{}));
  auto windows = app->recv_until<ServerMessage::WindowList>();
  ASSERT_TRUE(windows) << windows.error().to_string();
  ASSERT_EQ(windows->windows.size(), 1u);

  // The oldest of the flood made room: no more of them stay than the limit.
  EXPECT_TRUE(eventually([&] { return h.server().live_connections() <= limit + 1; }, 10s))
      << h.server().live_connections();
  EXPECT_LE(h.server().pending_connections().size(), limit);
  const auto closed = [&] {
    std::size_t n = 0;
    for (auto& c : flood) n += c->closed_within(0ms);
    return n;
  };
  EXPECT_TRUE(eventually([&] { return closed() >= flood.size() - limit; })) << closed();
  EXPECT_EQ(log.count("Too many connections waiting to authenticate (limit 64)"), 1u) << "once for the burst";

  // The rest go at their time limit. (The app leaves first: a jump of virtual time would also cut short a
  // write the server still counts as running.)
  app->close();
  h.advance(20s);
  for (auto& c : flood) EXPECT_TRUE(c->closed_within(5s));
  EXPECT_TRUE(eventually([&] { return h.server().live_connections() == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return h.server().pending_connections().size() == 0; }));
  auto next = h.client();
  auto again = next->authenticate(ServerHarness::kToken);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->success);
}

TEST_F(ServerLimits, TheBusiestAddressMakesRoomFirst) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  h.server().pending_connections().set_limit(4);
  // Two silent connections from ::1, older than anything of the flood from 127.0.0.1.
  std::vector<std::unique_ptr<RawConnection>> quiet;
  for (int i = 0; i < 2; ++i) {
    quiet.push_back(std::make_unique<RawConnection>(h.port(), true));
    ASSERT_TRUE(quiet.back()->connected());
  }
  ASSERT_TRUE(waiting(2));
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 10; ++i) {
    flood.push_back(std::make_unique<RawConnection>(h.port()));
    ASSERT_TRUE(flood.back()->connected());
  }
  // The flood paid for itself: its oldest went, both of ::1 stay until their time limit.
  ASSERT_TRUE(eventually([&] { return log.count("closed to make room") == 8; })) << log.count("closed to make room");
  EXPECT_EQ(h.server().pending_connections().size(), 4u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(flood[i]->closed_within(5s)) << i;
  for (auto& c : quiet) EXPECT_FALSE(c->closed_within(50ms));
  h.advance(20s);
  for (auto& c : quiet) EXPECT_TRUE(c->closed_within(5s));
}

// One Auth with a token, from a client of its own.
struct Attempt {
  std::unique_ptr<TestClient> client;
  // To `host`, from `from` when given.
  bool send(ServerHarness& h, const std::string& token, const Key32& key, std::string host = "127.0.0.1",
            std::string from = {}) {
    client = std::make_unique<TestClient>(h.port(), host);
    if (!from.empty()) client->connect_from(from);
    if (!client->connect() || !client->handshake(key)) return false;
    ClientMessage::Auth auth;
    auth.token = token;
    return client->send(auth).has_value();
  }
  std::optional<ServerMessage::AuthResult> answer(std::chrono::milliseconds limit) {
    auto result = client->recv_until<ServerMessage::AuthResult>(limit);
    if (!result) return std::nullopt;
    return *result;
  }
};

TEST_F(ServerLimits, WrongTokensFromOneAddressAreSlowedWhileThePairedAppIsNot) {
  // The app pairs first (its key is pinned).
  { auto paired = h.authenticated_client(app_key(1)); }

  // Guesses from 127.0.0.1 with another key: each waits longer after the last failure, up to 2 s.
  const core::Duration waits[] = {0ms, 250ms, 500ms, 1s, 2s, 2s};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    Attempt guess;
    ASSERT_TRUE(guess.send(h, "guess-" + std::to_string(i), app_key(9)));
    if (waits[i] > 0s) {
      EXPECT_FALSE(guess.answer(50ms)) << "answered before its turn";
      h.advance(waits[i] - 1ms);
      EXPECT_FALSE(guess.answer(50ms)) << "answered before its turn";
      h.advance(1ms);
    }
    auto result = guess.answer(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (ServerMessage::AuthResult{false, "Invalid token"}));
  }
  EXPECT_EQ(h.server().auth_throttle().failures("127.0.0.1"), 6u);

  // The paired app from the same address, right away and without time passing.
  Attempt app;
  ASSERT_TRUE(app.send(h, ServerHarness::kToken, app_key(1)));
  auto accepted = app.answer(5s);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->success);

  // Its key buys no free guesses either: its own failures slow its own next attempt.
  Attempt stolen_key;
  ASSERT_TRUE(stolen_key.send(h, "guess", app_key(1)));
  ASSERT_TRUE(stolen_key.answer(5s));
  Attempt again_with_key;
  ASSERT_TRUE(again_with_key.send(h, "guess again", app_key(1)));
  EXPECT_FALSE(again_with_key.answer(50ms)) << "answered before its turn";
  h.advance(250ms);
  ASSERT_TRUE(again_with_key.answer(5s));

  // Parallel guesses gain nothing: one answer per turn. Each turn waits for its one answer, then gives the
  // others a moment to show that none of them was served too.
  std::vector<Attempt> parallel(3);
  std::vector<bool> served(parallel.size(), false);
  const auto one_turn = [&] {
    std::size_t answered = 0;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (answered == 0 && std::chrono::steady_clock::now() < give_up) {
      for (std::size_t i = 0; i < parallel.size(); ++i) {
        if (!served[i] && parallel[i].answer(10ms)) {
          served[i] = true;
          ++answered;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < parallel.size(); ++i) {
      if (!served[i] && parallel[i].answer(100ms)) {
        served[i] = true;
        ++answered;
      }
    }
    return answered;
  };
  h.advance(2s);
  for (auto& p : parallel) ASSERT_TRUE(p.send(h, "parallel", app_key(9)));
  EXPECT_EQ(one_turn(), 1u);
  h.advance(2s);
  EXPECT_EQ(one_turn(), 1u);
}

TEST_F(ServerLimits, ANewDeviceWithTheRightTokenAndOtherAddressesAreNotHeldBack) {
  for (int i = 0; i < 3; ++i) {
    Attempt guess;
    ASSERT_TRUE(guess.send(h, "wrong", app_key(9)));
    h.advance(2s);
    ASSERT_TRUE(guess.answer(5s));
  }
  // A first pairing from ::1 goes through at once.
  if (ipv6_loopback_available()) {
    Attempt other;
    ASSERT_TRUE(other.send(h, ServerHarness::kToken, app_key(5), "::1"));
    auto result = other.answer(5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success);
  }
  // Once its address's turn has come, a device that is not the pinned app succeeds, and the address starts
  // afresh.
  h.advance(2s);
  Attempt device;
  ASSERT_TRUE(device.send(h, ServerHarness::kToken, app_key(6)));
  auto result = device.answer(5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(h.server().auth_throttle().failures("127.0.0.1"), 0u);
  Attempt next;
  ASSERT_TRUE(next.send(h, "wrong again", app_key(9)));
  EXPECT_TRUE(next.answer(5s)) << "served at once";
}

}  // namespace
}  // namespace korvel::core

namespace korvel::core {
namespace {

TEST_F(ServerLimits, ThePairedAppsLastAddressOutlastsOneSlotFromEachOfManyOthers) {
  h.server().pending_connections().set_limit(4);
  // The app authenticates from 127.0.6.1 and leaves.
  {
    Attempt app;
    ASSERT_TRUE(app.send(h, ServerHarness::kToken, app_key(1), "127.0.0.1", "127.0.6.1"));
    auto result = app.answer(5s);
    ASSERT_TRUE(result && result->success);
    app.client->close();
  }
  ASSERT_TRUE(eventually([&] { return h.server().live_connections() == 0; }));
  // Its next connection stays silent a while; meanwhile ten other addresses each make one.
  const auto crowd = [&](RawConnection& first, int others) {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 1; i <= others; ++i) {
      flood.push_back(std::make_unique<RawConnection>(h.port(), false, "127.0.7." + std::to_string(i)));
      EXPECT_TRUE(flood.back()->connected());
    }
    EXPECT_TRUE(eventually([&] { return log.count("closed to make room") == static_cast<std::size_t>(others - 3); }))
        << log.count("closed to make room");
    const bool kept = !first.closed_within(50ms);
    log.clear();
    h.advance(20s);
    EXPECT_TRUE(eventually([&] { return h.server().live_connections() == 0; }));
    return kept;
  };
  RawConnection phone(h.port(), false, "127.0.6.1");
  ASSERT_TRUE(phone.connected());
  ASSERT_TRUE(waiting(1));
  EXPECT_TRUE(crowd(phone, 10)) << "the paired app's address gave up its slot";
  // A day after the app's last authentication there, the address is one among others again.
  h.advance(PairedAddresses::kRemember - 20s);
  RawConnection later(h.port(), false, "127.0.6.1");
  ASSERT_TRUE(later.connected());
  ASSERT_TRUE(waiting(1));
  EXPECT_FALSE(crowd(later, 10));
}

TEST_F(ServerLimits, GuessesFromManyAddressesShareOneBudgetThatThePairedAppNeverWaitsFor) {
  { auto paired = h.authenticated_client(app_key(1)); }
  auto& budget = h.server().guess_budget();
  const auto taken = [&] { return budget.served() + budget.waiting(); };
  // A first guess from each of twelve addresses, so that no address or network holds any back; each has
  // joined the line (or been answered) before the next comes, so their order is known.
  constexpr std::size_t kGuesses = 12;
  std::vector<Attempt> guesses(kGuesses);
  std::vector<bool> answered(kGuesses, false);
  const auto answered_now = [&](std::size_t i) {
    answered[i] = answered[i] || guesses[i].answer(0ms).has_value();
    return answered[i];
  };
  for (std::size_t i = 0; i < kGuesses; ++i) {
    ASSERT_TRUE(guesses[i].send(h, "guess", app_key(9), "127.0.0.1", "127.0.5." + std::to_string(i + 1)));
    ASSERT_TRUE(eventually([&] { return taken() == i + 1 || answered_now(i); })) << i;
  }
  // A new device with the token, from an address of its own, comes after them.
  Attempt device;
  ASSERT_TRUE(device.send(h, ServerHarness::kToken, app_key(5), "127.0.0.1", "127.0.6.2"));

  std::size_t at_once = 0;
  for (std::size_t i = 0; i < kGuesses; ++i) {
    at_once += answered[i] || guesses[i].answer(i < GuessBudget::kBurst ? 5s : 100ms).has_value();
  }
  EXPECT_EQ(at_once, GuessBudget::kBurst) << "answered without time passing";
  ASSERT_TRUE(eventually([&] { return taken() == kGuesses + 1; }));

  // The paired app, from one of the guessing addresses and from its own, without time passing.
  for (const char* from : {"127.0.5.1", "127.0.0.1"}) {
    Attempt app;
    ASSERT_TRUE(app.send(h, ServerHarness::kToken, app_key(1), "127.0.0.1", from));
    auto result = app.answer(5s);
    ASSERT_TRUE(result) << from;
    EXPECT_TRUE(result->success) << from;
  }

  // Then one answer each quarter second, in the order they came; the new device in its turn.
  for (std::size_t i = GuessBudget::kBurst; i < kGuesses; ++i) {
    SCOPED_TRACE(i);
    h.advance(GuessBudget::kInterval - 1ms);
    EXPECT_FALSE(guesses[i].answer(50ms)) << "answered before its turn";
    h.advance(1ms);
    auto result = guesses[i].answer(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (ServerMessage::AuthResult{false, "Invalid token"}));
    EXPECT_FALSE(device.answer(0ms));
    for (std::size_t later = i + 1; later < kGuesses; ++later) EXPECT_FALSE(guesses[later].answer(0ms)) << later;
  }
  h.advance(GuessBudget::kInterval);
  auto accepted = device.answer(5s);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->success);
  // Its right token gave its turn back.
  EXPECT_EQ(budget.served(), kGuesses);
}

TEST_F(ServerLimits, AFloodOfWrongTokensIsLoggedAsASummaryWithoutTheTokens) {
  { auto paired = h.authenticated_client(app_key(1)); }
  // Thirty guesses, one from each of thirty addresses, answered as the budget allows.
  const auto guess = [&](const std::string& from, const std::string& token) {
    Attempt attempt;
    EXPECT_TRUE(attempt.send(h, token, app_key(9), "127.0.0.1", from));
    EXPECT_TRUE(h.advance_until([&] { return attempt.answer(0ms).has_value(); }, GuessBudget::kInterval, 60s));
  };
  constexpr int kGuesses = 30;
  for (int i = 1; i <= kGuesses; ++i) guess("127.0.8." + std::to_string(i), "secret-guess-" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return h.server().live_connections() == 0; }));
  // The pairing and the first nine guesses line by line, the rest counted.
  const std::size_t detailed = UnauthenticatedLog::kDetailed - 1;
  EXPECT_EQ(log.count("Authentication failed: bad token"), detailed);
  EXPECT_EQ(log.count("Noise XX handshake completed"), detailed + 1);
  const std::string summary = "Not logged one by one in the last 60s, connections that ended before authenticating: ";
  EXPECT_EQ(log.count(summary), 0u);
  ASSERT_TRUE(h.advance_until([&] { return log.count(summary) > 0; }, 1s, UnauthenticatedLog::kWindow));
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           summary + std::to_string(kGuesses - detailed) +
                               " wrong token, 0 handshake failed, 0 timed out, 0 closed to make room, 0 other "
                               "(networks: " +
                               std::to_string(kGuesses - detailed) + ")"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
  // The next minute's first refusal is logged as it comes again.
  guess("127.0.9.1", "another-secret");
  ASSERT_TRUE(eventually([&] { return log.count("Authentication failed: bad token") == detailed + 1; }));
  ASSERT_TRUE(eventually([&] { return h.server().live_connections() == 0; }));
  EXPECT_EQ(log.count(summary), 1u);
}

}  // namespace
}  // namespace korvel::core
