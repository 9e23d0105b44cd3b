#pragma once

// The messages the agent sends to the client app, and their MessagePack encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/discovery.hpp"

namespace korvel::core {

// One rectangle of a frame diff, in pixels of the frame.
struct DiffRegion {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  friend bool operator==(const DiffRegion&, const DiffRegion&) = default;
};

// An accepted range and the value in force (written with the key "default").
struct NumericCapabilityRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::uint32_t default_value = 0;

  friend bool operator==(const NumericCapabilityRange&, const NumericCapabilityRange&) = default;
};

// One permission's state for the client; `granted` is absent when the platform cannot tell.
struct PermissionEntry {
  std::string key;
  std::optional<bool> granted;
  bool required = false;
  std::optional<std::string> details;

  static PermissionEntry from_status(const PermissionStatusEntry& status);

  friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
};

enum class FrameTransportMode : std::uint8_t { FullFrame = 0, FrameDiff = 1 };

// The variants, spelled ServerMessage::Name. (They live outside the class so that their default member
// initialisers are complete where the variant needs them.)
namespace server_msg {

struct AuthResult {
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};
struct WindowList {
  std::vector<WindowInfo> windows;
  friend bool operator==(const WindowList&, const WindowList&) = default;
};
struct WindowConnected {
  std::uint64_t window_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WindowConnected&, const WindowConnected&) = default;
};
struct WindowDisconnected {
  std::uint64_t window_id = 0;
  std::string reason;
  friend bool operator==(const WindowDisconnected&, const WindowDisconnected&) = default;
};
// Written as a map from field name to value, in this order.
struct AgentHello {
  std::string platform;
  std::string agent_version;
  std::uint8_t protocol_version = 0;
  bool supports_scroll_page = false;
  bool supports_clipboard = false;
  bool supports_lock_unlock = false;
  bool supports_terminal_activity = false;
  std::optional<std::string> permission_warning;
  std::optional<std::uint64_t> restored_window_id;
  std::vector<std::string> supported_input_actions;
  bool supports_clipboard_copy = false;
  bool supports_clipboard_paste = false;
  bool supports_open_terminal = false;
  bool supports_launch_app = false;
  std::vector<FrameTransportMode> supported_frame_transports;
  FrameTransportMode default_frame_transport = FrameTransportMode::FullFrame;
  NumericCapabilityRange fps_range;
  NumericCapabilityRange jpeg_quality_range;
  std::vector<PermissionEntry> permission_entries;
  std::vector<std::string> diagnostic_messages;
  bool supports_terminal_favorites = false;
  bool supports_window_rebind = false;
  bool supports_terminal_profiles = false;
  bool frame_channel_attach_supported = false;
  bool supports_frame_dedup = false;
  std::optional<std::vector<std::uint8_t>> agent_pubkey;  // left out of the wire when absent
  bool supports_tab_cycle = false;
  bool supports_tab_list = false;
  bool supports_frame_ack = false;
  friend bool operator==(const AgentHello&, const AgentHello&) = default;
};
struct FrameFull {
  std::uint64_t window_id = 0;
  Buffer data;  // the JPEG of the whole frame
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const FrameFull&, const FrameFull&) = default;
};
struct FrameDiff {
  std::uint64_t window_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t seq = 0;
  std::uint64_t base_seq = 0;
  std::uint16_t block_size = 0;
  std::vector<DiffRegion> regions;
  std::vector<Buffer> region_data;  // one JPEG per region, same order
  friend bool operator==(const FrameDiff&, const FrameDiff&) = default;
};
struct ClipboardContent {
  std::uint64_t window_id = 0;
  std::string text;
  friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};
