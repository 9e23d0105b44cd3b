#pragma once

// The keys of the watching side's key actions, as macOS virtual key codes (0..127), and the keysyms they
// are on this X display. The Mac's Command key is Control here: the shortcuts a Mac user types for copy,
// paste or select all are Control shortcuts on a Linux desktop. Option is Alt.

#include <cstdint>
#include <optional>

namespace tarvo::x11 {

// The keysym of `code`; 0 for a key that has nothing to press here (fn); nothing for a code no key has.
std::optional<std::uint32_t> keysymForMacKey(int code);

// The keysym that types `cp` as text: Return for a line break, Tab, the Latin-1 keysyms for their
// characters, the Unicode keysyms for the rest; 0 for a control character, which types nothing.
std::uint32_t keysymForCharacter(char32_t cp);

// How many wheel steps a scroll amount makes; `remainder` keeps what is left below one step, with its sign,
// for the next scroll. One step is 120, a mouse wheel's notch.
int wheelSteps(int amount, int& remainder);

}  // namespace tarvo::x11
