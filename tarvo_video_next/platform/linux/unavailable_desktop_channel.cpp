#include "tarvo_video_next/platform/linux/unavailable_desktop_channel.hpp"

#include <utility>

namespace tarvo {

UnavailableDesktopChannel::UnavailableDesktopChannel(std::string why) : why_(std::move(why)) {}

void UnavailableDesktopChannel::refuse() const { throw DesktopChannelError(kCode, why_); }

Task<std::optional<Json>> UnavailableDesktopChannel::permissions() {
  Json none = Json::object();
  none["screen"] = false;
  none["input"] = false;
  co_return none;
}

// There is nothing to grant: the next reading says the same.
Task<void> UnavailableDesktopChannel::requestPermissions() { co_return; }

Task<void> UnavailableDesktopChannel::status(std::string) { co_return; }

Task<Json> UnavailableDesktopChannel::defaultTarget() {
  refuse();
  co_return Json();
}

Task<Json> UnavailableDesktopChannel::target(Json) {
  refuse();
  co_return Json();
}

Task<void> UnavailableDesktopChannel::releaseAll() { co_return; }

Task<void> UnavailableDesktopChannel::input(Json) {
  refuse();
  co_return;
}

Task<std::optional<std::string>> UnavailableDesktopChannel::clipboardRead() {
  refuse();
  co_return std::nullopt;
}

Task<void> UnavailableDesktopChannel::clipboardWrite(std::string) {
  refuse();
  co_return;
}

Task<std::string> UnavailableDesktopChannel::windowState(std::string) {
  refuse();
  co_return std::string();
}

Task<std::string> UnavailableDesktopChannel::mainDisplayId() {
  refuse();
  co_return std::string();
}

Task<Json> UnavailableDesktopChannel::windowsList() {
  refuse();
  co_return Json();
}

}  // namespace tarvo
