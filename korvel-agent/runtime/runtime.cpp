#include "korvel-agent/runtime/runtime.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace korvel::core {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(std::size_t blocking_threads)
      : guard(asio::make_work_guard(ctx)),
        clock(std::make_shared<SteadyClock>()),
        blocking(std::make_shared<BlockingPool>(blocking_threads)) {}
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::shared_ptr<SteadyClock> clock;
  std::shared_ptr<BlockingPool> blocking;
};

Runtime::Runtime(unsigned workers, std::size_t blocking_threads) : impl_(std::make_unique<Impl>(blocking_threads)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) impl_->threads.emplace_back([this] { impl_->ctx.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  impl_->guard.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  impl_->blocking->join();
}

Executor Runtime::executor() const { return impl_->ctx.get_executor(); }

RuntimeContext Runtime::context() const { return RuntimeContext{executor(), impl_->clock, impl_->blocking}; }

}  // namespace korvel::core
