#include "tarvo_video_next/agent/agent_text.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

namespace {

struct tm localPartsOf(UtcTime t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const time_t tt = static_cast<time_t>(seconds);
  struct tm parts {};
  localtime_r(&tt, &parts);
  return parts;
}

}  // namespace

std::string formatLocalDateTime(UtcTime t) {
  const auto p = localPartsOf(t);
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour,
                p.tm_min, p.tm_sec);
  return out;
}

std::string formatLocalHourMinute(UtcTime t) {
  const auto p = localPartsOf(t);
  char out[16];
  std::snprintf(out, sizeof out, "%02d:%02d", p.tm_hour, p.tm_min);
  return out;
}

std::string formatRemaining(Duration remaining) {
  const std::int64_t s = std::clamp<std::int64_t>(remaining.count() / 1000, 0, 359999);
  char out[24];
  std::snprintf(out, sizeof out, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  return out;
}

std::string claimDeviceName(const std::string& hostName) {
  const std::string label = hostName.substr(0, hostName.find('.'));
  // Characters, not bytes: a host name may be any text the system reports.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < label.size();) {
    starts.push_back(i);
    text::nextCodePoint(label, i);
  }
  if (starts.size() < 4) return "Mac-agent";
  return "Mac-" + label.substr(starts[starts.size() - 4]);
}

std::string notificationBadgeText(int unread) {
  if (unread <= 0) return "";
  if (unread >= 100) return "99+";
  return std::to_string(unread);
}

int sidebarWidthFor(int windowWidth) { return std::clamp(windowWidth * 26 / 100, 240, 480); }

// ---- devices, grants and assist requests ----

bool isComputerPlatform(const std::string& platform) {
  return platform == "macos" || platform == "windows" || platform == "linux";
}

bool isPhonePlatform(const std::string& platform) { return platform == "android" || platform == "ios"; }

std::string platformDisplayName(const std::string& platform) {
  if (platform == "macos") return "macOS";
  if (platform == "windows") return "Windows";
  if (platform == "linux") return "Linux";
  if (platform == "android") return "Android";
  if (platform == "ios") return "iOS";
  return platform;
}

std::string deviceActivityText(UtcTime lastSeen, UtcTime now) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - lastSeen).count();
  if (minutes < 1) return "刚刚活跃";
  if (minutes > 59) return std::to_string(minutes / 60) + " 小时内活跃";
  return std::to_string(minutes) + " 分钟内活跃";
}

std::string formatUtcSeen(UtcTime t) {
  std::string text = formatIsoUtc(t);
  if (const auto at = text.find('T'); at != std::string::npos) text[at] = ' ';
  return text;
}

std::string grantScopesText(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) out += (out.empty() ? "" : " · ") + scope;
  return out;
}

std::string assistScopeLabel(const std::vector<std::string>& scopes) {
  const auto holds = [&](const char* scope) { return std::find(scopes.begin(), scopes.end(), scope) != scopes.end(); };
  std::string out = holds("control") ? "观看与控制" : "仅观看";
  if (holds("clipboard")) out += " · 剪贴板";
  if (holds("file")) out += " · 文件传输";
  return out;
}

std::string assistAccountLabel(const std::optional<std::string>& accountId) {
  if (!accountId || accountId->empty()) return "已登录账号";
  const std::string& id = *accountId;
  std::vector<std::size_t> starts;  // characters, not bytes
  for (std::size_t i = 0; i < id.size();) {
    starts.push_back(i);
    text::nextCodePoint(id, i);
  }
  if (starts.size() <= 12) return id;
  return id.substr(0, starts[6]) + "…" + id.substr(starts[starts.size() - 4]);
}

std::string formatLocalMonthDayTime(UtcTime t) {
  const auto p = localPartsOf(t);
  char out[24];
  std::snprintf(out, sizeof out, "%02d-%02d %02d:%02d", p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min);
  return out;
}

}  // namespace tarvo
