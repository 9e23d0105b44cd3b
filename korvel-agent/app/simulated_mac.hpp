#pragma once

// The Mac the agent serves where there is none: one simulated Mac for the life of the process, from the scene
// that KORVEL_SIM_SCENE names or the built-in one. Each server gets new platform objects over it.

#include <memory>

#include "korvel-agent/macos-sim/sim_system.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/wire/discovery.hpp"

namespace korvel::app {

class SimulatedMac {
 public:
  explicit SimulatedMac(sim::MacState scene);
  // Fails only when the named scene cannot be read.
  static core::Expected<std::shared_ptr<SimulatedMac>> from_environment();

  core::Platform create_platform(const core::Config& config);
  platform::MacSystem system() { return mac_->system(); }
  sim::SimSystem& sim() { return *mac_; }

 private:
  std::shared_ptr<sim::SimSystem> mac_;
};

}  // namespace korvel::app
