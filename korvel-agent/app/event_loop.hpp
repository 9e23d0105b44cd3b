#pragma once

// The runtime thread's body: platform set-up, one window listing, the fleet configuration, the server and
// tunnel tasks, and the event loop that owns them, fed by the menu's control messages through the control
// bridge. When the loop ends, for any reason, the application is asked to terminate.

#include <filesystem>
#include <thread>

#include "korvel-agent/app/control.hpp"
#include "korvel-agent/app/task_control.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::app {

inline constexpr core::Duration kMenuTickPeriod = std::chrono::seconds(300);

// What the start-up hands to the runtime thread.
struct RuntimeInputs {
  ControlReceiver control_rx;
  core::Config config;
  std::filesystem::path config_dir;
  ShellCells cells;
  std::shared_ptr<const core::PairingStore> pairing;
  std::optional<core::PrivateKey> key;
  TrayHandle tray;
  // The listening socket bound at start-up when the settings ask for any free port.
  std::shared_ptr<core::ListenerSocket> listener;
};

using AsyncControlReceiver = core::Receiver<AgentControlMessage>;

// Forwards the menu's messages into the event loop's channel, on a thread of its own, until either side ends.
class ControlBridge {
 public:
  ControlBridge(ControlReceiver from, core::Sender<AgentControlMessage> to);
  ~ControlBridge();
  ControlBridge(const ControlBridge&) = delete;
  ControlBridge& operator=(const ControlBridge&) = delete;
  // Closes the menu's channel (further sends fail) and waits for the thread.
  void stop();

 private:
  SyncCloser<AgentControlMessage> closer_;
  std::thread thread_;
};

// Handles control messages, menu ticks and the server task's own end until Quit, the end of the channel or a
// failed stop.
core::Awaitable<core::Expected<void>> agent_event_loop(AgentLoop& loop, AsyncControlReceiver& rx, core::Interval& tick);

// The runtime body.
core::Awaitable<void> macos_main(RuntimeInputs inputs, LoopServices services);

}  // namespace korvel::app
