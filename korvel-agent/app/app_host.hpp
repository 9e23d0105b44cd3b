#pragma once

// The application object of the agent: the main thread's job queue and run loop, the activation policy, the
// one status item and the open windows. On a Mac this is the shared application and its status bar; here it
// is a model of them that nothing draws.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel-agent/app/menu.hpp"

namespace korvel::app {

enum class ActivationPolicy : int { Regular = 0, Accessory = 1, Prohibited = 2 };

// The status item: a button with a title or an icon, and the menu it opens.
struct StatusItem {
  double length = 0;
  std::string title;
  bool has_icon = false;
  std::shared_ptr<Menu> menu;
};

// A window of the application.
class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual std::string title() const = 0;
  // The user closes the window.
  virtual void close() = 0;
};

class AppHost {
 public:
  AppHost() = default;
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;

  // Queues `job` for the main thread and returns at once. Any thread.
  void perform_on_main(std::function<void()> job);
  // The run loop: the calling thread becomes the main thread and runs queued jobs until `terminate`.
  void run();
  // Ends the run loop (jobs still queued are dropped). Any thread.
  void terminate();
  bool terminated() const;
  // Runs the jobs queued so far on the calling thread, which counts as the main thread (tests).
  std::size_t run_pending();
  bool is_main_thread() const;

  // Main thread only, from here on.
  ActivationPolicy activation_policy() const { return policy_; }
  void set_activation_policy(ActivationPolicy policy) { policy_ = policy; }
  bool is_active() const { return active_; }
  void activate_ignoring_other_apps() { active_ = true; }

  // Creates the status item (there is one).
  std::shared_ptr<StatusItem> create_status_item(double length);
  std::shared_ptr<StatusItem> status_item() const { return status_item_; }

  void add_window(std::shared_ptr<HostWindow> window);
  void remove_window(const HostWindow* window);
  std::vector<std::shared_ptr<HostWindow>> windows() const { return windows_; }

 private:
  mutable std::mutex mutex_;  // guards queue_ and terminated_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool terminated_ = false;
  std::thread::id main_thread_;

  ActivationPolicy policy_ = ActivationPolicy::Regular;
  bool active_ = false;
  std::shared_ptr<StatusItem> status_item_;
  std::vector<std::shared_ptr<HostWindow>> windows_;
};

}  // namespace korvel::app
