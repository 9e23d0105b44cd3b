#include "korvel-agent/app/app_host.hpp"

#include <algorithm>

namespace korvel::app {

void AppHost::perform_on_main(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (terminated_) return;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void AppHost::run() {
  main_thread_ = std::this_thread::get_id();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return terminated_ || !queue_.empty(); });
      if (terminated_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void AppHost::terminate() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
}

bool AppHost::terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

std::size_t AppHost::run_pending() {
  main_thread_ = std::this_thread::get_id();
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(queue_);
  }
  for (auto& job : jobs) job();
  return jobs.size();
}

bool AppHost::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::shared_ptr<StatusItem> AppHost::create_status_item(double length) {
  status_item_ = std::make_shared<StatusItem>();
  status_item_->length = length;
  return status_item_;
}

void AppHost::add_window(std::shared_ptr<HostWindow> window) { windows_.push_back(std::move(window)); }

void AppHost::remove_window(const HostWindow* window) {
  std::erase_if(windows_, [&](const auto& w) { return w.get() == window; });
}

}  // namespace korvel::app
