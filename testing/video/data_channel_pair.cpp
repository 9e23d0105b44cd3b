#include "testing/video/data_channel_pair.hpp"

#include <utility>

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo::testing {

namespace {
bool takeFailure(int& remaining) {
  if (remaining == 0) return false;
  if (remaining > 0) --remaining;
  return true;
}
}  // namespace

InMemoryDataChannel::InMemoryDataChannel(TimerSource& timers, std::string label, DataChannelState state)
    : timers_(timers), label_(std::move(label)), state_(state) {}

InMemoryDataChannel::~InMemoryDataChannel() {
  if (pump_) timers_.cancel(*pump_);
}

void InMemoryDataChannel::sendText(const std::string& text) {
  DataChannelMessage message;
  message.text = text;
  const auto size = text.size();
  send(std::move(message), size);
  sentTexts_.push_back(text);
}

void InMemoryDataChannel::sendBinary(std::vector<std::uint8_t> bytes) {
  DataChannelMessage message;
  message.binary = true;
  const auto size = bytes.size();
  message.bytes = std::move(bytes);
  send(std::move(message), size);
  ++sentBinary_;
}

void InMemoryDataChannel::send(DataChannelMessage message, std::size_t size) {
  if (state_ != DataChannelState::open) throw TransportException("Data channel is not open");
  if (takeFailure(failSends_)) throw TransportException("Data channel send failed");
  enqueue(std::move(message), size, true);
}

void InMemoryDataChannel::inject(DataChannelMessage message) {
  const auto size = message.binary ? message.bytes.size() : message.text.size();
  enqueue(std::move(message), size, false);
}

void InMemoryDataChannel::enqueue(DataChannelMessage message, std::size_t size, bool intercept) {
  queue_.push_back(Outbound{std::move(message), size, intercept});
  queuedBytes_ += size;
  schedule();
}

std::uint64_t InMemoryDataChannel::bufferedAmount() {
  if (takeFailure(failQueries_)) throw TransportException("Buffered amount unavailable");
  return stuck_ ? *stuck_ : queuedBytes_;
}

void InMemoryDataChannel::setDrainRate(std::optional<std::uint64_t> bytesPerMillisecond) {
  rate_ = bytesPerMillisecond;
  if (pump_) {
    timers_.cancel(*pump_);
    pump_.reset();
  }
  credit_ = 0;
  if (queueHead_ < queue_.size()) schedule();
}

void InMemoryDataChannel::stickBufferedAmount(std::optional<std::uint64_t> amount) { stuck_ = amount; }

void InMemoryDataChannel::schedule() {
  if (pump_) return;
  std::weak_ptr<InMemoryDataChannel> weak = weak_from_this();
  if (!rate_) {
    pump_ = timers_.singleShot(Duration{0}, [weak] {
      const auto self = weak.lock();
      if (!self) return;
      self->pump_.reset();
      self->deliverSome(false);
      if (self->queueHead_ < self->queue_.size()) self->schedule();
    });
    return;
  }
  pump_ = timers_.periodic(Duration{1}, [weak] {
    const auto self = weak.lock();
    if (!self || !self->rate_) return;
    self->credit_ += *self->rate_;
    self->deliverSome(true);
    if (self->queueHead_ >= self->queue_.size() && self->pump_) {
      self->timers_.cancel(*self->pump_);
      self->pump_.reset();
      self->credit_ = 0;
    }
  });
}

void InMemoryDataChannel::deliverSome(bool paced) {
  const auto keep = shared_from_this();
  const std::size_t end = queue_.size();  // what was queued before this turn
  while (queueHead_ < end && queueHead_ < queue_.size()) {
    auto& front = queue_[queueHead_];
    if (paced) {
      if (front.size > credit_) break;
      credit_ -= front.size;
    }
    Outbound item = std::move(front);
    ++queueHead_;
    queuedBytes_ -= item.size;
    std::vector<DataChannelMessage> out;
    if (item.intercepted && interceptor_) {
      out = interceptor_(std::move(item.message));
    } else {
      out.push_back(std::move(item.message));
    }
    const auto peer = peer_.lock();
    for (auto& m : out) {
      if (peer) peer->arrive(std::move(m));
    }
  }
  if (queueHead_ >= queue_.size()) {
    queue_.clear();
    queueHead_ = 0;
  }
}

void InMemoryDataChannel::arrive(DataChannelMessage message) {
  if (state_ != DataChannelState::open || !onMessage_) return;
  auto handler = onMessage_;
  handler(std::move(message));
}

void InMemoryDataChannel::close() {
  ++closeCalls_;
  changeState(DataChannelState::closed);
  if (const auto peer = peer_.lock()) peer->changeState(DataChannelState::closed);
}

void InMemoryDataChannel::changeState(DataChannelState state) {
  if (state_ == state) return;
  state_ = state;
  if (state == DataChannelState::closed) {
    queue_.clear();
    queueHead_ = 0;
    queuedBytes_ = 0;
  }
  std::weak_ptr<InMemoryDataChannel> weak = weak_from_this();
  timers_.singleShot(Duration{0}, [weak, state] {
    const auto self = weak.lock();
    if (!self || !self->onState_) return;
    auto handler = self->onState_;
    handler(state);
  });
}

void InMemoryDataChannel::setStateHandler(std::function<void(DataChannelState)> handler) {
  onState_ = std::move(handler);
}

void InMemoryDataChannel::setMessageHandler(std::function<void(DataChannelMessage)> handler) {
  onMessage_ = std::move(handler);
}

// ---- the pair ----

DataChannelPair::DataChannelPair(TimerSource& timers, std::string label, DataChannelState initial)
    : a_(std::make_shared<InMemoryDataChannel>(timers, label, initial)),
      b_(std::make_shared<InMemoryDataChannel>(timers, label, initial)) {
  a_->peer_ = b_;
  b_->peer_ = a_;
}

void DataChannelPair::open() {
  a_->changeState(DataChannelState::open);
  b_->changeState(DataChannelState::open);
}

void DataChannelPair::close() {
  a_->changeState(DataChannelState::closed);
  b_->changeState(DataChannelState::closed);
}

// ---- interceptors ----

bool isControl(const DataChannelMessage& message, const std::string& type) {
  // Control messages are compact JSON with "type" first.
  return !message.binary && message.text.rfind("{\"type\":\"" + type + "\"", 0) == 0;
}

InMemoryDataChannel::Interceptor dropWhere(std::function<bool(const DataChannelMessage&)> match) {
  return [match = std::move(match)](DataChannelMessage m) {
    std::vector<DataChannelMessage> out;
    if (!match(m)) out.push_back(std::move(m));
    return out;
  };
}

namespace {
// Calls `change` with the n-th binary message; other messages pass unchanged.
InMemoryDataChannel::Interceptor atBinary(
    int n, std::function<std::vector<DataChannelMessage>(DataChannelMessage)> change) {
  auto seen = std::make_shared<int>(0);
  return [n, seen, change = std::move(change)](DataChannelMessage m) {
    if (m.binary && (*seen)++ == n) return change(std::move(m));
    std::vector<DataChannelMessage> out;
    out.push_back(std::move(m));
    return out;
  };
}
}  // namespace

InMemoryDataChannel::Interceptor duplicateBinary(int n) {
  return atBinary(n, [](DataChannelMessage m) {
    std::vector<DataChannelMessage> out{m, m};
    return out;
  });
}

InMemoryDataChannel::Interceptor flipBinaryByte(int n, std::size_t index) {
  return atBinary(n, [index](DataChannelMessage m) {
    if (index < m.bytes.size()) m.bytes[index] ^= 0x01;
    std::vector<DataChannelMessage> out;
    out.push_back(std::move(m));
    return out;
  });
}

InMemoryDataChannel::Interceptor swapBinaryWithNext(int n) {
  auto seen = std::make_shared<int>(0);
  auto held = std::make_shared<std::optional<DataChannelMessage>>();
  return [n, seen, held](DataChannelMessage m) {
    std::vector<DataChannelMessage> out;
    if (m.binary && *seen == n) {
      ++*seen;
      *held = std::move(m);
      return out;
    }
    if (m.binary) ++*seen;
    out.push_back(std::move(m));
    if (*held && out.back().binary) {
      out.push_back(std::move(**held));
      held->reset();
    }
    return out;
  };
}

InMemoryDataChannel::Interceptor replaceBinary(int n, std::vector<std::uint8_t> replacement) {
  return atBinary(n, [replacement](DataChannelMessage m) {
    m.bytes = replacement;
    std::vector<DataChannelMessage> out;
    out.push_back(std::move(m));
    return out;
  });
}

InMemoryDataChannel::Interceptor HeldMessages::interceptor(std::function<bool(const DataChannelMessage&)> match) {
  return [held = held_, match = std::move(match)](DataChannelMessage m) {
    std::vector<DataChannelMessage> out;
    if (match(m)) {
      held->push_back(std::move(m));
    } else {
      out.push_back(std::move(m));
    }
    return out;
  };
}

void HeldMessages::release(InMemoryDataChannel& sender) {
  auto messages = std::exchange(*held_, {});
  for (auto& m : messages) sender.inject(std::move(m));
}

}  // namespace tarvo::testing
