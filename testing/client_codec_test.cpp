#include "testing/client_codec.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "korvel-agent/wire/transport_crypto.hpp"

namespace korvel::testing {
namespace {

using core::Buffer;
using CM = ClientMessage;
using SM = ServerMessage;

// One message of every variant, with values that stress the encodings (negative numbers, non-ASCII text,
// values past the one-byte integer forms, present and absent optionals).
std::vector<ClientMessage> every_client_message() {
  return {
      CM::Auth{"tok-\xc3\xa9", core::ClientInfo{"ios", "2.1"},
               core::LastSessionHint{1ull << 40, "iTerm2", std::nullopt}, Bytes{0, 127, 128, 255}},
      CM::Auth{"t", std::nullopt, std::nullopt, std::nullopt},
      CM::ListWindows{},
      CM::ConnectWindow{70000, true},
      CM::FrameApplied{3, 1ull << 33},
      CM::DisconnectWindow{3},
      CM::InputTap{3, 0.125f, 0.875f},
      CM::InputKey{3, "Enter", {"shift", "ctrl"}},
      CM::InputScroll{3, 0.5f, 0.25f, -3.5f, 12.0f},
      CM::InputScrollPage{3, core::ScrollPageDirection::Down, 0.75f, 0.5f, 0.5f},
      CM::InputTabCycle{3, core::TabCycleDirection::Prev},
      CM::ListTabs{3},
      CM::InputTabSelect{3, 4000000000u},
      CM::InputDragStart{3, 0.0f, 1.0f},
      CM::InputDragMove{3, 0.3f, 0.6f},
      CM::InputDragEnd{3, 1.0f, 0.0f},
      CM::InputRightClick{3, 0.9f, 0.1f},
      CM::ClipboardCopy{3},
      CM::ClipboardPaste{3, std::string(300, 'p')},
      CM::UnlockRequest{"hunter2"},
      CM::UnlockRequest{std::nullopt},
      CM::SetFrameRate{30},
      CM::SetJpegQuality{85},
      CM::RequestFullFrame{3},
      CM::ResizeWindow{3, -2147483647 - 1, 2147483647},
      CM::OpenTerminal{},
      CM::RequestAgentLogs{},
      CM::Heartbeat{},
      CM::LatencyPing{1700000000123ull},
      CM::SetPreferredTerminal{"Ghostty"},
      CM::TerminalPreferenceRequest{},
  };
}

std::vector<ClientEncoding> every_encoding() {
  std::vector<ClientEncoding> out;
  for (auto variant : {ClientEncoding::Variant::Name, ClientEncoding::Variant::Index}) {
    for (auto record :
         {ClientEncoding::Record::Array, ClientEncoding::Record::MapByName, ClientEncoding::Record::MapByIndex}) {
      for (bool bare : {false, true}) {
        for (bool f64 : {false, true}) {
          for (bool bin : {false, true}) out.push_back({variant, record, bare, f64, bin});
        }
      }
    }
  }
  return out;
}

TEST(ClientCodec, EveryClientMessageDecodesInEveryEncoding) {
  std::set<std::size_t> variants;
  for (const auto& msg : every_client_message()) {
    variants.insert(msg.value.index());
    for (const auto& enc : every_encoding()) {
      SCOPED_TRACE(::testing::Message() << msg.name() << " variant=" << int(enc.variant)
                                        << " record=" << int(enc.record) << " bare=" << enc.bare_units
                                        << " f64=" << enc.f64 << " bin=" << enc.bin_strings);
      const auto got = ClientMessage::decode(client_frame(msg, enc));
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_TRUE(*got == msg) << got->diagnostic();
    }
  }
  EXPECT_EQ(variants.size(), ClientMessage::kVariantCount);
}

std::vector<ServerMessage> every_server_message() {
  SM::AgentHello hello;
  hello.platform = "macos";
  hello.agent_version = "1.0.0";
  hello.protocol_version = 2;
  hello.supports_clipboard = true;
  hello.restored_window_id = 42;
  hello.supported_input_actions = {"tap", "key"};
  hello.supported_frame_transports = {core::FrameTransportMode::FullFrame, core::FrameTransportMode::FrameDiff};
  hello.default_frame_transport = core::FrameTransportMode::FrameDiff;
  hello.fps_range = {2, 30, 10};
  hello.jpeg_quality_range = {40, 85, 55};
  hello.permission_entries = {{"accessibility", std::nullopt, true, "details"},
                              {"automation", true, false, std::nullopt}};
  hello.diagnostic_messages = {"one", "two"};
  hello.agent_pubkey = Bytes(32, 0xee);
  hello.supports_frame_ack = true;
  SM::AgentHello hello_without_key = hello;
  hello_without_key.agent_pubkey.reset();

  SM::FrameDiff diff{9, 1280, 720, 12, 11, 64, {{0, 0, 64, 64}, {1216, 656, 64, 64}}, {}};
  diff.region_data.push_back(Buffer{0xff, 0xd8, 0x00, 0x80});
  diff.region_data.push_back(Buffer::copy_of(Bytes(300, 0x99)));

  return {
      SM::AuthResult{true, std::nullopt},
      SM::AuthResult{false, "invalid token"},
      SM::WindowList{{{1, "zsh", "Terminal", 800, 600, true, false, true, false, true},
                      {1ull << 40, "", "kitty", 70000, 1, true, true, false, false, false}}},
      SM::WindowConnected{9, 1280, 720},
      SM::WindowDisconnected{9, "closed"},
      hello,
      hello_without_key,
      SM::FrameFull{9, Buffer::copy_of(Bytes(70000, 0xab)), 1280, 720, 1},
      diff,
      SM::ClipboardContent{9, "copied \xe2\x9c\x93"},
      SM::Heartbeat{1700000000},
      SM::LockState{true, "screen locked"},
      SM::UnlockResult{false, "bad password"},
      SM::TerminalActivityState{9, false, 1700000000000ull, 12000},
      SM::ClipboardPasteResult{9, true, std::nullopt},
      SM::AgentLogs{"id", "1.0.0", "macos", "host", "line\n", false, std::nullopt},
      SM::LatencyPong{5, 17},
      SM::WindowConnectFailed{9, "gone"},
      SM::TerminalPreference{"kitty", {"Terminal", "kitty"}},
      SM::WindowTabs{9, {{1, "a", true}, {2, "b", false}}, std::nullopt},
      SM::WindowTabs{9, {}, "no tabs"},
  };
}

TEST(ClientCodec, EveryServerMessageDecodes) {
  std::set<std::size_t> variants;
  for (const auto& msg : every_server_message()) {
    SCOPED_TRACE(msg.name());
    variants.insert(msg.value.index());
    const auto payload = msg.encode_payload();
    ASSERT_TRUE(payload);
    const auto got = decode_server_payload(msg.type_byte(), payload->view());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == msg);

    // Under another type byte the app refuses it, and a cut payload is an error, never a crash.
    EXPECT_FALSE(decode_server_payload(msg.type_byte() == 0x81 ? 0x82 : 0x81, payload->view()));
    EXPECT_FALSE(decode_server_payload(msg.type_byte(), payload->view().first(payload->size() - 1)));
  }
  EXPECT_EQ(variants.size(), std::variant_size_v<ServerMessage::Variant>);
}

TEST(ClientCodec, MessagesCrossTheSessionChannels) {
  core::Key32 agent_key{}, app_key{};
  agent_key.fill(0x11);
  app_key.fill(0x22);
  const auto keys = handshake_in_memory(core::PrivateKey(agent_key), app_key);
  ASSERT_TRUE(keys);
  ClientChannels app(*keys);
  core::RecvChannel agent_recv_tcp(*keys, core::KeySlot::TcpIToR);
  core::RecvChannel agent_recv_udp(*keys, core::KeySlot::UdpIToR);
  core::SendChannel agent_send(*keys, core::KeySlot::TcpRToI);

  // App to agent, on both paths, with and without a dedup id.
  const ClientMessage tap = CM::InputTap{3, 0.5f, 0.5f};
  for (bool udp : {false, true}) {
    const Buffer wire = seal_client_message(app, tap, udp, udp ? std::optional<std::uint64_t>(77) : std::nullopt);
    const auto unit = core::FrameV2::decode(wire).value();
    EXPECT_EQ(unit.dedup_id.has_value(), udp);
    auto frame = (udp ? agent_recv_udp : agent_recv_tcp).decrypt_frame(unit);
    ASSERT_TRUE(frame) << frame.error().message();
    const auto got = ClientMessage::decode(*frame);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == tap);
  }

  // Agent to app.
  const ServerMessage pong = SM::LatencyPong{99, std::nullopt};
  auto sealed = agent_send.encrypt_frame(core::Frame::from_payload(pong.type_byte(), pong.encode_payload().value()));
  ASSERT_TRUE(sealed);
  const auto got = open_server_message(app, std::move(*sealed).encode());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(*got == pong);
}

}  // namespace
}  // namespace korvel::testing
