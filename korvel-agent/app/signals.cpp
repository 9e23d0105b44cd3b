#include "korvel-agent/app/signals.hpp"

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "korvel-agent/app/tray_menu.hpp"
#include "korvel-agent/base/logging.hpp"

namespace korvel::app {

namespace {

auto signals_log() { return core::logger("korvel_agent"); }

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

// Sends Quit through the menu's channel on the main thread; terminates directly when nobody takes it.
void post_quit(AppHost& host, const TrayHandle& tray) {
  host.perform_on_main([&host, tray] {
    const auto state = tray.delegate() ? tray.delegate()->state() : nullptr;
    if (!state || !state->control_tx.send(control::Quit{})) host.terminate();
  });
}

}  // namespace

void SignalWatcher::block_signals() {
  const sigset_t set = watched();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(AppHost& host) : host_(host) {
  thread_ = std::thread([this] {
    const sigset_t set = watched();
    while (!stopping_.load()) {
      const timespec wait{0, 100'000'000};
      const int sig = ::sigtimedwait(&set, nullptr, &wait);
      if (sig < 0) continue;
      if (sig == SIGUSR1) {
        dump_menu();
      } else {
        quit(sig);
      }
    }
  });
}

SignalWatcher::~SignalWatcher() { stop(); }

void SignalWatcher::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void SignalWatcher::set_tray(const TrayHandle& tray) {
  std::lock_guard lock(mutex_);
  tray_ = tray;
  started_ = true;
}

void SignalWatcher::quit(int signal) {
  std::lock_guard lock(mutex_);
  if (++quits_ > 1) {
    signals_log()->warn("Received {} again; exiting now", ::sigabbrev_np(signal));
    std::fflush(nullptr);
    std::_Exit(128 + signal);
  }
  signals_log()->info("Received SIG{}; quitting", ::sigabbrev_np(signal));
  if (!started_) {
    // Nothing runs yet that needs stopping, and start-up may be stuck in a long call: end here.
    signals_log()->flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  post_quit(host_, tray_);
}

void SignalWatcher::dump_menu() {
  host_.perform_on_main([this] {
    auto item = host_.status_item();
    std::string text = "--- menu ---\n";
    text += item && item->menu ? item->menu->dump() : "(no menu)\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
}

}  // namespace korvel::app
