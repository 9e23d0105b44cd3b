#include "tarvo_video_next/platform/linux/scripted_desktop_channel.hpp"

#include <utility>

namespace tarvo {

namespace {

constexpr const char* kScriptedDisplayId = "1";

template <typename T>
void keepNewest(std::deque<T>& kept, T value, std::size_t limit) {
  kept.push_back(std::move(value));
  while (kept.size() > limit) kept.pop_front();
}

}  // namespace

ScriptedDesktopChannel::ScriptedDesktopChannel(CaptureSize display) : size_(display) {}

Json ScriptedDesktopChannel::display() const {
  Json target = Json::object();
  target["id"] = std::string("display-") + kScriptedDisplayId;
  target["kind"] = "screen";
  target["width"] = size_.width;
  target["height"] = size_.height;
  return target;
}

Task<std::optional<Json>> ScriptedDesktopChannel::permissions() {
  Json granted = Json::object();
  granted["screen"] = true;
  granted["input"] = true;
  co_return granted;
}

Task<void> ScriptedDesktopChannel::requestPermissions() { co_return; }

Task<void> ScriptedDesktopChannel::status(std::string recordJson) {
  ++statusCount_;
  keepNewest(statusRecords_, std::move(recordJson), kKeptStatusRecords);
  co_return;
}

Task<Json> ScriptedDesktopChannel::defaultTarget() { co_return display(); }

Task<Json> ScriptedDesktopChannel::target(Json selection) {
  const Json* kind = selection.is_object() ? json::find(selection, "kind") : nullptr;
  const Json* id = selection.is_object() ? json::find(selection, "id") : nullptr;
  const bool screen = kind != nullptr && kind->is_string() && kind->get<std::string>() == "screen";
  const bool mainDisplay = id == nullptr || (id->is_string() && (id->get<std::string>().empty() ||
                                                                 id->get<std::string>() == kScriptedDisplayId));
  if (!screen || !mainDisplay) throw DesktopChannelError("target_missing", "this runner shares only its main display");
  co_return display();
}

Task<void> ScriptedDesktopChannel::releaseAll() {
  ++releaseCount_;
  co_return;
}

Task<void> ScriptedDesktopChannel::input(Json action) {
  ++inputCount_;
  keepNewest(inputActions_, std::move(action), kKeptInputActions);
  co_return;
}

Task<std::optional<std::string>> ScriptedDesktopChannel::clipboardRead() { co_return clipboard_; }

Task<void> ScriptedDesktopChannel::clipboardWrite(std::string text) {
  clipboard_ = std::move(text);
  co_return;
}

// No window is ever listed, so none is open.
Task<std::string> ScriptedDesktopChannel::windowState(std::string) { co_return "closed"; }

Task<std::string> ScriptedDesktopChannel::mainDisplayId() { co_return kScriptedDisplayId; }

Task<Json> ScriptedDesktopChannel::windowsList() {
  Json screen = Json::object();
  screen["id"] = kScriptedDisplayId;
  screen["name"] = "Built-in Display";
  screen["is_main"] = true;
  screen["width"] = size_.width;
  screen["height"] = size_.height;
  Json answer = Json::object();
  answer["screens"] = Json::array({std::move(screen)});
  answer["windows"] = Json::array();
  co_return answer;
}

}  // namespace tarvo
