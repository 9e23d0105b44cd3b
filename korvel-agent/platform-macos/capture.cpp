#include "korvel-agent/platform-macos/capture.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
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

}  // namespace

std::string restore_window_script(std::uint64_t window_id) {
  return fmt::format(fmt::runtime(std::string(kRestoreScriptTemplate)), window_id);
}

core::CapturedFrame bgra_to_rgb_frame(std::span<const std::uint8_t> bitmap, std::uint32_t width,
                                      std::uint32_t height) {
  core::CapturedFrame frame = core::CapturedFrame::allocate(width, height);
  const std::size_t pixels = std::size_t{width} * height;
  const std::uint8_t* in = bitmap.data();
  std::uint8_t* out = frame.pixels.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 3] = in[i * 4 + 2];
    out[i * 3 + 1] = in[i * 4 + 1];
    out[i * 3 + 2] = in[i * 4];
  }
  return frame;
}

MacCapturer::MacCapturer(MacSystem sys) : sys_(sys) {}

core::Expected<core::CapturedFrame> MacCapturer::capture_once(std::uint64_t window_id) {
  auto image = sys_.window_server.create_window_image(window_id);
  if (!image) {
    return core::unexpected(Error(fmt::format(
        "capture.screen_recording: CGWindowListCreateImage returned null for window {} (enable Screen Recording for "
        "Tarvo-Agent)",
        window_id)));
  }
  const std::uint32_t width = image->width();
  const std::uint32_t height = image->height();
  if (width == 0 || height == 0) {
    return core::unexpected(Error(fmt::format("CGWindowListCreateImage returned 0x0 image for window {}", window_id)));
  }
  std::vector<std::uint8_t> bitmap(std::size_t{width} * height * 4, 0);
  if (!image->draw_bgra(bitmap)) {
    return core::unexpected(Error(fmt::format("CGBitmapContextCreate failed for window {}", window_id)));
  }
  image.reset();
  core::CapturedFrame frame = bgra_to_rgb_frame(bitmap, width, height);
  bitmap = {};
  return core::scale_frame_to_max(std::move(frame), kMaxCaptureSide);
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
