#pragma once

// A simulated Mac with a macOS input handler on it, for the input tests.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"
#include "korvel-agent/platform-macos/input.hpp"

namespace korvel::platform::rig {

// The terminal launcher's memory held in the test.
struct MemoryInTest final : TerminalMemory {
  std::optional<std::string> preferred;
  std::optional<std::string> last;
  std::vector<std::string> recorded;

  std::optional<std::string> preferred_terminal() override { return preferred; }
  std::optional<std::string> last_terminal() override { return last; }
  void record_last_terminal(std::string_view name) override { recorded.emplace_back(name); }
};

// A manual clock that runs a hook at every sleep, before the time moves on.
class HookedClock final : public Clock {
 public:
  Instant now() override { return clock_.now(); }
  void sleep_for(Duration d) override {
    sleeps.push_back(d);
    if (on_sleep) on_sleep(sleeps.size());
    clock_.sleep_for(d);
  }
  std::function<void(std::size_t n)> on_sleep;  // n counts the sleeps from 1
  std::vector<Duration> sleeps;

 private:
  ManualClock clock_;
};

inline sim::MacState scene(std::string_view json) {
  auto s = sim::parse_scene(json);
  if (!s) throw std::runtime_error(s.error().to_string());
  return std::move(*s);
}

struct InputRig {
  HookedClock clock;
  ProbeBackoff backoff;
  MemoryInTest memory;
  sim::SimSystem sim;
  MacInputHandler input;

  explicit InputRig(sim::MacState state = sim::default_scene())
      : sim(std::move(state), clock), input(sim.system(), backoff, memory) {}

  sim::SimMac& mac() { return sim.mac(); }
  template <class F>
  decltype(auto) state(F&& f) {
    return mac().with_state(std::forward<F>(f));
  }
  // The argument lists of the runs of one program, in order.
  std::vector<std::vector<std::string>> runs(std::string_view program) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : mac().journal()) {
      if (c.program == program) out.push_back(c.args);
    }
    return out;
  }
  // The scripts osascript ran (the -e parts joined by line feeds).
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& args : runs("osascript")) {
      std::string script;
      for (std::size_t i = 1; i < args.size(); i += 2) script += (i > 1 ? "\n" : "") + args[i];
      out.push_back(std::move(script));
    }
    return out;
  }
  std::vector<std::string> programs() {
    std::vector<std::string> out;
    for (const auto& c : mac().journal()) out.push_back(c.program);
    return out;
  }
  std::vector<sim::PostedKeyEvent> keys() { return mac().key_events(); }
  void forget() {
    mac().clear_journal();
    mac().clear_key_events();
    clock.sleeps.clear();
  }
  std::vector<std::string> text(std::uint64_t window) { return mac().window_text(window); }
};

}  // namespace korvel::platform::rig
