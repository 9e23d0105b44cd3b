#include "testing/terminal_screen.hpp"

#include <algorithm>
#include <cstring>

namespace korvel::testing {

namespace {

// A 7 x 12 glyph for each printable character, from a hash of the character: blocky, but with the edges and
// the mostly-background statistics of real text.
bool glyph_bit(char c, std::uint32_t x, std::uint32_t y) {
  if (c == ' ') return false;
  std::uint32_t h = static_cast<std::uint8_t>(c) * 2654435761u;
  h ^= (y / 2) * 40503u + (x / 2) * 9973u;
  h *= 0x9E3779B1u;
  return ((h >> 13) & 3) == 0 || x == 0 || (y == 11 && (h & 1));
}

struct Theme {
  std::uint8_t bg[3];
  std::uint8_t fg[3];
};

constexpr Theme kThemes[] = {
    {{30, 30, 36}, {200, 205, 190}},
    {{250, 250, 245}, {20, 40, 60}},
    {{0, 43, 54}, {131, 148, 150}},
};

}  // namespace

TerminalScreen::TerminalScreen(std::uint32_t width, std::uint32_t height) : width_(0), height_(0) {
  resize(width, height);
}

void TerminalScreen::resize(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t cols = std::max<std::uint32_t>(width / kCellWidth, 1);
  const std::uint32_t rows = std::max<std::uint32_t>(height / kCellHeight, 1);
  std::vector<char> grid(std::size_t{cols} * rows, ' ');
  for (std::uint32_t r = 0; r < std::min(rows, rows_) && !grid_.empty(); ++r) {
    for (std::uint32_t c = 0; c < std::min(cols, cols_); ++c) grid[std::size_t{r} * cols + c] = cell(c, r);
  }
  width_ = width;
  height_ = height;
  cols_ = cols;
  rows_ = rows;
  grid_ = std::move(grid);
  cursor_col_ = std::min(cursor_col_, cols_ - 1);
  cursor_row_ = std::min(cursor_row_, rows_ - 1);
}

void TerminalScreen::newline() {
  cursor_col_ = 0;
  if (cursor_row_ + 1 < rows_) {
    ++cursor_row_;
    return;
  }
  std::memmove(grid_.data(), grid_.data() + cols_, grid_.size() - cols_);
  std::fill(grid_.end() - cols_, grid_.end(), ' ');
}

void TerminalScreen::type(std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      newline();
      continue;
    }
    cell(cursor_col_, cursor_row_) = c;
    if (++cursor_col_ == cols_) newline();
  }
}

void TerminalScreen::fill(std::uint32_t seed) {
  std::uint32_t s = seed * 747796405u + 2891336453u;
  for (std::uint32_t r = 0; r < rows_; ++r) {
    s = s * 1664525u + 1013904223u;
    const std::uint32_t len = (s >> 8) % (cols_ + 1);
    for (std::uint32_t c = 0; c < cols_; ++c) {
      s = s * 1664525u + 1013904223u;
      cell(c, r) = c < len ? static_cast<char>('!' + (s >> 24) % 94) : ' ';
    }
  }
  cursor_col_ = 0;
  cursor_row_ = rows_ - 1;
}

core::CapturedFrame TerminalScreen::render() const {
  const Theme& theme = kThemes[theme_ % std::size(kThemes)];
  core::CapturedFrame frame = core::CapturedFrame::allocate(width_, height_);
  std::uint8_t* px = frame.pixels.mutable_data();
  const std::size_t stride = std::size_t{width_} * 3;
  for (std::uint32_t y = 0; y < height_; ++y) {
    std::uint8_t* line = px + y * stride;
    const std::uint32_t row = y / kCellHeight;
    const std::uint32_t gy = y % kCellHeight;
    for (std::uint32_t x = 0; x < width_; ++x) {
      const std::uint32_t col = x / kCellWidth;
      const std::uint32_t gx = x % kCellWidth;
      bool on = false;
      if (row < rows_ && col < cols_) {
        const char c = grid_[std::size_t{row} * cols_ + col];
        on = gx >= 1 && gx < 8 && gy >= 3 && gy < 15 && glyph_bit(c, gx - 1, gy - 3);
        if (cursor_visible_ && row == cursor_row_ && col == cursor_col_) on = !on;
      }
      const std::uint8_t* rgb = on ? theme.fg : theme.bg;
      line[x * 3] = rgb[0];
      line[x * 3 + 1] = rgb[1];
      line[x * 3 + 2] = rgb[2];
    }
  }
  return frame;
}

}  // namespace korvel::testing
