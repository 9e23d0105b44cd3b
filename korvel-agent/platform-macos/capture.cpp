#include "korvel-agent/platform-macos/capture.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/frames/frame_diff.hpp"
#include "korvel-agent/frames/frame_image.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::platform {

namespace {

auto capture_log() { return core::logger("platform::macos"); }

constexpr std::string_view kRestoreScriptTemplate = R"(tell application "System Events"
	set matched to false
	repeat with p in (every process whose background only is false)
		try
			repeat with w in (every window of p)
				try
					if (value of attribute "AXWindowNumber" of w) is {} then
						try
							set value of attribute "AXMinimized" of w to false
						end try
						try
							perform action "AXRaise" of w
						end try
						set matched to true
						exit repeat
					end if
				end try
			end repeat
		end try
		if matched then exit repeat
	end repeat
end tell)";

bool worth_restoring(const Error& e) {
  const std::string text = e.to_string();
  return contains(text, "returned null") || contains(text, "0x0 image");
}

// Picture numbers are unique in the process, so that no two windows' pictures are ever taken for the same.
std::uint64_t next_picture_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One rectangle of a width-pixel-wide image: x0 <= x < x1, y0 <= y < y1.
struct CaptureRect {
  std::uint32_t x0, y0, x1, y1;
};

CaptureRect capture_tile_rect(std::uint32_t column, std::uint32_t row, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t x0 = column * kCaptureTile;
  const std::uint32_t y0 = row * kCaptureTile;
  return {x0, y0, std::min(width, x0 + kCaptureTile), std::min(height, y0 + kCaptureTile)};
}

// Converts one rectangle of a B, G, R, A bitmap into the same rectangle of an R, G, B picture.
void convert_bgra_rect(const std::uint8_t* bgra, std::uint8_t* rgb, std::uint32_t width, const CaptureRect& r) {
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    const std::uint8_t* in = bgra + (std::size_t{y} * width + r.x0) * 4;
    std::uint8_t* out = rgb + (std::size_t{y} * width + r.x0) * 3;
    for (std::uint32_t x = r.x0; x < r.x1; ++x, in += 4, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
}

// Whether the colours of one rectangle of the bitmap differ from the picture's (alpha does not count).
bool bgra_colours_differ(const std::uint8_t* bgra, const std::uint8_t* rgb, std::uint32_t width, const CaptureRect& r) {
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    const std::uint8_t* in = bgra + (std::size_t{y} * width + r.x0) * 4;
    const std::uint8_t* have = rgb + (std::size_t{y} * width + r.x0) * 3;
    for (std::uint32_t x = r.x0; x < r.x1; ++x, in += 4, have += 3) {
      if (have[0] != in[2] || have[1] != in[1] || have[2] != in[0]) return true;
    }
  }
  return false;
}

// Copies one rectangle between two images of the same size with `bpp` bytes a pixel.
void copy_pixel_rect(const std::uint8_t* from, std::uint8_t* to, std::uint32_t width, std::uint32_t bpp,
                     const CaptureRect& r) {
  const std::size_t row_bytes = std::size_t{r.x1 - r.x0} * bpp;
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    const std::size_t at = (std::size_t{y} * width + r.x0) * bpp;
    std::memcpy(to + at, from + at, row_bytes);
  }
}

}  // namespace

std::string restore_window_script(std::uint64_t window_id) {
  return fmt::format(fmt::runtime(std::string(kRestoreScriptTemplate)), window_id);
}

core::CapturedFrame bgra_to_rgb_frame(std::span<const std::uint8_t> bitmap, std::uint32_t width,
                                      std::uint32_t height) {
  core::CapturedFrame frame = core::CapturedFrame::allocate(width, height);
  convert_bgra_rect(bitmap.data(), frame.pixels.mutable_data(), width, CaptureRect{0, 0, width, height});
  return frame;
}

MacCapturer::MacCapturer(MacSystem sys) : sys_(sys) {}

