// What a relay sends on a signalling connection. The input is a script of records separated by 0x1E, run
// against one agent connection over an in-memory channel in virtual time:
//   'T' text    an inbound text frame        'B'         an inbound binary frame
//   'A' n       n seconds pass (n: one byte)  'K' id      the owner tracks session `id` (generation 3, epoch 2)
//   'S' json    the owner sends this message  anything else: the whole record as a text frame
// The owner's handler takes 3 s (virtual) for a message of type "slow" and throws for "boom". Whatever comes,
// nothing crashes, the closed notification comes at most once, and after `close` every frame handler has
// finished.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/rtc/signal.hpp"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

class MemoryChannel : public WebSocketChannel {
 public:
  explicit MemoryChannel(TimerSource& timers) : timers_(timers) {}
  void onReady(std::function<void(std::exception_ptr)> ready) override {
    timers_.singleShot(Duration{0}, [ready] { ready(nullptr); });
  }
  void listen(std::function<void(SignalFrame)> frame, std::function<void(std::exception_ptr)> end) override {
    frame_ = std::move(frame);
    end_ = std::move(end);
  }
  void unlisten() override {
    frame_ = nullptr;
    end_ = nullptr;
  }
  void sendText(const std::string& text) override { sent += text.size(); }
  void close(std::function<void()> closed) override { closed(); }

  void deliver(SignalFrame frame) {
    if (frame_) frame_(std::move(frame));
  }
  std::size_t sent = 0;

 private:
  TimerSource& timers_;
  std::function<void(SignalFrame)> frame_;
  std::function<void(std::exception_ptr)> end_;
};

struct Owner {
  VirtualTime time;
  int closed = 0;
  Task<void> handle(Json message) {
    const Json& type = message["type"];
    if (type == "slow") co_await sleepFor(time, 3s);
    if (type == "boom") throw StateError("owner failed");
  }
  static Task<std::string> sign(std::string) { co_return std::string(86, 'A'); }
};

std::vector<std::string_view> records(std::string_view data) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= data.size()) {
    const auto end = data.find('\x1e', start);
    out.push_back(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto record : records(input)) {
    // The decoder on its own: a message or a format error.
    SignalFrame frame = SignalFrame::fromText(std::string(record));
    try {
      decodeSignalFrame(frame);
    } catch (const FormatException&) {
    }
  }

  Owner owner;
  MemoryChannel* channel = nullptr;
  SignalEnvironment env;
  env.clock = &owner.time;
  env.timers = &owner.time;
  env.connect = [&](const std::string&) {
    auto c = std::make_unique<MemoryChannel>(owner.time);
    channel = c.get();
    return c;
  };
  const Json auth{{"account_id", "acct-1"}, {"device_id", "dev-1"}, {"device_token", "dt"},
                  {"presence_role", "primary"}};
  auto opening = Signal::open("wss://relay.example/v2/signal", auth, [&] { ++owner.closed; },
                              [&](Json m) { return owner.handle(std::move(m)); }, "agent", &Owner::sign, env);
  opening.start();
  owner.time.runDue();
  if (!opening.done()) std::abort();
  std::shared_ptr<Signal> signal = opening.result();

  for (const auto record : records(input)) {
    const char op = record.empty() ? '\0' : record[0];
    const std::string rest(record.empty() ? record : record.substr(1));
    if (op == 'T') {
      channel->deliver(SignalFrame::fromText(rest));
    } else if (op == 'B') {
      channel->deliver(SignalFrame::fromBinary(rest.size()));
    } else if (op == 'A') {
      owner.time.advance(std::chrono::seconds(rest.empty() ? 1 : static_cast<std::uint8_t>(rest[0]) % 64));
    } else if (op == 'K') {
      try {
        signal->trackSession({rest, 3, 2, [] {}});
      } catch (const ArgumentError&) {
      }
    } else if (op == 'S') {
      try {
        signal->send(parseJson(rest));
      } catch (const FormatException&) {
      } catch (const StateError&) {
      }
    } else {
      channel->deliver(SignalFrame::fromText(std::string(record)));
    }
    if (owner.closed > 1) std::abort();
  }

  auto closing = signal->close();
  closing.start();
  owner.time.advance(4s);  // the one handler still running ends; the frames queued behind it are dropped
  if (!closing.done() || signal->framesPending() != 0 || owner.closed > 1) std::abort();
  return 0;
}
