#pragma once

// The small texts and figures of the agent's pages, formatted by our own rules (never by the locale): local
// times, the QR countdown, the claim's device name, the notification badge, the sidebar width, and the device,
// grant and assist texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"

namespace tarvo {

// "2026-01-01 08:30:00": local date and time, every field with leading zeros.
std::string formatLocalDateTime(UtcTime t);
// "08:30": local hours and minutes.
std::string formatLocalHourMinute(UtcTime t);
// The QR countdown: whole seconds (toward zero) held in 0..359,999, as minutes ":" two-digit seconds.
std::string formatRemaining(Duration remaining);
// The claim's device name: "Mac-" and the last 4 characters of the host name's first label, or "agent" when
// that label is shorter than 4.
std::string claimDeviceName(const std::string& hostName);
// The notification badge: nothing for 0 or less, the count up to 99, "99+" from 100 on.
std::string notificationBadgeText(int unread);
// The sidebar's width beside a window `windowWidth` wide: 0.26 of it, held in 240..480.
int sidebarWidthFor(int windowWidth);

// ---- devices, grants and assist requests ----

// "macos", "windows" and "linux" are computers; "android" and "ios" phones or tablets; anything else neither.
bool isComputerPlatform(const std::string& platform);
bool isPhonePlatform(const std::string& platform);
// "macOS", "Windows", "Linux", "Android", "iOS"; any other text unchanged.
std::string platformDisplayName(const std::string& platform);
// How recently a device was seen, in whole minutes (truncated) before `now`: "刚刚活跃" below one minute (a
// time in the future too), "N 分钟内活跃" up to 59, then "N 小时内活跃" in whole hours.
std::string deviceActivityText(UtcTime lastSeen, UtcTime now);
// "2026-01-01 08:30:00.250Z": UTC with milliseconds, and microseconds when there are any.
std::string formatUtcSeen(UtcTime t);
// A grant's scopes joined with " · "; empty without scopes.
std::string grantScopesText(const std::vector<std::string>& scopes);
// An assist request's scopes: "观看与控制" with "control", else "仅观看"; then "剪贴板" and "文件传输" as held;
// joined with " · ".
std::string assistScopeLabel(const std::vector<std::string>& scopes);
// The redeeming account: "已登录账号" when absent or empty; whole up to 12 characters; else its first 6, "…"
// and its last 4.
std::string assistAccountLabel(const std::optional<std::string>& accountId);
// "03-07 09:05": local month, day, hours and minutes.
std::string formatLocalMonthDayTime(UtcTime t);

}  // namespace tarvo
