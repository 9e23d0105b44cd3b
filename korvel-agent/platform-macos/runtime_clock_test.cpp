#include "korvel-agent/platform-macos/runtime_clock.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeClock, SleepsFollowTheRuntimeClock) {
  core::ManualClock kit;
  boost::asio::io_context io;
  RuntimeClock clock(kit, io.get_executor());
  EXPECT_EQ(clock.now(), kit.now());

  std::atomic<bool> woke = false;
  std::thread sleeper([&] {
    clock.sleep_for(80ms);
    woke = true;
  });
  while (kit.pending_timers() == 0) std::this_thread::sleep_for(1ms);
  kit.advance(79ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  kit.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  clock.sleep_for(0ms);  // returns at once
}

TEST(RuntimeClock, RealClock) {
  core::SteadyClock kit;
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  RuntimeClock clock(kit, io.get_executor());
  const auto start = std::chrono::steady_clock::now();
  clock.sleep_for(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace korvel::platform
