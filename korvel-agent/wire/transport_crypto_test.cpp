#include "korvel-agent/wire/transport_crypto.hpp"

#include <gtest/gtest.h>

#include "testing/noise_initiator.hpp"

namespace korvel::core {
namespace {

using testing::ClientChannels;

struct Transport : ::testing::Test {
  SessionKeys keys = [] {
    Key32 agent{}, app{};
    agent.fill(0x31);
    app.fill(0x52);
    return *testing::handshake_in_memory(PrivateKey(agent), app);
  }();

  // A frame the app sends with counter `c` on the relay path.
  FrameV2 app_frame(std::uint64_t c, std::uint8_t type = 0x20, Buffer payload = {1, 2, 3},
                    std::optional<std::uint64_t> dedup = std::nullopt) {
    SendChannel s(keys, KeySlot::TcpIToR, kRekeyInterval, c);
    return s.encrypt(type, payload, dedup).value();
  }
};

TEST_F(Transport, SealsAndOpensBothWaysAcrossAnEpochBoundary) {
  const std::uint64_t start = kRekeyInterval - 2;
  ClientChannels app(keys, start);
  SendChannel agent_send(keys, KeySlot::TcpRToI, kRekeyInterval, start);
  RecvChannel agent_recv(keys, KeySlot::TcpIToR);

  for (std::uint64_t i = 0; i < 4; ++i) {
    const Buffer up{static_cast<std::uint8_t>(i), 0xaa};
    auto sealed = app.send_tcp.encrypt_frame(Frame::from_payload(0x30, up.view()));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->counter, start + i);
    // Through the wire form, as the server receives it.
    auto opened = agent_recv.decrypt_frame(FrameV2::decode(sealed->encode()).value());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->msg_type, 0x30);
    EXPECT_EQ(opened->payload, up);

    const Buffer down{0xbb, static_cast<std::uint8_t>(i)};
    auto reply = agent_send.encrypt_frame(Frame::from_payload(0x81, down.view()));
    ASSERT_TRUE(reply);
    auto got = app.recv_tcp.decrypt_frame(*reply);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->payload, down);
  }
  EXPECT_EQ(agent_send.epoch(), 1u);
  EXPECT_EQ(agent_recv.epoch(), 1u);
  EXPECT_EQ(app.recv_tcp.epoch(), 1u);
}

TEST_F(Transport, EpochOneKeysDifferFromTheHandshakeKeys) {
  // The same counter-in-epoch sealed at epoch 0 and 1 must not give the same ciphertext.
  SendChannel e0(keys, KeySlot::TcpRToI, kRekeyInterval, 5);
  SendChannel e1(keys, KeySlot::TcpRToI, kRekeyInterval, kRekeyInterval + 5);
  const Buffer p{9, 9, 9};
  auto a = e0.encrypt(0x81, p).value();
  auto b = e1.encrypt(0x81, p).value();
  EXPECT_NE(a.ciphertext, b.ciphertext);
  // A receiver still at epoch 0 cannot open an epoch-1 frame with epoch-0 keys forced on it.
  SendChannel small(keys, KeySlot::TcpRToI, 10, 10);  // epoch 1 with a 10-frame interval
  RecvChannel big(keys, KeySlot::TcpRToI);             // 10,000,000-frame interval: stays at epoch 0
  EXPECT_EQ(big.decrypt_frame(small.encrypt(0x81, p).value()).error().kind, TransportError::Kind::AuthenticationFailed);
}

struct Step {
  std::uint64_t counter;
  bool accepted;
  std::uint64_t window_start = 0;  // for a replay
};

