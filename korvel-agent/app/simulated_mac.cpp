#include "korvel-agent/app/simulated_mac.hpp"

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/platform-macos/platform.hpp"

namespace korvel::app {

SimulatedMac::SimulatedMac(sim::MacState scene) : mac_(std::make_shared<sim::SimSystem>(std::move(scene))) {}

core::Expected<std::shared_ptr<SimulatedMac>> SimulatedMac::from_environment() {
  auto scene = sim::scene_from_environment();
  if (!scene) return core::unexpected(std::move(scene).error());
  core::logger("platform::macos")->info("Running on a simulated Mac (real windows are not captured on this system)");
  return std::make_shared<SimulatedMac>(std::move(*scene));
}

core::Platform SimulatedMac::create_platform(const core::Config& config) {
  return platform::create_platform(config, mac_->system(), mac_);
}

}  // namespace korvel::app
