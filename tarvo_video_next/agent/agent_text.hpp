#pragma once

// The small texts and figures of the agent's pages, formatted by our own rules (never by the locale): local
// times, the QR countdown, the claim's device name, the notification badge and the sidebar width.

#include <cstdint>
#include <string>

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

}  // namespace tarvo
