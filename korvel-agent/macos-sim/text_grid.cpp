#include "korvel-agent/macos-sim/text_grid.hpp"

#include <algorithm>
#include <array>

#include "korvel-agent/macos-sim/font.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::sim {

std::uint32_t grid_columns_for(std::uint32_t pixel_width) {
  const std::int64_t usable = std::int64_t{pixel_width} - 2 * kGridMargin;
  return static_cast<std::uint32_t>(std::max<std::int64_t>(1, usable / kCellWidth));
}

std::uint32_t grid_rows_for(std::uint32_t pixel_height) {
  const std::int64_t usable = std::int64_t{pixel_height} - 2 * kGridMargin;
  return static_cast<std::uint32_t>(std::max<std::int64_t>(1, usable / kCellHeight));
}

TextGrid::TextGrid(std::uint32_t columns, std::uint32_t rows)
    : columns_(std::max(columns, 1u)), rows_(std::max(rows, 1u)), cells_(std::size_t{columns_} * rows_, U' ') {}

void TextGrid::scroll_up() {
  std::move(cells_.begin() + columns_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - columns_, cells_.end(), U' ');
}

void TextGrid::newline() {
  cursor_col_ = 0;
  if (cursor_row_ + 1 < rows_) {
    ++cursor_row_;
  } else {
    scroll_up();
  }
}

void TextGrid::put(char32_t c) {
  if (cursor_col_ >= columns_) newline();
  cells_[std::size_t{cursor_row_} * columns_ + cursor_col_] = c;
  ++cursor_col_;
}

void TextGrid::backspace() {
  if (cursor_col_ == 0) return;
  --cursor_col_;
  cells_[std::size_t{cursor_row_} * columns_ + cursor_col_] = U' ';
}

void TextGrid::clear() {
  std::fill(cells_.begin(), cells_.end(), U' ');
  cursor_col_ = cursor_row_ = 0;
}

void TextGrid::write(std::string_view text) {
  const std::string valid = platform::decode_utf8_lossy(text);
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const char32_t c = platform::next_code_point(valid, pos);
    switch (c) {
      case U'\n': newline(); break;
      case U'\r': cursor_col_ = 0; break;
      case U'\b':
      case 0x7F: backspace(); break;
      case U'\t':
        do {
          put(U' ');
        } while (cursor_col_ % 8 != 0 && cursor_col_ < columns_);
        break;
      default:
        if (c >= 0x20) put(c);
    }
  }
}

void TextGrid::resize(std::uint32_t columns, std::uint32_t rows) {
  columns = std::max(columns, 1u);
  rows = std::max(rows, 1u);
  std::vector<char32_t> cells(std::size_t{columns} * rows, U' ');
  for (std::uint32_t r = 0; r < std::min(rows, rows_); ++r) {
    for (std::uint32_t c = 0; c < std::min(columns, columns_); ++c) cells[r * columns + c] = at(c, r);
  }
  cells_ = std::move(cells);
  columns_ = columns;
  rows_ = rows;
  cursor_col_ = std::min(cursor_col_, columns_);
  cursor_row_ = std::min(cursor_row_, rows_ - 1);
}

