#pragma once

// Requests from the menu to the event loop.

#include <string>
#include <variant>

#include "korvel-agent/app/sync_channel.hpp"

namespace korvel::app {

namespace control {
struct Start {};
struct Stop {};
struct Quit {};
struct SetOfficialNat {
  bool enabled = false;
};
struct OpenSettings {};
}  // namespace control

using AgentControlMessage =
    std::variant<control::Start, control::Stop, control::Quit, control::SetOfficialNat, control::OpenSettings>;

// The menu's end of the control channel, and the runtime thread's.
using ControlSender = SyncSender<AgentControlMessage>;
using ControlReceiver = SyncReceiver<AgentControlMessage>;

// "Start", "Stop", "Quit", "SetOfficialNat(true)", "OpenSettings".
std::string describe(const AgentControlMessage& message);

}  // namespace korvel::app
