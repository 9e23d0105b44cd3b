#include "tarvo_video_next/rtc/session_access.hpp"

#include <algorithm>
#include <array>

namespace tarvo {

namespace {

constexpr std::array<std::string_view, 4> kKnownScopes{"view", "control", "clipboard", "file"};

}  // namespace

const char* wireName(SessionAccessMode mode) { return mode == SessionAccessMode::control ? "control" : "view"; }

std::optional<SessionAccessMode> sessionAccessModeFromWire(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  if (s == "view") return SessionAccessMode::view;
  if (s == "control") return SessionAccessMode::control;
  return std::nullopt;
}

bool permitsEnvelope(SessionAccessMode mode, std::string_view type, const std::optional<std::string>& actionKind,
                     const std::optional<std::string>& targetId, const std::optional<std::string>& bootstrapTargetId,
                     bool setupComplete) {
  if (mode == SessionAccessMode::control) return true;
  if (!setupComplete) {
    if (type == "prepare" || type == "commit") return true;
    if (type == "select_target") return targetId && bootstrapTargetId && *targetId == *bootstrapTargetId;
  }
  return type == "input" && actionKind == "release_all";
}

std::optional<SessionAccess> SessionAccess::fromWire(const Json& mode, const Json& scopes) {
  const auto m = sessionAccessModeFromWire(mode);
  if (!m || !scopes.is_array() || scopes.empty()) return std::nullopt;
  std::vector<std::string> set;
  for (const Json& element : scopes) {
    if (!element.is_string()) return std::nullopt;
    const auto& scope = element.get_ref<const std::string&>();
    if (std::find(kKnownScopes.begin(), kKnownScopes.end(), scope) == kKnownScopes.end()) return std::nullopt;
    if (std::find(set.begin(), set.end(), scope) == set.end()) set.push_back(scope);
  }
  const auto has = [&](std::string_view s) { return std::find(set.begin(), set.end(), s) != set.end(); };
  if (!has("view")) return std::nullopt;
  if (*m == SessionAccessMode::control && !has("control")) return std::nullopt;
  if (*m == SessionAccessMode::view) {
    for (const auto& s : set) {
      if (s != "view" && s != "file") return std::nullopt;
    }
  }
  return SessionAccess(*m, std::move(set));
}

bool SessionAccess::hasScope(std::string_view scope) const {
  return std::find(scopes_.begin(), scopes_.end(), scope) != scopes_.end();
}

bool SessionAccess::canControl() const { return mode_ == SessionAccessMode::control && hasScope("control"); }

bool SessionAccess::canUseClipboard() const { return canControl() && hasScope("clipboard"); }

bool SessionAccess::canTransferFiles() const { return hasScope("file"); }

bool SessionAccess::permitsPlainMessage(std::string_view type) const {
  if (!canControl()) return false;
  if (type == "clipboard_get" || type == "clipboard_set") return canUseClipboard();
  return type == "list_targets" || type == "switch_target" || type == "quality" || type == "quality_feedback" ||
         type == "report_request";
}

bool SessionAccess::permitsEnvelope(std::string_view type, const std::optional<std::string>& bootstrapTargetId,
                                    const std::optional<std::string>& actionKind, bool setupComplete,
                                    const std::optional<std::string>& targetId) const {
  if (canControl()) return true;
  return tarvo::permitsEnvelope(mode_, type, actionKind, targetId, bootstrapTargetId, setupComplete);
}

}  // namespace tarvo
