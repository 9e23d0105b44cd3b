// korvel-agent: serves this machine's terminal windows to the paired app.

#include <cstdio>

#include "korvel-agent/app/agent_main.hpp"
#include "korvel-agent/app/signals.hpp"
#include "korvel-agent/platform-macos/posix_process.hpp"

int main() {
  using namespace korvel;
  app::SignalWatcher::block_signals();

  app::AppHost host;
  app::LocalPowerManager power;
  platform::PosixProcessRunner runner;
  app::ProgramLauncher launcher(runner);
  app::SignalWatcher signals(host);

  app::AgentEnvironment env{host, power, launcher, runner, stdout, {}};
  env.on_tray = [&signals](const app::TrayHandle& tray) { signals.set_tray(tray); };
  auto result = app::agent_main(env);
  signals.stop();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().to_string().c_str());
    return 1;
  }
  return 0;
}
