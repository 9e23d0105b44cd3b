// The negotiation in virtual time: the agent's sockets, fake STUN servers and the app on an in-memory
// network, the relay as two text channels.

#include "korvel-agent/p2p/p2p.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "korvel-agent/p2p/p2p_packet.hpp"
#include "testing/log_capture.hpp"
#include "testing/p2p/negotiation_harness.hpp"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using korvel::testing::FakeAppOptions;
using korvel::testing::FakeStunOptions;
using korvel::testing::LogCapture;
using korvel::testing::NegotiationHarness;

constexpr char kSid[] = "0123456789abcdef";

std::vector<std::string> telemetry_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.text.starts_with("P2P_TELEM")) out.push_back(l.text);
  }
  return out;
}

std::string reason_of(const std::optional<Outcome>& o) {
  if (!o) return "(still running)";
  if (const auto* f = std::get_if<Failed>(&*o)) return f->reason;
  return "(established)";
}

// The app's answer naming its one memory address.
P2pSignal answer(std::string nat = "cone", std::string sid = kSid) {
  return P2pAnswer{std::move(sid), {{"192.0.2.10", 5000}}, {}, std::move(nat)};
}

P2pSignal go_at(NegotiationHarness& h, std::int64_t in_ms, std::uint8_t round, std::string sid = kSid) {
  return P2pGo{std::move(sid), static_cast<std::uint64_t>(static_cast<std::int64_t>(h.wall_ms()) + in_ms), round};
}

// Options for two STUN servers that see different mappings: a symmetric NAT.
NegotiationHarness::Options symmetric(std::string birthday) {
  NegotiationHarness::Options o;
  FakeStunOptions second;
  second.map = [](const SocketAddr& s) { return SocketAddr::v4(203, 0, 113, 1, static_cast<std::uint16_t>(s.port + 1000)); };
  o.stun = {FakeStunOptions{}, second};
  o.birthday = std::move(birthday);
  return o;
}

// ---------------------------------------------------------------------------------------------------------
// Success

TEST(Negotiation, ThroughTheFakeAppTheAttemptEndsEstablishedViaPrimary) {
  NegotiationHarness h;
  LogCapture telemetry("core::p2p_telemetry", spdlog::level::info);
  h.start(kSid);
  auto& app = h.attach_app({});
  auto outcome = h.finish();
  ASSERT_TRUE(outcome);
  auto* up = std::get_if<Established>(&*outcome);
  ASSERT_TRUE(up) << reason_of(outcome);
  EXPECT_EQ(up->peer, NegotiationHarness::kAppAddr);
  EXPECT_EQ(up->transport->peer(), NegotiationHarness::kAppAddr);
  EXPECT_FALSE(up->transport->is_stopped());
  EXPECT_EQ(h.state->load(), kStateEstablished);

  std::vector<std::string> types;
  for (const auto& s : app.signals()) types.emplace_back(s.type());
  ASSERT_EQ(types, (std::vector<std::string>{"p2p_offer", "p2p_punch_received", "p2p_established"}));
  const auto signals = app.signals();
  const auto* offer = signals[0].get_if<P2pOffer>();
  EXPECT_EQ(offer->agent_srflx, (std::vector<Endpoint>{{"203.0.113.1", 40000}}));
  EXPECT_EQ(offer->agent_host, (std::vector<Endpoint>{{"127.0.0.1", 40000}}));
  EXPECT_EQ(offer->nat_type, "unknown");
  EXPECT_EQ(offer->max_rounds, 3);
  EXPECT_EQ(offer->offer_unix_ms, NegotiationHarness::kWallStart);
  EXPECT_EQ(signals[1].get_if<P2pPunchReceived>()->peer_reflexive_addr, "192.0.2.10:5000");
  EXPECT_EQ(*signals[2].get_if<P2pEstablished>(), (P2pEstablished{kSid, "primary"}));

  const auto lines = telemetry_lines(telemetry);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            fmt::format("P2P_TELEM session=0123456789abcdef role=agent result=ok reason=established local_nat=unknown "
                        "remote_nat=cone cand_host=1 cand_srflx=1 ipv6=0 upnp=skip punch_replies=3 peer_reflexive=1 "
                        "peer_reflexive_novel=1 elapsed_ms={} via=primary",
                        h.elapsed_ms()));

  // Session frames now flow both ways over the handed-over transport.
  std::vector<std::uint8_t> frame{2, 0x82, 7};
  h.app_socket->try_send_to(encode_packet(kPacketVersion, 9, msg::kData, frame), h.agent_sockets[0]->addr());
  h.rt.run_ready();
  auto received = up->frames.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->kind, 0x82);
}

