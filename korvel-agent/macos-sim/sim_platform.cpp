#include "korvel-agent/macos-sim/sim_platform.hpp"

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/platform-macos/platform.hpp"

namespace korvel::sim {

SimulatedPlatform create_simulated_platform(const core::Config& config, MacState scene, platform::Clock& clock) {
  auto mac = std::make_shared<SimSystem>(std::move(scene), clock);
  core::Platform p = platform::create_platform(config, mac->system(), mac);
  return {std::move(mac), std::move(p)};
}

core::Expected<core::Platform> create_platform(const core::Config& config) {
  auto scene = scene_from_environment();
  if (!scene) return core::unexpected(std::move(scene).error());
  core::logger("platform::macos")
      ->info("Running on a simulated Mac (real windows are not captured on this system)");
  return create_simulated_platform(config, std::move(*scene)).platform;
}

}  // namespace korvel::sim
