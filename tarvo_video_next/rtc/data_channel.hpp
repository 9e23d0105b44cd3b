#pragma once

// One WebRTC data channel as the app uses it: a label, a state, text and binary messages, the amount still
// buffered for sending, and one state handler and one message handler. The WebRTC stack implements it;
// tests use the in-memory pair of testing/video.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

enum class DataChannelState { connecting, open, closing, closed };

struct DataChannelMessage {
  bool binary = false;
  std::string text;                 // a text message (UTF-8)
  std::vector<std::uint8_t> bytes;  // a binary message
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual DataChannelState state() const = 0;

  // Queue one message for sending; TransportException when the channel does not take it.
  virtual void sendText(const std::string& text) = 0;
  virtual void sendBinary(std::vector<std::uint8_t> bytes) = 0;

  // Bytes queued and not yet sent; TransportException when the query fails.
  virtual std::uint64_t bufferedAmount() = 0;

  virtual void close() = 0;

  // The largest message the far side takes, when the channel knows it.
  virtual std::optional<std::uint64_t> maxMessageSize() const { return std::nullopt; }

  // Handlers run on the app's event loop, never inside a call of this interface. An empty function detaches.
  virtual void setStateHandler(std::function<void(DataChannelState)> handler) = 0;
  virtual void setMessageHandler(std::function<void(DataChannelMessage)> handler) = 0;
};

}  // namespace tarvo