TEST_F(Transport, ReplayWindow) {
  const std::vector<std::vector<Step>> runs = {
      {{5, true}, {3, true}, {4, true}, {3, false, 0}},
      {{100, true}, {36, false, 36}, {37, true}, {37, false, 36}},
      {{10, true}, {200, true}, {150, true}, {136, false, 136}, {150, false, 136}},
      {{0, true}, {0, false, 0}, {63, true}, {1, true}, {64, true}, {0, false, 0}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    RecvChannel recv(keys, KeySlot::TcpIToR);
    for (const auto& step : runs[r]) {
      auto got = recv.decrypt_frame(app_frame(step.counter));
      if (step.accepted) {
        EXPECT_TRUE(got) << "run " << r << " counter " << step.counter << ": " << got.error().message();
      } else {
        ASSERT_FALSE(got) << "run " << r << " counter " << step.counter;
        EXPECT_EQ(got.error().kind, TransportError::Kind::Replay);
        EXPECT_EQ(got.error().message(), "replay or stale packet: seq=" + std::to_string(step.counter) +
                                             ", window_start=" + std::to_string(step.window_start));
      }
    }
  }
}

TEST_F(Transport, LookAheadIsEightEpochs) {
  RecvChannel recv(keys, KeySlot::TcpIToR);
  auto nine = recv.decrypt_frame(app_frame(9 * kRekeyInterval));
  EXPECT_EQ(nine.error().kind, TransportError::Kind::AuthenticationFailed);
  EXPECT_FALSE(recv.seen_any());
  EXPECT_EQ(recv.epoch(), 0u);
  ASSERT_TRUE(recv.decrypt_frame(app_frame(8 * kRekeyInterval + 3)));
  EXPECT_EQ(recv.epoch(), 8u);
  // An older epoch is opened with the current keys and fails.
  EXPECT_EQ(recv.decrypt_frame(app_frame(8 * kRekeyInterval - 1)).error().kind,
            TransportError::Kind::AuthenticationFailed);
}

TEST_F(Transport, TamperedClearHeaderFailsAndLeavesTheCounterUnseen) {
  RecvChannel recv(keys, KeySlot::TcpIToR);
  const FrameV2 original = app_frame(7, 0x20, {4, 5}, 0xabcdef);

  FrameV2 type_changed = original;
  type_changed.msg_type = 0x21;
  FrameV2 dedup_changed = original;
  dedup_changed.dedup_id = 0xabcdee;
  FrameV2 dedup_dropped = original;
  dedup_dropped.dedup_id.reset();
  FrameV2 body_changed = original;
  body_changed.ciphertext[2] ^= 0x80;
  for (const FrameV2* bad : {&type_changed, &dedup_changed, &dedup_dropped, &body_changed}) {
    EXPECT_EQ(recv.decrypt_frame(*bad).error().kind, TransportError::Kind::AuthenticationFailed);
  }
  EXPECT_FALSE(recv.seen_any());
  auto ok = recv.decrypt_frame(original);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload, (Buffer{4, 5}));
}

TEST_F(Transport, EachPathOpensOnlyItsOwnKeys) {
  SendChannel udp(keys, KeySlot::UdpIToR);
  const FrameV2 f = udp.encrypt(0x20, Buffer{1}).value();
  RecvChannel recv_tcp(keys, KeySlot::TcpIToR);
  RecvChannel recv_udp(keys, KeySlot::UdpIToR);
  EXPECT_EQ(recv_tcp.decrypt_frame(f).error().kind, TransportError::Kind::AuthenticationFailed);
  EXPECT_TRUE(recv_udp.decrypt_frame(f));
}

TEST_F(Transport, MalformedInnerFrameIsReportedAndStaysSeen) {
  // Seal a plaintext that is not a v1 frame, with the channel's own key and associated data.
  const Bytes not_a_frame = {1, 0x20, 0, 0, 0, 9, 1};  // says 9 payload bytes, has 1
  const auto nonce = session_nonce(4);
  const Bytes aad = {2, 0x20, 0, 0, 0, 0, 0, 0, 0, 4};
  FrameV2 f;
  f.counter = 4;
  f.msg_type = 0x20;
  f.ciphertext = Buffer::copy_of(*aead_encrypt(keys.tcp_i_to_r, nonce, not_a_frame, aad));

  RecvChannel recv(keys, KeySlot::TcpIToR);
  auto r = recv.decrypt_frame(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::InvalidInnerFrame);
  EXPECT_EQ(r.error().message(), "plaintext was not a valid v1 frame: frame truncated: expected 15 bytes, got 7");
  EXPECT_EQ(recv.decrypt_frame(f).error().kind, TransportError::Kind::Replay);

  f.counter = 5;
  f.ciphertext = Buffer::copy_of(*aead_encrypt(keys.tcp_i_to_r, session_nonce(5), Bytes{1, 0x20},
                                               Bytes{2, 0x20, 0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(recv.decrypt_frame(f).error().message(), "plaintext was not a valid v1 frame: frame too short: 2 bytes");
}

TEST_F(Transport, InPlaceFormsMatchTheCopyingForms) {
  Buffer payload = Buffer::uninitialized(300, kSealHeadroom, kSealTailroom);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  const Buffer expected = payload;

  SendChannel a(keys, KeySlot::TcpRToI), b(keys, KeySlot::TcpRToI);
  const FrameV2 copied = a.encrypt_frame(Frame::from_payload(0x90, expected.view())).value();
  FrameV2 in_place = b.encrypt_frame(Frame::from_payload(0x90, std::move(payload))).value();
  EXPECT_EQ(copied, in_place);
  const Buffer wire = std::move(in_place).encode();
  EXPECT_EQ(wire, copied.encode());

  RecvChannel r1(keys, KeySlot::TcpRToI), r2(keys, KeySlot::TcpRToI);
  auto v = FrameV2View::decode(wire).value();
  EXPECT_EQ(r1.decrypt_frame(v).value().payload, expected);
  EXPECT_EQ(r2.decrypt_frame(FrameV2::decode(wire).value()).value().payload, expected);
}

TEST(TransportErrorText, Messages) {
  EXPECT_EQ(TransportError::authentication_failed().message(),
            "AEAD authentication failed (tampering, wrong key, or replay)");
  EXPECT_EQ(TransportError::rekey_failed().message(), "re-key key derivation failed");
}

}  // namespace
}  // namespace korvel::core
