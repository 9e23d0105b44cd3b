#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvel-agent/p2p/stun.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "korvel-agent/p2p/p2p_candidates.hpp"
#include "korvel-agent/p2p/udp_socket.hpp"
#include "testing/log_capture.hpp"
#include "testing/map_resolver.hpp"
#include "testing/p2p/fake_stun_server.hpp"
#include "testing/p2p/memory_network.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using korvel::testing::FakeStunOptions;
using korvel::testing::FakeStunServer;
using korvel::testing::StunAttr;
using korvel::testing::stun_success;

const stun::TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// ---------------------------------------------------------------------------------------------------------
// Codec

TEST(StunCodec, BindingRequestIsTheBareHeader) {
  const auto req = stun::build_binding_request(kId);
  ASSERT_TRUE(req);
  const std::vector<std::uint8_t> expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(*req, expected);
}

// Which attribute wins when a response carries several forms: each form holds its own address.
TEST(StunCodec, AttributePrecedenceOnIpv4AndIpv6) {
  struct Case {
    std::vector<StunAttr> attrs;
    StunAttr winner;
  };
  const std::vector<Case> cases{
      {{StunAttr::XorMapped}, StunAttr::XorMapped},
      {{StunAttr::LegacyXorMapped}, StunAttr::LegacyXorMapped},
      {{StunAttr::Mapped}, StunAttr::Mapped},
      {{StunAttr::Unknown, StunAttr::Mapped, StunAttr::LegacyXorMapped, StunAttr::XorMapped}, StunAttr::XorMapped},
      {{StunAttr::Mapped, StunAttr::LegacyXorMapped}, StunAttr::LegacyXorMapped},
      {{StunAttr::Unknown, StunAttr::Mapped}, StunAttr::Mapped},
  };
  auto addr_for = [](StunAttr a, bool v6) {
    const auto port = static_cast<std::uint16_t>(1000 + static_cast<int>(a));
    return v6 ? *SocketAddr::parse("2001:db8::" + std::to_string(static_cast<int>(a) + 1), port)
              : SocketAddr::v4(198, 51, 100, static_cast<std::uint8_t>(static_cast<int>(a) + 1), port);
  };
  for (const bool v6 : {false, true}) {
    for (const auto& c : cases) {
      // Build the message attribute by attribute, each with its own address.
      std::vector<std::uint8_t> msg = stun_success(kId, addr_for(c.attrs[0], v6), {c.attrs[0]});
      for (std::size_t i = 1; i < c.attrs.size(); ++i) {
        const auto more = stun_success(kId, addr_for(c.attrs[i], v6), {c.attrs[i]});
        msg.insert(msg.end(), more.begin() + 20, more.end());
      }
      const std::size_t body = msg.size() - 20;
      msg[2] = static_cast<std::uint8_t>(body >> 8);
      msg[3] = static_cast<std::uint8_t>(body);
      const auto got = stun::parse_binding_response(msg, kId);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, addr_for(c.winner, v6)) << "v6=" << v6 << " attrs=" << c.attrs.size();
    }
  }
}

TEST(StunCodec, RefusesWhatIsNotThisTransactionsSuccessResponse) {
  const auto good = stun_success(kId, SocketAddr::v4(203, 0, 113, 9, 5000), {StunAttr::XorMapped});
  auto other_id = kId;
  other_id[11] ^= 1;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error_start;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto truncated = good;
  truncated.pop_back();
  auto no_attr = stun_success(kId, SocketAddr::v4(1, 2, 3, 4, 5), {StunAttr::Unknown});
  auto bad_family = good;
  bad_family[25] = 0x03;
  const std::vector<Case> cases{
      {"short", {0x01, 0x01, 0x00}, "STUN decode error: "},
      {"no cookie", with(4, 0x00), "STUN decode error: "},
      {"length mismatch", truncated, "STUN decode error: "},
      {"error class", with(1, 0x11), "expected STUN Binding success response, got error response"},
      {"request class", with(0, 0x00), "expected STUN Binding success response, got request"},
      {"other method", with(1, 0x03), "expected STUN Binding method, got 0x003"},
      {"no address", no_attr, "no mapped address attr in STUN response"},
      {"bad family", bad_family, "STUN broken message: "},
  };
  for (const auto& c : cases) {
    const auto r = stun::parse_binding_response(c.bytes, kId);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_start)) << c.name << ": " << r.error().to_string();
  }
  const auto mismatch = stun::parse_binding_response(good, other_id);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "STUN response transaction id mismatch");
  EXPECT_TRUE(stun::parse_binding_response(good, std::nullopt)) << "no expected id: any transaction";
}