// Probe intervals judged before the app existed do not count against the new path.
TEST(Negotiation, TheProbeCountersStartCleanWhenThePathIsCommitted) {
  NegotiationHarness h;
  h.start(kSid);
  h.rt.run_for(9s);  // the transport has probed the agent's own public address, unanswered, since the start
  h.attach_app({});
  const auto outcome = h.finish();
  ASSERT_TRUE(outcome && std::holds_alternative<Established>(*outcome)) << reason_of(outcome);
  const auto q = std::get<Established>(*outcome).transport->quality();
  EXPECT_EQ(q.misses, 0u);
  EXPECT_EQ(q.losses, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Failures: the reason, what is sent first, whether the transport is stopped, and one telemetry line

struct FailureCase {
  const char* name;
  NegotiationHarness::Options options;
  std::function<void(NegotiationHarness&)> act;  // after start
  std::string reason;
  std::optional<std::string> wire_reason;  // the p2p_failed sent, if any
  bool transport_built;
  std::function<void(NegotiationHarness&)> before = nullptr;  // before start
};

class NegotiationFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(NegotiationFailure, EndsWithItsReason) {
  const auto& c = GetParam();
  NegotiationHarness h(c.options);
  LogCapture telemetry("core::p2p_telemetry", spdlog::level::info);
  if (c.before) c.before(h);
  h.start(kSid);
  if (c.act) c.act(h);
  const auto outcome = h.finish();
  EXPECT_EQ(reason_of(outcome), c.reason);
  EXPECT_EQ(h.state->load(), kStateFailed);
  const auto lines = telemetry_lines(telemetry);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" result=fail reason=" + c.reason + " "), std::string::npos) << lines[0];

  std::optional<std::string> wire;
  if (h.from_agent) {
    for (const auto& s : h.take_signals()) {
      if (const auto* f = s.get_if<P2pFailed>()) {
        EXPECT_FALSE(wire) << "one p2p_failed at most";
        wire = f->reason;
        EXPECT_EQ(f->p2p_session_id, kSid);
      }
    }
  }
  EXPECT_EQ(wire, c.wire_reason);

  // A stopped transport sends nothing more (its probes went out every 2 s while it ran).
  if (c.transport_built) {
    const auto before = h.agent_datagrams(msg::kProbe).size();
    EXPECT_GT(before, 0u);
    h.rt.run_for(10s);
    EXPECT_EQ(h.agent_datagrams(msg::kProbe).size(), before) << "the transport was not shut down";
  }
}

NegotiationHarness::Options silent_stun() {
  NegotiationHarness::Options o;
  FakeStunOptions silent;
  silent.silent = true;
  o.stun = {silent};
  return o;
}

