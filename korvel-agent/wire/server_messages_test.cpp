#include "korvel-agent/wire/server_messages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/hex.hpp"
#include "korvel-agent/wire/protocol.hpp"
#include "korvel-agent/wire/transport_crypto.hpp"
#include "testing/noise_initiator.hpp"

namespace korvel::core {
namespace {

using SM = ServerMessage;

// Bytes i*7 mod 256, as the goldens' payloads.
Buffer pattern(std::size_t n) {
  Buffer b = Buffer::uninitialized(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 % 256);
  return b;
}

SM::AgentHello full_hello() {
  SM::AgentHello h;
  h.platform = "macos";
  h.agent_version = "0.9.0";
  h.protocol_version = 2;
  h.supports_scroll_page = h.supports_clipboard = h.supports_lock_unlock = h.supports_terminal_activity = true;
  h.restored_window_id = 77;
  h.supported_input_actions = {"tap", "drag", "scroll", "key"};
  h.supports_clipboard_copy = h.supports_clipboard_paste = h.supports_open_terminal = true;
  h.supported_frame_transports = {FrameTransportMode::FullFrame, FrameTransportMode::FrameDiff};
  h.default_frame_transport = FrameTransportMode::FrameDiff;
  h.fps_range = {2, 30, 10};
  h.jpeg_quality_range = {40, 85, 55};
  h.permission_entries = {
      PermissionEntry::from_status({"screen_recording", "Check in macOS permissions window before remote capture", true,
                                    PermissionGrant::NotGranted}),
      PermissionEntry::from_status({"automation", std::nullopt, false, PermissionGrant::Unknown}),
  };
  h.diagnostic_messages = {"missing required macOS permission: screen_recording"};
  h.supports_frame_dedup = true;
  h.agent_pubkey.emplace();
  for (int i = 0; i < 32; ++i) h.agent_pubkey->push_back(static_cast<std::uint8_t>(i * 8));
  h.supports_tab_cycle = h.supports_tab_list = h.supports_frame_ack = true;
  return h;
}

// The messages of server_messages.golden, by entry name.
std::map<std::string, std::function<ServerMessage()>> golden_messages() {
  std::map<std::string, std::function<ServerMessage()>> m;
  m["heartbeat_1"] = [] { return SM::Heartbeat{1}; };
  m["heartbeat_127"] = [] { return SM::Heartbeat{127}; };
  m["heartbeat_128"] = [] { return SM::Heartbeat{128}; };
  m["heartbeat_65536"] = [] { return SM::Heartbeat{65536}; };
  m["heartbeat_1700000000"] = [] { return SM::Heartbeat{1700000000}; };
  m["heartbeat_2_pow_32"] = [] { return SM::Heartbeat{4294967296ull}; };
  m["auth_result_ok"] = [] { return SM::AuthResult{true, std::nullopt}; };
  m["auth_result_error"] = [] { return SM::AuthResult{false, "invalid token"}; };
  m["window_list_empty"] = [] { return SM::WindowList{}; };
  m["window_list"] = [] {
    return SM::WindowList{{
        {12345, "", "Terminal", 800, 600, true, false, false, false, false},
        {70000, "claude \xe2\x80\x94 ~/src", "iTerm2", 1512, 982, true, true, false, true, false},
    }};
  };
  m["window_connected"] = [] { return SM::WindowConnected{5, 1920, 1080}; };
  m["window_disconnected"] = [] { return SM::WindowDisconnected{5, "window closed"}; };
  m["agent_hello"] = [] { return full_hello(); };
  m["agent_hello_without_pubkey"] = [] {
    SM::AgentHello h = full_hello();
    h.agent_pubkey.reset();
    h.permission_warning = "Screen Recording missing";
    h.restored_window_id.reset();
    h.supported_input_actions.clear();
    h.supported_frame_transports = {FrameTransportMode::FullFrame};
    h.default_frame_transport = FrameTransportMode::FullFrame;
    h.permission_entries.clear();
    h.diagnostic_messages.clear();
    h.protocol_version = 200;
    return h;
  };
  m["frame_full_255"] = [] { return SM::FrameFull{1, pattern(255), 640, 480, 1}; };
  m["frame_full_300"] = [] { return SM::FrameFull{1, pattern(300), 2048, 1152, 70000}; };
  m["frame_full_empty"] = [] { return SM::FrameFull{2, Buffer{}, 0, 0, 0}; };
  m["frame_diff"] = [] {
    SM::FrameDiff d{1, 640, 480, 7, 6, 64, {{0, 0, 64, 64}, {64, 0, 64, 64}, {576, 448, 64, 32}}, {}};
    d.region_data.push_back(Buffer{0xff, 0xd8});
    d.region_data.push_back(Buffer{});
    d.region_data.push_back(Buffer{1, 200, 127, 128});
    return d;
  };
  m["frame_diff_empty"] = [] { return SM::FrameDiff{1, 640, 480, 8, 7, 32, {}, {}}; };
  m["clipboard_content_31"] = [] { return SM::ClipboardContent{3, std::string(31, 'x')}; };
  m["clipboard_content_32"] = [] { return SM::ClipboardContent{3, std::string(32, 'y')}; };
  m["lock_state_locked"] = [] { return SM::LockState{true, "screen locked"}; };
  m["lock_state_unlocked"] = [] { return SM::LockState{false, std::nullopt}; };
  m["unlock_result_ok"] = [] { return SM::UnlockResult{true, std::nullopt}; };
  m["unlock_result_error"] = [] { return SM::UnlockResult{false, "wrong password"}; };
  m["terminal_activity"] = [] { return SM::TerminalActivityState{3, true, 1700000000123ull, 4500}; };
  m["clipboard_paste_ok"] = [] { return SM::ClipboardPasteResult{3, true, std::nullopt}; };
  m["clipboard_paste_error"] = [] { return SM::ClipboardPasteResult{3, false, "no target window"}; };
  m["agent_logs"] = [] {
    return SM::AgentLogs{"agent-1", "0.9.0", "macos", "studio.local", std::string(300, 'a'), true, std::nullopt};
  };
  m["agent_logs_error"] = [] { return SM::AgentLogs{"", "", "", "", "", false, "log ring unavailable"}; };
  m["latency_pong"] = [] { return SM::LatencyPong{123, std::nullopt}; };
  m["latency_pong_rtt"] = [] { return SM::LatencyPong{1700000000123ull, 45}; };
  m["window_connect_failed"] = [] { return SM::WindowConnectFailed{9, "window not found"}; };
  m["terminal_preference"] = [] {
    return SM::TerminalPreference{std::nullopt,
                                  {"Terminal", "iTerm", "Alacritty", "WezTerm", "kitty", "Ghostty", "Wave"}};
  };
  m["terminal_preference_16"] = [] {
    SM::TerminalPreference p{"kitty", {}};
    for (int i = 0; i < 16; ++i) p.choices.push_back("term" + std::to_string(i));
    return p;
  };
  m["window_tabs_no_error"] = [] { return SM::WindowTabs{5, {}, std::nullopt}; };
  m["window_tabs_error"] = [] { return SM::WindowTabs{5, {}, "e"}; };
  m["window_tabs"] = [] { return SM::WindowTabs{5, {{1, "zsh", true}, {2, "vim main.c", false}}, std::nullopt}; };
  return m;
}

std::map<std::string, std::string> read_goldens() {
  std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/korvel-agent/wire/testdata/server_messages.golden");
  EXPECT_TRUE(in) << "golden file missing";
  std::map<std::string, std::string> out;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("name: ", 0) == 0) name = line.substr(6);
    if (line.rfind("hex: ", 0) == 0) out[name] = line.substr(5);
  }
  return out;
}

