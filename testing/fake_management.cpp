#include "testing/fake_management.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace korvel::testing {

struct FakeManagementService::State {
  core::ManualClock* clock = nullptr;
  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  std::map<std::string, Answer, std::less<>> answers;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  std::size_t begun = 0;  // answers given at once or waiting for their delay
  bool closing = false;

  // Blocks the server thread until `delay` has passed on the service's clock, or the service goes. The answer
  // counts as begun once its wait is set (on the clock: due `delay` after the request came).
  void wait(core::Duration delay) {
    std::unique_lock lock(mutex);
    if (delay <= core::Duration::zero()) {
      ++begun;
      return;
    }
    if (!clock) {
      ++begun;
      changed.wait_for(lock, delay, [&] { return closing; });
      return;
    }
    auto due = std::make_shared<bool>(false);
    lock.unlock();
    auto timer = clock->schedule(core::Executor(), clock->now() + delay, [this, due] {
      std::lock_guard guard(mutex);
      *due = true;
      changed.notify_all();
    });
    lock.lock();
    ++begun;
    changed.wait(lock, [&] { return closing || *due; });
    lock.unlock();
    timer->cancel();
  }

  FakeHttpReply answer(const FakeHttpRequest& request) {
    Answer answer{404, "", {}};
    {
      std::lock_guard lock(mutex);
      if (auto it = answers.find(request.path); it != answers.end()) answer = it->second;
      max_in_flight = std::max(max_in_flight, ++in_flight);
    }
    wait(answer.delay);
    {
      std::lock_guard lock(mutex);
      --in_flight;
    }
    return FakeHttpReply{answer.status, answer.body, false};
  }
};

FakeManagementService::FakeManagementService(core::ManualClock* clock)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<FakeHttpsServer>(ca_.issue({"localhost"}, {"127.0.0.1"}))) {
  state_->clock = clock;
  server_->set_handler([state = state_](const FakeHttpRequest& request) { return state->answer(request); });
}

FakeManagementService::~FakeManagementService() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  server_.reset();
}

std::string FakeManagementService::base() const { return server_->base("127.0.0.1"); }

std::shared_ptr<const core::TrustStore> FakeManagementService::trust() const { return ca_.trust(); }

void FakeManagementService::script(std::string path, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers.insert_or_assign(std::move(path), std::move(answer));
}

std::vector<FakeHttpRequest> FakeManagementService::requests() const { return server_->requests(); }

std::vector<FakeHttpRequest> FakeManagementService::requests(std::string_view path) const {
  auto all = server_->requests();
  std::erase_if(all, [&](const FakeHttpRequest& r) { return r.path != path; });
  return all;
}

std::size_t FakeManagementService::request_count(std::string_view path) const {
  return server_->request_count(path);
}

bool FakeManagementService::every_answer_begun() const {
  const std::size_t received = server_->request_count();
  std::lock_guard lock(state_->mutex);
  return state_->begun == received;
}

std::size_t FakeManagementService::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

}  // namespace korvel::testing
