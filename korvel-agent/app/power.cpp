#include "korvel-agent/app/power.hpp"

#include <utility>

#include "korvel-agent/base/logging.hpp"

namespace korvel::app {

namespace {
auto power_log() { return core::logger("korvel_agent"); }
}  // namespace

std::int32_t LocalPowerManager::create_assertion(std::string_view type, std::uint32_t, std::string_view name,
                                                 std::uint32_t& id) {
  if (type != kPreventUserIdleSystemSleep) return kBadArgument;
  std::lock_guard lock(mutex_);
  id = next_id_++;
  held_.emplace(id, std::string(name));
  return 0;
}

std::int32_t LocalPowerManager::release_assertion(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return held_.erase(id) == 1 ? 0 : kBadArgument;
}

std::size_t LocalPowerManager::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::optional<PowerAssertion> PowerAssertion::prevent_idle_system_sleep(PowerManager& manager,
                                                                        std::string_view name) {
  std::uint32_t id = 0;
  const std::int32_t rc = manager.create_assertion(kPreventUserIdleSystemSleep, kAssertionLevelOn, name, id);
  if (rc != 0) {
    power_log()->warn("IOPMAssertionCreateWithName failed: 0x{:x}", static_cast<std::uint32_t>(rc));
    return std::nullopt;
  }
  power_log()->info("Acquired PreventUserIdleSystemSleep assertion (id={})", id);
  return PowerAssertion(manager, id);
}

PowerAssertion::PowerAssertion(PowerAssertion&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)), id_(other.id_) {}

PowerAssertion& PowerAssertion::operator=(PowerAssertion&& other) noexcept {
  if (this != &other) {
    release();
    manager_ = std::exchange(other.manager_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

PowerAssertion::~PowerAssertion() { release(); }

void PowerAssertion::release() {
  if (!manager_) return;
  const std::int32_t rc = std::exchange(manager_, nullptr)->release_assertion(id_);
  if (rc != 0) {
    power_log()->warn("IOPMAssertionRelease failed: 0x{:x}", static_cast<std::uint32_t>(rc));
  } else {
    power_log()->info("Released PreventUserIdleSystemSleep assertion (id={})", id_);
  }
}

}  // namespace korvel::app
