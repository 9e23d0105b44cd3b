#include "korvel-agent/p2p/p2p_signaling.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::p2p {
namespace {

struct ReadCase {
  const char* name;
  std::string text;
  // "signal", "none", or the start of the error text.
  std::string expect;
};

class SignalReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SignalReader, ReadsOrRefuses) {
  const auto& c = GetParam();
  const auto r = P2pSignal::from_json(c.text);
  if (c.expect == "signal") {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->has_value());
  } else if (c.expect == "none") {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->has_value());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(c.expect)) << r.error().to_string();
  }
}

const std::string kEp = R"("app_srflx":[{"ip":"198.51.100.7","port":4000}],"app_host":[])";

INSTANTIATE_TEST_SUITE_P(
    Table, SignalReader,
    ::testing::Values(
        ReadCase{"NotJson", "{\"type\":", "JSON parse: "}, ReadCase{"Array", "[1,2]", "none"},
        ReadCase{"Number", "42", "none"}, ReadCase{"NoType", R"({"p2p_session_id":"a"})", "none"},
        ReadCase{"NumericType", R"({"type":7})", "none"}, ReadCase{"JustP2p", R"({"type":"p2p"})", "none"},
        ReadCase{"UpperPrefix", R"({"type":"P2P_offer"})", "none"},
        ReadCase{"RelayFrame", R"({"type":"matched","peer":"x"})", "none"},
        ReadCase{"PeerGone", R"({"type":"peer_gone"})", "none"},
        ReadCase{"UnknownVariant", R"({"type":"p2p_ping"})", "unknown variant"},
        ReadCase{"PrefixOnly", R"({"type":"p2p_"})", "unknown variant"},
        ReadCase{"OfferWithoutOptionals",
                 R"({"type":"p2p_offer","agent_srflx":[],"agent_host":[],"nat_type":"cone","p2p_session_id":"a"})",
                 "signal"},
        ReadCase{"OfferNullOptionals",
                 R"({"type":"p2p_offer","agent_srflx":[],"agent_host":[],"nat_type":"cone","p2p_session_id":"a","offer_unix_ms":null,"max_rounds":null})",
                 "signal"},
        ReadCase{"MaxRounds256",
                 R"({"type":"p2p_offer","agent_srflx":[],"agent_host":[],"nat_type":"c","p2p_session_id":"a","max_rounds":256})",
                 "p2p_offer: field `max_rounds`"},
        ReadCase{"NegativeOfferTime",
                 R"({"type":"p2p_offer","agent_srflx":[],"agent_host":[],"nat_type":"c","p2p_session_id":"a","offer_unix_ms":-1})",
                 "p2p_offer: field `offer_unix_ms`"},
        ReadCase{"FractionalOfferTime",
                 R"({"type":"p2p_offer","agent_srflx":[],"agent_host":[],"nat_type":"c","p2p_session_id":"a","offer_unix_ms":1.5})",
                 "p2p_offer: field `offer_unix_ms`"},
        ReadCase{"ExponentOfferTime",
                 R"({"type":"p2p_offer","agent_srflx":[],"agent_host":[],"nat_type":"c","p2p_session_id":"a","offer_unix_ms":1e3})",
                 "p2p_offer: field `offer_unix_ms`"},
        ReadCase{"AnswerWithoutAppHost",
                 R"({"type":"p2p_answer","p2p_session_id":"a","app_srflx":[],"nat_type":"cone"})",
                 "p2p_answer: missing field `app_host`"},
        ReadCase{"AnswerEmptyAppHost", R"({"type":"p2p_answer","p2p_session_id":"a",)" + kEp + R"(,"nat_type":"x"})",
                 "signal"},
        ReadCase{"ExtraKeys",
                 R"({"type":"p2p_answer","zzz":1,"p2p_session_id":"a","app_srflx":[{"ip":"1.2.3.4","port":1,"x":2}],"app_host":[],"nat_type":"x"})",
                 "signal"},
        ReadCase{"EndpointAsPair", R"({"type":"p2p_answer","p2p_session_id":"a","app_srflx":[["1.2.3.4",9]],"app_host":[],"nat_type":"x"})",
                 "signal"},
        ReadCase{"EndpointTriple",
                 R"({"type":"p2p_answer","p2p_session_id":"a","app_srflx":[["1.2.3.4",9,1]],"app_host":[],"nat_type":"x"})",
                 "p2p_answer: field `app_srflx`"},
        ReadCase{"EndpointPortTooBig",
                 R"({"type":"p2p_answer","p2p_session_id":"a","app_srflx":[{"ip":"1.2.3.4","port":65536}],"app_host":[],"nat_type":"x"})",
                 "p2p_answer: field `port`"},
        ReadCase{"EndpointWithoutIp",
                 R"({"type":"p2p_answer","p2p_session_id":"a","app_srflx":[{"port":1}],"app_host":[],"nat_type":"x"})",
                 "p2p_answer: field `app_srflx`"},
        ReadCase{"GoRound300", R"({"type":"p2p_go","p2p_session_id":"a","punch_at_unix_ms":5,"round":300})",
                 "p2p_go: field `round`"},
        ReadCase{"GoRound3", R"({"type":"p2p_go","p2p_session_id":"a","punch_at_unix_ms":5,"round":3})", "signal"},
        ReadCase{"NullRequired", R"({"type":"p2p_sync_req","p2p_session_id":null,"t_app_ms":1})",
                 "p2p_sync_req: field `p2p_session_id`"},
        ReadCase{"IdAsNumber", R"({"type":"p2p_failed","p2p_session_id":5,"reason":"x"})",
                 "p2p_failed: field `p2p_session_id`"},
        ReadCase{"U64Max", R"({"type":"p2p_sync_req","p2p_session_id":"a","t_app_ms":18446744073709551615})", "signal"},
        ReadCase{"U64Overflow", R"({"type":"p2p_sync_req","p2p_session_id":"a","t_app_ms":18446744073709551616})",
                 "p2p_sync_req: field `t_app_ms`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignalReader, AKeyGivenTwiceKeepsItsLaterValue) {
  const auto r = P2pSignal::from_json(R"({"type":"p2p_go","round":1,"p2p_session_id":"a","punch_at_unix_ms":5,"round":2})");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->get_if<P2pGo>()->round, 2);
}

TEST(SignalReader, ReadsEveryFieldOfEachVariant) {
  const auto r = P2pSignal::from_json(
      R"({"type":"p2p_answer","p2p_session_id":"s1","app_srflx":[{"ip":"2001:db8::5","port":7}],"app_host":[["10.1.2.3",8]],"nat_type":"cone"})");
  ASSERT_TRUE(r && *r);
  const P2pAnswer expected{"s1", {{"2001:db8::5", 7}}, {{"10.1.2.3", 8}}, "cone"};
  EXPECT_EQ(**r, P2pSignal(expected));
}

// Writer goldens: exact text, key order, optional keys left out.
TEST(SignalWriter, Goldens) {
  P2pOffer offer{{{"203.0.113.1", 40000}}, {{"10.0.0.1", 40000}}, "unknown", "0123456789abcdef", 1700000000123, 3};
  EXPECT_EQ(*P2pSignal(offer).to_json(),
            R"({"type":"p2p_offer","agent_srflx":[{"ip":"203.0.113.1","port":40000}],"agent_host":[{"ip":"10.0.0.1","port":40000}],"nat_type":"unknown","p2p_session_id":"0123456789abcdef","offer_unix_ms":1700000000123,"max_rounds":3})");
  offer.offer_unix_ms.reset();
  offer.max_rounds.reset();
  offer.agent_host.clear();
  EXPECT_EQ(*P2pSignal(offer).to_json(),
            R"({"type":"p2p_offer","agent_srflx":[{"ip":"203.0.113.1","port":40000}],"agent_host":[],"nat_type":"unknown","p2p_session_id":"0123456789abcdef"})");
  EXPECT_EQ(*P2pSignal(P2pDemoted{"", "quality"}).to_json(), R"({"type":"p2p_demoted","p2p_session_id":"","reason":"quality"})");
  EXPECT_EQ(*P2pSignal(P2pSyncResp{"ab", 5, 18446744073709551615ull}).to_json(),
            R"({"type":"p2p_sync_resp","p2p_session_id":"ab","t_app_ms":5,"t_agent_ms":18446744073709551615})");
  EXPECT_EQ(*P2pSignal(P2pPunchReceived{"ab", "[2001:db8::1]:9"}).to_json(),
            R"({"type":"p2p_punch_received","p2p_session_id":"ab","peer_reflexive_addr":"[2001:db8::1]:9"})");
  EXPECT_EQ(*P2pSignal(P2pEstablished{"ab", "birthday"}).to_json(),
            R"({"type":"p2p_established","p2p_session_id":"ab","via":"birthday"})");
}

TEST(SignalWriter, RoundTripsEveryVariantWithEscapedTexts) {
  const std::string odd = "q\"b\\s/\n\t\x01 \xc3\xa9 \xe2\x82\xac";
  const std::vector<P2pSignal> all{
      P2pOffer{{{"::1", 1}}, {}, odd, odd, std::nullopt, 0},
      P2pAnswer{odd, {}, {{"2001:db8::2", 65535}}, odd},
      P2pSyncReq{odd, 0},
      P2pSyncResp{odd, 1, 2},
      P2pGo{odd, 3, 255},
      P2pPunchReceived{odd, odd},
      P2pEstablished{odd, odd},
      P2pDemoted{odd, odd},
      P2pFailed{odd, odd},
  };
  for (const auto& s : all) {
    const auto text = s.to_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find('\n'), std::string::npos) << "control characters are escaped";
    EXPECT_NE(text->find("\xc3\xa9"), std::string::npos) << "non-ASCII stays UTF-8";
    const auto back = P2pSignal::from_json(*text);
    ASSERT_TRUE(back && *back) << *text;
    EXPECT_EQ(**back, s) << *text;
  }
}

TEST(SignalWriter, InvalidUtf8IsTheWritersError) {
  EXPECT_FALSE(P2pSignal(P2pFailed{"a", "\xff"}).to_json().has_value());
}

TEST(UnixNowMs, FollowsTheSystemClock) {
  const auto system_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = system_ms();
  const auto now = unix_now_ms();
  const auto after = system_ms();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace korvel::p2p
