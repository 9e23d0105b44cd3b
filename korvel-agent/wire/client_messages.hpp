#pragma once

// The requests the client app sends to the agent, and their MessagePack decoder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/discovery.hpp"
#include "korvel-agent/wire/protocol.hpp"

namespace korvel::core {

struct ClientInfo {
  std::string app_platform;
  std::string app_version;
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// The window that the app showed last.
struct LastSessionHint {
  std::optional<std::uint64_t> window_id;
  std::optional<std::string> app_name;
  std::optional<std::string> title;
  friend bool operator==(const LastSessionHint&, const LastSessionHint&) = default;
};

enum class ScrollPageDirection : std::uint8_t { Up = 0, Down = 1 };

// The variants, spelled ClientMessage::Name. (They live outside the class so that their default member
// initialisers are complete where the variant needs them.)
namespace client_msg {

struct Auth {
  std::string token;
  std::optional<ClientInfo> client_info;
  std::optional<LastSessionHint> last_session_hint;
  std::optional<std::vector<std::uint8_t>> app_pubkey;
  friend bool operator==(const Auth&, const Auth&) = default;
};
struct ListWindows {
  friend bool operator==(const ListWindows&, const ListWindows&) = default;
};
struct ConnectWindow {
  std::uint64_t window_id = 0;
  bool frame_ack = false;
  friend bool operator==(const ConnectWindow&, const ConnectWindow&) = default;
};
struct FrameApplied {
  std::uint64_t window_id = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const FrameApplied&, const FrameApplied&) = default;
};
struct DisconnectWindow {
  std::uint64_t window_id = 0;
  friend bool operator==(const DisconnectWindow&, const DisconnectWindow&) = default;
};
struct InputTap {
  std::uint64_t window_id = 0;
  float x = 0;
  float y = 0;
  friend bool operator==(const InputTap&, const InputTap&) = default;
};
struct InputKey {
  std::uint64_t window_id = 0;
  std::string key;
  std::vector<std::string> modifiers;
  friend bool operator==(const InputKey&, const InputKey&) = default;
};
struct InputScroll {
  std::uint64_t window_id = 0;
  float x = 0;
  float y = 0;
  float dx = 0;
  float dy = 0;
  friend bool operator==(const InputScroll&, const InputScroll&) = default;
};
struct InputScrollPage {
  std::uint64_t window_id = 0;
  ScrollPageDirection direction = ScrollPageDirection::Up;
  float amount_ratio = 0;
  float x = 0;
  float y = 0;
  friend bool operator==(const InputScrollPage&, const InputScrollPage&) = default;
};
struct InputTabCycle {
  std::uint64_t window_id = 0;
  TabCycleDirection direction = TabCycleDirection::Next;
  friend bool operator==(const InputTabCycle&, const InputTabCycle&) = default;
};
struct ListTabs {
  std::uint64_t window_id = 0;
  friend bool operator==(const ListTabs&, const ListTabs&) = default;
};
struct InputTabSelect {
  std::uint64_t window_id = 0;
  std::uint32_t tab_index = 0;
  friend bool operator==(const InputTabSelect&, const InputTabSelect&) = default;
};
struct InputDragStart {
  std::uint64_t window_id = 0;
  float x = 0;
  float y = 0;
  friend bool operator==(const InputDragStart&, const InputDragStart&) = default;
};
struct InputDragMove {
  std::uint64_t window_id = 0;
  float x = 0;
  float y = 0;
  friend bool operator==(const InputDragMove&, const InputDragMove&) = default;
};
struct InputDragEnd {
  std::uint64_t window_id = 0;
  float x = 0;
  float y = 0;
  friend bool operator==(const InputDragEnd&, const InputDragEnd&) = default;
};
struct InputRightClick {
  std::uint64_t window_id = 0;
  float x = 0;
  float y = 0;
  friend bool operator==(const InputRightClick&, const InputRightClick&) = default;
};
struct ClipboardCopy {
  std::uint64_t window_id = 0;
  friend bool operator==(const ClipboardCopy&, const ClipboardCopy&) = default;
};
struct ClipboardPaste {
  std::uint64_t window_id = 0;
  std::string text;
  friend bool operator==(const ClipboardPaste&, const ClipboardPaste&) = default;
};
struct UnlockRequest {
  std::optional<std::string> secret;
  friend bool operator==(const UnlockRequest&, const UnlockRequest&) = default;
};
struct SetFrameRate {
  std::uint32_t fps = 0;
  friend bool operator==(const SetFrameRate&, const SetFrameRate&) = default;
};
struct SetJpegQuality {
  std::uint32_t quality = 0;
  friend bool operator==(const SetJpegQuality&, const SetJpegQuality&) = default;
};
struct RequestFullFrame {
  std::uint64_t window_id = 0;
  friend bool operator==(const RequestFullFrame&, const RequestFullFrame&) = default;
};
struct ResizeWindow {
  std::uint64_t window_id = 0;
  std::int32_t dw = 0;
  std::int32_t dh = 0;
  friend bool operator==(const ResizeWindow&, const ResizeWindow&) = default;
};
struct OpenTerminal {
  friend bool operator==(const OpenTerminal&, const OpenTerminal&) = default;
};
struct RequestAgentLogs {
  friend bool operator==(const RequestAgentLogs&, const RequestAgentLogs&) = default;
};
struct Heartbeat {
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct LatencyPing {
  std::uint64_t client_ms = 0;
  friend bool operator==(const LatencyPing&, const LatencyPing&) = default;
};
struct SetPreferredTerminal {
  std::string terminal;
  friend bool operator==(const SetPreferredTerminal&, const SetPreferredTerminal&) = default;
};
struct TerminalPreferenceRequest {
  friend bool operator==(const TerminalPreferenceRequest&, const TerminalPreferenceRequest&) = default;
};

}  // namespace client_msg

struct ClientMessage {
  using Auth = client_msg::Auth;
  using ListWindows = client_msg::ListWindows;
  using ConnectWindow = client_msg::ConnectWindow;
  using FrameApplied = client_msg::FrameApplied;
  using DisconnectWindow = client_msg::DisconnectWindow;
  using InputTap = client_msg::InputTap;
  using InputKey = client_msg::InputKey;
  using InputScroll = client_msg::InputScroll;
  using InputScrollPage = client_msg::InputScrollPage;
  using InputTabCycle = client_msg::InputTabCycle;
  using ListTabs = client_msg::ListTabs;
  using InputTabSelect = client_msg::InputTabSelect;
  using InputDragStart = client_msg::InputDragStart;
  using InputDragMove = client_msg::InputDragMove;
  using InputDragEnd = client_msg::InputDragEnd;
  using InputRightClick = client_msg::InputRightClick;
  using ClipboardCopy = client_msg::ClipboardCopy;
  using ClipboardPaste = client_msg::ClipboardPaste;
  using UnlockRequest = client_msg::UnlockRequest;
  using SetFrameRate = client_msg::SetFrameRate;
  using SetJpegQuality = client_msg::SetJpegQuality;
  using RequestFullFrame = client_msg::RequestFullFrame;
  using ResizeWindow = client_msg::ResizeWindow;
  using OpenTerminal = client_msg::OpenTerminal;
  using RequestAgentLogs = client_msg::RequestAgentLogs;
  using Heartbeat = client_msg::Heartbeat;
  using LatencyPing = client_msg::LatencyPing;
  using SetPreferredTerminal = client_msg::SetPreferredTerminal;
  using TerminalPreferenceRequest = client_msg::TerminalPreferenceRequest;

