#include "korvel-agent/wire/session_codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/client_codec.hpp"
#include "testing/noise_initiator.hpp"

namespace korvel::core {
namespace {

using testing::ClientChannels;

struct SessionCodec : ::testing::Test {
  SessionKeys keys = [] {
    Key32 agent{}, app{};
    agent.fill(0x41);
    app.fill(0x17);
    return *testing::handshake_in_memory(PrivateKey(agent), app);
  }();
  P2pCryptoFlag flag = make_p2p_crypto_flag();
  ClientChannels app{keys};

  InboundDecoder decoder(bool tcp = true, bool udp = true) {
    return InboundDecoder::encrypted(tcp ? std::optional<RecvChannel>(RecvChannel(keys, KeySlot::TcpIToR)) : std::nullopt,
                                     udp ? std::optional<RecvChannel>(RecvChannel(keys, KeySlot::UdpIToR)) : std::nullopt,
                                     flag);
  }
  OutboundCodec encoder() {
    return OutboundCodec(flag, SendChannel(keys, KeySlot::TcpRToI), SendChannel(keys, KeySlot::UdpRToI));
  }
  Buffer app_wire(bool udp, std::uint8_t byte = 1, std::optional<std::uint64_t> dedup = std::nullopt) {
    auto& ch = udp ? app.send_udp : app.send_tcp;
    const Buffer payload{0x91, byte};
    return ch.encrypt(0x02, payload, dedup).value().encode();
  }
};

std::string error_of(const Expected<InboundDecoder::Decoded>& r) { return r ? "" : r.error().to_string(); }

TEST_F(SessionCodec, RefusesWhatIsNotASealedFrameWithItsExactText) {
  auto dec = decoder();
  const Buffer empty;
  EXPECT_EQ(error_of(dec.decode_inbound(empty)), "empty wire frame");
  const auto plain = Frame::from_payload(0x02, Buffer{0x90}).encode();
  EXPECT_EQ(error_of(dec.decode_inbound(plain)), "plaintext Frame v1 rejected on encrypted session (hard cutover)");
  for (std::uint8_t version : {0, 3, 200}) {
    const Buffer odd{version, 2, 0, 0, 0, 0};
    EXPECT_EQ(error_of(dec.decode_inbound(odd)), fmt::format("unsupported protocol version: {}", version));
  }
  const Buffer short_v2{2, 2, 0};
  EXPECT_EQ(error_of(dec.decode_inbound(short_v2)), "v2 frame too short: 3 bytes");
  // The session goes on: a good frame still opens afterwards.
  auto ok = dec.decode_inbound(app_wire(false));
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_EQ(ok->frame->msg_type, 0x02);
}

TEST_F(SessionCodec, PlainFramesPassOnlyADecoderWithoutChannels) {
  auto dec = InboundDecoder::plaintext();
  const auto plain = Frame::from_payload(0x02, Buffer{0x90}).encode();
  auto r = dec.decode_inbound(plain);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->frame->payload, (Buffer{0x90}));
  EXPECT_EQ(error_of(dec.decode_inbound(app_wire(false))), "received v2 encrypted frame but no recv channel configured");
}

TEST_F(SessionCodec, TamperedAndReplayedFramesAreErrorsThatLeaveTheChannelUsable) {
  auto dec = decoder();
  auto wire = app_wire(false);
  auto tampered = wire;
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_EQ(error_of(dec.decode_inbound(tampered)),
            "decrypt: AEAD authentication failed (tampering, wrong key, or replay)");
  ASSERT_TRUE(dec.decode_inbound(wire));
  // The replay is refused by tcp, then udp cannot open it: the second failure is the one reported.
  EXPECT_EQ(error_of(dec.decode_inbound(wire)),
            "decrypt: AEAD authentication failed (tampering, wrong key, or replay)");
  EXPECT_TRUE(dec.decode_inbound(app_wire(false, 2)));
}

TEST_F(SessionCodec, PathOrderFollowsTheFlagAndFallsBackToTheOtherPath) {
  // Which channels the decoder holds, the flag, the path the app sealed with, and the outcome.
  const struct {
    bool tcp, udp, flag, sealed_udp;
    const char* error;  // empty: decrypted
  } cases[] = {
      {true, true, false, false, ""},
      {true, true, false, true, ""},  // preferred tcp fails, udp opens
      {true, true, true, true, ""},
      {true, true, true, false, ""},  // flag raised, a tcp-sealed frame still opens
      {false, true, false, true, ""},
      {false, true, false, false, "decrypt: AEAD authentication failed (tampering, wrong key, or replay)"},
      {true, false, false, true, "received v2 encrypted frame but no recv channel decrypted it"},
      {true, false, true, false, ""},  // udp preferred but absent: tcp is the only channel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tcp=" << c.tcp << " udp=" << c.udp << " flag=" << c.flag
                                      << " sealed_udp=" << c.sealed_udp);
    flag->store(c.flag);
    app = ClientChannels(keys);
    auto dec = decoder(c.tcp, c.udp);
    auto r = dec.decode_inbound(app_wire(c.sealed_udp));
    EXPECT_EQ(error_of(r), c.error);
    if (!*c.error) {
      EXPECT_EQ(r->frame->payload, (Buffer{0x91, 1}));
    }
  }
}

