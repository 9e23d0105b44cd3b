#pragma once

// One WebSocket message as the paced sender carries it, and the size its lane limits count.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel-agent/base/buffer.hpp"

namespace tarvo_flow {

using korvel::core::Buffer;

struct Message {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };

  Kind kind = Kind::Binary;
  Buffer payload;  // Close: the reason text
  // Close: the close code; none for a close frame without a payload (the payload is then empty too).
  std::optional<std::uint16_t> close_code;

  static Message binary(Buffer bytes) { return {Kind::Binary, std::move(bytes), {}}; }
  static Message text(Buffer utf8) { return {Kind::Text, std::move(utf8), {}}; }
  static Message text(std::string_view utf8) { return text(bytes_of(utf8)); }
  static Message ping(Buffer payload) { return {Kind::Ping, std::move(payload), {}}; }
  static Message pong(Buffer payload) { return {Kind::Pong, std::move(payload), {}}; }
  static Message close() { return {Kind::Close, {}, {}}; }
  static Message close(std::uint16_t code, std::string_view reason) { return {Kind::Close, bytes_of(reason), code}; }

  // What the lane limits and budgets count: the payload bytes (Close: the reason, 0 without a close code).
  std::size_t size() const { return payload.size(); }
  bool is_ping_or_pong() const { return kind == Kind::Ping || kind == Kind::Pong; }
  std::string_view payload_text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }

  friend bool operator==(const Message&, const Message&) = default;

 private:
  static Buffer bytes_of(std::string_view text) {
    return Buffer::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
};

}  // namespace tarvo_flow