std::vector<std::string> TextGrid::text_lines() const {
  std::vector<std::string> out;
  for (std::uint32_t r = 0; r < rows_; ++r) {
    std::string line;
    for (std::uint32_t c = 0; c < columns_; ++c) platform::append_utf8(line, at(c, r));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(std::move(line));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

namespace {

void grid_fill_pixel(std::span<std::uint8_t> bitmap, std::size_t i, const Rgb& c) {
  bitmap[i * 4] = c.b;
  bitmap[i * 4 + 1] = c.g;
  bitmap[i * 4 + 2] = c.r;
  bitmap[i * 4 + 3] = 255;
}

// The glyph's dots of one character, drawn at the cell's place (clipped to the bitmap).
void grid_draw_glyph(std::span<std::uint8_t> bitmap, std::uint32_t width, std::uint32_t height, const Rgb& foreground,
                char32_t ch, std::int64_t x0, std::int64_t y0) {
  const Glyph& g = glyph_for(ch);
  for (int gy = 0; gy < kGlyphHeight; ++gy) {
    for (int gx = 0; gx < kGlyphWidth; ++gx) {
      if (!(g[gy] & (1 << (4 - gx)))) continue;
      for (int sy = 0; sy < kGlyphScale; ++sy) {
        for (int sx = 0; sx < kGlyphScale; ++sx) {
          const std::int64_t x = x0 + gx * kGlyphScale + sx;
          const std::int64_t y = y0 + gy * kGlyphScale + sy;
          if (x < width && y < height) grid_fill_pixel(bitmap, static_cast<std::size_t>(y * width + x), foreground);
        }
      }
    }
  }
}

}  // namespace

void TextGrid::render_bgra(std::span<std::uint8_t> bitmap, std::uint32_t width, std::uint32_t height,
                           const Colors& colors) const {
  const std::size_t pixels = std::size_t{width} * height;
  for (std::size_t i = 0; i < pixels; ++i) grid_fill_pixel(bitmap, i, colors.background);
  for (std::uint32_t r = 0; r < rows_; ++r) {
    for (std::uint32_t c = 0; c < columns_; ++c) {
      const char32_t ch = at(c, r);
      if (ch == U' ') continue;
      grid_draw_glyph(bitmap, width, height, colors.foreground, ch, kGridMargin + std::int64_t{c} * kCellWidth,
                 kGridMargin + std::int64_t{r} * kCellHeight);
    }
  }
}

void TextGrid::render_cell_bgra(std::span<std::uint8_t> bitmap, std::uint32_t width, std::uint32_t height,
                                const Colors& colors, std::uint32_t column, std::uint32_t row) const {
  const std::int64_t x0 = kGridMargin + std::int64_t{column} * kCellWidth;
  const std::int64_t y0 = kGridMargin + std::int64_t{row} * kCellHeight;
  for (std::int64_t y = y0; y < std::min<std::int64_t>(y0 + kCellHeight, height); ++y) {
    for (std::int64_t x = x0; x < std::min<std::int64_t>(x0 + kCellWidth, width); ++x) {
      grid_fill_pixel(bitmap, static_cast<std::size_t>(y * width + x), colors.background);
    }
  }
  const char32_t ch = at(column, row);
  if (ch != U' ') grid_draw_glyph(bitmap, width, height, colors.foreground, ch, x0, y0);
}

std::vector<std::uint8_t> TextGrid::render_rgb(std::uint32_t width, std::uint32_t height,
                                               const Colors& colors) const {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  render_bgra(bgra, width, height, colors);
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    rgb[i * 3] = bgra[i * 4 + 2];
    rgb[i * 3 + 1] = bgra[i * 4 + 1];
    rgb[i * 3 + 2] = bgra[i * 4];
  }
  return rgb;
}

std::vector<std::string> read_grid_text(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                        std::uint32_t height, const Colors& colors) {
  std::vector<std::string> out;
  if (rgb.size() != std::size_t{width} * height * 3) return out;
  const std::uint32_t columns = grid_columns_for(width);
  const std::uint32_t rows = grid_rows_for(height);
  const auto distance = [](const std::array<int, 3>& a, const Rgb& b) {
    const int dr = a[0] - b.r, dg = a[1] - b.g, db = a[2] - b.b;
    return dr * dr + dg * dg + db * db;
  };
  // A glyph dot is foreground when its pixels' mean colour is nearer the foreground than the background, so
  // that pictures that went through a lossy codec read too.
  const auto is_fg = [&](std::int64_t x, std::int64_t y) {
    std::array<int, 3> sum{};
    int n = 0;
    for (int sy = 0; sy < kGlyphScale; ++sy) {
      for (int sx = 0; sx < kGlyphScale; ++sx) {
        if (x + sx >= width || y + sy >= height) continue;
        const std::size_t i = static_cast<std::size_t>((y + sy) * width + x + sx) * 3;
        for (int k = 0; k < 3; ++k) sum[k] += rgb[i + k];
        ++n;
      }
    }
    if (n == 0) return false;
    for (auto& v : sum) v /= n;
    return distance(sum, colors.foreground) < distance(sum, colors.background);
  };
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::string line;
    for (std::uint32_t c = 0; c < columns; ++c) {
      const std::int64_t x0 = kGridMargin + std::int64_t{c} * kCellWidth;
      const std::int64_t y0 = kGridMargin + std::int64_t{r} * kCellHeight;
      Glyph g{};
      for (int gy = 0; gy < kGlyphHeight; ++gy) {
        for (int gx = 0; gx < kGlyphWidth; ++gx) {
          if (is_fg(x0 + gx * kGlyphScale, y0 + gy * kGlyphScale)) g[gy] |= static_cast<std::uint8_t>(1 << (4 - gx));
        }
      }
      platform::append_utf8(line, char_for_glyph(g).value_or(U'?'));
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(std::move(line));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace korvel::sim