TEST(ServerMessageEncode, MatchesGoldenBytes) {
  const auto goldens = read_goldens();
  const auto messages = golden_messages();
  ASSERT_EQ(goldens.size(), messages.size()) << "every golden needs a message here and the other way round";
  std::set<std::size_t> variants_seen;
  for (const auto& [name, make] : messages) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(goldens.count(name)) << "no golden entry";
    const ServerMessage msg = make();
    variants_seen.insert(msg.value.index());
    const auto payload = msg.encode_payload();
    ASSERT_TRUE(payload) << payload.error().to_string();
    EXPECT_EQ(common::to_hex(payload->view()), goldens.at(name));
    EXPECT_EQ(msg.payload_size(), payload->size());
  }
  EXPECT_EQ(variants_seen.size(), std::variant_size_v<ServerMessage::Variant>) << "a variant has no golden";
}

TEST(ServerMessageEncode, TypeBytesAndNames) {
  const std::pair<ServerMessage, std::uint8_t> rows[] = {
      {SM::AuthResult{}, 0x81},
      {SM::WindowList{}, 0x82},
      {SM::WindowConnected{}, 0x83},
      {SM::WindowDisconnected{}, 0x84},
      {SM::AgentHello{}, 0x85},
      {SM::FrameFull{}, 0x90},
      {SM::FrameDiff{}, 0x93},
      {SM::ClipboardContent{}, 0x91},
      {SM::Heartbeat{}, 0xA0},
      {SM::LockState{}, 0xB0},
      {SM::UnlockResult{}, 0xB1},
      {SM::TerminalActivityState{}, 0xB2},
      {SM::ClipboardPasteResult{}, 0xB3},
      {SM::AgentLogs{}, 0xB4},
      {SM::LatencyPong{}, 0xB5},
      {SM::WindowConnectFailed{}, 0xB6},
      {SM::TerminalPreference{}, 0xB7},
      {SM::WindowTabs{}, 0xB8},
  };
  for (const auto& [msg, type] : rows) {
    EXPECT_EQ(msg.type_byte(), type) << msg.name();
    // The payload names the variant: 0x81, then the name as a string.
    const auto payload = msg.encode_payload().value();
    const std::string name(reinterpret_cast<const char*>(payload.data()) + 2, payload[1] - 0xa0);
    EXPECT_EQ(name, msg.name());
  }
}

