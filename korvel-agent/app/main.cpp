// korvel-agent: serves this machine's terminal windows to the paired app.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "korvel-agent/app/agent_main.hpp"
#include "korvel-agent/app/signals.hpp"
#include "korvel-agent/platform-macos/posix_process.hpp"

namespace {

// Blocks the quit signals before the libraries' and the program's static initialisation runs (it can take
// tens of milliseconds), so that a quit signal that comes meanwhile waits for the signal thread instead of
// ending the process by its default action. Runs before the C library is set up: the system call itself, on
// the kernel's signal set.
void block_quit_signals_early(int, char**, char**) {
  const unsigned long set = (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1)) | (1UL << (SIGHUP - 1)) |
                            (1UL << (SIGUSR1 - 1));
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof set);
}

__attribute__((section(".preinit_array"), used)) void (*block_quit_signals_entry)(int, char**, char**) =
    block_quit_signals_early;

}  // namespace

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