NegotiationHarness::Options with(std::function<void(NegotiationHarness::Options&)> f) {
  NegotiationHarness::Options o;
  f(o);
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NegotiationFailure,
    ::testing::Values(
        FailureCase{"BindError", with([](auto& o) { o.binds_before_failure = 0; }), nullptr, "bind_error",
                    std::nullopt, false},
        FailureCase{"StunFailed", silent_stun(), nullptr, "stun_failed", "stun_failed", false},
        FailureCase{"LocalNatSymmetric", symmetric("0"), nullptr, "local_nat_symmetric", "nat_symmetric", false},
        FailureCase{"OfferNotSent", {}, nullptr, "relay_text_send_failed", std::nullopt, false,
                    [](NegotiationHarness& h) { h.from_agent = {}; }},
        FailureCase{"TransportInit", with([](auto& o) { o.unreadable_local_addr = true; }), nullptr,
                    "transport_init", std::nullopt, false},
        FailureCase{"RelayTextClosed", {}, [](NegotiationHarness& h) { h.to_agent = {}; }, "relay_text_closed",
                    std::nullopt, true},
        FailureCase{"RemoteNatSymmetric", {}, [](NegotiationHarness& h) { h.send(answer("symmetric")); },
                    "remote_nat_symmetric", "remote_nat_symmetric", true},
        FailureCase{"PunchTimeout", {}, nullptr, "punch_timeout", "punch_timeout", true},
        FailureCase{"CommitTimeout", {},
                    [](NegotiationHarness& h) {
                      FakeAppOptions app;
                      app.reply_probes = false;
                      h.attach_app(app);
                    },
                    "commit_timeout", std::nullopt /* seen by the app */, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NegotiationFailure, CommitTimeoutIsReportedToTheAppWithThePunchThatWasHeard) {
  NegotiationHarness h;
  LogCapture telemetry("core::p2p_telemetry", spdlog::level::info);
  h.start(kSid);
  FakeAppOptions o;
  o.reply_probes = false;
  auto& app = h.attach_app(o);
  EXPECT_EQ(reason_of(h.finish()), "commit_timeout");
  const auto signals = app.signals();
  ASSERT_GE(signals.size(), 3u);
  EXPECT_EQ(signals[1].type(), "p2p_punch_received");
  EXPECT_EQ(*signals.back().get_if<P2pFailed>(), (P2pFailed{kSid, "commit_timeout"}));
  const auto lines = telemetry_lines(telemetry);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("remote_nat=cone cand_host=1 cand_srflx=1 ipv6=0 upnp=skip punch_replies=3 "
                          "peer_reflexive=1 peer_reflexive_novel=1"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" via=primary")) << lines[0];
}

// ---------------------------------------------------------------------------------------------------------
// Offer, resends and the deadline

TEST(Negotiation, WithoutAnswerTheOfferGoesOutEveryTwoSecondsAndTheAttemptEndsAt20s) {
  NegotiationHarness h;
  LogCapture telemetry("core::p2p_telemetry", spdlog::level::info);
  h.start(kSid);
  std::vector<long> offers_at;
  std::string first_offer;
  while (!h.task.is_finished() && h.elapsed_ms() < 30'000) {
    for (const auto& t : h.take_texts()) {
      if (t.find("\"p2p_offer\"") != std::string::npos) {
        if (first_offer.empty()) first_offer = t;
        EXPECT_EQ(t, first_offer) << "the same text again";
        offers_at.push_back(h.elapsed_ms());
      }
    }
    h.rt.run_for(100ms);
  }
  EXPECT_EQ(offers_at, (std::vector<long>{0, 2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000}));
  EXPECT_EQ(reason_of(h.finish()), "punch_timeout");
  const auto lines = telemetry_lines(telemetry);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("elapsed_ms=20000 "), std::string::npos) << lines[0];
}

