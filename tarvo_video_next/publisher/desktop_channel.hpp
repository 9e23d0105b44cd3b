#pragma once

// The native runner's desktop methods, as the publisher calls them: permissions, the status record, capture
// targets, input, clipboard and window state. The runner answers them on its method channel; tests and the
// dev tools use the scripted fake of testing/video. Every call is asynchronous and none has a time limit of
// its own (callers that need one set it). A failure is a DesktopChannelError carrying the runner's code.

#include <optional>
#include <string>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

inline constexpr const char* kDesktopChannelName = "tarvo.next/desktop";

// The runner's refusal of one call: its code, and its message when it gave one.
class DesktopChannelError : public Error {
 public:
  explicit DesktopChannelError(std::string code, const std::string& message = "");
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

class DesktopChannel {
 public:
  virtual ~DesktopChannel() = default;

  // {screen: bool, input: bool}, or nothing (taken as empty).
  virtual Task<std::optional<Json>> permissions() = 0;
  // Asks the system for screen recording and accessibility.
  virtual Task<void> requestPermissions() = 0;
  // The status record's JSON text {status, metrics, permissions, at}. Callers do not wait for it.
  virtual Task<void> status(std::string recordJson) = 0;
  // The default target {id, kind, width, height}.
  virtual Task<Json> defaultTarget() = 0;
  // Switches to {id, kind "screen" or "window", expected_pid?, expected_bundle_id?}; the new geometry
  // {width, height}.
  virtual Task<Json> target(Json selection) = 0;
  // Releases every held key and button.
  virtual Task<void> releaseAll() = 0;
  // Injects the `action` map of an `input` envelope.
  virtual Task<void> input(Json action) = 0;
  // The clipboard text, or nothing.
  virtual Task<std::optional<std::string>> clipboardRead() = 0;
  virtual Task<void> clipboardWrite(std::string text) = 0;
  // "ok", "hidden", or anything else for a closed window.
  virtual Task<std::string> windowState(std::string rawId) = 0;
  // The main display's id.
  virtual Task<std::string> mainDisplayId() = 0;
  // {screens: [...], windows: [...]}.
  virtual Task<Json> windowsList() = 0;
};

}  // namespace tarvo