core::Expected<core::CapturedFrame> MacCapturer::capture_once(std::uint64_t window_id) {
  auto image = sys_.window_server.create_window_image(window_id);
  if (!image) {
    kept_.erase(window_id);
    return core::unexpected(Error(fmt::format(
        "capture.screen_recording: CGWindowListCreateImage returned null for window {} (enable Screen Recording for "
        "Tarvo-Agent)",
        window_id)));
  }
  const std::uint32_t width = image->width();
  const std::uint32_t height = image->height();
  if (width == 0 || height == 0) {
    kept_.erase(window_id);
    return core::unexpected(Error(fmt::format("CGWindowListCreateImage returned 0x0 image for window {}", window_id)));
  }
  const std::size_t size = std::size_t{width} * height * 4;
  std::span<const std::uint8_t> bitmap;
  const bool own_bytes = [&] {
    auto own = image->bgra_bytes();
    if (!own || own->size() != size) return false;
    bitmap = *own;
    return true;
  }();
  if (!own_bytes) {
    scratch_.assign(size, 0);
    if (!image->draw_bgra(scratch_)) {
      kept_.erase(window_id);
      return core::unexpected(Error(fmt::format("CGBitmapContextCreate failed for window {}", window_id)));
    }
    bitmap = scratch_;
  }
  Kept& k = kept_for(window_id);
  auto frame = picture_of(k, bitmap, width, height);
  if (!frame) {
    kept_.erase(window_id);
    return frame;
  }
  // What the next capture compares with: the image itself, or the bitmap it was drawn into.
  k.width = width;
  k.height = height;
  if (own_bytes) {
    k.image = std::move(image);
    k.drawn.clear();
  } else {
    std::swap(k.drawn, scratch_);
    k.image.reset();
  }
  k.bytes = own_bytes ? bitmap : std::span<const std::uint8_t>(k.drawn);
  return frame;
}

MacCapturer::Kept& MacCapturer::kept_for(std::uint64_t window_id) {
  auto it = kept_.find(window_id);
  if (it == kept_.end()) {
    if (kept_.size() >= kKeptWindows) {
      auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      kept_.erase(oldest);
    }
    it = kept_.emplace(window_id, Kept{}).first;
  }
  it->second.last_use = ++uses_;
  return it->second;
}

core::Expected<core::CapturedFrame> MacCapturer::picture_of(Kept& k, std::span<const std::uint8_t> bitmap,
                                                            std::uint32_t width, std::uint32_t height) {
  const bool same_size = k.width == width && k.height == height && k.bytes.size() == bitmap.size();
  // The bytes of an image never change while it lives: the kept image's very bytes are the kept picture.
  if (same_size && bitmap.data() == k.bytes.data()) return k.picture;
  const bool scaled = width > kMaxCaptureSide || height > kMaxCaptureSide;

  // A new window or size, or a window larger than a picture: the whole bitmap is converted (and scaled).
  if (!same_size || scaled) {
    if (same_size && std::memcmp(k.bytes.data(), bitmap.data(), bitmap.size()) == 0) return k.picture;
    auto frame = core::scale_frame_to_max(bgra_to_rgb_frame(bitmap, width, height), kMaxCaptureSide);
    if (!frame) return frame;
    frame->picture_id = next_picture_id();
    k.picture = *frame;
    k.spare = {};
    k.stale.clear();
    return frame;
  }

  const core::TileGrid grid = core::compare_tiles(k.bytes.data(), bitmap.data(), width, height, 4, kCaptureTile);
  if (!grid.any) return k.picture;

  // Only tiles whose colours changed make a new picture (a change of alpha alone is dropped with alpha).
  std::vector<std::uint8_t> changed(grid.dirty.size(), 0);
  bool any = false;
  const std::uint8_t* have = k.picture.pixels.data();
  for (std::uint32_t row = 0; row < grid.rows; ++row) {
    for (std::uint32_t col = 0; col < grid.columns; ++col) {
      const std::size_t i = std::size_t{row} * grid.columns + col;
      if (!grid.dirty[i]) continue;
      if (bgra_colours_differ(bitmap.data(), have, width, capture_tile_rect(col, row, width, height))) {
        changed[i] = any = true;
      }
    }
  }
  if (!any) return k.picture;

  // The new picture goes into the spare bytes when nobody holds them any more: only the tiles in which they
  // lag behind the last picture are copied, and the changed tiles converted.
  const std::size_t rgb_size = k.picture.pixels.size();
  core::FramePixels pixels;
  std::uint8_t* out = nullptr;
  if (k.spare.size() == rgb_size && k.spare.unique() && !k.stale.empty()) {
    pixels = std::move(k.spare);
    out = pixels.mutable_data();
    for (std::uint32_t row = 0; row < grid.rows; ++row) {
      for (std::uint32_t col = 0; col < grid.columns; ++col) {
        const std::size_t i = std::size_t{row} * grid.columns + col;
        if (k.stale[i] && !changed[i]) {
          copy_pixel_rect(have, out, width, 3, capture_tile_rect(col, row, width, height));
        }
      }
    }
  } else {
    const bool reusable = k.spare.size() == rgb_size && k.spare.unique();
    pixels = reusable ? std::move(k.spare) : core::FramePixels::uninitialized(rgb_size);
    out = pixels.mutable_data();
    std::memcpy(out, have, rgb_size);
  }
  for (std::uint32_t row = 0; row < grid.rows; ++row) {
    for (std::uint32_t col = 0; col < grid.columns; ++col) {
      if (changed[std::size_t{row} * grid.columns + col]) {
        convert_bgra_rect(bitmap.data(), out, width, capture_tile_rect(col, row, width, height));
      }
    }
  }

  auto change = std::make_shared<core::PictureChange>();
  change->from_id = k.picture.picture_id;
  change->tile = static_cast<std::uint16_t>(kCaptureTile);
  change->columns = grid.columns;
  change->rows = grid.rows;
  change->dirty = changed;
  core::CapturedFrame frame{width, height, std::move(pixels), next_picture_id(), std::move(change)};
  k.spare = std::move(k.picture.pixels);
  k.stale = std::move(changed);
  k.picture = frame;
  return frame;
}

