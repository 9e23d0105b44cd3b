#include "korvel-agent/base/logging.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "korvel-agent/base/ring_log.hpp"

namespace korvel::core {

namespace {

using Level = spdlog::level::level_enum;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool covers(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The level in upper case, padded to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case Level::trace: text = "TRACE"; break;
      case Level::debug: text = "DEBUG"; break;
      case Level::info: text = " INFO"; break;
      case Level::warn: text = " WARN"; break;
      case Level::err: text = "ERROR"; break;
      default: text = "ERROR"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Every record, formatted as one piece, goes through the log ring writer and is then flushed.
class RingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    writer_.write(std::string_view(buf.data(), buf.size()));
    writer_.flush();
  }
  void flush_() override { writer_.flush(); }

 private:
  RingLogWriter writer_;
};

struct Registry {
  Registry() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
    sink = std::make_shared<RingSink>();
    sink->set_formatter(std::move(formatter));
    sink->set_level(Level::trace);
    if (const char* spec = std::getenv("KORVEL_LOG")) filter = LogFilter::parse(spec, &rejected);
  }
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> sink;
  LogFilter filter;
  std::vector<std::string> rejected;
};

// Never destroyed: records logged while the process exits still find their logger.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

LogFilter LogFilter::parse(std::string_view spec, std::vector<std::string>* rejected) {
  LogFilter f;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        f.default_ = *level;
        continue;
      }
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      if (auto level = parse_level(trim(item.substr(eq + 1))); level && !target.empty()) {
        f.targets_.emplace_back(std::string(target), *level);
        continue;
      }
    }
    if (rejected) rejected->emplace_back(item);
  }
  return f;
}

Level LogFilter::level_for(std::string_view target) const {
  Level level = default_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [prefix, l] : targets_) {
    if (covers(prefix, target) && (!found || prefix.size() >= best)) {
      level = l;
      best = prefix.size();
      found = true;
    }
  }
  return level;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  log->set_level(r.filter.level_for(target));
  r.loggers.emplace(std::string(target), log);
  return log;
}

void set_log_filter(const LogFilter& filter) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = filter;
  for (auto& [target, log] : r.loggers) log->set_level(filter.level_for(target));
}

void init_logging() {
  std::vector<std::string> rejected;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    rejected.swap(r.rejected);
  }
  for (const auto& item : rejected) {
    logger("core::logging")->warn("Ignoring KORVEL_LOG directive \"{}\" (expected a level or target=level)", item);
  }
}

}  // namespace korvel::core
