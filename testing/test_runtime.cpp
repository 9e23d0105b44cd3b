#include "testing/test_runtime.hpp"

#include <boost/asio/io_context.hpp>

namespace korvel::testing {

struct TestRuntime::Impl {
  boost::asio::io_context ctx{1};
};

TestRuntime::TestRuntime(std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>()),
      clock_(std::make_shared<core::ManualClock>()),
      blocking_(std::make_shared<core::BlockingPool>(blocking_threads)) {}

TestRuntime::~TestRuntime() {
  blocking_->join();
  impl_.reset();  // drops the tasks still waiting
}

core::Executor TestRuntime::executor() const { return impl_->ctx.get_executor(); }

core::RuntimeContext TestRuntime::context() const { return core::RuntimeContext{executor(), clock_, blocking_}; }

void TestRuntime::run_ready() {
  auto& ctx = impl_->ctx;
  for (;;) {
    ctx.restart();
    if (ctx.poll() > 0) continue;
    if (blocking_->in_flight() == 0) {
      ctx.restart();
      if (ctx.poll() == 0) return;
      continue;
    }
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(1));
  }
}

void TestRuntime::run_until_idle(core::Duration limit) {
  const auto end = clock_->now() + limit;
  for (;;) {
    run_ready();
    const auto next = clock_->next_deadline();
    if (!next || *next > end) return;
    clock_->advance_to(*next);
  }
}

void TestRuntime::run_for(core::Duration d) {
  const auto end = clock_->now() + d;
  for (;;) {
    run_ready();
    const auto next = clock_->next_deadline();
    if (!next || *next > end) break;
    clock_->advance_to(*next);
  }
  clock_->advance_to(end);
  run_ready();
}

}  // namespace korvel::testing
