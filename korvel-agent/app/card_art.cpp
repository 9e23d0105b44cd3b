// The artwork of the two pairing card templates, drawn once and kept as PNG data.

#include <string_view>

#include "korvel-agent/app/qrcode.hpp"
#include "korvel-agent/macos-sim/font.hpp"

namespace korvel::app {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kInk{0x1d, 0x27, 0x33};
constexpr Rgb kMuted{0x5b, 0x67, 0x75};
constexpr Rgb kFrame{0xd8, 0xde, 0xe6};

void fill_rect(Image& img, int x, int y, int w, int h, Rgb c) {
  for (int yy = std::max(0, y); yy < std::min<int>(img.height, y + h); ++yy) {
    for (int xx = std::max(0, x); xx < std::min<int>(img.width, x + w); ++xx) {
      auto* p = img.at(static_cast<std::uint32_t>(xx), static_cast<std::uint32_t>(yy));
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

// A square with corners cut round.
void fill_rounded(Image& img, int x, int y, int side, int radius, Rgb c) {
  for (int yy = 0; yy < side; ++yy) {
    for (int xx = 0; xx < side; ++xx) {
      const int cx = xx < radius ? radius - xx : (xx >= side - radius ? xx - (side - radius - 1) : 0);
      const int cy = yy < radius ? radius - yy : (yy >= side - radius ? yy - (side - radius - 1) : 0);
      if (cx * cx + cy * cy > radius * radius) continue;
      fill_rect(img, x + xx, y + yy, 1, 1, c);
    }
  }
}

void frame_rect(Image& img, int x, int y, int w, int h, int t, Rgb c) {
  fill_rect(img, x, y, w, t, c);
  fill_rect(img, x, y + h - t, w, t, c);
  fill_rect(img, x, y, t, h, c);
  fill_rect(img, x + w - t, y, t, h, c);
}

int text_width(std::string_view text, int scale) {
  return static_cast<int>(text.size()) * (sim::kGlyphWidth + 1) * scale - scale;
}

void draw_text(Image& img, std::string_view text, int x, int y, int scale, Rgb c) {
  for (const char ch : text) {
    const auto& glyph = sim::glyph_for(static_cast<unsigned char>(ch));
    for (int row = 0; row < sim::kGlyphHeight; ++row) {
      for (int col = 0; col < sim::kGlyphWidth; ++col) {
        if (glyph[static_cast<std::size_t>(row)] & (0x10 >> col)) {
          fill_rect(img, x + col * scale, y + row * scale, scale, scale, c);
        }
      }
    }
    x += (sim::kGlyphWidth + 1) * scale;
  }
}

std::vector<std::uint8_t> draw_template(std::string_view title, std::string_view caption, Rgb accent) {
  Image img = Image::filled(kCardWidth, kCardHeight, 3, 255);
  // Logo and title, centred together.
  constexpr int kLogo = 64;
  constexpr int kTitleScale = 6;
  const int title_w = text_width(title, kTitleScale);
  const int row_w = kLogo + 24 + title_w;
  const int left = (static_cast<int>(kCardWidth) - row_w) / 2;
  fill_rounded(img, left, 48, kLogo, 14, accent);
  draw_text(img, ">_", left + 10, 48 + 18, 4, kWhite);
  draw_text(img, title, left + kLogo + 24, 48 + (kLogo - 7 * kTitleScale) / 2, kTitleScale, kInk);
  // The white field around the code.
  frame_rect(img, static_cast<int>(kCardQrX) - 12, static_cast<int>(kCardQrY) - 12, static_cast<int>(kCardQrSide) + 24,
             static_cast<int>(kCardQrSide) + 24, 2, kFrame);
  // Caption.
  constexpr int kCaptionScale = 3;
  draw_text(img, caption, (static_cast<int>(kCardWidth) - text_width(caption, kCaptionScale)) / 2, 616, kCaptionScale,
            kMuted);
  fill_rect(img, 0, kCardHeight - 8, kCardWidth, 8, accent);
  auto png = encode_png(img);
  return png ? std::move(*png) : std::vector<std::uint8_t>{};
}

}  // namespace

const std::vector<std::uint8_t>& direct_card_template_png() {
  static const std::vector<std::uint8_t> png = draw_template("Tarvo_LAN", "LAN direct connect", {0x1f, 0x6f, 0xeb});
  return png;
}

const std::vector<std::uint8_t>& relay_card_template_png() {
  static const std::vector<std::uint8_t> png =
      draw_template("Tarvo_NAT", "Cross-network relay", {0x7a, 0x3c, 0xe0});
  return png;
}

}  // namespace korvel::app