TEST(Negotiation, PunchTimeoutAfterTwoGoRoundsCountsSixPunchReplies) {
  NegotiationHarness h;
  LogCapture telemetry("core::p2p_telemetry", spdlog::level::info);
  h.start(kSid);
  h.send(answer());
  h.send(go_at(h, 100, 1));
  h.rt.run_for(1s);
  h.send(go_at(h, 100, 2));
  EXPECT_EQ(reason_of(h.finish()), "punch_timeout");
  EXPECT_EQ(telemetry_lines(telemetry),
            std::vector<std::string>{"P2P_TELEM session=0123456789abcdef role=agent result=fail reason=punch_timeout "
                                     "local_nat=unknown remote_nat=cone cand_host=1 cand_srflx=1 ipv6=0 upnp=skip "
                                     "punch_replies=6 peer_reflexive=0 peer_reflexive_novel=0 elapsed_ms=20000 via=na"});
}

TEST(Negotiation, AnAnswerStopsTheResendsAndALaterOneReplacesTheTargets) {
  NegotiationHarness h;
  LogCapture log("core::p2p");
  h.start(kSid);
  h.send(answer());
  h.rt.run_for(5s);
  auto texts = h.take_texts();
  EXPECT_EQ(texts.size(), 1u) << "only the first offer";
  P2pAnswer second{kSid, {{"198.51.100.200", 7}, {"198.51.100.201", 8}}, {}, "Symmetric"};
  h.send(second);
  EXPECT_TRUE(log.contains(spdlog::level::info, "P2P answer: 2 peer targets, remote_nat=unknown"))
      << "only the exact lower-case word aborts";
  h.send(go_at(h, 0, 1));
  h.rt.run_for(100ms);
  const auto punches = h.agent_datagrams(msg::kPunch);
  ASSERT_EQ(punches.size(), 6u) << "three bursts to the two new targets";
  EXPECT_EQ(punches[0].to, SocketAddr::v4(198, 51, 100, 200, 7));
  EXPECT_EQ(punches[1].to, SocketAddr::v4(198, 51, 100, 201, 8));
}

TEST(Negotiation, AnswersAClockSyncRequestWithItsOwnWallClock) {
  NegotiationHarness h;
  h.start(kSid);
  h.take_texts();
  h.rt.run_for(700ms);
  h.send(P2pSyncReq{"", 123456});
  h.send(P2pSyncReq{"ffffffffffffffff", 1});  // another attempt's
  const auto signals = h.take_signals();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(*signals[0].get_if<P2pSyncResp>(), (P2pSyncResp{kSid, 123456, NegotiationHarness::kWallStart + 700}));
}

TEST(Negotiation, MalformedAndForeignTextsLeaveTheAttemptRunning) {
  NegotiationHarness h;
  LogCapture log("core::p2p");
  h.start(kSid);
  h.send_text("{not json");
  h.send_text(R"({"type":"matched"})");
  h.send_text(R"({"type":"p2p_go","p2p_session_id":"x"})");
  h.send(P2pFailed{kSid, "app_gave_up"});
  h.send(P2pOffer{{}, {}, "cone", kSid, std::nullopt, std::nullopt});
  h.rt.run_for(1s);
  EXPECT_FALSE(h.task.is_finished());
  EXPECT_TRUE(log.contains(spdlog::level::debug, "P2P signal parse: JSON parse: "));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "P2P signal parse: p2p_go: missing field `punch_at_unix_ms`"));
}

// ---------------------------------------------------------------------------------------------------------
// Go rounds

struct GoCase {
  const char* name;
  std::function<void(NegotiationHarness&)> script;  // after the answer (or without one)
  bool answered;
  std::vector<std::string> fired;   // "round=R targets=T" for each fired go
  std::vector<long> punched_at_ms;  // when each fired go's first PUNCH left
};

class GoRounds : public ::testing::TestWithParam<GoCase> {};