TEST(StunCodec, TransactionIdsComeFromTheSystemSourceAndDiffer) {
  std::set<stun::TransactionId> seen;
  for (int i = 0; i < 64; ++i) seen.insert(random_12());
  EXPECT_EQ(seen.size(), 64u);
}

// ---------------------------------------------------------------------------------------------------------
// Query in virtual time

struct QueryRig {
  testing::TestRuntime rt;
  std::shared_ptr<testing::MemoryNetwork> net = testing::MemoryNetwork::create(rt.executor(), rt.context().clock);
  SocketAddr server_addr = SocketAddr::v4(198, 51, 100, 1, 3478);
  std::shared_ptr<testing::MemorySocket> client;
  std::unique_ptr<FakeStunServer> server;

  explicit QueryRig(FakeStunOptions options, bool dual_stack = false) {
    client = net->bind(SocketAddr::v4(10, 0, 0, 1, 40000), dual_stack);
    server = std::make_unique<FakeStunServer>(rt.executor(), net->bind(server_addr), std::move(options),
                                              net->bind(SocketAddr::v4(198, 51, 100, 1, 3479)));
  }
  struct Done {
    core::Expected<SocketAddr> result;
    long at_ms;
  };
  Done query(unsigned attempts) {
    const auto start = rt.clock().now();
    auto r = rt.run(stun::query_with_socket_attempts(*client, server_addr, kId, attempts, rt.clock()));
    EXPECT_TRUE(r && *r);
    return {std::move(**r), static_cast<long>((rt.clock().now() - start) / 1ms)};
  }
};

TEST(StunQuery, AnswersWithTheObservedSource) {
  QueryRig rig({});
  const auto done = rig.query(2);
  ASSERT_TRUE(done.result) << done.result.error().to_string();
  EXPECT_EQ(*done.result, SocketAddr::v4(10, 0, 0, 1, 40000));
  EXPECT_EQ(done.at_ms, 0);
}

TEST(StunQuery, AnAnswerForAnotherTransactionIsSkippedUnderTheSameDeadline) {
  FakeStunOptions o;
  o.wrong_transaction_first = true;
  o.mapped = SocketAddr::v4(203, 0, 113, 5, 6000);
  QueryRig rig(o);
  testing::LogCapture log("core::stun");
  const auto done = rig.query(1);
  ASSERT_TRUE(done.result) << done.result.error().to_string();
  EXPECT_EQ(*done.result, SocketAddr::v4(203, 0, 113, 5, 6000));
  EXPECT_EQ(rig.server->requests(), 1u) << "no second attempt";
  EXPECT_TRUE(log.contains(spdlog::level::debug, "STUN ignore packet (198.51.100.1:3478): STUN response transaction id mismatch"));
}

// Attempts are 1 s apart; the query gives up after the last one.
TEST(StunQuery, AttemptTiming) {
  struct Case {
    std::size_t drop;
    unsigned attempts;
    bool ok;
    long at_ms;
    std::size_t requests;
  };
  for (const auto& c : std::vector<Case>{{1, 2, true, 1000, 2}, {2, 2, false, 2000, 2}, {1, 0, false, 1000, 1},
                                         {5, 3, false, 3000, 3}}) {
    FakeStunOptions o;
    o.drop_first = c.drop;
    QueryRig rig(o);
    testing::LogCapture log("core::stun");
    const auto done = rig.query(c.attempts);
    EXPECT_EQ(done.result.has_value(), c.ok) << c.drop << "/" << c.attempts;
    EXPECT_EQ(done.at_ms, c.at_ms) << c.drop << "/" << c.attempts;
    EXPECT_EQ(rig.server->requests(), c.requests);
    if (!c.ok) {
      EXPECT_EQ(done.result.error().to_string(),
                fmt::format("STUN query to 198.51.100.1:3478 timed out after {} attempts", std::max(c.attempts, 1u)));
    }
    EXPECT_TRUE(log.contains(spdlog::level::debug, "STUN query attempt 1 to 198.51.100.1:3478 timed out"));
  }
}

// Only the server that was asked may answer.
TEST(StunQuery, AnAnswerFromAnotherPortIsIgnored) {
  FakeStunOptions o;
  o.answer_from_other_port = true;
  QueryRig rig(o);
  testing::LogCapture log("core::stun");
  const auto done = rig.query(2);
  EXPECT_FALSE(done.result);
  EXPECT_EQ(done.at_ms, 2000);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "STUN ignore packet (198.51.100.1:3478): answer from ipv4/public/ephemeral"));
}

