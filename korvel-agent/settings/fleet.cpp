// The fleet configuration's cache file and process-wide state.

#include "korvel-agent/settings/fleet.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/base/settings_file.hpp"
#include "korvel-agent/settings/config.hpp"

namespace korvel::core::fleet {

namespace {

// A cache that cannot be read counts as none; one that is there but is no file of ours is said so.
std::optional<CacheContent> read_cache(const std::filesystem::path& path) {
  auto file = read_settings_file(path, kMaxSettingsFileBytes);
  if (!file) {
    logger("core::fleet")->warn("Ignoring the relay cache: {}", file.error());
    return std::nullopt;
  }
  if (!*file || (*file)->cut) return std::nullopt;
  return parse_cache((*file)->bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Cache

std::optional<UrlList> load_cache(const std::filesystem::path& path) {
  auto content = read_cache(path);
  if (!content) return std::nullopt;
  return std::move(content->official_relays);
}

std::optional<std::string> cached_cloud_revision(const std::filesystem::path& path) {
  auto content = read_cache(path);
  if (!content) return std::nullopt;
  return std::move(content->cloud_revision);
}

void persist_cache(const std::filesystem::path& path, const UrlList& urls, const std::optional<std::string>& revision,
                   const Clock& clock) {
  nlohmann::ordered_json doc;
  doc["cloud_revision"] = revision ? nlohmann::ordered_json(*revision) : nlohmann::ordered_json(nullptr);
  doc["official_relays"] = urls;
  doc["saved_at_unix"] = unix_seconds(clock.wall_now());
  const std::string text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  (void)write_file_atomic(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---------------------------------------------------------------------------------------------------------
// State

FleetState::FleetState(UrlList defaults) : defaults_(std::move(defaults)) {}

void FleetState::init_from_cache_or_defaults(const std::filesystem::path& cache) {
  auto cached = load_cache(cache);
  UrlList list = cached ? std::move(*cached) : defaults_;
  {
    std::lock_guard lock(watch_mutex_);
    if (!watch_) watch_.emplace(watch(list).first);
  }
  std::unique_lock lock(effective_mutex_);
  effective_ = std::move(list);
}

UrlList FleetState::effective_official_urls() const {
  std::shared_lock lock(effective_mutex_);
  return effective_ ? *effective_ : defaults_;
}

WatchReceiver<UrlList> FleetState::subscribe() {
  std::lock_guard lock(watch_mutex_);
  if (!watch_) watch_.emplace(watch(effective_official_urls()).first);
  return watch_->subscribe();
}

void FleetState::store_effective(UrlList urls) {
  {
    std::unique_lock lock(effective_mutex_);
    effective_ = urls;
  }
  std::lock_guard lock(watch_mutex_);
  if (watch_) watch_->send(std::move(urls));
}

void FleetState::store_latest_agent(std::string_view version) {
  const std::string_view trimmed = common::trim_unicode_space(version);
  if (trimmed.empty()) return;
  {
    std::unique_lock lock(latest_mutex_);
    if (latest_ && *latest_ == trimmed) return;
    latest_ = std::string(trimmed);
  }
  logger("core::fleet")->info("Published agent version now {} (this build {})", trimmed, kAgentVersion);
}

std::optional<std::string> FleetState::latest_agent_version() const {
  std::shared_lock lock(latest_mutex_);
  return latest_;
}

std::optional<std::string> FleetState::agent_update_available() const {
  return update_available(latest_agent_version());
}

std::shared_ptr<FleetState> global_state_ptr() {
  static const auto state = std::make_shared<FleetState>();
  return state;
}

FleetState& global_state() { return *global_state_ptr(); }

void init_from_cache_or_defaults(const std::filesystem::path& cache) { global_state().init_from_cache_or_defaults(cache); }
UrlList effective_official_urls() { return global_state().effective_official_urls(); }
WatchReceiver<UrlList> subscribe() { return global_state().subscribe(); }
void store_effective(UrlList urls) { global_state().store_effective(std::move(urls)); }
void store_latest_agent(std::string_view version) { global_state().store_latest_agent(version); }
std::optional<std::string> latest_agent_version() { return global_state().latest_agent_version(); }
std::optional<std::string> agent_update_available() { return global_state().agent_update_available(); }

}  // namespace korvel::core::fleet