TEST_P(GoRounds, FireAsScheduled) {
  const auto& c = GetParam();
  NegotiationHarness h;
  LogCapture log("core::p2p");
  h.start(kSid);
  h.rt.run_for(100ms);
  if (c.answered) h.send(answer());
  c.script(h);
  h.rt.run_for(5s);
  std::vector<std::string> fired;
  for (const auto& l : log.lines()) {
    if (l.text.starts_with("P2P go round=") && l.text.ends_with(" fired")) {
      fired.push_back(l.text.substr(7, l.text.size() - 7 - 6));
    }
  }
  EXPECT_EQ(fired, c.fired);
  // Each go sends three bursts within 60 ms; a later go starts a new group.
  std::vector<long> starts;
  core::TimePoint last{};
  for (const auto& d : h.agent_datagrams(msg::kPunch)) {
    if (starts.empty() || d.at - last > 100ms) starts.push_back(static_cast<long>((d.at - h.started) / 1ms));
    last = d.at;
  }
  EXPECT_EQ(starts, c.punched_at_ms);
  EXPECT_EQ(h.agent_datagrams(msg::kPunch).size(), 3 * c.punched_at_ms.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoRounds,
    ::testing::Values(
        GoCase{"InOneSecond", [](auto& h) { h.send(go_at(h, 1000, 1)); }, true, {"round=1 targets=1"}, {1100}},
        GoCase{"RoundZeroIsAccepted", [](auto& h) { h.send(go_at(h, 0, 0)); }, true, {"round=0 targets=1"}, {100}},
        GoCase{"RoundFourIsDropped", [](auto& h) { h.send(go_at(h, 0, 4)); }, true, {}, {}},
        GoCase{"InThePastFiresOnTheNextTurn", [](auto& h) { h.send(go_at(h, -5000, 1)); }, true,
               {"round=1 targets=1"}, {100}},
        GoCase{"FarAheadWaitsTwoSeconds", [](auto& h) { h.send(go_at(h, 9000, 2)); }, true, {"round=2 targets=1"},
               {2100}},
        GoCase{"ALaterGoReplacesAPendingOne",
               [](auto& h) {
                 h.send(go_at(h, 1000, 1));
                 h.send(go_at(h, 1500, 2));
               },
               true, {"round=2 targets=1"}, {1600}},
        GoCase{"AFourthGoIsDropped",
               [](auto& h) {
                 for (std::uint8_t r = 1; r <= 4; ++r) {
                   h.send(go_at(h, 0, r));
                   h.rt.run_for(500ms);
                 }
               },
               true, {"round=1 targets=1", "round=2 targets=1", "round=3 targets=1"}, {100, 600, 1100}},
        GoCase{"BeforeAnyAnswerFiresWithoutTargets", [](auto& h) { h.send(go_at(h, 200, 1)); }, false,
               {"round=1 targets=0"}, {}},
        GoCase{"AnEmptySessionIdIsAccepted", [](auto& h) { h.send(go_at(h, 0, 1, "")); }, true,
               {"round=1 targets=1"}, {100}},
        GoCase{"AnotherSessionsGoIsDropped", [](auto& h) { h.send(go_at(h, 0, 1, "ffffffffffffffff")); }, true, {},
               {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Negotiation, AnotherSessionsAnswerIsDropped) {
  NegotiationHarness h;
  LogCapture log("core::p2p");
  h.start(kSid);
  h.send(answer("cone", "ffffffffffffffff"));
  h.send(go_at(h, 0, 1));
  h.rt.run_for(2100ms);
  EXPECT_TRUE(log.contains(spdlog::level::info, "P2P go round=1 targets=0 fired"));
  EXPECT_EQ(h.take_texts().size(), 2u) << "still unanswered: the offer was sent again";
}

// ---------------------------------------------------------------------------------------------------------
// Birthday sockets

TEST(BirthdayBudget, FromTheNatTypeAndTheSetting) {
  struct Case {
    NatType nat;
    std::optional<std::string> setting;
    int budget;
  };
  for (const auto& c : std::vector<Case>{{NatType::Unknown, std::nullopt, 48},
                                         {NatType::Symmetric, std::nullopt, 48},
                                         {NatType::Cone, std::nullopt, 0},
                                         {NatType::Cone, "100", 0},
                                         {NatType::Symmetric, "500", 128},
                                         {NatType::Unknown, "+7", 7},
                                         {NatType::Unknown, "-1", 48},
                                         {NatType::Unknown, "abc", 48},
                                         {NatType::Unknown, "", 48},
                                         {NatType::Unknown, " 5", 48},
                                         {NatType::Unknown, "5 ", 48},
                                         {NatType::Unknown, "++5", 48},
                                         {NatType::Unknown, "99999999999999999999", 48},
                                         {NatType::Unknown, "18446744073709551615", 128},
                                         {NatType::Symmetric, "0", 0},
                                         {NatType::Unknown, "128", 128}}) {
    EXPECT_EQ(birthday_socket_budget(c.nat, c.setting), c.budget) << c.setting.value_or("(unset)");
  }
}

TEST(Birthday, AFailedBindStopsOpeningAndTheFirstFiveStayInUse) {
  auto o = NegotiationHarness::Options{};
  o.birthday = std::nullopt;  // 48 by default for an unknown NAT
  o.binds_before_failure = 6;  // the negotiation socket and five extra ones
  NegotiationHarness h(o);
  LogCapture log("core::p2p");
  h.start(kSid);
  h.rt.run_for(100ms);
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "P2P birthday mode: spawning up to 48 extra sockets (nat=unknown, concurrent STUN)"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "P2P candidates gathered: hosts=1 srflx=6 nat=unknown ipv6=false socks=6"));
  const auto signals = h.take_signals();
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals[0].get_if<P2pOffer>()->agent_srflx.size(), 6u);
}

TEST(Birthday, APunchOnAnExtraSocketWinsAndTheAttemptEndsViaBirthday) {
  NegotiationHarness h(symmetric("3"));
  LogCapture telemetry("core::p2p_telemetry", spdlog::level::info);
  LogCapture log("core::p2p");
  h.start(kSid);
  FakeAppOptions app_options;
  app_options.punch = false;  // the test punches one extra socket itself
  app_options.go_rounds = 0;
  auto& app = h.attach_app(app_options);
  h.rt.run_for(50ms);
  EXPECT_TRUE(log.contains(spdlog::level::info, "P2P candidates gathered: hosts=1 srflx=5 nat=symmetric ipv6=false socks=4"));
  ASSERT_EQ(h.agent_sockets.size(), 4u);
  const auto id = session_id_8(kSid);
  // Another attempt's punch is logged and ignored; the right one is answered and wins.
  const std::array<std::uint8_t, 8> other{'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f'};
  h.app_socket->try_send_to(encode_packet(kPacketVersion, 1, msg::kPunch, other), h.agent_sockets[2]->addr());
  h.rt.run_for(10ms);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "P2P birthday punch with wrong session id from ipv4/public/ephemeral"));
  h.app_socket->try_send_to(encode_packet(kPacketVersion, 2, msg::kPunch, id), h.agent_sockets[2]->addr());
  const auto outcome = h.finish();
  ASSERT_TRUE(outcome && std::holds_alternative<Established>(*outcome)) << reason_of(outcome);
  EXPECT_EQ(app.agent_address(), h.agent_sockets[2]->addr()) << "the extra socket answered with PUNCH_ACK";
  EXPECT_TRUE(log.contains(spdlog::level::info, "P2P birthday hit on extra socket from ipv4/public/ephemeral"));
  const auto lines = telemetry_lines(telemetry);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            fmt::format("P2P_TELEM session=0123456789abcdef role=agent result=ok reason=established local_nat=symmetric "
                        "remote_nat=cone cand_host=1 cand_srflx=5 ipv6=0 upnp=skip punch_replies=3 peer_reflexive=1 "
                        "peer_reflexive_novel=1 elapsed_ms={} via=birthday",
                        h.elapsed_ms()));
  const auto signals = app.signals();
  EXPECT_EQ(*signals.back().get_if<P2pEstablished>(), (P2pEstablished{kSid, "birthday"}));
  // The negotiation socket's transport was stopped: it sends no more probes.
  const auto probes_from_primary = [&] {
    std::size_t n = 0;
    for (const auto& d : h.agent_datagrams(msg::kProbe)) n += d.from == h.agent_sockets[0]->addr();
    return n;
  };
  const auto before = probes_from_primary();
  h.rt.run_for(5s);
  EXPECT_EQ(probes_from_primary(), before);
}

