#pragma once

// Test helpers for the paced sender: messages of a given size, and a write half whose writes the test holds,
// fails or lets through, in virtual time.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/flow/writer.hpp"
#include "korvel-agent/runtime/sync.hpp"

namespace tarvo_flow::testing {

inline Buffer filled(std::size_t n, std::uint8_t byte = 0x5a) {
  Buffer b = Buffer::uninitialized(n);
  for (auto& x : b) x = byte;
  return b;
}
inline Message binary(std::size_t n, std::uint8_t byte = 0x5a) { return Message::binary(filled(n, byte)); }
inline Message ping(std::size_t n, std::uint8_t byte = 0x5a) { return Message::ping(filled(n, byte)); }
inline Message pong(std::size_t n, std::uint8_t byte = 0x5a) { return Message::pong(filled(n, byte)); }
inline Message text(std::size_t n) { return Message::text(std::string(n, 't')); }

// A write half in memory. Writes go through at once unless `hold` is set: then each waits until `let_through`
// or `abort`. Single-threaded (the test runtime).
class FakeWriteHalf final : public WriteHalf {
 public:
  Awaitable<korvel::core::Expected<void>> send(const Message& message) override {
    ++sends_started;
    while (hold && !aborted) co_await wake_.notified();
    co_return outcome(message);
  }
  Awaitable<void> close() override {
    ++closes;
    co_return;
  }
  void abort() override {
    aborted = true;
    wake_.notify_one();
  }
  korvel::core::Expected<void> outcome(const Message& message) {
    if (aborted) return korvel::core::unexpected(korvel::core::Error("connection aborted"));
    if (fail_with) return korvel::core::unexpected(korvel::core::Error(*fail_with));
    written.push_back(message);
    return {};
  }
  void let_through() {
    hold = false;
    wake_.notify_one();
  }

  bool hold = false;
  std::optional<std::string> fail_with;
  std::vector<Message> written;
  int sends_started = 0;
  int closes = 0;
  bool aborted = false;

 private:
  korvel::core::Notify wake_;
};

}  // namespace tarvo_flow::testing
