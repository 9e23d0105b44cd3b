#include "korvel-agent/macos-sim/sim_system.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "korvel-agent/macos-sim/programs.hpp"

namespace korvel::sim {

namespace {

using platform::Duration;

std::int32_t next_child_pid() {
  static std::atomic<std::int32_t> next{70000};
  return next++;
}

// A started child whose life the simulated Mac's state keeps.
class SimChild final : public platform::ChildProcess {
 public:
  SimChild(SimMac& mac, std::int32_t pid) : mac_(mac), pid_(pid) {}

  std::int32_t pid() const override { return pid_; }
  core::Expected<std::optional<int>> try_wait() override {
    return mac_.with_state([&](MacState& s) -> core::Expected<std::optional<int>> {
      if (s.child_running(pid_, mac_.clock().now())) return std::optional<int>();
      const SimChildState* c = s.child(pid_);
      return std::optional<int>(c ? c->exit_code : -1);
    });
  }
  core::Expected<void> kill() override {
    return mac_.with_state([&](MacState& s) -> core::Expected<void> {
      if (!s.child_running(pid_, mac_.clock().now())) return core::unexpected(core::Error("No such process (os error 3)"));
      SimChildState* c = s.child(pid_);
      c->running = false;
      c->exit_code = -1;
      return {};
    });
  }
  core::Expected<int> wait() override {
    const auto ends_at = mac_.with_state([&](MacState& s) -> std::optional<std::optional<platform::Instant>> {
      if (!s.child_running(pid_, mac_.clock().now())) return std::nullopt;
      return s.child(pid_)->ends_at;
    });
    if (ends_at) {
      // A child that runs until killed would block forever; the simulated one reports it instead.
      if (!*ends_at) return core::unexpected(core::Error("the simulated child is still running and nobody stops it"));
      const auto now = mac_.clock().now();
      if (**ends_at > now) mac_.clock().sleep_for(**ends_at - now);
    }
    return mac_.with_state([&](MacState& s) {
      (void)s.child_running(pid_, mac_.clock().now());
      const SimChildState* c = s.child(pid_);
      return c ? c->exit_code : -1;
    });
  }

