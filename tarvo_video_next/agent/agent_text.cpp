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

}  // namespace tarvo
