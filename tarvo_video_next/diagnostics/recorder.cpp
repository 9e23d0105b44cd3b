#include "tarvo_video_next/diagnostics/recorder.hpp"

#include <cmath>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"

namespace tarvo {

namespace {

Diag::Environment appEnvironment() {
  static const SystemClock clock;
  static QtTimerSource timers;
  Diag::Environment env;
  env.preferences = appPreferences();
  env.clock = &clock;
  env.timers = &timers;
  return env;
}

struct Registry {
  Diag::Hook hook;
  std::unique_ptr<Diag> instance;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool finiteThroughout(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& element : v) {
      if (!finiteThroughout(element)) return false;
    }
  }
  return true;
}

}  // namespace

Diag& Diag::instance() {
  auto& r = registry();
  if (!r.instance) r.instance.reset(new Diag(r.hook ? r.hook() : appEnvironment()));
  return *r.instance;
}

void Diag::setHookForTesting(Hook hook) {
  auto& r = registry();
  r.instance.reset();
  r.hook = std::move(hook);
}

Diag::Diag(Environment env) : env_(std::move(env)), createdAt_(env_.clock->monotonic()) { loadPrevious(); }

Diag::~Diag() {
  if (persistTimer_) env_.timers->cancel(*persistTimer_);
}

void Diag::event(const std::string& name, const Json& data) {
  if (!data.is_null() && !data.is_object()) throw ArgumentError("data", data.type_name(), "Expected a map");
  ++seq_;
  Json e = Json::object();
  e["seq"] = seq_;
  e["ms"] = std::chrono::duration_cast<Duration>(env_.clock->monotonic() - createdAt_).count();
  e["at"] = env_.clock->localIsoNow();
  e["event"] = name;
  if (data.is_object() && !data.empty()) e["data"] = data;
  std::string text;
  try {
    if (!finiteThroughout(e)) throw FormatException("Diagnostic data holds a number that is not finite");
    text = e.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    throw FormatException("Diagnostic data holds text that is not UTF-8");
  }
  events_.push_back(std::move(text));
  while (events_.size() > kDiagMaxEvents) events_.pop_front();
  scheduleSave();
}

void Diag::scheduleSave() {
  if (persistTimer_) return;
  persistTimer_ = env_.timers->singleShot(kDiagSaveDelay, [this] { save(); });
}

void Diag::save() {
  persistTimer_.reset();
  try {
    Json list = Json::array();
    for (const auto& e : events_) list.push_back(e);
    env_.preferences->setString(kDiagEventsKey, dumpJson(list));
  } catch (...) {
  }
}

void Diag::loadPrevious() {
  loaded_ = true;
  try {
    const auto stored = env_.preferences->getString(kDiagEventsKey);
    if (!stored || stored->empty()) return;
    const Json list = parseJson(*stored);
    if (list.is_array()) {
      std::vector<std::string> texts;
      for (const auto& element : list) {
        if (element.is_string()) texts.push_back(element.get<std::string>());
      }
      const std::size_t skip = texts.size() > kDiagPreviousEvents ? texts.size() - kDiagPreviousEvents : 0;
      previousEvents_.assign(std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(skip)),
                             std::make_move_iterator(texts.end()));
    }
    env_.preferences->remove(kDiagEventsKey);
  } catch (...) {
  }
}

}  // namespace tarvo
