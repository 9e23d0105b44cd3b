#pragma once

// The process's signals, taken on a thread of their own: SIGINT, SIGTERM and SIGHUP quit the agent as the
// menu's Quit does (a second one ends the process at once); SIGUSR1 prints the menu. Before the menu exists
// (start-up is still going on, maybe stuck) a quit signal ends the process at once with status 0.

#include <atomic>
#include <mutex>
#include <thread>

#include "korvel-agent/app/app_host.hpp"
#include "korvel-agent/app/tray.hpp"

namespace korvel::app {

class SignalWatcher {
 public:
  // Blocks the watched signals in the calling thread, so that every thread made afterwards inherits the mask:
  // call it first thing in `main`.
  static void block_signals();

  explicit SignalWatcher(AppHost& host);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Start-up is over: quit signals go through the menu's Quit from now on.
  void set_tray(const TrayHandle& tray);
  void stop();

 private:
  void quit(int signal);
  void dump_menu();

  AppHost& host_;
  std::mutex mutex_;  // guards tray_ and started_
  TrayHandle tray_;
  bool started_ = false;
  int quits_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace korvel::app
