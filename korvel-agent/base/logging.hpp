#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include "korvel-agent/base/result.hpp"

namespace korvel::core {

// The level filter of `KORVEL_LOG`: comma-separated directives, each a bare level (the default for every
// target) or `target=level`. A target covers itself and its children ("core" covers "core::server" but not
// "corex"); the longest matching target wins. Levels: trace, debug, info, warn, error, off (any case).
class LogFilter {
 public:
  LogFilter() = default;  // info for every target
  // Directives that cannot be used are skipped and, when `rejected` is given, listed there.
  static LogFilter parse(std::string_view spec, std::vector<std::string>* rejected = nullptr);
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum default_ = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

// The logger of one target ("core::server", "core::tunnel", "tarvo_flow", ...), created on first use. Every
// logger writes through the log ring writer (standard error and the in-memory ring), one line per record:
// "2024-05-01T09:30:00.123456Z  INFO core::server: text".
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Replaces the level filter of every logger, existing and future. Loggers start with the filter of
// `KORVEL_LOG` (info when it is unset).
void set_log_filter(const LogFilter& filter);

// Called once at start: reports every directive of `KORVEL_LOG` that was skipped.
void init_logging();

}  // namespace korvel::core

template <>
struct fmt::formatter<korvel::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvel::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
