#pragma once

// Keeping the machine from idle sleep while the agent runs.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::app {

inline constexpr std::string_view kPreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr std::uint32_t kAssertionLevelOn = 255;

// The system's power-management assertions (IOKit's on a Mac). Return codes: 0 for success.
class PowerManager {
 public:
  virtual ~PowerManager() = default;
  virtual std::int32_t create_assertion(std::string_view type, std::uint32_t level, std::string_view name,
                                        std::uint32_t& id) = 0;
  virtual std::int32_t release_assertion(std::uint32_t id) = 0;
};

// A process-local assertion table: it hands out ids and takes them back. Where there is no power manager
// to ask, the assertion is only bookkeeping.
class LocalPowerManager final : public PowerManager {
 public:
  std::int32_t create_assertion(std::string_view type, std::uint32_t level, std::string_view name,
                                std::uint32_t& id) override;
  std::int32_t release_assertion(std::uint32_t id) override;
  std::size_t held() const;

  static constexpr std::int32_t kBadArgument = static_cast<std::int32_t>(0xe00002c2);

 private:
  mutable std::mutex mutex_;  // guards next_id_ and held_
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::string> held_;
};

// One held assertion; releasing it when destroyed. Move-only.
class PowerAssertion {
 public:
  // Creates a "PreventUserIdleSystemSleep" assertion named `name`; none (with a warning) when refused.
  static std::optional<PowerAssertion> prevent_idle_system_sleep(PowerManager& manager, std::string_view name);

  PowerAssertion(PowerAssertion&& other) noexcept;
  PowerAssertion& operator=(PowerAssertion&& other) noexcept;
  PowerAssertion(const PowerAssertion&) = delete;
  PowerAssertion& operator=(const PowerAssertion&) = delete;
  ~PowerAssertion();

  std::uint32_t id() const { return id_; }

 private:
  PowerAssertion(PowerManager& manager, std::uint32_t id) : manager_(&manager), id_(id) {}
  void release();
  PowerManager* manager_ = nullptr;
  std::uint32_t id_ = 0;
};

}  // namespace korvel::app
