#pragma once

// The system layer of the platform code, backed by the simulated Mac.

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "korvel-agent/macos-sim/sim_mac.hpp"
#include "korvel-agent/platform-macos/system.hpp"

namespace korvel::sim {

// Runs the emulated programs. Injected faults apply first; a hanging program takes its whole time limit on
// the Mac's clock.
class SimProcessRunner final : public platform::ProcessRunner {
 public:
  explicit SimProcessRunner(SimMac& mac) : mac_(mac) {}
  core::Expected<platform::ProcessOutput> run(const platform::ProcessSpec& spec) override;
  core::Expected<std::unique_ptr<platform::ChildProcess>> spawn(const platform::ProcessSpec& spec) override;

 private:
  SimMac& mac_;
};

// Keeps each window's picture as a window server keeps its backing store: while a window's content stays the
// same, every image of it is made of the same bytes; a change is drawn into bytes that no image holds, redrawing
// only the cells whose character differs (the whole window after a change of size, colours or grid).
class SimWindowServer final : public platform::WindowServer {
 public:
  explicit SimWindowServer(SimMac& mac) : mac_(mac) {}
  std::optional<std::vector<platform::WindowListEntry>> copy_window_info(platform::WindowListOption option) override;
  std::unique_ptr<platform::WindowImage> create_window_image(std::uint64_t window_id) override;
  platform::DisplaySize main_display_pixels() override;
  bool post_key_event(const platform::KeyEvent& event, std::optional<std::int32_t> pid) override;
  std::optional<platform::SessionDictionary> copy_current_session_dictionary() override;
  bool preflight_screen_capture_access() override;
  bool request_screen_capture_access() override;

  // Cells drawn into kept pictures since the start (for tests of the redrawing).
  std::uint64_t cells_drawn() const { return cells_drawn_.load(); }

 private:
  // A window's picture, drawn into one of a few buffers, each with the cells it shows. Used with the Mac's
  // state locked.
  struct Drawing {
    std::shared_ptr<std::vector<std::uint8_t>> bgra;  // shared with the images handed out
    std::vector<char32_t> cells;
  };
  struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Colors colors;
    std::uint32_t columns = 0;
    std::vector<Drawing> drawings;
    std::size_t current = 0;
  };
  std::shared_ptr<const std::vector<std::uint8_t>> picture_of(const SimWindow& w);

  SimMac& mac_;
  std::map<std::uint64_t, Picture> pictures_;
  std::atomic<std::uint64_t> cells_drawn_{0};
};

class SimAccessibility final : public platform::Accessibility {
 public:
  explicit SimAccessibility(SimMac& mac) : mac_(mac) {}
  bool is_process_trusted() override;
  bool is_process_trusted_with_prompt() override;
  bool application_exists(std::int32_t pid) override;
  int set_frontmost(std::int32_t pid) override;
  platform::AxWindows copy_windows(std::int32_t pid) override;
  int raise(std::int32_t pid, const platform::AxWindow& window) override;
  int set_size(std::int32_t pid, const platform::AxWindow& window, double width, double height) override;

 private:
  SimMac& mac_;
};

class SimUserFolders final : public platform::UserFolders {
 public:
  explicit SimUserFolders(SimMac& mac) : mac_(mac) {}
  std::optional<std::filesystem::path> application_support() override;
  std::optional<std::filesystem::path> home() override;

 private:
  SimMac& mac_;
};

// The window list entries of the state, as the window server reports them.
std::vector<platform::WindowListEntry> window_list_entries(const MacState& state, platform::WindowListOption option);

// A simulated Mac with its system layer.
class SimSystem {
 public:
  explicit SimSystem(MacState state, platform::Clock& clock = platform::steady_clock());
  SimSystem(const SimSystem&) = delete;
  SimSystem& operator=(const SimSystem&) = delete;

  SimMac& mac() { return mac_; }
  platform::MacSystem system() { return {runner_, window_server_, accessibility_, folders_, mac_.clock()}; }
  SimProcessRunner& runner() { return runner_; }
  SimWindowServer& window_server() { return window_server_; }
  SimAccessibility& accessibility() { return accessibility_; }

 private:
  SimMac mac_;
  SimProcessRunner runner_;
  SimWindowServer window_server_;
  SimAccessibility accessibility_;
  SimUserFolders folders_;
};

}  // namespace korvel::sim
