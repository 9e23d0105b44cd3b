#pragma once

// The desktop methods where this machine has no desktop to share (no X display, or one that does not open):
// a runner that says so. It grants neither screen recording nor input, so the publisher refuses every session
// as it does for a Mac without those permissions; asking for them changes nothing, and the methods that need a
// screen fail with the code "desktop_unavailable" and the reason. Releasing keys and buttons succeeds: none is
// held.

#include <string>

#include "tarvo_video_next/publisher/desktop_channel.hpp"

namespace tarvo {

class UnavailableDesktopChannel : public DesktopChannel {
 public:
  static constexpr const char* kCode = "desktop_unavailable";

  // `why`: the reason, for the refusals' messages ("no X display").
  explicit UnavailableDesktopChannel(std::string why);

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
  [[noreturn]] void refuse() const;

  std::string why_;
};

}  // namespace tarvo