TEST(Birthday, APunchAckWithTheRightIdWinsWithoutAnAnswer) {
  korvel::testing::TestRuntime rt;
  auto net = korvel::testing::MemoryNetwork::create(rt.executor(), rt.context().clock);
  auto extra = net->bind(SocketAddr::v4(10, 0, 0, 1, 41000));
  auto app = net->bind(SocketAddr::v4(192, 0, 2, 10, 5000));
  const auto id = session_id_8(kSid);
  auto waiting = core::spawn(rt.executor(), wait_punch_on_socket(extra, id, rt.context().clock));
  rt.run_ready();
  const std::vector<std::uint8_t> data{2, 0x90};
  app->try_send_to(encode_packet(kPacketVersion, 1, msg::kData, data), extra->addr());
  app->try_send_to(std::vector<std::uint8_t>{2, 0, 0}, extra->addr());
  app->try_send_to(encode_packet(kPacketVersion, 0, msg::kPunchAck, id), extra->addr());
  rt.run_ready();
  ASSERT_TRUE(waiting.is_finished());
  auto won = waiting.join_blocking();
  ASSERT_TRUE(won && *won);
  EXPECT_EQ((*won)->second, app->addr());
  EXPECT_EQ(app->queued(), 0u) << "nothing sent back";
}

