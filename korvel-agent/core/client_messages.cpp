#include "korvel-agent/core/client_messages.hpp"

#include <array>

namespace korvel::core {
namespace {

struct VariantInfo {
  std::uint8_t type;
  std::string_view name;
};

constexpr std::array<VariantInfo, ClientMessage::kVariantCount> kVariants{{
    {client_type::kAuth, "Auth"},
    {client_type::kListWindows, "ListWindows"},
    {client_type::kConnectWindow, "ConnectWindow"},
    {client_type::kFrameApplied, "FrameApplied"},
    {client_type::kDisconnectWindow, "DisconnectWindow"},
    {client_type::kInputTap, "InputTap"},
    {client_type::kInputKey, "InputKey"},
    {client_type::kInputScroll, "InputScroll"},
    {client_type::kInputScrollPage, "InputScrollPage"},
    {client_type::kInputTabCycle, "InputTabCycle"},
    {client_type::kListTabs, "ListTabs"},
    {client_type::kInputTabSelect, "InputTabSelect"},
    {client_type::kInputDragStart, "InputDragStart"},
    {client_type::kInputDragMove, "InputDragMove"},
    {client_type::kInputDragEnd, "InputDragEnd"},
    {client_type::kInputRightClick, "InputRightClick"},
    {client_type::kClipboardCopy, "ClipboardCopy"},
    {client_type::kClipboardPaste, "ClipboardPaste"},
    {client_type::kUnlockRequest, "UnlockRequest"},
    {client_type::kSetFrameRate, "SetFrameRate"},
    {client_type::kSetJpegQuality, "SetJpegQuality"},
    {client_type::kRequestFullFrame, "RequestFullFrame"},
    {client_type::kResizeWindow, "ResizeWindow"},
    {client_type::kOpenTerminal, "OpenTerminal"},
    {client_type::kRequestAgentLogs, "RequestAgentLogs"},
    {client_type::kHeartbeat, "Heartbeat"},
    {client_type::kLatencyPing, "LatencyPing"},
    {client_type::kSetPreferredTerminal, "SetPreferredTerminal"},
    {client_type::kTerminalPreferenceRequest, "TerminalPreferenceRequest"},
}};

}  // namespace

std::uint8_t client_message_type_byte(std::size_t index) noexcept {
  return index < kVariants.size() ? kVariants[index].type : 0;
}
std::string_view client_message_name(std::size_t index) noexcept {
  return index < kVariants.size() ? kVariants[index].name : std::string_view{};
}

std::uint8_t ClientMessage::type_byte() const noexcept { return kVariants[value.index()].type; }
std::string_view ClientMessage::name() const noexcept { return kVariants[value.index()].name; }

}  // namespace korvel::core