TEST(StunQuery, AnIpv4ServerIsAddressedMappedFromADualStackSocket) {
  QueryRig rig({}, /*dual_stack=*/true);
  const auto done = rig.query(1);
  ASSERT_TRUE(done.result) << done.result.error().to_string();
  const auto sent = rig.net->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().to, *SocketAddr::parse("::ffff:198.51.100.1", 3478));
  EXPECT_EQ(*done.result, SocketAddr::v4(10, 0, 0, 1, 40000)) << "the source is seen in its plain form";
}

TEST(StunQuery, ASendErrorEndsTheQuery) {
  QueryRig rig({});
  rig.client->fail_sends("Network is unreachable");
  const auto done = rig.query(2);
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().to_string(), "STUN send_to 198.51.100.1:3478: send_to: Network is unreachable");
}

// The built-in IPv4 server is the public host that the IPv6 query falls back to, asked at its name's IPv4
// address.
TEST(StunGather, TheBuiltInIpv4ServerIsAskedByName) {
  const auto builtin = StunConfig::default_v4();
  ASSERT_EQ(builtin.size(), 1u);
  EXPECT_EQ(builtin[0].host, StunConfig::default_v6().back().name);
  EXPECT_EQ(builtin[0].port, 19302);
  const struct {
    const char* name;
    std::vector<core::SocketAddress> addresses;
    bool learnt;
  } cases[] = {
      {"its IPv4 address answers", {{"2001:db8::1", 19302}, {"198.51.100.1", 19302}}, true},
      {"a name with no IPv4 address is left out", {{"2001:db8::1", 19302}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRuntime rt;
    auto net = testing::MemoryNetwork::create(rt.executor(), rt.context().clock);
    auto client = net->bind(SocketAddr::v4(10, 0, 0, 1, 40000));
    FakeStunServer server(rt.executor(), net->bind(SocketAddr::v4(198, 51, 100, 1, 19302)), {},
                          net->bind(SocketAddr::v4(198, 51, 100, 1, 19303)));
    testing::MapResolver resolver;
    resolver.set(builtin[0].host, c.addresses);
    DeadStun dead;
    testing::LogCapture log("core::p2p");
    auto r = rt.run(gather_v4(*client, builtin, GatherContext{rt.clock(), dead, resolver}));
    ASSERT_TRUE(r && *r);
    const Gathered& gathered = **r;
    if (c.learnt) {
      EXPECT_EQ(gathered.candidates, std::vector<SocketAddr>{SocketAddr::v4(10, 0, 0, 1, 40000)});
      EXPECT_EQ(gathered.answered, std::vector<SocketAddr>{SocketAddr::v4(198, 51, 100, 1, 19302)});
    } else {
      EXPECT_TRUE(gathered.candidates.empty());
      EXPECT_EQ(server.requests(), 0u);
      EXPECT_TRUE(log.contains(spdlog::level::warn, "P2P STUN " + builtin[0].host + ": no IPv4 address for the name"));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Over real UDP on the loopback

class StunLoopback : public ::testing::TestWithParam<const char*> {};

TEST_P(StunLoopback, ADualStackSocketLearnsItsLoopbackAddress) {
  core::Runtime io{2, 2};
  auto server = FakeStunServer::udp(io.executor(), *SocketAddr::parse(GetParam(), 0));
  if (!server) GTEST_SKIP() << "no " << GetParam() << " on this machine";
  auto bound = io.block_on(bind_p2p_socket(io.context()));
  ASSERT_TRUE(bound && *bound);
  auto& socket = (*bound)->socket;
  const auto local_port = (*bound)->local.port;
  // Time that stands still: the query waits for the answer however long a busy machine takes to bring it.
  core::ManualClock still;
  auto r = io.block_on(stun::query_with_socket_attempts(*socket, server->address(), random_12(), 2, still));
  ASSERT_TRUE(r && *r) << (r ? (*r).error().to_string() : "task");
  EXPECT_EQ(**r, *SocketAddr::parse(GetParam(), local_port));
}

INSTANTIATE_TEST_SUITE_P(Families, StunLoopback, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param[0] == ':' ? "V6" : "V4"); });

}  // namespace
}  // namespace korvel::p2p

namespace korvel::p2p {
namespace {

TEST(StunLoopbackSilent, ASilentServerTimesOutOnARealSocket) {
  core::Runtime io{2, 2};
  FakeStunOptions o;
  o.silent = true;
  auto server = FakeStunServer::udp(io.executor(), SocketAddr::v4(127, 0, 0, 1, 0), o);
  ASSERT_TRUE(server);
  auto bound = io.block_on(bind_p2p_socket(io.context()));
  ASSERT_TRUE(bound && *bound);
  auto r = io.block_on(
      stun::query_with_socket_attempts(*(*bound)->socket, server->address(), random_12(), 1, *io.context().clock));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(server->requests(), 1u);
}

}  // namespace
}  // namespace korvel::p2p