TEST(Birthday, AListenerGivesUpAfterTwentySeconds) {
  korvel::testing::TestRuntime rt;
  auto net = korvel::testing::MemoryNetwork::create(rt.executor(), rt.context().clock);
  auto extra = net->bind(SocketAddr::v4(10, 0, 0, 1, 41000));
  const auto start = rt.clock().now();
  auto r = rt.run(wait_punch_on_socket(extra, session_id_8(kSid), rt.context().clock));
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(**r);
  EXPECT_EQ(rt.clock().now() - start, 20s);
}

// ---------------------------------------------------------------------------------------------------------
// Failed STUN servers

TEST(DeadStun, AFailedServerIsSkippedForTenMinutesThenAskedAgain) {
  const auto dead = std::make_shared<DeadStun>();
  auto run_once = [&](core::Duration later) {
    NegotiationHarness h(silent_stun());
    h.env.dead_stun = dead;
    h.rt.clock().advance(later);
    LogCapture log("core::p2p");
    h.start(kSid);
    const auto outcome = h.finish();
    EXPECT_EQ(reason_of(outcome), "stun_failed");
    struct Seen {
      std::size_t requests;
      bool skipped;
      bool warned;
    };
    return Seen{h.stun[0]->requests(),
                log.contains(spdlog::level::info, "P2P STUN 198.51.100.1: skipped (failed earlier this process)"),
                log.contains(spdlog::level::warn,
                             "P2P STUN 198.51.100.1: STUN query to 198.51.100.1:3478 timed out after 2 attempts")};
  };
  const auto first = run_once(0s);
  EXPECT_EQ(first.requests, 2u);
  EXPECT_TRUE(first.warned);
  const auto second = run_once(9min);
  EXPECT_EQ(second.requests, 0u) << "skipped without a STUN packet";
  EXPECT_TRUE(second.skipped);
  const auto third = run_once(10min + 2s);
  EXPECT_EQ(third.requests, 2u) << "forgotten after ten minutes";
  EXPECT_FALSE(third.skipped);
}

}  // namespace
}  // namespace korvel::p2p
