#pragma once

#include <memory>
#include <string_view>

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include "korvel-agent/core/result.hpp"

namespace korvel::core {

// The logger of one target ("core::server", "core::tunnel", ...). Created on first use.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace korvel::core

template <>
struct fmt::formatter<korvel::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvel::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
