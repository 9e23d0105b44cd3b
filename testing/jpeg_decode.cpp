#include "testing/jpeg_decode.hpp"

#include <cmath>

#include <turbojpeg.h>

namespace korvel::testing {

std::optional<DecodedJpeg> decode_jpeg(std::span<const std::uint8_t> jpeg) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return std::nullopt;
  DecodedJpeg d;
  int w = 0, h = 0, subsamp = -1, colorspace = -1;
  std::optional<DecodedJpeg> out;
  if (tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &subsamp,
                          &colorspace) == 0) {
    d.width = static_cast<std::uint32_t>(w);
    d.height = static_cast<std::uint32_t>(h);
    d.subsampled = subsamp != TJSAMP_444;
    d.rgb.resize(std::size_t(w) * h * 3);
    if (tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), d.rgb.data(), w, 0, h, TJPF_RGB,
                      0) == 0) {
      out = std::move(d);
    }
  }
  tjDestroy(tj);
  return out;
}

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

}  // namespace korvel::testing
