#include "korvel-agent/p2p/p2p_telemetry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/log_capture.hpp"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;

const core::TimePoint kStart{std::chrono::hours(5)};

TEST(AttemptLine, StartingValuesWhenBindingFails) {
  AttemptBuilder b("0123456789abcdef", kStart);
  const auto line = std::move(b).finish("fail", "bind_error", kStart + 3ms + 999us).format_line();
  EXPECT_EQ(line,
            "P2P_TELEM session=0123456789abcdef role=agent result=fail reason=bind_error local_nat=unknown "
            "remote_nat=unknown cand_host=0 cand_srflx=0 ipv6=0 upnp=na punch_replies=0 peer_reflexive=0 "
            "peer_reflexive_novel=0 elapsed_ms=3 via=na");
}

TEST(AttemptLine, EveryFieldInItsPlace) {
  AttemptBuilder b("fedcba9876543210", kStart);
  b.set_local_nat("symmetric");
  b.set_remote_nat("cone");
  b.set_upnp("skip");
  b.set_cand_host(2);
  b.set_cand_srflx(300);  // kept in 8 bits
  b.set_ipv6(true);
  b.set_peer_reflexive(true);
  b.set_peer_reflexive_novel(true);
  b.set_punch_replies(9);
  b.set_via("birthday");
  EXPECT_EQ(std::move(b).ok(kStart + 2s + 345ms).format_line(),
            "P2P_TELEM session=fedcba9876543210 role=agent result=ok reason=established local_nat=symmetric "
            "remote_nat=cone cand_host=2 cand_srflx=44 ipv6=1 upnp=skip punch_replies=9 peer_reflexive=1 "
            "peer_reflexive_novel=1 elapsed_ms=2345 via=birthday");
}

TEST(SanitizeSession, KeepsAtMost32HexDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"zz-- !", ""},
                                         {"ab-CD_ef 01", "abCDef01"},
                                         {"0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef"},
                                         {"g1h2\xc3\xa9", "12"}}) {
    EXPECT_EQ(sanitize_session(c.in), c.out) << c.in;
  }
  AttemptBuilder b("xyz-!", kStart);
  EXPECT_TRUE(std::move(b).finish("fail", "x", kStart).format_line().starts_with("P2P_TELEM session=na role=agent"));
}

TEST(IsNovelPeer, ComparesFamilyAddressAndPort) {
  const auto peer = SocketAddr::v4(198, 51, 100, 7, 4000);
  const std::vector<SocketAddr> none;
  EXPECT_TRUE(is_novel_peer(peer, none));
  const std::vector<SocketAddr> other_port{SocketAddr::v4(198, 51, 100, 7, 4001)};
  EXPECT_TRUE(is_novel_peer(peer, other_port));
  const std::vector<SocketAddr> mapped{peer.destination_for(true)};
  EXPECT_TRUE(is_novel_peer(peer, mapped)) << "an IPv4-mapped address is another family";
  const std::vector<SocketAddr> same{SocketAddr::v4(1, 1, 1, 1, 1), peer};
  EXPECT_FALSE(is_novel_peer(peer, same));
  const auto v6 = *SocketAddr::parse("2001:db8::1", 9);
  auto scoped = v6;
  scoped.scope_id = 3;
  const std::vector<SocketAddr> scoped_list{scoped};
  EXPECT_TRUE(is_novel_peer(v6, scoped_list));
}

TEST(AttemptEmit, WritesOneInfoLineOnlyWhenInfoIsOn) {
  Attempt a;
  a.session = "ab";
  a.result = "fail";
  a.reason = "punch_timeout";
  {
    testing::LogCapture quiet("core::p2p_telemetry", spdlog::level::warn);
    a.emit();
    EXPECT_TRUE(quiet.lines().empty());
  }
  testing::LogCapture log("core::p2p_telemetry", spdlog::level::info);
  a.emit();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::info);
  EXPECT_EQ(log.lines()[0].text, a.format_line());
}

}  // namespace
}  // namespace korvel::p2p