  // Declaration order: the position is the variant index the wire may use in place of the name.
  using Variant =
      std::variant<Auth, ListWindows, ConnectWindow, FrameApplied, DisconnectWindow, InputTap, InputKey, InputScroll,
                   InputScrollPage, InputTabCycle, ListTabs, InputTabSelect, InputDragStart, InputDragMove,
                   InputDragEnd, InputRightClick, ClipboardCopy, ClipboardPaste, UnlockRequest, SetFrameRate,
                   SetJpegQuality, RequestFullFrame, ResizeWindow, OpenTerminal, RequestAgentLogs, Heartbeat,
                   LatencyPing, SetPreferredTerminal, TerminalPreferenceRequest>;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  Variant value;

  ClientMessage() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ClientMessage>)ClientMessage(T&& v)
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

  // Decodes the payload of a frame and checks it against the frame's type byte. The payload is one
  // MessagePack value; bytes after it are ignored.
  static Expected<ClientMessage> decode(const Frame& frame);
  static Expected<ClientMessage> decode(std::uint8_t msg_type, ByteView payload);

  std::uint8_t type_byte() const noexcept;
  std::string_view name() const noexcept;
  // For log lines: variant name and fields. Never shows the token, the unlock secret, the pasted text
  // or a typed key.
  std::string diagnostic() const;

  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// Type byte and name of the variant with the given index (0 to 28).
std::uint8_t client_message_type_byte(std::size_t index) noexcept;
std::string_view client_message_name(std::size_t index) noexcept;

// Wipes the secrets a message carries (the token, the unlock secret, the pasted text) in place.
void wipe_secrets(ClientMessage& message) noexcept;

// The type bytes of the client's requests.
namespace client_type {
inline constexpr std::uint8_t kAuth = 0x01;
inline constexpr std::uint8_t kListWindows = 0x02;
inline constexpr std::uint8_t kConnectWindow = 0x03;
inline constexpr std::uint8_t kDisconnectWindow = 0x04;
inline constexpr std::uint8_t kInputTap = 0x10;
inline constexpr std::uint8_t kInputKey = 0x11;
inline constexpr std::uint8_t kInputScroll = 0x12;
inline constexpr std::uint8_t kInputDragStart = 0x13;
inline constexpr std::uint8_t kInputDragMove = 0x14;
inline constexpr std::uint8_t kInputDragEnd = 0x15;
inline constexpr std::uint8_t kInputRightClick = 0x16;
inline constexpr std::uint8_t kInputScrollPage = 0x19;
inline constexpr std::uint8_t kClipboardCopy = 0x20;
inline constexpr std::uint8_t kClipboardPaste = 0x21;
inline constexpr std::uint8_t kOpenTerminal = 0x30;
inline constexpr std::uint8_t kUnlockRequest = 0x31;
inline constexpr std::uint8_t kSetFrameRate = 0x32;
inline constexpr std::uint8_t kSetJpegQuality = 0x33;
inline constexpr std::uint8_t kRequestFullFrame = 0x34;
inline constexpr std::uint8_t kResizeWindow = 0x35;
inline constexpr std::uint8_t kRequestAgentLogs = 0x36;
inline constexpr std::uint8_t kLatencyPing = 0x37;
inline constexpr std::uint8_t kSetPreferredTerminal = 0x38;
inline constexpr std::uint8_t kTerminalPreferenceRequest = 0x39;
inline constexpr std::uint8_t kInputTabCycle = 0x3A;
inline constexpr std::uint8_t kListTabs = 0x3B;
inline constexpr std::uint8_t kInputTabSelect = 0x3C;
inline constexpr std::uint8_t kFrameApplied = 0x3D;
inline constexpr std::uint8_t kHeartbeat = 0xA0;
}  // namespace client_type

}  // namespace korvel::core
