#include "tarvo_video_next/platform/linux/mac_keys.hpp"

#include <array>

#include <X11/keysym.h>

namespace tarvo::x11 {

namespace {

constexpr std::uint32_t kNoKey = 0xffffffff;  // a code no key has
constexpr std::uint32_t kNothing = 0;         // a key with nothing to press here

// The multimedia keys' keysyms (XF86keysym.h).
constexpr std::uint32_t kAudioRaiseVolume = 0x1008FF13;
constexpr std::uint32_t kAudioLowerVolume = 0x1008FF11;
constexpr std::uint32_t kAudioMute = 0x1008FF12;

constexpr std::array<std::uint32_t, 128> kMacKeys = {
    XK_a, XK_s, XK_d, XK_f, XK_h, XK_g, XK_z, XK_x,                                       // 0..7
    XK_c, XK_v, XK_section, XK_b, XK_q, XK_w, XK_e, XK_r,                                 // 8..15
    XK_y, XK_t, XK_1, XK_2, XK_3, XK_4, XK_6, XK_5,                                       // 16..23
    XK_equal, XK_9, XK_7, XK_minus, XK_8, XK_0, XK_bracketright, XK_o,                    // 24..31
    XK_u, XK_bracketleft, XK_i, XK_p, XK_Return, XK_l, XK_j, XK_apostrophe,               // 32..39
    XK_k, XK_semicolon, XK_backslash, XK_comma, XK_slash, XK_n, XK_m, XK_period,          // 40..47
    XK_Tab, XK_space, XK_grave, XK_BackSpace, kNoKey, XK_Escape, XK_Control_R, XK_Control_L,  // 48..55
    XK_Shift_L, XK_Caps_Lock, XK_Alt_L, XK_Control_L, XK_Shift_R, XK_Alt_R, XK_Control_R, kNothing,  // 56..63
    XK_F17, XK_KP_Decimal, kNoKey, XK_KP_Multiply, kNoKey, XK_KP_Add, kNoKey, XK_Clear,   // 64..71
    kAudioRaiseVolume, kAudioLowerVolume, kAudioMute, XK_KP_Divide, XK_KP_Enter, kNoKey, XK_KP_Subtract, XK_F18,  // 72..79
    XK_F19, XK_KP_Equal, XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5,            // 80..87
    XK_KP_6, XK_KP_7, XK_F20, XK_KP_8, XK_KP_9, XK_yen, XK_underscore, XK_KP_Separator,   // 88..95
    XK_F5, XK_F6, XK_F7, XK_F3, XK_F8, XK_F9, XK_Eisu_toggle, XK_F11,                     // 96..103
    XK_Hiragana_Katakana, XK_F13, XK_F16, XK_F14, kNoKey, XK_F10, XK_Menu, XK_F12,        // 104..111
    kNoKey, XK_F15, XK_Insert, XK_Home, XK_Prior, XK_Delete, XK_F4, XK_End,               // 112..119
    XK_F2, XK_Next, XK_F1, XK_Left, XK_Right, XK_Down, XK_Up, kNoKey,                     // 120..127
};

constexpr int kWheelStep = 120;

}  // namespace

std::optional<std::uint32_t> keysymForMacKey(int code) {
  if (code < 0 || code >= static_cast<int>(kMacKeys.size())) return std::nullopt;
  const std::uint32_t keysym = kMacKeys[static_cast<std::size_t>(code)];
  if (keysym == kNoKey) return std::nullopt;
  return keysym;
}

std::uint32_t keysymForCharacter(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp > 0x10ffff) return 0;
  if (cp < 0x100) return static_cast<std::uint32_t>(cp);
  return 0x01000000u | static_cast<std::uint32_t>(cp);
}

int wheelSteps(int amount, int& remainder) {
  const int total = remainder + amount;
  const int steps = total / kWheelStep;  // toward zero
  remainder = total - steps * kWheelStep;
  return steps;
}

}  // namespace tarvo::x11
