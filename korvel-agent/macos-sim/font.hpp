#pragma once

// A 5 x 7 bitmap font for printable ASCII; every other character draws as a box.

#include <array>
#include <cstdint>
#include <optional>

namespace korvel::sim {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Seven rows, top to bottom; bit 4 of a row is its leftmost pixel.
using Glyph = std::array<std::uint8_t, kGlyphHeight>;

const Glyph& glyph_for(char32_t c);
// The character drawn by exactly this glyph: ' ' for a blank one, U+FFFD for the box, nothing otherwise.
std::optional<char32_t> char_for_glyph(const Glyph& g);

}  // namespace korvel::sim
