#include "korvel-agent/wire/handshake.hpp"

#include <gtest/gtest.h>

#include "testing/noise_initiator.hpp"

namespace korvel::core {
namespace {

Key32 filled(std::uint8_t v) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(v + i);
  return k;
}

struct Handshake : ::testing::Test {
  PrivateKey agent{filled(0x10)};
  Key32 app_static = filled(0x40);
  ResponderHandshake responder{agent};
};

TEST_F(Handshake, FixedKeysGiveTheSameSessionKeysOnBothSides) {
  testing::NoiseInitiator app(app_static, filled(0x70));
  auto m1 = app.write_message_1();
  ASSERT_TRUE(m1);
  ASSERT_EQ(m1->size(), 32u);
  ASSERT_TRUE(responder.read_message_1(*m1));
  auto m2 = responder.write_message_2(EphemeralPrivateKey::from_bytes(filled(0x90)));
  ASSERT_TRUE(m2);
  ASSERT_TRUE(app.read_message_2(*m2));
  auto m3 = app.write_message_3();
  ASSERT_TRUE(m3);
  ASSERT_EQ(m3->size(), 48u);
  ASSERT_TRUE(responder.read_message_3(*m3));

  EXPECT_EQ(responder.remote_static(), PrivateKey(app_static).public_key());
  EXPECT_EQ(app.remote_static(), agent.public_key());

  auto agent_keys = responder.finish();
  auto app_keys = app.finish();
  ASSERT_TRUE(agent_keys && app_keys);
  EXPECT_EQ(*agent_keys, *app_keys);
  // Four distinct keys, and the hash is the last h, not a key.
  const Key32 all[] = {agent_keys->tcp_i_to_r, agent_keys->tcp_r_to_i, agent_keys->udp_i_to_r,
                       agent_keys->udp_r_to_i, agent_keys->handshake_hash};
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
  EXPECT_EQ(agent_keys->handshake_hash, app.handshake_hash());

  // Same fixed keys, same result: nothing random slips in.
  testing::NoiseInitiator again(app_static, filled(0x70));
  ResponderHandshake responder2(agent);
  (void)responder2.read_message_1(*again.write_message_1());
  auto m2b = responder2.write_message_2(EphemeralPrivateKey::from_bytes(filled(0x90)));
  EXPECT_EQ(*m2b, *m2);
}

TEST_F(Handshake, RandomEphemeralsStillAgree) {
  testing::NoiseInitiator app(app_static);
  ASSERT_TRUE(responder.read_message_1(*app.write_message_1()));
  ASSERT_TRUE(app.read_message_2(*responder.write_message_2()));
  ASSERT_TRUE(responder.read_message_3(*app.write_message_3()));
  EXPECT_EQ(responder.finish().value(), app.finish().value());
}

TEST_F(Handshake, LiteralFrameworkInitiatorFailsAtMessage2) {
  testing::NoiseInitiator literal(app_static, filled(0x70), /*literal_framework=*/true);
  ASSERT_TRUE(responder.read_message_1(*literal.write_message_1()));
  auto m2 = responder.write_message_2();
  ASSERT_TRUE(m2);
  auto r = literal.read_message_2(*m2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HandshakeError::authentication_failed());
}

TEST_F(Handshake, MessageLengthsAreChecked) {
  for (std::size_t n : {31u, 33u}) {
    ResponderHandshake h(agent);
    EXPECT_EQ(h.read_message_1(Bytes(n, 9)).error(), HandshakeError::bad_message_length(32, n));
    EXPECT_EQ(h.stage(), 0);
  }
}

TEST_F(Handshake, CallsOutOfOrderAreRefusedAndChangeNothing) {
  EXPECT_EQ(responder.write_message_2().error(), HandshakeError::out_of_order());
  EXPECT_EQ(responder.read_message_3(Bytes(48)).error(), HandshakeError::out_of_order());
  testing::NoiseInitiator app(app_static);
  const auto m1 = *app.write_message_1();
  ASSERT_TRUE(responder.read_message_1(m1));
  EXPECT_EQ(responder.read_message_1(m1).error(), HandshakeError::out_of_order());
  // Message 3 before message 2 was written.
  EXPECT_EQ(responder.read_message_3(Bytes(48)).error(), HandshakeError::out_of_order());
  // The handshake still completes after the refused calls.
  ASSERT_TRUE(app.read_message_2(*responder.write_message_2()));
  ASSERT_TRUE(responder.read_message_3(*app.write_message_3()));
  EXPECT_TRUE(responder.finish());
}

TEST_F(Handshake, FinishBeforeMessage3IsOutOfOrder) {
  testing::NoiseInitiator app(app_static);
  ASSERT_TRUE(responder.read_message_1(*app.write_message_1()));
  EXPECT_EQ(responder.finish().error(), HandshakeError::out_of_order());
}

TEST_F(Handshake, TamperedOrFrameworkSizedMessage3IsRefused) {
  testing::NoiseInitiator app(app_static);
  ASSERT_TRUE(responder.read_message_1(*app.write_message_1()));
  ASSERT_TRUE(app.read_message_2(*responder.write_message_2()));
  auto m3 = *app.write_message_3();

  auto flipped = m3;
  flipped.back() ^= 1;
  EXPECT_EQ(responder.read_message_3(flipped).error(), HandshakeError::authentication_failed());
  EXPECT_EQ(responder.stage(), 1);

  auto with_payload_tag = m3;
  with_payload_tag.resize(64);
  EXPECT_EQ(responder.read_message_3(with_payload_tag).error(), HandshakeError::bad_message_length(48, 64));

  // The untouched message still works: a failed step left the state as it was.
  EXPECT_TRUE(responder.read_message_3(m3));
}

TEST_F(Handshake, LowOrderEphemeralIsAnAuthenticationFailure) {
  ASSERT_TRUE(responder.read_message_1(Bytes(32, 0)));
  EXPECT_EQ(responder.write_message_2().error(), HandshakeError::authentication_failed());
  EXPECT_EQ(responder.stage(), 1);
}

TEST(NoiseState, InitialHashIsSha256OfTheProtocolName) {
  const auto s = NoiseState::initial();
  const std::string name = "Noise_XX_25519_ChaChaPoly_SHA256";
  EXPECT_EQ(s.h, sha256(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
  EXPECT_EQ(s.ck, s.h);
  EXPECT_FALSE(s.k);
}

}  // namespace
}  // namespace korvel::core
