#pragma once

// The character cells of a simulated terminal (or of any simulated window's content), and how they are
// drawn with the bitmap font.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::sim {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Colors {
  Rgb background{24, 24, 28};
  Rgb foreground{220, 220, 220};
  friend bool operator==(const Colors&, const Colors&) = default;
};

// Cell geometry in pixels: each 5 x 7 glyph is drawn twice as large in a 12 x 16 cell, the grid inset by a
// 4-pixel margin.
inline constexpr int kGlyphScale = 2;
inline constexpr int kCellWidth = 6 * kGlyphScale;
inline constexpr int kCellHeight = 8 * kGlyphScale;
inline constexpr int kGridMargin = 4;

// The grid size that fits a window image of this size (at least 1 x 1).
std::uint32_t grid_columns_for(std::uint32_t pixel_width);
std::uint32_t grid_rows_for(std::uint32_t pixel_height);

class TextGrid {
 public:
  TextGrid(std::uint32_t columns = 1, std::uint32_t rows = 1);

  std::uint32_t columns() const { return columns_; }
  std::uint32_t rows() const { return rows_; }
  char32_t at(std::uint32_t column, std::uint32_t row) const { return cells_[row * columns_ + column]; }
  // Every cell, rows top to bottom.
  const std::vector<char32_t>& cells() const { return cells_; }
  std::uint32_t cursor_column() const { return cursor_col_; }
  std::uint32_t cursor_row() const { return cursor_row_; }

  // Writes UTF-8 text at the cursor: "\n" starts a new line, "\r" returns to its start, "\b" and DEL erase
  // the character before the cursor, "\t" advances to the next multiple of 8; a full last line scrolls up.
  void write(std::string_view text);
  void put(char32_t c);
  void newline();
  void backspace();
  void clear();
  // Keeps the top-left content that still fits.
  void resize(std::uint32_t columns, std::uint32_t rows);

  // The rows as UTF-8, trailing blanks removed, trailing empty rows dropped.
  std::vector<std::string> text_lines() const;

  // Draws the grid into a B, G, R, A bitmap (alpha 255) of the given pixel size, stride width * 4.
  void render_bgra(std::span<std::uint8_t> bitmap, std::uint32_t width, std::uint32_t height,
                   const Colors& colors) const;
  // Draws one cell over whatever the bitmap held there: its background, then its character.
  void render_cell_bgra(std::span<std::uint8_t> bitmap, std::uint32_t width, std::uint32_t height,
                        const Colors& colors, std::uint32_t column, std::uint32_t row) const;
  // The same picture as R, G, B bytes.
  std::vector<std::uint8_t> render_rgb(std::uint32_t width, std::uint32_t height, const Colors& colors) const;

 private:
  void scroll_up();

  std::uint32_t columns_;
  std::uint32_t rows_;
  std::vector<char32_t> cells_;
  std::uint32_t cursor_col_ = 0;
  std::uint32_t cursor_row_ = 0;
};

// Reads the characters back from an R, G, B picture drawn by `TextGrid::render_rgb` (or a lossy copy of one),
// cell by cell, by matching each cell's dots nearer the foreground colour than the background against the
// font. An unreadable cell reads "?".
std::vector<std::string> read_grid_text(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                        std::uint32_t height, const Colors& colors);

}  // namespace korvel::sim
