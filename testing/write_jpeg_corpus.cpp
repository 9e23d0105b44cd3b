// Writes the frame pipeline's JPEGs, each beside its source pixels, for the independent decoder check
// (korvel-agent/frames/testdata/check_jpeg_corpus.py): whole frames at every quality the agent uses, quality
// edge values, edge-padded sizes, and the patches of a diff.
//
// Usage: korvel_jpeg_corpus <folder>. Writes <name>.jpg, <name>.rgb and manifest.txt
// ("name width height quality" per line).

#include <cstdio>
#include <fstream>
#include <string>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/frames/frame_image.hpp"
#include "korvel-agent/frames/frame_transport.hpp"
#include "testing/terminal_screen.hpp"

using namespace korvel;

namespace {

std::string folder;
std::ofstream manifest;

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void add(const std::string& name, std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h, int quality,
         const core::Buffer& jpeg) {
  write_file(folder + "/" + name + ".rgb", rgb);
  write_file(folder + "/" + name + ".jpg", jpeg);
  manifest << name << ' ' << w << ' ' << h << ' ' << quality << '\n';
}

bool encode(const std::string& name, const core::CapturedFrame& f, int quality) {
  auto jpeg = core::encode_rgb_jpeg(f.pixels, f.width, f.height, static_cast<std::uint8_t>(quality));
  if (!jpeg) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), jpeg.error().to_string().c_str());
    return false;
  }
  add(name, f.pixels, f.width, f.height, quality, *jpeg);
  return true;
}

core::CapturedFrame gradient(std::uint32_t w, std::uint32_t h) {
  core::CapturedFrame f = core::CapturedFrame::allocate(w, h);
  std::uint8_t* px = f.pixels.mutable_data();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px + (std::size_t{y} * w + x) * 3;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u));
      p[2] = static_cast<std::uint8_t>(128 + (x ^ y) % 64);
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  core::logger("core::frame_transport")->set_level(spdlog::level::warn);
  folder = argv[1];
  manifest.open(folder + "/manifest.txt");
  bool ok = true;

  testing::TerminalScreen screen(641, 367);
  screen.fill(21);
  const core::CapturedFrame term = screen.render();
  for (int q : {40, 55, 65, 85}) ok &= encode("terminal_q" + std::to_string(q), term, q);
  // Quality 0 counts as 1, 200 as 100 (the manifest names the quality the tables must show).
  const core::CapturedFrame grad = gradient(33, 17);
  for (int q : {1, 50, 100}) ok &= encode("gradient_q" + std::to_string(q), grad, q);
  {
    auto j0 = core::encode_rgb_jpeg(grad.pixels, 33, 17, 0);
    auto j200 = core::encode_rgb_jpeg(grad.pixels, 33, 17, 200);
    ok &= j0 && j200;
    if (ok) {
      add("gradient_q0", grad.pixels, 33, 17, 1, *j0);
      add("gradient_q200", grad.pixels, 33, 17, 100, *j200);
    }
  }
  ok &= encode("pixel_q85", gradient(1, 1), 85);
  ok &= encode("wide_q55", gradient(2048, 9), 55);

  // A full frame and the patches of diffs, through the transport.
  core::FrameTransport transport;
  transport.periodic_refresh = false;
  const auto now = std::chrono::steady_clock::now();
  testing::TerminalScreen live(320, 200);
  live.fill(4);
  core::CapturedFrame first = live.render();
  auto full = transport.encode_next(1, first, 55, now);
  if (full && *full) {
    add("transport_full", first.pixels, first.width, first.height, 55,
        (*full)->message.get_if<core::ServerMessage::FrameFull>()->data);
  } else {
    ok = false;
  }
  int patch = 0;
  for (const char* typed : {"x", "yz", " make"}) {
    live.type(typed);
    core::CapturedFrame frame = live.render();
    auto out = transport.encode_next(1, frame, 55, now);
    if (!out || !*out || (*out)->is_full()) {
      std::fprintf(stderr, "typing \"%s\" did not give a diff\n", typed);
      ok = false;
      continue;
    }
    const auto& diff = *(*out)->message.get_if<core::ServerMessage::FrameDiff>();
    for (std::size_t i = 0; i < diff.regions.size(); ++i) {
      const core::DiffRegion r = diff.regions[i];
      auto crop = core::crop_rgb_region(frame, r);
      ok &= crop.has_value();
      if (crop) add("transport_patch" + std::to_string(patch++), *crop, r.width, r.height, 55, diff.region_data[i]);
    }
  }
  manifest.close();
  return ok ? 0 : 1;
}
