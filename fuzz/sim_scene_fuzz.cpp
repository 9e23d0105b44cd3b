// Scene files of the simulated Mac (KORVEL_SIM_SCENE).

#include <cstddef>
#include <cstdint>

#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto scene = korvel::sim::parse_scene({reinterpret_cast<const char*>(data), size});
  if (!scene) return 0;
  korvel::platform::ManualClock clock;
  korvel::sim::SimSystem mac(std::move(*scene), clock);
  (void)mac.window_server().copy_window_info(korvel::platform::WindowListOption::All);
  korvel::platform::ProcessSpec ps;
  ps.program = "ps";
  ps.args = {"-axo", "pid=,ppid=,tty=,command="};
  (void)mac.runner().run(ps);
  return 0;
}
