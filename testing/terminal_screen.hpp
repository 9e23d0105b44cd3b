#pragma once

// A synthetic terminal for frame-pipeline tests and benchmarks: a grid of characters drawn into an RGB frame
// with a blocky procedural font, a cursor, typing, scrolling and resizing. Deterministic.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/wire/discovery.hpp"

namespace korvel::testing {

class TerminalScreen {
 public:
  static constexpr std::uint32_t kCellWidth = 9;
  static constexpr std::uint32_t kCellHeight = 18;

  // A screen of the given pixel size; the grid holds as many whole cells as fit (at least one).
  TerminalScreen(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t columns() const { return cols_; }
  std::uint32_t rows() const { return rows_; }

  // Writes text at the cursor; '\n' starts a new line, scrolling the grid up at the bottom.
  void type(std::string_view text);
  void newline();
  void set_cursor_visible(bool visible) { cursor_visible_ = visible; }
  void toggle_cursor() { cursor_visible_ = !cursor_visible_; }
  // Fills every cell with text derived from `seed` (a full-screen redraw, as after `clear; ls -l`).
  void fill(std::uint32_t seed);
  // Changes the pixel size, keeping the text that still fits.
  void resize(std::uint32_t width, std::uint32_t height);
  // Changes the colour scheme, so that every pixel of the background changes.
  void set_theme(std::uint32_t theme) { theme_ = theme; }

  core::CapturedFrame render() const;

 private:
  char& cell(std::uint32_t col, std::uint32_t row) { return grid_[std::size_t{row} * cols_ + col]; }

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t cols_ = 1;
  std::uint32_t rows_ = 1;
  std::vector<char> grid_;
  std::uint32_t cursor_col_ = 0;
  std::uint32_t cursor_row_ = 0;
  bool cursor_visible_ = true;
  std::uint32_t theme_ = 0;
};

}  // namespace korvel::testing
