#pragma once

// The desktop methods on an X display: both permissions (X asks for no consent; input needs XTest), the
// root window and the window manager's client list as targets, XTest input, and the clipboard through Qt's.
// Every X request runs on the connection's own thread; the clipboard runs on the app's thread. The status
// records are only kept, the newest few.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "tarvo_video_next/publisher/desktop_channel.hpp"

namespace tarvo {

namespace x11 {
class X11Worker;
}

class X11DesktopChannel : public DesktopChannel {
 public:
  static constexpr std::size_t kKeptStatusRecords = 8;

  explicit X11DesktopChannel(std::shared_ptr<x11::X11Worker> worker);

  const std::deque<std::string>& statusRecords() const { return statusRecords_; }
  std::uint64_t statusCount() const { return statusCount_; }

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
  std::shared_ptr<x11::X11Worker> worker_;
  std::deque<std::string> statusRecords_;
  std::uint64_t statusCount_ = 0;
};

}  // namespace tarvo
