#pragma once

// The macOS platform on a simulated Mac: what the agent runs on where there is no Mac.

#include <memory>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"
#include "korvel-agent/wire/discovery.hpp"

namespace korvel::core {
struct Config;
}

namespace korvel::sim {

struct SimulatedPlatform {
  std::shared_ptr<SimSystem> mac;  // also kept alive by the platform objects
  core::Platform platform;
};

// The macOS platform over a simulated Mac with this scene; `clock` times its pauses and must outlive it.
SimulatedPlatform create_simulated_platform(const core::Config& config, MacState scene,
                                            platform::Clock& clock = platform::steady_clock());

// The platform of the agent program: the simulated Mac of the scene that KORVEL_SIM_SCENE names, else of the
// built-in scene. Fails only when the named scene cannot be read.
core::Expected<core::Platform> create_platform(const core::Config& config);

}  // namespace korvel::sim