TEST_F(SessionCodec, BothPathsFailingReportsTheSecondFailure) {
  flag->store(false);
  auto dec = decoder();
  auto wire = app_wire(true);
  ASSERT_TRUE(dec.decode_inbound(wire));
  // tcp fails to authenticate it; the udp channel has seen it: the udp replay text is reported.
  EXPECT_EQ(error_of(dec.decode_inbound(wire)), "decrypt: replay or stale packet: seq=0, window_start=0");
}

TEST_F(SessionCodec, DualPathDuplicateIsDroppedOnceDedupIsOn) {
  auto dec = decoder();
  // Before authentication ids are neither checked nor recorded.
  ASSERT_FALSE(dec.decode_inbound(app_wire(false, 1, 77))->duplicate());
  ASSERT_FALSE(dec.decode_inbound(app_wire(true, 1, 77))->duplicate());
  EXPECT_EQ(dec.dedup().size(), 0u);

  dec.enable_dedup();
  EXPECT_FALSE(dec.decode_inbound(app_wire(false, 1, 78))->duplicate());
  EXPECT_TRUE(dec.decode_inbound(app_wire(true, 1, 78))->duplicate());
  // A frame without an id is never a duplicate.
  EXPECT_FALSE(dec.decode_inbound(app_wire(false, 1))->duplicate());
  EXPECT_FALSE(dec.decode_inbound(app_wire(true, 1))->duplicate());
  // A frame that fails to open records nothing: the genuine one still passes.
  auto genuine = app_wire(false, 1, 79);
  auto forged = genuine;
  forged[forged.size() - 3] ^= 0x40;
  EXPECT_FALSE(dec.decode_inbound(forged));
  EXPECT_FALSE(dec.decode_inbound(genuine)->duplicate());
}

TEST(FrameDedupSet, The513thIdEvictsTheFirst) {
  FrameDedup d;
  for (std::uint64_t id = 1; id <= 512; ++id) ASSERT_TRUE(d.insert(id));
  EXPECT_FALSE(d.insert(1));
  EXPECT_FALSE(d.insert(512));
  ASSERT_TRUE(d.insert(513));
  EXPECT_EQ(d.size(), 512u);
  EXPECT_FALSE(d.contains(1));
  EXPECT_TRUE(d.insert(1));  // accepted again; now 2 is the oldest
  EXPECT_FALSE(d.contains(2));
  EXPECT_TRUE(d.contains(3));
}

TEST_F(SessionCodec, EncoderSealsOnThePathTheFlagChoosesWithItsOwnCounter) {
  auto enc = encoder();
  auto send = [&](std::uint8_t byte) {
    auto payload = Buffer::uninitialized(1, kSealHeadroom, kSealTailroom);
    payload[0] = byte;
    return enc.encode_outbound(Frame::from_payload(0x81, std::move(payload))).value();
  };
  auto open_with = [&](RecvChannel& ch, const Buffer& wire) { return ch.decrypt_frame(FrameV2::decode(wire).value()); };

  flag->store(false);
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto wire = send(i);
    EXPECT_EQ(FrameV2::decode(wire)->counter, i);
    EXPECT_TRUE(open_with(app.recv_tcp, wire));
  }
  flag->store(true);
  auto wire = send(9);
  EXPECT_EQ(FrameV2::decode(wire)->counter, 0u);  // the udp path counts on its own
  EXPECT_FALSE(open_with(app.recv_tcp, wire));
  auto opened = open_with(app.recv_udp, wire);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, (Buffer{9}));
  flag->store(false);
  EXPECT_EQ(FrameV2::decode(send(4))->counter, 3u);
  EXPECT_EQ(enc.udp()->counter(), 1u);
}

TEST_F(SessionCodec, EncoderWithoutUdpStaysOnTcpAndWithoutChannelsWritesPlainFrames) {
  flag->store(true);
  OutboundCodec tcp_only(flag, SendChannel(keys, KeySlot::TcpRToI), std::nullopt);
  auto wire = tcp_only.encode_outbound(Frame::from_payload(0x81, Buffer{5}.view())).value();
  EXPECT_TRUE(app.recv_tcp.decrypt_frame(FrameV2::decode(wire).value()));

  OutboundCodec none(flag, std::nullopt, std::nullopt);
  auto plain = none.encode_outbound(Frame::from_payload(0x81, Buffer{5}.view())).value();
  EXPECT_EQ(plain, (Buffer{1, 0x81, 0, 0, 0, 1, 5}));
}

}  // namespace
}  // namespace korvel::core