TEST(ServerMessageEncode, PermissionEntryMapsEachGrantState) {
  const auto granted = PermissionEntry::from_status({"accessibility", "d", true, PermissionGrant::Granted});
  EXPECT_EQ(granted, (PermissionEntry{"accessibility", true, true, "d"}));
  const auto missing =
      PermissionEntry::from_status({"screen_recording", std::nullopt, true, PermissionGrant::NotGranted});
  EXPECT_EQ(missing, (PermissionEntry{"screen_recording", false, true, std::nullopt}));
  const auto unknown = PermissionEntry::from_status({"automation", "x", false, PermissionGrant::Unknown});
  EXPECT_EQ(unknown, (PermissionEntry{"automation", std::nullopt, false, "x"}));
}

TEST(ServerMessageEncode, LargeLengthsUseWideHeaders) {
  // str 16 / str 32, bin 32 and array 32 headers, checked at their boundaries.
  const auto header_of = [](const ServerMessage& m, std::size_t at, std::size_t n) {
    const auto p = m.encode_payload().value();
    return common::to_hex(p.view().subspan(at, n));
  };
  // ClipboardContent: 81 B0 "ClipboardContent" 92 03 <str>
  constexpr std::size_t kText = 1 + 1 + 16 + 1 + 1;
  EXPECT_EQ(header_of(SM::ClipboardContent{3, std::string(65535, 'a')}, kText, 3), "daffff");
  EXPECT_EQ(header_of(SM::ClipboardContent{3, std::string(65536, 'a')}, kText, 5), "db00010000");
  // FrameFull: 81 A9 "FrameFull" 95 01 <bin>
  constexpr std::size_t kData = 1 + 1 + 9 + 1 + 1;
  EXPECT_EQ(header_of(SM::FrameFull{1, pattern(65535), 1, 1, 1}, kData, 3), "c5ffff");
  EXPECT_EQ(header_of(SM::FrameFull{1, pattern(65536), 1, 1, 1}, kData, 5), "c600010000");
  // FrameDiff region data of 65536 bytes: array 32 of integers.
  SM::FrameDiff d{1, 1, 1, 1, 1, 1, {{0, 0, 1, 1}}, {}};
  Buffer big = Buffer::uninitialized(65536);
  std::fill(big.begin(), big.end(), 0x80);
  d.region_data.push_back(std::move(big));
  const ServerMessage diff(std::move(d));
  const auto p = diff.encode_payload().value();
  EXPECT_EQ(p.size(), diff.payload_size());
  EXPECT_EQ(p.size(), 1 + 1 + 9 + 1 + 6 + 1 + 5 + 1 + 5 + 65536 * 2);
  EXPECT_EQ(common::to_hex(p.view().subspan(p.size() - 65536 * 2 - 5, 7)), "dd00010000cc80");
}

TEST(ServerMessageEncode, PayloadIsSealedInPlace) {
  Key32 agent{}, app{};
  agent.fill(0x31);
  app.fill(0x52);
  const SessionKeys keys = *testing::handshake_in_memory(PrivateKey(agent), app);
  SendChannel send(keys, KeySlot::TcpRToI);
  testing::ClientChannels client(keys);

  const ServerMessage msg = SM::FrameFull{4, pattern(5000), 100, 50, 9};
  auto payload = msg.encode_payload();
  ASSERT_TRUE(payload);
  EXPECT_GE(payload->headroom(), kSealHeadroom);
  EXPECT_GE(payload->tailroom(), kSealTailroom);
  // The JPEG, after 81 A9 "FrameFull" 95 04 C5 13 88, starts on a cache line.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(payload->data() + 16) % 64, 0u);
  const Buffer expected = *payload;
  const std::uint8_t* body = payload->data();

  auto sealed = send.encrypt_frame(Frame::from_payload(msg.type_byte(), std::move(*payload)));
  ASSERT_TRUE(sealed);
  // The inner header went into the headroom and the payload was sealed where the encoder wrote it.
  EXPECT_EQ(sealed->ciphertext.data(), body - kFrameHeaderSize);
  const Buffer wire = std::move(*sealed).encode();
  EXPECT_EQ(wire.data(), body - kFrameHeaderSize - kFrameV2HeaderSize);

  auto opened = client.recv_tcp.decrypt_frame(FrameV2::decode(wire).value());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->msg_type, 0x90);
  EXPECT_EQ(opened->payload, expected);
}

}  // namespace
}  // namespace korvel::core
