#pragma once

// The app-wide diagnostic event log of the watching side. Events are JSON objects {seq, ms, at, event, data},
// encoded once when recorded; the newest 600 are kept and saved to the preferences under
// "tarvo.diag.events.v2" 2 s after the first unsaved event. At start the previous run's last 150 events are
// moved out of the store into `previousEvents`.
//
// One instance per process. It takes its preferences store, clock and timers from a hook, which tests
// replace (and reset) with `setHookForTesting`.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

class PreferencesStore;

inline constexpr const char* kDiagEventsKey = "tarvo.diag.events.v2";
inline constexpr std::size_t kDiagMaxEvents = 600;
inline constexpr std::size_t kDiagPreviousEvents = 150;
inline constexpr Duration kDiagSaveDelay{2000};

class Diag {
 public:
  struct Environment {
    std::shared_ptr<PreferencesStore> preferences;
    const Clock* clock = nullptr;
    TimerSource* timers = nullptr;
  };
  using Hook = std::function<Environment()>;

  // The single log, made at first use from the hook.
  static Diag& instance();
  // Drops the current instance (its pending save is cancelled, not run); the next `instance()` is made from
  // `hook`, or from the app's environment when it is empty.
  static void setHookForTesting(Hook hook);

  ~Diag();
  Diag(const Diag&) = delete;
  Diag& operator=(const Diag&) = delete;

  // Records one event. `data` is a JSON object (or null); an empty one is left out. Data that cannot be
  // encoded (text that is not UTF-8, a number that is not finite) fails with FormatException and records
  // nothing.
  void event(const std::string& name, const Json& data = Json());

  const std::deque<std::string>& events() const { return events_; }
  const std::vector<std::string>& previousEvents() const { return previousEvents_; }
  std::int64_t seq() const { return seq_; }
  bool loaded() const { return loaded_; }
  bool savePending() const { return persistTimer_.has_value(); }
  const Clock& clock() const { return *env_.clock; }

 private:
  explicit Diag(Environment env);
  void loadPrevious();
  void scheduleSave();
  void save();

  Environment env_;
  MonoTime createdAt_;
  std::deque<std::string> events_;
  std::vector<std::string> previousEvents_;
  std::optional<TimerId> persistTimer_;
  std::int64_t seq_ = 0;
  bool loaded_ = false;
};

}  // namespace tarvo