 private:
  SimMac& mac_;
  std::int32_t pid_;
};

class SimWindowImage final : public platform::WindowImage {
 public:
  SimWindowImage(std::uint32_t width, std::uint32_t height, std::shared_ptr<const std::vector<std::uint8_t>> bgra,
                 bool drawable)
      : width_(width), height_(height), bgra_(std::move(bgra)), drawable_(drawable) {}

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  bool draw_bgra(std::span<std::uint8_t> bitmap) override {
    if (!drawable_ || !bgra_ || bitmap.size() != bgra_->size()) return false;
    std::memcpy(bitmap.data(), bgra_->data(), bgra_->size());
    return true;
  }
  std::optional<std::span<const std::uint8_t>> bgra_bytes() const override {
    if (!drawable_ || !bgra_) return std::nullopt;
    return std::span<const std::uint8_t>(*bgra_);
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<const std::vector<std::uint8_t>> bgra_;
  bool drawable_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------

core::Expected<platform::ProcessOutput> SimProcessRunner::run(const platform::ProcessSpec& spec) {
  ProgramCall call{spec.program, spec.args, spec.input, spec.env, false};
  mac_.record(call);
  platform::ProcessOutput out;
  const auto timed_out = [&] {
    mac_.clock().sleep_for(spec.time_limit);
    out.timed_out = true;
    out.exit_code = -1;
    out.success = false;
    return out;
  };
  if (auto fault = mac_.take_fault(call)) {
    switch (fault->mode) {
      case ProgramFault::Mode::Missing: return core::unexpected(core::Error(std::string(kProgramMissingError)));
      case ProgramFault::Mode::Exit:
        out.exit_code = fault->exit_code;
        out.success = fault->exit_code == 0;
        if (spec.capture_output) out.err = fault->stderr_text;
        return out;
      case ProgramFault::Mode::Hang: return timed_out();
      case ProgramFault::Mode::Delay:
        if (fault->delay >= spec.time_limit) return timed_out();
        mac_.clock().sleep_for(fault->delay);
        break;
    }
  }
  auto reply = mac_.run_program(call);
  if (!reply) return core::unexpected(core::Error(std::string(kProgramMissingError)));
  if (reply->keeps_running) {
    if (!reply->runs_for || *reply->runs_for >= spec.time_limit) return timed_out();
    mac_.clock().sleep_for(*reply->runs_for);
  }
  out.exit_code = reply->exit_code;
  out.success = reply->exit_code == 0;
  if (spec.capture_output) {
    out.out = std::move(reply->out);
    out.err = std::move(reply->err);
  }
  return out;
}

core::Expected<std::unique_ptr<platform::ChildProcess>> SimProcessRunner::spawn(const platform::ProcessSpec& spec) {
  ProgramCall call{spec.program, spec.args, spec.input, spec.env, true};
  mac_.record(call);
  const auto start = [&](bool running, int exit_code,
                         std::optional<Duration> runs_for) -> std::unique_ptr<platform::ChildProcess> {
    const std::int32_t pid = next_child_pid();
    mac_.with_state([&](MacState& s) {
      SimChildState c{pid, spec.program, spec.args, running, exit_code, std::nullopt};
      if (running && runs_for) c.ends_at = mac_.clock().now() + *runs_for;
      s.children.push_back(std::move(c));
      if (s.children.size() > kJournalLimit) {
        std::erase_if(s.children, [](const SimChildState& old) { return !old.running; });
      }
    });
    return std::make_unique<SimChild>(mac_, pid);
  };
  if (auto fault = mac_.take_fault(call)) {
    switch (fault->mode) {
      case ProgramFault::Mode::Missing: return core::unexpected(core::Error(std::string(kProgramMissingError)));
      case ProgramFault::Mode::Exit: return start(false, fault->exit_code, std::nullopt);
      case ProgramFault::Mode::Hang: return start(true, 0, std::nullopt);
      case ProgramFault::Mode::Delay: break;
    }
  }
  auto reply = mac_.run_program(call);
  if (!reply) return core::unexpected(core::Error(std::string(kProgramMissingError)));
  return start(reply->keeps_running, reply->exit_code, reply->runs_for);
}

// ---------------------------------------------------------------------------------------------------------

std::vector<platform::WindowListEntry> window_list_entries(const MacState& state, platform::WindowListOption option) {
  std::vector<platform::WindowListEntry> out;
  for (const auto& w : state.windows) {
    const bool on_screen = !w.minimized && !w.hidden;
    if (option == platform::WindowListOption::OnScreenOnly && !on_screen) continue;
    platform::WindowListEntry e;
    e.number = static_cast<std::int64_t>(w.id);
    e.owner_pid = w.pid;
    for (const auto& a : state.apps) {
      if (a.pid == w.pid) e.owner_name = a.name;
    }
    // Window names are only visible to a process with Screen Recording permission.
    if (w.has_name && state.permissions.screen_recording) e.name = w.name();
    e.bounds = platform::WindowBoundsDict{w.x, w.y, w.width, w.height};
    e.layer = w.layer;
    e.on_screen = on_screen;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<platform::WindowListEntry>> SimWindowServer::copy_window_info(
    platform::WindowListOption option) {
  return mac_.with_state([&](MacState& s) -> std::optional<std::vector<platform::WindowListEntry>> {
    if (s.window_list_null) return std::nullopt;
    return window_list_entries(s, option);
  });
}

std::unique_ptr<platform::WindowImage> SimWindowServer::create_window_image(std::uint64_t window_id) {
  return mac_.with_state([&](MacState& s) -> std::unique_ptr<platform::WindowImage> {
    if (!s.permissions.screen_recording) return nullptr;
    const SimWindow* w = s.window(window_id);
    if (!w || w->minimized) return nullptr;
    bool drawable = true;
    for (const auto& f : s.image_faults) {
      if (f.window_id != window_id) continue;
      switch (f.mode) {
        case ImageFault::Mode::Null: return nullptr;
        case ImageFault::Mode::Empty: return std::make_unique<SimWindowImage>(0, 0, nullptr, true);
        case ImageFault::Mode::Context: drawable = false; break;
      }
    }
    return std::make_unique<SimWindowImage>(w->pixel_width(), w->pixel_height(), picture_of(*w), drawable);
  });
}

std::shared_ptr<const std::vector<std::uint8_t>> SimWindowServer::picture_of(const SimWindow& w) {
  constexpr std::size_t kPicturesKept = 16;
  constexpr std::size_t kDrawingsKept = 3;
  const std::uint32_t width = w.pixel_width();
  const std::uint32_t height = w.pixel_height();
  const TextGrid& grid = w.active().grid;
  const std::vector<char32_t>& cells = grid.cells();
  if (!pictures_.contains(w.id) && pictures_.size() >= kPicturesKept) pictures_.erase(pictures_.begin());
  Picture& p = pictures_[w.id];
  if (p.drawings.empty() || p.width != width || p.height != height || !(p.colors == w.colors) ||
      p.columns != grid.columns() || p.drawings[p.current].cells.size() != cells.size()) {
    p = Picture{width, height, w.colors, grid.columns(), {}, 0};
    Drawing d{std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4), cells};
    grid.render_bgra(*d.bgra, width, height, w.colors);
    cells_drawn_ += cells.size();
    p.drawings.push_back(std::move(d));
    return p.drawings.back().bgra;
  }
  if (p.drawings[p.current].cells == cells) return p.drawings[p.current].bgra;

  // The content changed: draw it into bytes no image holds (an image keeps the picture it was made of).
  std::size_t next = p.drawings.size();
  for (std::size_t i = 0; i < p.drawings.size(); ++i) {
    if (i != p.current && p.drawings[i].bgra.use_count() == 1) next = i;
  }
  if (next == p.drawings.size()) {
    if (p.drawings.size() >= kDrawingsKept) {
      const std::size_t drop = p.current == 0 ? 1 : 0;  // its images keep their bytes
      p.drawings.erase(p.drawings.begin() + static_cast<std::ptrdiff_t>(drop));
      if (drop < p.current) --p.current;
    }
    const Drawing& from = p.drawings[p.current];
    p.drawings.push_back({std::make_shared<std::vector<std::uint8_t>>(*from.bgra), from.cells});
    next = p.drawings.size() - 1;
  }
  std::atomic_thread_fence(std::memory_order_acquire);  // after the last reader of those bytes let go
  Drawing& d = p.drawings[next];
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (d.cells[i] == cells[i]) continue;
    grid.render_cell_bgra(*d.bgra, width, height, w.colors, static_cast<std::uint32_t>(i % p.columns),
                          static_cast<std::uint32_t>(i / p.columns));
    d.cells[i] = cells[i];
    ++cells_drawn_;
  }
  p.current = next;
  return d.bgra;
}

platform::DisplaySize SimWindowServer::main_display_pixels() {
  return mac_.with_state([](MacState& s) { return s.display; });
}

bool SimWindowServer::post_key_event(const platform::KeyEvent& event, std::optional<std::int32_t> pid) {
  mac_.record_key_event({event, pid});
  mac_.apply_key_event(event, pid);
  return true;
}

std::optional<platform::SessionDictionary> SimWindowServer::copy_current_session_dictionary() {
  return mac_.with_state([](MacState& s) -> std::optional<platform::SessionDictionary> {
    if (s.session_dictionary_null) return std::nullopt;
    return platform::SessionDictionary{s.locked};
  });
}

bool SimWindowServer::preflight_screen_capture_access() {
  return mac_.with_state([](MacState& s) { return s.permissions.screen_recording; });
}

bool SimWindowServer::request_screen_capture_access() { return preflight_screen_capture_access(); }

// ---------------------------------------------------------------------------------------------------------

bool SimAccessibility::is_process_trusted() {
  return mac_.with_state([](MacState& s) { return s.permissions.accessibility; });
}

bool SimAccessibility::is_process_trusted_with_prompt() { return is_process_trusted(); }

bool SimAccessibility::application_exists(std::int32_t pid) {
  return mac_.with_state([&](MacState& s) { return s.app_by_pid(pid) != nullptr; });
}

int SimAccessibility::set_frontmost(std::int32_t pid) {
  return mac_.with_state([&](MacState& s) {
    if (!s.permissions.accessibility) return platform::kAxErrorAPIDisabled;
    if (!s.app_by_pid(pid)) return platform::kAxErrorInvalidUIElement;
    s.frontmost_pid = pid;
    if (SimWindow* w = s.focused_window(pid)) s.bring_to_front(w->id);
    return platform::kAxSuccess;
  });
}

platform::AxWindows SimAccessibility::copy_windows(std::int32_t pid) {
  return mac_.with_state([&](MacState& s) -> platform::AxWindows {
    if (!s.permissions.accessibility) return {platform::kAxErrorAPIDisabled, std::nullopt};
    if (!s.app_by_pid(pid)) return {platform::kAxErrorInvalidUIElement, std::nullopt};
    std::vector<platform::AxWindow> windows;
    for (const auto& w : s.windows) {
      if (w.pid == pid && w.layer == 0) windows.push_back({w.id, w.id});
    }
    return {platform::kAxSuccess, std::move(windows)};
  });
}

int SimAccessibility::raise(std::int32_t pid, const platform::AxWindow& window) {
  return mac_.with_state([&](MacState& s) {
    if (!s.permissions.accessibility) return platform::kAxErrorAPIDisabled;
    SimWindow* w = s.window(window.handle);
    if (!w || w->pid != pid) return platform::kAxErrorInvalidUIElement;
    s.bring_to_front(w->id);
    return platform::kAxSuccess;
  });
}

int SimAccessibility::set_size(std::int32_t pid, const platform::AxWindow& window, double width, double height) {
  return mac_.with_state([&](MacState& s) {
    if (!s.permissions.accessibility) return platform::kAxErrorAPIDisabled;
    SimWindow* w = s.window(window.handle);
    if (!w || w->pid != pid) return platform::kAxErrorInvalidUIElement;
    if (!(width > 0) || !(height > 0)) return platform::kAxErrorIllegalArgument;
    w->width = width;
    w->height = height;
    for (auto& tab : w->tabs) tab.grid.resize(grid_columns_for(w->pixel_width()), grid_rows_for(w->pixel_height()));
    return platform::kAxSuccess;
  });
}

// ---------------------------------------------------------------------------------------------------------

std::optional<std::filesystem::path> SimUserFolders::application_support() {
  if (auto chosen = mac_.with_state([](MacState& s) { return s.application_support; })) return chosen;
  // The Linux counterpart of a Mac's Application Support folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
  if (auto h = home()) return *h / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> SimUserFolders::home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------

SimSystem::SimSystem(MacState state, platform::Clock& clock)
    : mac_(std::move(state), clock), runner_(mac_), window_server_(mac_), accessibility_(mac_), folders_(mac_) {
  install_programs(mac_);
}

}  // namespace korvel::sim
