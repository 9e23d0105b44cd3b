#include "testing/video/recording_viewer_port.hpp"

#include <algorithm>
#include <cstdio>

namespace tarvo::testing {

namespace {

std::string recordedFraction(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", v);
  return buffer;
}

}  // namespace

RecordingViewerPort::RecordingViewerPort() { grant("control", {"view", "control", "clipboard", "file"}); }

RecordingViewerPort::~RecordingViewerPort() = default;

void RecordingViewerPort::grant(const std::string& accessMode, std::vector<std::string> scopes) {
  Json list = Json::array();
  for (auto& s : scopes) list.push_back(s);
  grantedAccess = SessionAccess::fromWire(Json(accessMode), list);
  mode = accessMode == "view" ? SessionAccessMode::view : SessionAccessMode::control;
}

void RecordingViewerPort::notify() { changes_.publish(0); }

std::vector<std::string> RecordingViewerPort::take() {
  auto out = std::move(calls);
  calls.clear();
  return out;
}

void RecordingViewerPort::answer(bool applied, std::size_t index) {
  if (index >= pending_.size()) return;
  auto completion = pending_[index];
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  completion.set(applied);
}

Completion<bool> RecordingViewerPort::answered() {
  Completion<bool> c;
  if (answerAtOnce) {
    c.set(answerValue);
  } else {
    pending_.push_back(c);
  }
  return c;
}

Subscription RecordingViewerPort::listen(std::function<void()> changed) {
  return changes_.listen([fn = std::move(changed)](const int&) { fn(); });
}

void RecordingViewerPort::move(double nx, double ny) {
  x = std::clamp(nx, 0.0, 1.0);
  y = std::clamp(ny, 0.0, 1.0);
  calls.push_back("move(" + recordedFraction(x) + "," + recordedFraction(y) + ")");
  notify();
}

Completion<bool> RecordingViewerPort::button(const std::string& name, bool pressed) {
  calls.push_back("button(" + name + (pressed ? ",down)" : ",up)"));
  Completion<bool> c;
  c.set(true);
  return c;
}

void RecordingViewerPort::click(bool right) { calls.push_back(right ? "click(right)" : "click(left)"); }

Completion<bool> RecordingViewerPort::scroll(std::int64_t dx, std::int64_t dy) {
  calls.push_back("scroll(" + std::to_string(dx) + "," + std::to_string(dy) + ")");
  Completion<bool> c;
  c.set(true);
  return c;
}

void RecordingViewerPort::key(std::int64_t code) { calls.push_back("key(" + std::to_string(code) + ")"); }

void RecordingViewerPort::keyWithModifiers(std::int64_t code, const std::vector<std::string>& modifiers) {
  std::string list;
  for (const auto& m : modifiers) list += (list.empty() ? "" : ",") + m;
  calls.push_back("keys(" + std::to_string(code) + ",[" + list + "])");
}

Completion<bool> RecordingViewerPort::keyApplied(std::int64_t code) {
  calls.push_back("keyApplied(" + std::to_string(code) + ")");
  return answered();
}

Completion<bool> RecordingViewerPort::text(const std::string& text) {
  calls.push_back("text(" + text + ")");
  return answered();
}

Completion<bool> RecordingViewerPort::release() {
  calls.emplace_back("release()");
  Completion<bool> c;
  c.set(true);
  return c;
}

Completion<bool> RecordingViewerPort::sendInputAction(Json action) {
  std::string line = "input(" + action.value("kind", std::string());
  if (action.contains("button")) line += "," + action["button"].get<std::string>();
  if (action.contains("pressed")) line += action["pressed"].get<bool>() ? ",down" : ",up";
  calls.push_back(line + ")");
  Completion<bool> c;
  c.set(true);
  return c;
}

void RecordingViewerPort::clipboardToMac(const std::string& text) { calls.push_back("clipboardToMac(" + text + ")"); }
void RecordingViewerPort::clipboardToPhone() { calls.emplace_back("clipboardToPhone()"); }
void RecordingViewerPort::copySelectionToPhone() { calls.emplace_back("copySelectionToPhone()"); }

void RecordingViewerPort::setQuality(std::optional<int> maxFps, std::optional<int> scalePct) {
  calls.push_back("setQuality(fps=" + (maxFps ? std::to_string(*maxFps) : std::string("-")) +
                  ",scale=" + (scalePct ? std::to_string(*scalePct) : std::string("-")) + ")");
}

void RecordingViewerPort::reportNow() { calls.emplace_back("reportNow()"); }
void RecordingViewerPort::listTargets() { calls.emplace_back("listTargets()"); }
void RecordingViewerPort::switchTarget(const std::string& id, const std::string& kind) {
  calls.push_back("switchTarget(" + id + "," + kind + ")");
}
void RecordingViewerPort::showDesktop() { calls.emplace_back("showDesktop()"); }
void RecordingViewerPort::disconnect() { calls.emplace_back("disconnect()"); }

}  // namespace tarvo::testing
