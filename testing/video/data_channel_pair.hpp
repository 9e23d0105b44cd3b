#pragma once

// Two connected in-memory data channels. A message sent on one end reaches the other end on a later turn of
// the timer source (zero-delay timers, so virtual time delivers on `runDue`), in order, unless the sending
// end's interceptor changes it on the way. The sending end's buffered amount is what it has queued and not
// yet delivered; a drain rate paces delivery, and the amount can be made to stick or its query to fail.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"

namespace tarvo::testing {

class InMemoryDataChannel : public DataChannel, public std::enable_shared_from_this<InMemoryDataChannel> {
 public:
  // What reaches the peer in place of one message: nothing (drop), the message, a changed copy, several.
  using Interceptor = std::function<std::vector<DataChannelMessage>(DataChannelMessage)>;

  InMemoryDataChannel(TimerSource& timers, std::string label, DataChannelState state);
  ~InMemoryDataChannel() override;

  std::string label() const override { return label_; }
  DataChannelState state() const override { return state_; }
  void sendText(const std::string& text) override;
  void sendBinary(std::vector<std::uint8_t> bytes) override;
  std::uint64_t bufferedAmount() override;
  void close() override;
  std::optional<std::uint64_t> maxMessageSize() const override { return maxMessageSize_; }
  void setStateHandler(std::function<void(DataChannelState)> handler) override;
  void setMessageHandler(std::function<void(DataChannelMessage)> handler) override;

  // ---- test controls; each applies to what this end sends ----
  void setMaxMessageSize(std::optional<std::uint64_t> size) { maxMessageSize_ = size; }
  // Delivers at most this many bytes per millisecond of timer time; nothing: as fast as the loop turns.
  void setDrainRate(std::optional<std::uint64_t> bytesPerMillisecond);
  // Reports `amount` as the buffered amount whatever is queued; nothing: the real amount again.
  void stickBufferedAmount(std::optional<std::uint64_t> amount);
  // The next `times` buffered-amount queries fail (-1: all of them, 0: none).
  void failBufferedAmountQueries(int times = -1) { failQueries_ = times; }
  // The next `times` sends fail (-1: all of them, 0: none).
  void failSends(int times = -1) { failSends_ = times; }
  // Passes every message this end sends through `interceptor` (empty: none).
  void intercept(Interceptor interceptor) { interceptor_ = std::move(interceptor); }
  // Queues `message` for the peer, past the interceptor (a held message let go).
  void inject(DataChannelMessage message);

  // Every text message this end sent, and how many binary ones.
  const std::vector<std::string>& sentTexts() const { return sentTexts_; }
  std::size_t sentBinaryCount() const { return sentBinary_; }
  int closeCalls() const { return closeCalls_; }

  // Sets this end's state and tells its handler on the next turn.
  void changeState(DataChannelState state);

 private:
  friend class DataChannelPair;
  std::optional<std::uint64_t> maxMessageSize_;
  struct Outbound {
    DataChannelMessage message;
    std::size_t size;
    bool intercepted;
  };
  void send(DataChannelMessage message, std::size_t size);
  void enqueue(DataChannelMessage message, std::size_t size, bool intercept);
  void schedule();
  void deliverSome(bool paced);
  void arrive(DataChannelMessage message);

  TimerSource& timers_;
  std::string label_;
  DataChannelState state_;
  std::weak_ptr<InMemoryDataChannel> peer_;
  std::function<void(DataChannelState)> onState_;
  std::function<void(DataChannelMessage)> onMessage_;
  std::vector<Outbound> queue_;
  std::size_t queueHead_ = 0;
  std::uint64_t queuedBytes_ = 0;
  std::optional<std::uint64_t> rate_;
  std::optional<std::uint64_t> stuck_;
  std::uint64_t credit_ = 0;
  int failQueries_ = 0;
  int failSends_ = 0;
  Interceptor interceptor_;
  std::vector<std::string> sentTexts_;
  std::size_t sentBinary_ = 0;
  int closeCalls_ = 0;
  std::optional<TimerId> pump_;
};

class DataChannelPair {
 public:
  DataChannelPair(TimerSource& timers, std::string label = "tarvo-files-v2",
                  DataChannelState initial = DataChannelState::open);

  const std::shared_ptr<InMemoryDataChannel>& a() const { return a_; }
  const std::shared_ptr<InMemoryDataChannel>& b() const { return b_; }

  // Both ends open, or both closed (as when the peer connection goes).
  void open();
  void close();

 private:
  std::shared_ptr<InMemoryDataChannel> a_;
  std::shared_ptr<InMemoryDataChannel> b_;
};

// ---- interceptors ----

// Control messages of one type (compact JSON whose first key is "type").
bool isControl(const DataChannelMessage& message, const std::string& type);

// Drops the messages `match` picks.
InMemoryDataChannel::Interceptor dropWhere(std::function<bool(const DataChannelMessage&)> match);
// Sends the `n`-th binary message (0-based) twice.
InMemoryDataChannel::Interceptor duplicateBinary(int n);
// Flips one bit in byte `index` of the `n`-th binary message.
InMemoryDataChannel::Interceptor flipBinaryByte(int n, std::size_t index);
// Holds the `n`-th binary message back and sends it after the next one.
InMemoryDataChannel::Interceptor swapBinaryWithNext(int n);
// Replaces the `n`-th binary message with `replacement`.
InMemoryDataChannel::Interceptor replaceBinary(int n, std::vector<std::uint8_t> replacement);

// Holds back the messages `match` picks until `release` sends them on, in order, past the interceptor.
class HeldMessages {
 public:
  InMemoryDataChannel::Interceptor interceptor(std::function<bool(const DataChannelMessage&)> match);
  std::size_t count() const { return held_->size(); }
  void release(InMemoryDataChannel& sender);

 private:
  std::shared_ptr<std::vector<DataChannelMessage>> held_ = std::make_shared<std::vector<DataChannelMessage>>();
};

}  // namespace tarvo::testing