std::optional<Duration> MacCapturer::restore_on_hold(std::uint64_t window_id) {
  const Instant now = sys_.clock.now();
  std::erase_if(restore_backoff_, [&](const auto& e) { return e.second.next_try + kRestoreBackoffMax < now; });
  if (auto it = restore_backoff_.find(window_id); it != restore_backoff_.end() && now < it->second.next_try) {
    return it->second.next_try - now;
  }
  return std::nullopt;
}

void MacCapturer::run_restore_script(std::uint64_t window_id) {
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", restore_window_script(window_id)};
  spec.time_limit = kRestoreScriptTimeLimit;
  (void)sys_.processes.run(spec);  // its outcome does not matter: the second capture tells
}

bool MacCapturer::window_exists(std::uint64_t window_id) {
  auto windows = sys_.window_server.copy_window_info(WindowListOption::All);
  if (!windows) return true;  // no list: nothing to tell
  return std::any_of(windows->begin(), windows->end(), [window_id](const WindowListEntry& w) {
    return w.number && *w.number >= 0 && static_cast<std::uint64_t>(*w.number) == window_id;
  });
}

core::Expected<core::CapturedFrame> MacCapturer::capture(std::uint64_t window_id) {
  auto first = capture_once(window_id);
  if (first) {
    restore_backoff_.erase(window_id);
    return first;
  }
  if (!worth_restoring(first.error())) return first;
  // The window server gives no image of a window that is not there either: that is no missing permission,
  // and nothing to restore.
  if (!window_exists(window_id)) {
    restore_backoff_.erase(window_id);
    return core::unexpected(Error(fmt::format("no window {} on this Mac (it may have closed)", window_id)));
  }

  // A window whose last restore did not help is not restored again on every tick.
  if (auto remaining = restore_on_hold(window_id)) {
    return core::unexpected(std::move(first).error().context(
        fmt::format("capture still failing after restore of window {}: next restore in {} ms", window_id,
                    std::chrono::ceil<std::chrono::milliseconds>(*remaining).count())));
  }
  capture_log()->info("capture failed for window {} (likely minimized); restoring then retry: {}", window_id, first.error());
  run_restore_script(window_id);
  sys_.clock.sleep_for(kRestoreSettleTime);

  auto second = capture_once(window_id);
  if (second) {
    restore_backoff_.erase(window_id);
    return second;
  }
  auto& backoff = restore_backoff_[window_id];
  backoff.delay = backoff.delay.count() == 0 ? kRestoreBackoffFirst : std::min(backoff.delay * 2, kRestoreBackoffMax);
  backoff.next_try = sys_.clock.now() + backoff.delay;
  return core::unexpected(std::move(first).error().context(
      fmt::format("capture still failing after restore of window {}: {}", window_id, second.error())));
}

core::Expected<core::CapturedFrame> MacCapture::capture_window(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return core::unexpected(Error("macOS capturer mutex poisoned"));
  try {
    return capturer_.capture(window_id);
  } catch (const std::exception& e) {
    poisoned_ = true;
    return core::unexpected(Error("macOS capturer mutex poisoned").context(
        fmt::format("capture of window {} ended abnormally: {}", window_id, e.what())));
  }
}

}  // namespace korvel::platform
