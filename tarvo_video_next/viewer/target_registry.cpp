#include "tarvo_video_next/viewer/target_registry.hpp"

#include <map>
#include <optional>
#include <string_view>

#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

namespace {

struct KnownApp {
  std::string_view bundle;
  std::string_view label;
  TargetFilter kind;
};

constexpr KnownApp kKnownApps[] = {
    {"com.apple.terminal", "终端", TargetFilter::terminal},
    {"com.googlecode.iterm2", "iTerm", TargetFilter::terminal},
    {"com.anthropic.claudefordesktop", "Claude Desktop", TargetFilter::ai},
    {"ai.deepseek.dsh.desktop", "DSH Desktop", TargetFilter::ai},
    {"dev.zcode.app", "ZCode", TargetFilter::ai},
};

constexpr std::string_view kTerminalOwners[] = {"terminal", "iterm", "iterm2", "warp", "wezterm", "alacritty", "kitty"};
constexpr std::string_view kAiOwners[] = {"codex",       "codex desktop", "claude", "claude code",
                                          "claude desktop", "zcode",      "kimi",   "kimicode",
                                          "kimi code",  "dsh",           "dsh desktop"};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string textOf(const Json& target, const char* key) {
  const auto it = target.find(key);
  return it != target.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <std::size_t N>
bool listed(const std::string_view (&names)[N], const std::string& name) {
  for (const auto n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

std::vector<TargetAppGroup> TargetRegistry::groups(const std::vector<Json>& targets, TargetFilter filter,
                                                   const std::string& query) {
  const std::string q = lower(text::trim(query));
  std::vector<TargetAppGroup> out;
  std::map<std::string, std::size_t> byKey;
  for (const Json& target : targets) {
    if (!target.is_object() || textOf(target, "type") != "window") continue;
    const std::string bundle = lower(textOf(target, "bundle_id"));
    const std::string owner = text::trim(textOf(target, "owner"));
    const KnownApp* known = nullptr;
    for (const auto& app : kKnownApps) {
      if (app.bundle == bundle) known = &app;
    }
    TargetFilter kind = TargetFilter::all;
    if (known != nullptr) {
      kind = known->kind;
    } else if (listed(kTerminalOwners, lower(owner))) {
      kind = TargetFilter::terminal;
    } else if (listed(kAiOwners, lower(owner))) {
      kind = TargetFilter::ai;
    }
    if (filter != TargetFilter::all && filter != kind) continue;
    const std::string label = known != nullptr ? std::string(known->label) : !owner.empty() ? owner : "其他应用";
    if (!q.empty() && lower(label).find(q) == std::string::npos &&
        lower(textOf(target, "name")).find(q) == std::string::npos && bundle.find(q) == std::string::npos) {
      continue;
    }
    std::string key;
    if (!bundle.empty()) {
      key = bundle;
    } else if (const auto pid = target.find("pid"); pid != target.end() && pid->is_number_integer()) {
      key = "pid:" + std::to_string(pid->get<std::int64_t>());
    } else {
      const auto id = target.find("id");
      key = "window:" + (id == target.end() ? std::string() : id->is_string() ? id->get<std::string>() : id->dump());
    }
    const auto [it, added] = byKey.emplace(key, out.size());
    if (added) out.push_back(TargetAppGroup{label, {}});
    out[it->second].windows.push_back(target);
  }
  return out;
}

}  // namespace tarvo