struct Heartbeat {
  std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct LockState {
  bool locked = false;
  std::optional<std::string> reason;
  friend bool operator==(const LockState&, const LockState&) = default;
};
struct UnlockResult {
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const UnlockResult&, const UnlockResult&) = default;
};
struct TerminalActivityState {
  std::uint64_t window_id = 0;
  bool active = false;
  std::uint64_t last_active_at_ms = 0;
  std::uint64_t quiet_duration_ms = 0;
  friend bool operator==(const TerminalActivityState&, const TerminalActivityState&) = default;
};
struct ClipboardPasteResult {
  std::uint64_t window_id = 0;
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const ClipboardPasteResult&, const ClipboardPasteResult&) = default;
};
struct AgentLogs {
  std::string agent_id;
  std::string agent_version;
  std::string platform;
  std::string host_label;
  std::string log_text;
  bool truncated = false;
  std::optional<std::string> error;
  friend bool operator==(const AgentLogs&, const AgentLogs&) = default;
};
struct LatencyPong {
  std::uint64_t client_ms = 0;
  std::optional<std::uint64_t> agent_relay_rtt_ms;
  friend bool operator==(const LatencyPong&, const LatencyPong&) = default;
};
struct WindowConnectFailed {
  std::uint64_t window_id = 0;
  std::string reason;
  friend bool operator==(const WindowConnectFailed&, const WindowConnectFailed&) = default;
};
struct TerminalPreference {
  std::optional<std::string> preferred_terminal;
  std::vector<std::string> choices;
  friend bool operator==(const TerminalPreference&, const TerminalPreference&) = default;
};
struct WindowTabs {
  std::uint64_t window_id = 0;
  std::vector<TabInfo> tabs;
  std::optional<std::string> error;  // left out of the wire when absent
  friend bool operator==(const WindowTabs&, const WindowTabs&) = default;
};

}  // namespace server_msg

struct ServerMessage {
  using AuthResult = server_msg::AuthResult;
  using WindowList = server_msg::WindowList;
  using WindowConnected = server_msg::WindowConnected;
  using WindowDisconnected = server_msg::WindowDisconnected;
  using AgentHello = server_msg::AgentHello;
  using FrameFull = server_msg::FrameFull;
  using FrameDiff = server_msg::FrameDiff;
  using ClipboardContent = server_msg::ClipboardContent;
  using Heartbeat = server_msg::Heartbeat;
  using LockState = server_msg::LockState;
  using UnlockResult = server_msg::UnlockResult;
  using TerminalActivityState = server_msg::TerminalActivityState;
  using ClipboardPasteResult = server_msg::ClipboardPasteResult;
  using AgentLogs = server_msg::AgentLogs;
  using LatencyPong = server_msg::LatencyPong;
  using WindowConnectFailed = server_msg::WindowConnectFailed;
  using TerminalPreference = server_msg::TerminalPreference;
  using WindowTabs = server_msg::WindowTabs;

  // Declaration order; the index is never written.
  using Variant =
      std::variant<AuthResult, WindowList, WindowConnected, WindowDisconnected, AgentHello, FrameFull, FrameDiff,
                   ClipboardContent, Heartbeat, LockState, UnlockResult, TerminalActivityState, ClipboardPasteResult,
                   AgentLogs, LatencyPong, WindowConnectFailed, TerminalPreference, WindowTabs>;

  Variant value;

  ServerMessage() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ServerMessage>)ServerMessage(T&& v)
      : value(std::forward<T>(v)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // The frame's message type byte of this variant.
  std::uint8_t type_byte() const noexcept;
  std::string_view name() const noexcept;

  // The MessagePack payload, in a buffer that keeps room for the wire headers and the tag
  // (kSealHeadroom, kSealTailroom) so that the transport can seal it in place. The only failure is a
  // refused allocation.
  Expected<Buffer> encode_payload() const;
  // The exact size encode_payload() produces.
  std::size_t payload_size() const noexcept;

  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// The type bytes of the agent's messages.
namespace server_type {
inline constexpr std::uint8_t kAuthResult = 0x81;
inline constexpr std::uint8_t kWindowList = 0x82;
inline constexpr std::uint8_t kWindowConnected = 0x83;
inline constexpr std::uint8_t kWindowDisconnected = 0x84;
inline constexpr std::uint8_t kAgentHello = 0x85;
inline constexpr std::uint8_t kFrameFull = 0x90;
inline constexpr std::uint8_t kClipboardContent = 0x91;
inline constexpr std::uint8_t kFrameDiff = 0x93;
inline constexpr std::uint8_t kHeartbeat = 0xA0;
inline constexpr std::uint8_t kLockState = 0xB0;
inline constexpr std::uint8_t kUnlockResult = 0xB1;
inline constexpr std::uint8_t kTerminalActivityState = 0xB2;
inline constexpr std::uint8_t kClipboardPasteResult = 0xB3;
inline constexpr std::uint8_t kAgentLogs = 0xB4;
inline constexpr std::uint8_t kLatencyPong = 0xB5;
inline constexpr std::uint8_t kWindowConnectFailed = 0xB6;
inline constexpr std::uint8_t kTerminalPreference = 0xB7;
inline constexpr std::uint8_t kWindowTabs = 0xB8;
}  // namespace server_type

}  // namespace korvel::core
