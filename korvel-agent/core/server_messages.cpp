#include "korvel-agent/core/server_messages.hpp"

#include <array>

namespace korvel::core {
namespace {

struct VariantInfo {
  std::uint8_t type;
  std::string_view name;
};

constexpr std::array<VariantInfo, std::variant_size_v<ServerMessage::Variant>> kVariants{{
    {server_type::kAuthResult, "AuthResult"},
    {server_type::kWindowList, "WindowList"},
    {server_type::kWindowConnected, "WindowConnected"},
    {server_type::kWindowDisconnected, "WindowDisconnected"},
    {server_type::kAgentHello, "AgentHello"},
    {server_type::kFrameFull, "FrameFull"},
    {server_type::kFrameDiff, "FrameDiff"},
    {server_type::kClipboardContent, "ClipboardContent"},
    {server_type::kHeartbeat, "Heartbeat"},
    {server_type::kLockState, "LockState"},
    {server_type::kUnlockResult, "UnlockResult"},
    {server_type::kTerminalActivityState, "TerminalActivityState"},
    {server_type::kClipboardPasteResult, "ClipboardPasteResult"},
    {server_type::kAgentLogs, "AgentLogs"},
    {server_type::kLatencyPong, "LatencyPong"},
    {server_type::kWindowConnectFailed, "WindowConnectFailed"},
    {server_type::kTerminalPreference, "TerminalPreference"},
    {server_type::kWindowTabs, "WindowTabs"},
}};

}  // namespace

PermissionEntry PermissionEntry::from_status(const PermissionStatusEntry& status) {
  PermissionEntry e;
  e.key = status.key;
  switch (status.granted) {
    case PermissionGrant::Granted: e.granted = true; break;
    case PermissionGrant::NotGranted: e.granted = false; break;
    case PermissionGrant::Unknown: break;
  }
  e.required = status.required;
  e.details = status.details;
  return e;
}

std::uint8_t ServerMessage::type_byte() const noexcept { return kVariants[value.index()].type; }
std::string_view ServerMessage::name() const noexcept { return kVariants[value.index()].name; }

}  // namespace korvel::core
