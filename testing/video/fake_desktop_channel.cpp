#include "testing/video/fake_desktop_channel.hpp"

namespace tarvo::testing {

namespace {

Json defaultValue(const std::string& method) {
  if (method == "permissions") return parseJson(R"({"screen":true,"input":true})");
  if (method == "target") return parseJson(R"({"id":"display-1","kind":"screen","width":1920,"height":1080})");
  if (method == "clipboardRead") return "";
  if (method == "windowState") return "ok";
  if (method == "mainDisplayId") return "1";
  if (method == "windowsList") {
    return parseJson(R"({"screens":[{"id":"1","name":"Built-in Display","is_main":true,"width":1920,"height":1080}],)"
                     R"("windows":[]})");
  }
  return Json();
}

std::string textOf(const Json& value, const std::string& method) {
  if (!value.is_string()) throw TypeError("desktop method " + method + " answered with a value that is not a text");
  return value.get<std::string>();
}

Json mapOf(const Json& value, const std::string& method) {
  if (!value.is_object()) throw TypeError("desktop method " + method + " answered with a value that is not a map");
  return value;
}

}  // namespace

FakeDesktopChannel::Answer FakeDesktopChannel::Answer::of(Json value, Duration latency) {
  Answer a;
  a.value = std::move(value);
  a.latency = latency;
  return a;
}

FakeDesktopChannel::Answer FakeDesktopChannel::Answer::failing(std::string code) {
  Answer a;
  a.errorCode = std::move(code);
  return a;
}

FakeDesktopChannel::Answer FakeDesktopChannel::Answer::hanging() {
  Answer a;
  a.hang = true;
  return a;
}

FakeDesktopChannel::FakeDesktopChannel(TimerSource* timers) : timers_(timers) {}

void FakeDesktopChannel::answer(const std::string& method, Answer answer) { answers_[method] = std::move(answer); }

void FakeDesktopChannel::answerNext(const std::string& method, Answer answer) {
  next_[method].push_back(std::move(answer));
}

std::vector<FakeDesktopChannel::Call> FakeDesktopChannel::callsOf(const std::string& method) const {
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::vector<Json> FakeDesktopChannel::statusRecords() const {
  std::vector<Json> out;
  for (const auto& c : calls_) {
    if (c.method == "status") out.push_back(parseJson(c.argument.get<std::string>()));
  }
  return out;
}

Task<Json> FakeDesktopChannel::respond(std::string method, Json argument) {
  Call call{method, std::move(argument)};
  calls_.push_back(call);
  if (listener_) listener_(call);
  Answer a;
  if (auto& queued = next_[method]; !queued.empty()) {
    a = std::move(queued.front());
    queued.pop_front();
  } else if (const auto it = answers_.find(method); it != answers_.end()) {
    a = it->second;
  } else {
    a.value = defaultValue(method);
  }
  if (a.latency.count() > 0 && timers_ != nullptr) co_await sleepFor(*timers_, a.latency);
  if (a.hang) {
    const Completion<void> never;
    co_await never;
  }
  if (a.errorCode) throw DesktopChannelError(*a.errorCode, "scripted failure");
  co_return a.value;
}

Task<std::optional<Json>> FakeDesktopChannel::permissions() {
  auto call = respond("permissions", Json());
  Json value = co_await std::move(call);
  if (value.is_null()) co_return std::nullopt;
  co_return mapOf(value, "permissions");
}

Task<void> FakeDesktopChannel::requestPermissions() {
  auto call = respond("requestPermissions", Json());
  co_await std::move(call);
}

Task<void> FakeDesktopChannel::status(std::string recordJson) {
  auto call = respond("status", Json(std::move(recordJson)));
  co_await std::move(call);
}

Task<Json> FakeDesktopChannel::defaultTarget() {
  auto call = respond("target", Json());
  Json value = co_await std::move(call);
  co_return value.is_null() ? Json() : mapOf(value, "target");
}

Task<Json> FakeDesktopChannel::target(Json selection) {
  auto call = respond("target", std::move(selection));
  Json value = co_await std::move(call);
  co_return mapOf(value, "target");
}

Task<void> FakeDesktopChannel::releaseAll() {
  auto call = respond("releaseAll", Json());
  co_await std::move(call);
}

Task<void> FakeDesktopChannel::input(Json action) {
  auto call = respond("input", std::move(action));
  co_await std::move(call);
}

Task<std::optional<std::string>> FakeDesktopChannel::clipboardRead() {
  auto call = respond("clipboardRead", Json());
  Json value = co_await std::move(call);
  if (value.is_null()) co_return std::nullopt;
  co_return textOf(value, "clipboardRead");
}

Task<void> FakeDesktopChannel::clipboardWrite(std::string text) {
  Json argument = Json::object();
  argument["text"] = std::move(text);
  auto call = respond("clipboardWrite", std::move(argument));
  co_await std::move(call);
}

Task<std::string> FakeDesktopChannel::windowState(std::string rawId) {
  auto call = respond("windowState", Json(std::move(rawId)));
  Json value = co_await std::move(call);
  // The runner's "ok" is also its answer of none.
  if (value.is_null()) co_return "ok";
  co_return textOf(value, "windowState");
}

Task<std::string> FakeDesktopChannel::mainDisplayId() {
  auto call = respond("mainDisplayId", Json());
  Json value = co_await std::move(call);
  co_return textOf(value, "mainDisplayId");
}

Task<Json> FakeDesktopChannel::windowsList() {
  auto call = respond("windowsList", Json());
  Json value = co_await std::move(call);
  if (value.is_null()) co_return value;  // the runner's answer of none
  co_return mapOf(value, "windowsList");
}

}  // namespace tarvo::testing
