#include "korvel-agent/core/logging.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>

namespace korvel::core {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::lock_guard lock(mutex);
  if (auto it = loggers.find(target); it != loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(target), sink);
  loggers.emplace(std::string(target), log);
  return log;
}

}  // namespace korvel::core
