#pragma once

// The desktop methods where no X display is there to share: a runner that answers as a Mac with both
// permissions and one main display of a fixed size (the size of the test pattern the capture stand-in
// shows), no windows, and a clipboard of its own. It keeps only the latest status records and input actions
// and counts the rest, so a long run costs nothing more than a short one.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "tarvo_video_next/publisher/desktop_channel.hpp"
#include "tarvo_video_next/rtc/capture.hpp"

namespace tarvo {

class ScriptedDesktopChannel : public DesktopChannel {
 public:
  static constexpr std::size_t kKeptStatusRecords = 8;
  static constexpr std::size_t kKeptInputActions = 32;

  explicit ScriptedDesktopChannel(CaptureSize display = {1280, 720});

  // The newest records, oldest first, and how many came in all.
  const std::deque<std::string>& statusRecords() const { return statusRecords_; }
  std::uint64_t statusCount() const { return statusCount_; }
  const std::deque<Json>& inputActions() const { return inputActions_; }
  std::uint64_t inputCount() const { return inputCount_; }
  std::uint64_t releaseCount() const { return releaseCount_; }

  Task<std::optional<Json>> permissions() override;
  Task<void> requestPermissions() override;
  Task<void> status(std::string recordJson) override;
  Task<Json> defaultTarget() override;
  Task<Json> target(Json selection) override;
  Task<void> releaseAll() override;
  Task<void> input(Json action) override;
  Task<std::optional<std::string>> clipboardRead() override;
  Task<void> clipboardWrite(std::string text) override;
  Task<std::string> windowState(std::string rawId) override;
  Task<std::string> mainDisplayId() override;
  Task<Json> windowsList() override;

 private:
  Json display() const;

  CaptureSize size_;
  std::deque<std::string> statusRecords_;
  std::uint64_t statusCount_ = 0;
  std::deque<Json> inputActions_;
  std::uint64_t inputCount_ = 0;
  std::uint64_t releaseCount_ = 0;
  std::string clipboard_;
};

}  // namespace tarvo
