#pragma once

// The session screen's colours, as 0xAARRGGBB.

#include <cstdint>

namespace tarvo::session_theme {

inline constexpr std::uint32_t kBackground = 0xFF000000;
inline constexpr std::uint32_t kAccent = 0xFF2E7CF6;
inline constexpr std::uint32_t kAccentLight = 0xFF8FB4FF;
inline constexpr std::uint32_t kAccentTint = 0x332E7CF6;
inline constexpr std::uint32_t kPanelSurface = 0xE6111318;  // #111318 at 90 %
inline constexpr std::uint32_t kBarSurface = 0xD9111318;
inline constexpr std::uint32_t kText = 0xFFFFFFFF;
inline constexpr std::uint32_t kTextDim = 0xFFB8BCC6;
inline constexpr std::uint32_t kTextMuted = 0xFF8A8F99;
inline constexpr std::uint32_t kNeutralBorder = 0x33FFFFFF;
inline constexpr std::uint32_t kDanger = 0xFFE5484D;
inline constexpr std::uint32_t kCheck = 0xFF5FD38A;
inline constexpr std::uint32_t kScrollStrip = 0x8C808080;  // grey at 55 %
inline constexpr std::uint32_t kOverlayDim = 0x8C000000;
inline constexpr std::uint32_t kOverlayDark = 0xB3000000;
inline constexpr std::uint32_t kRing = 0xF2FFFFFF;          // white at 95 %
inline constexpr std::uint32_t kRingShadow = 0x59000000;    // black at 35 %

// Status capsule dots.
inline constexpr std::uint32_t kDotConnecting = 0xFFFFC53D;
inline constexpr std::uint32_t kDotDisconnected = 0xFFE5484D;
inline constexpr std::uint32_t kDotViewOnly = 0xFF8FB4FF;
inline constexpr std::uint32_t kDotRecovering = 0xFFFF9A3D;
inline constexpr std::uint32_t kDotGood = 0xFF5FD38A;

}  // namespace tarvo::session_theme
